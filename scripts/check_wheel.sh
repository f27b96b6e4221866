#!/usr/bin/env bash
# Builds the wheel (scripts/build_wheel.sh), installs it with its extras (but PyTorch's) and the
# tests' tools (scripts/requirements-wheel-tests.txt) into a fresh virtual environment as a
# machine without a compiler would, and runs the Python tests against it. pip takes binary
# wheels only (--only-binary :all:), so nothing can be compiled on the way, with
# requirements-dev.txt's pins as constraints; the install and the tests run with a PATH from
# which compilers, CMake and Ninja are hidden, and the environment sees neither .venv nor the
# sources of the package. CI runs this.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bash scripts/build_wheel.sh "$work/dist"
wheels=("$work"/dist/*.whl)
((${#wheels[@]} == 1)) || { echo "check_wheel: expected one wheel, found ${#wheels[@]}" >&2; exit 1; }
wheel="${wheels[0]}"
echo "check_wheel: testing $(basename "$wheel")"

# A PATH with every program of /usr/bin and /bin but the build tools.
bin="$work/bin"
mkdir -p "$bin"
for dir in /usr/local/bin /usr/bin /bin; do
    for program in "$dir"/*; do
        name="$(basename "$program")"
        case "$name" in
        cc | c++ | cpp | gcc* | g++* | clang* | *-gcc* | *-g++* | cmake | ctest | cpack | ninja | ld | ld.* | as | make) continue ;;
        esac
        [[ -e "$bin/$name" ]] || ln -s "$program" "$bin/$name"
    done
done

# Every extra but sentence-transformers (PyTorch, several GB), and the tests' own tools.
python_bin="$(readlink -f .venv/bin/python)"
extras="$("$python_bin" -c 'import tomllib; extras = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]; print(",".join(name for name in extras if name != "sentence-transformers"))')"
"$python_bin" -m venv "$work/venv"
# pip refuses constraints with extras ("ray[data]==…"); the pins hold without them.
sed -E 's/^([A-Za-z0-9_.-]+)\[[^]]*\]/\1/' requirements-dev.txt >"$work/constraints.txt"
env -i HOME="$HOME" PATH="$work/venv/bin:$bin" PIP_DISABLE_PIP_VERSION_CHECK=1 \
    "$work/venv/bin/python" -m pip install -q --only-binary :all: -c "$work/constraints.txt" \
    "$wheel[$extras]" -r scripts/requirements-wheel-tests.txt
# From the tests' folder, so that nothing of the repository but the tests can be imported.
cd tests/python
env -i HOME="$HOME" PATH="$work/venv/bin:$bin" MPLBACKEND=Agg \
    "$work/venv/bin/python" -m pytest -q -p no:cacheprovider .
