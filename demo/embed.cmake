# Writes a C++ source holding every file under ROOT as bytes, keyed by its path
# relative to ROOT ("static/home.css"), for the demo site to serve. Run at build time:
#   cmake -DROOT=<folder> -DOUT=<file.cc> -P embed.cmake
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  # A trailing zero keeps empty files legal as arrays; it is not counted.
  string(APPEND arrays "const unsigned char f${n}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${rel}\", {reinterpret_cast<const char*>(f${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(content "// Generated from demo/site by demo/embed.cmake. Do not edit.
#include \"site_files.h\"

namespace cvl::demo {
namespace {
${arrays}
const SiteFile kFiles[] = {
${entries}    {{}, {}},
};
}  // namespace

std::span<const SiteFile> SiteFiles() { return {kFiles, ${n}}; }

}  // namespace cvl::demo
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
