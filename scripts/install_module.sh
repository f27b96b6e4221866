#!/usr/bin/env bash
# Builds the Python module and installs it into .venv with the extras the tests use (incremental
# after the first build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir=build/python "$root[train,store]"
