#!/usr/bin/env bash
# Runs the Python benchmark suite against the lumivor_core_ext installed in .venv and writes
# docs/benchmarks/results.{json,md,png}. Idempotent and quick to set up once done:
#   - .venv and the module: set up by scripts/bootstrap.sh and scripts/install_module.sh when
#     missing (an installed module is measured as it is, never rebuilt here)
#   - the pinned comparison tools of benchmarks/requirements-bench.txt, installed into .venv
#     with requirements-dev.txt as constraints (a stamp file skips this once done)
# The suite runs pinned to CPU 0 with one thread everywhere. Arguments go to the suite:
#   bash scripts/benchmark.sh --sizes 20x384,100x1536 --output-dir /tmp/bench
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [[ ! -x .venv/bin/python ]]; then
    bash scripts/bootstrap.sh >&2
fi
if ! .venv/bin/python -c "import lumivor_core_ext" 2>/dev/null; then
    echo "benchmark: lumivor_core_ext is not installed in .venv; building it" >&2
    bash scripts/bootstrap.sh >&2
    bash scripts/install_module.sh >&2
fi

stamp=".venv/.requirements-bench.sha256"
want="$(cat benchmarks/requirements-bench.txt requirements-dev.txt | sha256sum | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "benchmark: installing the pinned benchmark packages" >&2
    # pip takes no extras in a constraints file (requirements-dev.txt has ray[data]): the pins
    # alone constrain.
    .venv/bin/python -m pip install -q --disable-pip-version-check \
        -r benchmarks/requirements-bench.txt -c <(sed -E 's/\[[^]]*\]//' requirements-dev.txt)
    echo "$want" >"$stamp"
fi

export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
exec taskset -c 0 .venv/bin/python benchmarks/python/run_benchmarks.py "$@"
