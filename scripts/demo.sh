#!/usr/bin/env bash
# Sets everything up, then shows the main job on bundled real data (2,000 prompts x 9 models):
# train a router, look at it, route a few prompts at several cost biases, and check on held-out
# prompts whether routing pays. Everything it writes goes to build/demo/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh >&2
bash scripts/install_module.sh >&2

data=examples/data/llmrouter_dc
out=build/demo
mkdir -p "$out"
export PATH="$root/.venv/bin:$PATH"
run() {
    printf '\n$ %s\n' "$*"
    "$@"
}

run lumivor train $data/train.parquet --prices $data/prices.json -o $out/router.json
run lumivor inspect $out/router.json
run lumivor route $out/router.json $data/prompts.jsonl --cost-bias 0 --cost-bias 0.3 --cost-bias 1 --format table
run lumivor evaluate $out/router.json $data/test.parquet -o $out/report
echo
awk '/^## /{exit} /^\|/' $out/report/report.md    # the headline tables of report.md
printf '\nThe whole report: %s/report.md, the curve: %s/curve.png\n' "$root/$out/report" "$root/$out/report"
