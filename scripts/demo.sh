#!/usr/bin/env bash
# Sets everything up, installs the module and runs the demo on the bundled sample checkpoint.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh >&2
bash scripts/install_module.sh >&2
exec .venv/bin/python examples/demo.py
