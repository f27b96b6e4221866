#!/usr/bin/env bash
# The gateway beside a popular Python proxy (peer.py): installs wrk from Debian and the proxy, pinned,
# in a venv of its own (build/peer-venv, about 600 MB) when missing, trains the demo router when
# there is none, then runs the alternating rounds.
#   bash benchmarks/serve/peer.sh [--rounds 3] [--seconds 8]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
bash scripts/debian_packages.sh wrk >&2
venv=build/peer-venv
if [[ ! -x "$venv/bin/litellm" ]]; then
    .venv/bin/python -m venv "$venv"
    "$venv/bin/pip" install -q "litellm[proxy]==1.108.22"
fi
checkpoint=build/demo/router.json
if [[ ! -f "$checkpoint" ]]; then
    mkdir -p build/demo
    .venv/bin/lumivor train examples/data/llmrouter_dc/train.parquet \
        --prices examples/data/llmrouter_dc/prices.json -o "$checkpoint" >&2
fi
cd benchmarks/serve
exec "$root/.venv/bin/python" peer.py "$root/$checkpoint" "$root/$venv/bin/litellm" "$@"
