#!/usr/bin/env bash
# Installs what the sanitizer and fuzzing builds need besides bootstrap.sh's packages: clang
# and its sanitizer and libFuzzer runtimes (Debian's clang 14). Idempotent and quick once done.
set -euo pipefail

apt_packages=(clang libclang-rt-14-dev llvm)
missing=()
for package in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "clang toolchain: installing Debian packages: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
