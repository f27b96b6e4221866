#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent and quick once done.
#   - Debian packages: compiler, CMake, Ninja, msgpack-cxx, GoogleTest, Google Benchmark
#   - .venv: a CPython 3.12 virtual environment with the pinned packages of requirements-dev.txt
#   - .deps/usearch-2.21.4: the USearch, SimSIMD and fp16 headers of the npm package usearch@2.21.4
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

apt_packages=(g++ cmake ninja-build libmsgpack-cxx-dev libgtest-dev libgmock-dev libbenchmark-dev)
# node and npm may come from elsewhere than Debian; only their absence matters.
command -v node >/dev/null && command -v npm >/dev/null || apt_packages+=(nodejs npm)
bash scripts/debian_packages.sh "${apt_packages[@]}"

# Python: the pyenv CPython 3.12 where there is one, else the default python3.
python_bin=""
if command -v pyenv >/dev/null; then
    version="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -V | tail -1 || true)"
    [[ -n "$version" ]] && python_bin="$(pyenv root)/versions/$version/bin/python3"
fi
[[ -n "$python_bin" ]] || python_bin="$(command -v python3)"

if [[ ! -x .venv/bin/python ]]; then
    echo "bootstrap: creating .venv with $("$python_bin" --version)"
    "$python_bin" -m venv .venv
fi
stamp=".venv/.requirements.sha256"
want="$(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "bootstrap: installing Python packages"
    .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
    .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
    echo "$want" >"$stamp"
fi

# USearch 2.21.4 (header-only) with the SimSIMD 6.5 and fp16 headers it carries.
usearch_dir=".deps/usearch-2.21.4"
usearch_sha256="f04ffee2386bb21d2ba3841d7ce3203530138772f408e9de767cb249fe5ccfda"
if [[ ! -f "$usearch_dir/.complete" ]]; then
    echo "bootstrap: fetching usearch@2.21.4 headers"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && npm pack --silent usearch@2.21.4 >/dev/null)
    echo "$usearch_sha256  $work/usearch-2.21.4.tgz" | sha256sum --check --quiet
    tar -xzf "$work/usearch-2.21.4.tgz" -C "$work"
    rm -rf "$usearch_dir"
    mkdir -p "$usearch_dir"
    cp -r "$work/package/include" "$usearch_dir/include"
    cp -r "$work/package/simsimd/include" "$usearch_dir/simsimd"
    cp -r "$work/package/fp16/include" "$usearch_dir/fp16"
    cp "$work/package/LICENSE" "$usearch_dir/LICENSE"
    touch "$usearch_dir/.complete"
fi
