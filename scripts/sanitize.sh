#!/usr/bin/env bash
# Builds the C++ tests with clang, AddressSanitizer and UndefinedBehaviorSanitizer (leak checks
# included, every finding fatal) into build/sanitize and runs them.
# LUMIVOR_JOBS sets the build's parallelism (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh
bash scripts/clang_toolchain.sh

build_dir="${LUMIVOR_SANITIZE_BUILD_DIR:-build/sanitize}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMIVOR_SANITIZE=ON -DLUMIVOR_BUILD_PYTHON=OFF -DLUMIVOR_BUILD_BENCHMARKS=OFF \
    -DPython_EXECUTABLE="$root/.venv/bin/python"
cmake --build "$build_dir" --parallel "${LUMIVOR_JOBS:-2}"

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build_dir" --output-on-failure --parallel "${LUMIVOR_JOBS:-2}"
