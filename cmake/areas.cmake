# One static library per area (app/src/<area>/*.cpp) and one test program per area
# (app/tests/<area>/*.cpp). New modules are picked up without touching this file.
#
# The areas form a one-way graph, declared once here through each area's DEPS: an area may name
# only areas declared before it, so the graph has no cycle, and its sources may include only its
# own headers and those of the areas it names. tools/check_area_includes.cmake holds every
# `#include "area/..."` of app/src to that declaration (the ctest `area_includes`).
function(corv_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  get_property(declared GLOBAL PROPERTY CORV_AREAS)
  set(dep_areas "")
  foreach(dep ${A_DEPS})
    string(REGEX REPLACE "^corv_" "" dep_area ${dep})
    if(NOT dep_area IN_LIST declared)
      message(FATAL_ERROR "area ${name} depends on ${dep_area}, which is not declared before it")
    endif()
    list(APPEND dep_areas ${dep_area})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CORV_AREAS ${name})
  set_property(GLOBAL PROPERTY CORV_AREA_DEPS_${name} ${dep_areas})

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/src/${name}/*.cpp)
  if(NOT srcs)
    # An area whose first module has not landed yet still links.
    add_library(corv_${name} INTERFACE)
    target_include_directories(corv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/app/src)
    target_link_libraries(corv_${name} INTERFACE ${A_DEPS} ${A_LIBS})
    return()
  endif()
  add_library(corv_${name} STATIC ${srcs})
  target_include_directories(corv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app/src)
  target_link_libraries(corv_${name} PUBLIC ${A_DEPS} ${A_LIBS} PRIVATE corv_warnings)
endfunction()

# Writes the declared graph (one line per area: "area:dep;dep") for the include check.
function(corv_write_area_graph path)
  get_property(areas GLOBAL PROPERTY CORV_AREAS)
  set(text "")
  foreach(area ${areas})
    get_property(deps GLOBAL PROPERTY CORV_AREA_DEPS_${area})
    string(REPLACE ";" "," deps "${deps}")
    string(APPEND text "${area}:${deps}\n")
  endforeach()
  file(WRITE ${path} "${text}")
endfunction()

function(corv_area_tests name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(corv_${name}_tests ${srcs})
  target_include_directories(corv_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/app/tests)
  target_link_libraries(corv_${name}_tests PRIVATE corv_${name} ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock corv_warnings)
  target_compile_definitions(corv_${name}_tests PRIVATE CORV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/app/tests/data")
  gtest_discover_tests(corv_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
