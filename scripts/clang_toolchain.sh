#!/usr/bin/env bash
# Installs what the sanitizer and fuzzing builds need besides bootstrap.sh's packages: clang
# and its sanitizer and libFuzzer runtimes (Debian's clang 14). Idempotent and quick once done.
set -euo pipefail
bash "$(dirname "${BASH_SOURCE[0]}")/debian_packages.sh" clang libclang-rt-14-dev llvm
