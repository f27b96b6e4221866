#!/usr/bin/env bash
# The gateway benchmark: installs wrk from Debian when missing, trains the demo router when there
# is none, then times a fake upstream directly and through `lumivor serve` (run_benchmark.py).
#   bash benchmarks/serve/run.sh [--seconds 10] [--output results.json]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
bash scripts/debian_packages.sh wrk >&2
checkpoint=build/demo/router.json
if [[ ! -f "$checkpoint" ]]; then
    mkdir -p build/demo
    .venv/bin/lumivor train examples/data/llmrouter_dc/train.parquet \
        --prices examples/data/llmrouter_dc/prices.json -o "$checkpoint" >&2
fi
exec .venv/bin/python benchmarks/serve/run_benchmark.py "$checkpoint" "$@"
