# Locates the dependencies that scripts/bootstrap.sh installs:
#   - USearch 2.21.4 with its SimSIMD and fp16 headers, unpacked into .deps/ from the npm package;
#   - nlohmann JSON 3.12 from the PyPI package nlohmann-json, found through Python_EXECUTABLE or
#     the project's .venv (without either, through its CMake package);
#   - msgpack-cxx from Debian's libmsgpack-cxx-dev.
# LUMIVOR_USEARCH_DIR, LUMIVOR_NLOHMANN_INCLUDE_DIR and LUMIVOR_MSGPACK_INCLUDE_DIR override them.
# All three are compiled into the core library; its users need none of them.

set(LUMIVOR_USEARCH_DIR "${PROJECT_SOURCE_DIR}/.deps/usearch-2.21.4"
    CACHE PATH "Folder holding include/, simsimd/ and fp16/ of usearch@2.21.4")
if(NOT EXISTS "${LUMIVOR_USEARCH_DIR}/include/usearch/index_plugins.hpp")
  message(FATAL_ERROR "USearch headers not found in ${LUMIVOR_USEARCH_DIR}; run scripts/bootstrap.sh")
endif()
add_library(lumivor_usearch INTERFACE)
target_include_directories(lumivor_usearch SYSTEM INTERFACE
  "${LUMIVOR_USEARCH_DIR}/include" "${LUMIVOR_USEARCH_DIR}/simsimd" "${LUMIVOR_USEARCH_DIR}/fp16")
# Half-precision kinds are unused; declaring them non-native keeps SimSIMD from warning about them.
target_compile_definitions(lumivor_usearch INTERFACE
  USEARCH_USE_SIMSIMD=1 USEARCH_USE_FP16LIB=1 USEARCH_CAN_COMPILE_FP16=0 USEARCH_CAN_COMPILE_BF16=0)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  # SimSIMD compiles its AVX2/FMA kernels per function and USearch binds one after a CPU check,
  # so the build stays portable to x86-64 CPUs without AVX2. Left undefined, the metric would
  # silently bind to the serial kernel unless the whole build targeted AVX2.
  target_compile_definitions(lumivor_usearch INTERFACE SIMSIMD_TARGET_HASWELL=1)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64|ARM64")
  # NEON is part of every AArch64 CPU; USearch binds SimSIMD's NEON kernels, as the AVX2 ones,
  # after its own CPU check.
  target_compile_definitions(lumivor_usearch INTERFACE SIMSIMD_TARGET_NEON=1)
endif()

# The Python that holds the package: the build's own (Python_EXECUTABLE), else the project's
# .venv that scripts/bootstrap.sh makes, else whichever Python CMake finds; the first of them
# with the package wins. Without Python_EXECUTABLE (a C++-only build) CMake alone would find the
# system's Python, which rarely has it.
if(NOT LUMIVOR_NLOHMANN_INCLUDE_DIR)
  set(_nlohmann_pythons)
  if(Python_EXECUTABLE)
    list(APPEND _nlohmann_pythons "${Python_EXECUTABLE}")
  endif()
  if(EXISTS "${PROJECT_SOURCE_DIR}/.venv/bin/python")
    list(APPEND _nlohmann_pythons "${PROJECT_SOURCE_DIR}/.venv/bin/python")
  endif()
  if(NOT Python_EXECUTABLE)
    find_program(_nlohmann_system_python NAMES python3 python)
    if(_nlohmann_system_python)
      list(APPEND _nlohmann_pythons "${_nlohmann_system_python}")
    endif()
  endif()
  foreach(_nlohmann_python IN LISTS _nlohmann_pythons)
    execute_process(
      COMMAND "${_nlohmann_python}" -c
              "import importlib.util, pathlib; print(pathlib.Path(importlib.util.find_spec('nlohmann_json').origin).parent / 'include')"
      OUTPUT_VARIABLE _nlohmann_include OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _nlohmann_status ERROR_QUIET)
    if(_nlohmann_status EQUAL 0 AND EXISTS "${_nlohmann_include}/nlohmann/json.hpp")
      set(LUMIVOR_NLOHMANN_INCLUDE_DIR "${_nlohmann_include}" CACHE PATH "Folder holding nlohmann/json.hpp")
      break()
    endif()
  endforeach()
endif()
add_library(lumivor_nlohmann_json INTERFACE)
if(LUMIVOR_NLOHMANN_INCLUDE_DIR)
  target_include_directories(lumivor_nlohmann_json SYSTEM INTERFACE "${LUMIVOR_NLOHMANN_INCLUDE_DIR}")
else()
  find_package(nlohmann_json 3.12 CONFIG)
  if(NOT nlohmann_json_FOUND)
    message(FATAL_ERROR "nlohmann JSON not found: run scripts/bootstrap.sh, install it, or set "
                        "LUMIVOR_NLOHMANN_INCLUDE_DIR")
  endif()
  target_link_libraries(lumivor_nlohmann_json INTERFACE nlohmann_json::nlohmann_json)
endif()

add_library(lumivor_msgpack INTERFACE)
if(LUMIVOR_MSGPACK_INCLUDE_DIR)
  # A folder of msgpack.hpp and msgpack/ alone, for cross builds: the CMake package of Debian's
  # msgpack-cxx names /usr/include, which holds the build machine's C library headers too.
  target_include_directories(lumivor_msgpack SYSTEM INTERFACE "${LUMIVOR_MSGPACK_INCLUDE_DIR}")
else()
  find_package(msgpack 4 REQUIRED CONFIG)
  target_link_libraries(lumivor_msgpack INTERFACE msgpackc-cxx)
endif()
# Only the core library is used; none of its Boost adaptors.
target_compile_definitions(lumivor_msgpack INTERFACE MSGPACK_NO_BOOST)
