# Run by ctest with cmake -P. CHECK=consumer installs the core of BUILD_DIR into a fresh prefix,
# builds the consumer program against that prefix alone and routes with it. CHECK=cxx_only
# configures SOURCE_DIR for the C++ library only, with Python out of reach.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed: ${command}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}/${CHECK}")
if(CHECK STREQUAL "consumer")
  set(prefix "${WORK_DIR}/consumer/prefix")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component core --prefix "${prefix}")
  run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/cpp" -B "${WORK_DIR}/consumer/build"
      -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_PREFIX_PATH=${prefix}")
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer/build")
  run("${WORK_DIR}/consumer/build/route_first_centre"
      "${SOURCE_DIR}/examples/data/sample_checkpoint.msgpack")
  if(NOT output MATCHES "^cluster 0 at distance 0: [^ ]+/[^ ]+\n$")
    message(FATAL_ERROR "unexpected output: ${output}")
  endif()
elseif(CHECK STREQUAL "cxx_only")
  run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/cxx_only" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DLUMIVOR_BUILD_PYTHON=OFF -DLUMIVOR_BUILD_TESTS=OFF
      -DLUMIVOR_BUILD_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON
      "-DLUMIVOR_NLOHMANN_INCLUDE_DIR=${NLOHMANN_INCLUDE_DIR}"
      "-DLUMIVOR_USEARCH_DIR=${USEARCH_DIR}")
else()
  message(FATAL_ERROR "CHECK must be consumer or cxx_only")
endif()
