# The one rule for the shell's version, the updater's: three numbers, each 0 or without
# leading zeros, of at most six digits. A build the updater could never compare is
# refused here. Included by the build; run alone, it checks CVL_SHELL_VERSION:
#   cmake -DCVL_SHELL_VERSION=1.2.7 -P src/profile/version_rule.cmake
set(cvl_version_part "(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)")
function(cvl_check_version version)
  if(NOT version MATCHES "^${cvl_version_part}\\.${cvl_version_part}\\.${cvl_version_part}$")
    message(FATAL_ERROR "CVL_SHELL_VERSION must be three numbers of at most six digits without leading zeros, not '${version}'")
  endif()
endfunction()
if(CMAKE_SCRIPT_MODE_FILE)
  cvl_check_version("${CVL_SHELL_VERSION}")
endif()
