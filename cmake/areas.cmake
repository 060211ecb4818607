# One static library per area (app/src/<area>/*.cpp) and one test program per area
# (app/tests/<area>/*.cpp). New modules are picked up without touching this file.
#
# The areas form a one-way graph, declared once here through each area's DEPS: an area may name
# only areas declared before it, so the graph has no cycle, and its sources may include only its
# own headers and those of the areas it names. tools/check_area_includes.cmake holds every
# `#include "area/..."` of app/src to that declaration (the ctest `area_includes`).
# Precompiled headers. The headers below are included by most units and cost several CPU-seconds
# each to parse (nlohmann/json.hpp and gtest/gtest.h the most), so each flag set compiles them once:
# a small holder target per set makes the .gch and the targets with the same flags reuse it. GCC
# checks that a .gch matches the unit's flags and macros (-Winvalid-pch, an error under
# CORV_WERROR), so a target whose flags differ (GTK's -pthread in the host area) makes its own.
set(CORV_PCH_HEADERS
  <algorithm> <array> <cmath> <cstddef> <cstdint> <expected> <limits> <memory> <optional> <span>
  <string> <string_view> <utility> <vector> <nlohmann/json.hpp>)
set(CORV_PCH_TEST_HEADERS ${CORV_PCH_HEADERS} <gtest/gtest.h>)

# corv_pch_holder(<kind> <headers> LIBS <libs> DEFS <definitions>): the target corv_pch_<kind>
# whose precompiled header the targets of that flag set reuse.
function(corv_pch_holder kind)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS;DEFS" ${ARGN})
  if(TARGET corv_pch_${kind})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/corv_pch_holder.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Only carries the shared precompiled header of its flag set.\n")
  endif()
  add_library(corv_pch_${kind} OBJECT ${src})
  target_link_libraries(corv_pch_${kind} PRIVATE ${A_LIBS} corv_warnings)
  if(A_DEFS)
    target_compile_definitions(corv_pch_${kind} PRIVATE ${A_DEFS})
  endif()
  target_precompile_headers(corv_pch_${kind} PRIVATE ${A_HEADERS})
endfunction()

# corv_use_pch(<target> <kind> <headers>): <target> reuses corv_pch_<kind>, or precompiles its own
# headers when <kind> is OWN.
function(corv_use_pch target kind)
  if(NOT CORV_PCH)
    return()
  endif()
  if(kind STREQUAL "OWN")
    target_precompile_headers(${target} PRIVATE ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM corv_pch_${kind})
  endif()
endfunction()

# Files compiled on their own rather than in their target's unity batches, relative to the top
# folder. The batches need distinct file-local names (unnamed namespace, static, const variables)
# within a target: a helper two files share goes into a shared header, and names that mean different
# things get names that say so. The ctest `unity_clashes` (tools/unity_clashes.py) fails when two
# batched files of one target define the same such name; a file listed here is left out of that
# check, so list one only when it cannot be batched and say why in a comment beside it.
set(CORV_UNITY_SKIP
  # The X11 headers define macros (None, Status, Bool, Success, ...) that would reach every file
  # after it in a batch.
  app/src/host/display_loss.cpp
)
function(corv_unity_skip)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST CORV_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(corv_area name)
  cmake_parse_arguments(A "OWN_PCH" "" "DEPS;LIBS;EXCLUDE_DIRS" ${ARGN})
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
  # EXCLUDE_DIRS: subfolders that build targets of their own (a library loaded at run time).
  foreach(dir ${A_EXCLUDE_DIRS})
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/app/src/${name}/${dir}/")
  endforeach()
  if(NOT srcs)
    # An area whose first module has not landed yet still links.
    add_library(corv_${name} INTERFACE)
    target_include_directories(corv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/app/src)
    target_link_libraries(corv_${name} INTERFACE ${A_DEPS} ${A_LIBS})
    return()
  endif()
  corv_unity_skip(${srcs})
  add_library(corv_${name} STATIC ${srcs})
  target_include_directories(corv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app/src)
  target_link_libraries(corv_${name} PUBLIC ${A_DEPS} ${A_LIBS} PRIVATE corv_warnings)
  # OWN_PCH: the area's own libraries add compile flags (GTK's -pthread), so neither it nor its test
  # program can reuse the shared precompiled headers.
  set_property(GLOBAL PROPERTY CORV_AREA_OWN_PCH_${name} ${A_OWN_PCH})
  if(A_OWN_PCH)
    corv_use_pch(corv_${name} OWN ${CORV_PCH_HEADERS})
  elseif(CORV_PCH)
    corv_pch_holder(src HEADERS ${CORV_PCH_HEADERS} LIBS nlohmann_json::nlohmann_json)
    corv_use_pch(corv_${name} src)
  endif()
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
  corv_unity_skip(${srcs})
  add_executable(corv_${name}_tests ${srcs})
  target_include_directories(corv_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/app/tests)
  target_link_libraries(corv_${name}_tests PRIVATE corv_${name} ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock corv_warnings)
  target_compile_definitions(corv_${name}_tests PRIVATE CORV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/app/tests/data")
  get_property(own_pch GLOBAL PROPERTY CORV_AREA_OWN_PCH_${name})
  if(own_pch)
    corv_use_pch(corv_${name}_tests OWN ${CORV_PCH_TEST_HEADERS})
  elseif(CORV_PCH)
    corv_pch_holder(tests HEADERS ${CORV_PCH_TEST_HEADERS} LIBS nlohmann_json::nlohmann_json GTest::gtest
                    DEFS CORV_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/app/tests/data")
    corv_use_pch(corv_${name}_tests tests)
  endif()
  gtest_discover_tests(corv_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
