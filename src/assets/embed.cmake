# Writes a C++ source holding every file under ROOT as bytes, keyed by its path
# relative to ROOT ("offline/offline.html"). Run at build time:
#   cmake -DROOT=<folder> -DOUT=<file.cc> -P embed.cmake
# The shell's built-in files by default; another user names its header, namespace,
# record type and function (-DHEADER, -DNAMESPACE, -DTYPE, -DFUNCTION), each record
# being {path, data} of string views.
if(NOT DEFINED HEADER)
  set(HEADER "assets/embedded.h")
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "cvl::assets")
endif()
if(NOT DEFINED TYPE)
  set(TYPE "EmbeddedFile")
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION "EmbeddedFiles")
endif()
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
  # Sixteen bytes a line keeps the generated file readable for a compiler error.
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  # A trailing zero keeps empty files legal as arrays; it is not counted.
  string(APPEND arrays "const unsigned char f${n}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${rel}\", {reinterpret_cast<const char*>(f${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(content "// Generated from ${ROOT} by embed.cmake. Do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
${arrays}
const ${TYPE} kFiles[] = {
${entries}    {{}, {}},
};
}  // namespace

std::span<const ${TYPE}> ${FUNCTION}() { return {kFiles, ${n}}; }

}  // namespace ${NAMESPACE}
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
