# The real inference runtime for the portrait tests and benchmark: ./setup fetched it into the
# checkout's .cache and checked its pins; here it is checked again and set up as a test package
# folder under the package's file names, with the providers file's fixed text and the small models
# the build generates beside it (never committed). Nothing is fetched here: a missing or changed
# runtime, or a missing python3-onnx, stops the configure step.
set(CORV_INFERENCE_RUNTIME_SHA256 d8aff4aa8abee8fb2abb2f2f2459ffc94461e781e41b9f7c072829dd0d470221)
# The checkout's own cache first, then the per-user copy ./setup keeps for further checkouts.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(corv_user_cache $ENV{XDG_CACHE_HOME})
else()
  set(corv_user_cache $ENV{HOME}/.cache)
endif()
set(CORV_INFERENCE_RUNTIME_CACHE "")
foreach(candidate ${PROJECT_SOURCE_DIR}/.cache ${corv_user_cache}/corvenstead)
  set(candidate ${candidate}/onnxruntime-node-1.27.0/libonnxruntime.so.1)
  if(EXISTS ${candidate})
    set(CORV_INFERENCE_RUNTIME_CACHE ${candidate})
    break()
  endif()
endforeach()
if(NOT CORV_INFERENCE_RUNTIME_CACHE)
  message(FATAL_ERROR "The inference runtime (.cache/onnxruntime-node-1.27.0/libonnxruntime.so.1) is missing: "
                      "run ./setup")
endif()
file(SHA256 ${CORV_INFERENCE_RUNTIME_CACHE} corv_inference_runtime_digest)
if(NOT corv_inference_runtime_digest STREQUAL CORV_INFERENCE_RUNTIME_SHA256)
  message(FATAL_ERROR "The inference runtime ${CORV_INFERENCE_RUNTIME_CACHE} does not match its pinned SHA-256: "
                      "remove it and run ./setup")
endif()

# Debian's own interpreter, where python3-onnx puts its module: another python3 may come first on PATH.
find_program(CORV_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${CORV_SYSTEM_PYTHON3} -c "import onnx" RESULT_VARIABLE corv_onnx_import OUTPUT_QUIET ERROR_QUIET)
if(NOT corv_onnx_import EQUAL 0)
  message(FATAL_ERROR "python3-onnx is missing (the inference tests generate their models with it): run ./setup")
endif()

# Kept in the cache so the benchmarks, configured in their own folder, see it too.
set(CORV_INFERENCE_PACKAGE_DIR ${PROJECT_BINARY_DIR}/inference_package CACHE INTERNAL "")
configure_file(${CORV_INFERENCE_RUNTIME_CACHE} ${CORV_INFERENCE_PACKAGE_DIR}/onnxruntime.dll COPYONLY)
# The package's providers file on Linux: present, pinned and verified, never loaded.
file(CONFIGURE OUTPUT ${CORV_INFERENCE_PACKAGE_DIR}/onnxruntime_providers_shared.dll
     CONTENT "ONNX Runtime 1.27.0 CPU build for Linux x86-64; no shared providers.\n")

set(corv_inference_models subject_conv subject_sqrt semantic semantic_named_xy semantic_five subject_flat
    subject_channels_last two_inputs no_output)
list(TRANSFORM corv_inference_models PREPEND ${CORV_INFERENCE_PACKAGE_DIR}/)
list(TRANSFORM corv_inference_models APPEND .onnx)
set(corv_inference_model_script ${PROJECT_SOURCE_DIR}/tools/make_inference_test_models.py)
add_custom_command(OUTPUT ${corv_inference_models}
                   COMMAND ${CORV_SYSTEM_PYTHON3} ${corv_inference_model_script} ${CORV_INFERENCE_PACKAGE_DIR}
                   DEPENDS ${corv_inference_model_script}
                   COMMENT "Generating the inference test models")
add_custom_target(inference_test_models DEPENDS ${corv_inference_models})

# What a test or benchmark target needs to open sessions on the package: call with its target.
function(corv_use_inference_test_package target)
  add_dependencies(${target} inference_test_models)
  target_compile_definitions(${target} PRIVATE CORV_INFERENCE_PACKAGE_DIR="${CORV_INFERENCE_PACKAGE_DIR}")
endfunction()
