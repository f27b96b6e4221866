#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz, then runs each target for a while from its seed corpus.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60; 0 builds without running); the targets are json_reader, msgpack_reader,
# engine and tokenizer (default: all four, one after the other). The tokenizer target tokenizes with the default
# embedder's tokenizer file where .venv has it, else with a small one of its own. New inputs go to build/fuzz/corpus/TARGET,
# so the seeds committed in fuzz/corpus/TARGET stay as they are, and a later run goes on from
# what earlier ones found. An input that breaks a target is kept as
# build/fuzz/artifacts/TARGET/crash-* (or leak-*, oom-*, timeout-*) and the script fails;
# replay it with build/fuzz/fuzz/TARGET_fuzzer FILE.
#
# The fuzzers run niced on one CPU, LUMIVOR_FUZZ_CPU (default: the last one), so that the
# other stays free; LUMIVOR_JOBS sets the build's parallelism (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
# libFuzzer takes 0 as "no limit"; here it means: build only.
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }
(($# == 0)) || shift
targets=("$@")
((${#targets[@]})) || targets=(json_reader msgpack_reader engine tokenizer)

bash scripts/bootstrap.sh
bash scripts/clang_toolchain.sh

build_dir=build/fuzz
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMIVOR_BUILD_FUZZERS=ON -DLUMIVOR_BUILD_TESTS=OFF -DLUMIVOR_BUILD_BENCHMARKS=OFF \
    -DLUMIVOR_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$root/.venv/bin/python"
cmake --build "$build_dir" --parallel "${LUMIVOR_JOBS:-2}" \
    --target "${targets[@]/%/_fuzzer}"

if ((seconds == 0)); then
    exit 0
fi

runner=(nice -n 10)
cpu="${LUMIVOR_FUZZ_CPU:-$(($(nproc) - 1))}"
command -v taskset >/dev/null && runner+=(taskset -c "$cpu")
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

declare -A dictionary=([json_reader]=json.dict [msgpack_reader]=msgpack.dict [engine]=msgpack.dict
    [tokenizer]=tokenizer.dict)
tokenizer_file=(.venv/lib/python3*/site-packages/wordllama/tokenizers/l2_supercat_tokenizer_config.json)
if [[ -f "${tokenizer_file[0]}" ]]; then
    export LUMIVOR_FUZZ_TOKENIZER="$root/${tokenizer_file[0]}"
fi
passed=0
failed=0
for target in "${targets[@]}"; do
    corpus="$build_dir/corpus/$target"
    artifacts="$build_dir/artifacts/$target"
    log="$build_dir/logs/$target.log"
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    echo "fuzz $target: ${seconds} s on CPU $cpu, log in $log"
    status=0
    "${runner[@]}" "$build_dir/fuzz/${target}_fuzzer" "$corpus" "fuzz/corpus/$target" \
        -dict="fuzz/${dictionary[$target]}" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 \
        >"$log" 2>&1 || status=$?
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    corp="$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2 || true)"
    if ((status == 0)); then
        passed=$((passed + 1))
        echo "fuzz $target: no finding in ${runs:-?} runs, corpus ${corp:-?} (inputs/bytes)"
    else
        failed=$((failed + 1))
        echo "fuzz $target: FAILED (exit $status) after ${runs:-?} runs; the end of its log:"
        tail -n 40 "$log"
    fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
