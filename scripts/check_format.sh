#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what .clang-format asks for, or the Python package,
# its tests or the examples from what ruff (settings in pyproject.toml) asks for; --fix rewrites them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
clang_format="${CLANG_FORMAT:-.venv/bin/clang-format}"
ruff=.venv/bin/ruff
python_paths=(python examples tests/python fuzz benchmarks)
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp')
if [[ "${1:-}" == "--fix" ]]; then
    ((${#files[@]} == 0)) || "$clang_format" -i "${files[@]}"
    "$ruff" format "${python_paths[@]}"
    "$ruff" check --fix "${python_paths[@]}"
else
    ((${#files[@]} == 0)) || "$clang_format" --dry-run --Werror "${files[@]}"
    echo "format check: ${#files[@]} C++ files formatted"
    "$ruff" format --check "${python_paths[@]}"
    "$ruff" check "${python_paths[@]}"
fi
