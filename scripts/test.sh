#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: C++ (ctest) and Python (pytest).
# LUMIVOR_JOBS sets the parallelism of the build and of ctest (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh
bash scripts/check_format.sh

build_dir="${LUMIVOR_BUILD_DIR:-build/cmake}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$root/.venv/bin/python"
cmake --build "$build_dir" --parallel "${LUMIVOR_JOBS:-2}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "${LUMIVOR_JOBS:-2}"

bash scripts/install_module.sh
.venv/bin/mypy    # the lumivor package, strictly (settings in pyproject.toml)
.venv/bin/python -m pytest tests/python -q
