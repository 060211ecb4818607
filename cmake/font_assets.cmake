# The page's lettering fonts come from Debian's font packages: a file that is not installed stops the
# configure step with the name of the package that brings it.
function(corv_require_font_file file package)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: install the Debian package ${package} (./setup does)")
  endif()
endfunction()

# Script mode, for the test of the message: cmake -DCORV_FONT_FILE=... -DCORV_FONT_PACKAGE=... -P font_assets.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CORV_FONT_FILE)
  corv_require_font_file(${CORV_FONT_FILE} ${CORV_FONT_PACKAGE})
endif()
