#!/usr/bin/env bash
# Cross-builds the C++ library and its tests for 64-bit Arm Linux with Debian's
# g++-aarch64-linux-gnu into build/aarch64, and runs the tests there under qemu-aarch64.
# GoogleTest is built for Arm first, from the sources that libgtest-dev ships.
# LUMIVOR_JOBS sets the parallelism of the build and of ctest (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh
bash scripts/debian_packages.sh g++-aarch64-linux-gnu qemu-user

toolchain="$root/cmake/aarch64-linux-gnu.cmake"
jobs="${LUMIVOR_JOBS:-2}"
gtest="$root/build/aarch64-googletest"
if [[ ! -f "$gtest/install/.complete" ]]; then
    cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja --toolchain "$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install"
    cmake --build "$gtest/build" --parallel "$jobs"
    cmake --install "$gtest/build"
    touch "$gtest/install/.complete"
fi

# The msgpack-cxx headers (header-only, so fit for any target) without the rest of /usr/include.
msgpack="$root/build/aarch64-msgpack/include"
mkdir -p "$msgpack"
ln -sfn /usr/include/msgpack.hpp "$msgpack/msgpack.hpp"
ln -sfn /usr/include/msgpack "$msgpack/msgpack"

build_dir="${LUMIVOR_AARCH64_BUILD_DIR:-build/aarch64}"
cmake -S . -B "$build_dir" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DLUMIVOR_BUILD_PYTHON=OFF -DLUMIVOR_BUILD_BENCHMARKS=OFF -DLUMIVOR_INSTALL=OFF \
    -DGTest_DIR="$gtest/install/lib/cmake/GTest" -DLUMIVOR_MSGPACK_INCLUDE_DIR="$msgpack" \
    -DPython_EXECUTABLE="$root/.venv/bin/python"
cmake --build "$build_dir" --parallel "$jobs"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs"
