#!/usr/bin/env bash
# Runs the C++-only build of docs/cpp.md ("The engine from C++") as written, on a fresh clone of
# this repository's HEAD after scripts/bootstrap.sh, installing into a temporary folder rather
# than /opt/lumivor. The commands are taken from that page itself, so the two cannot drift apart.
# LUMIVOR_JOBS sets the build's parallelism (default 2). CI runs this.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git clone -q "$root" "$work/clone"
cd "$work/clone"
bash scripts/bootstrap.sh

# The first sh block after the heading.
commands="$(awk '/^## The engine from C\+\+/ {section = 1}
    section && /^```sh/ {block = 1; next}
    block && /^```/ {exit}
    block {print}' docs/cpp.md)"
[[ "$commands" == *"cmake --install"* ]] || { echo "check_cxx_only_build: no commands found in docs/cpp.md" >&2; exit 1; }
prefix="$work/prefix"
echo "$commands"
CMAKE_BUILD_PARALLEL_LEVEL="${LUMIVOR_JOBS:-2}" bash -euo pipefail -c "${commands//\/opt\/lumivor/$prefix}"
config=("$prefix"/lib*/cmake/LumivorCore/LumivorCoreConfig.cmake)
test -f "${config[0]}"
test -f "$prefix/include/lumivor/core/routing/lumivor.hpp"
echo "check_cxx_only_build: the C++-only build of docs/cpp.md installed into $prefix"
