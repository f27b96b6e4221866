"""Text to decision with the default embedder: the engine's static embedder against the Python path
(the `tokenizers` library and NumPy), in one run.

    taskset -c 0 .venv/bin/python benchmarks/python/embedding_benchmark.py          # about 4 minutes
    taskset -c 0 .venv/bin/python benchmarks/python/embedding_benchmark.py --route-texts 10000   # quicker

Both paths run in this process, one after the other, on the same texts:

- text to decision, as the gateway decides (`router.route_vector(router.vectors([text])[0], bias)`:
  embedding without a cache, normalising, checking, routing), and the embedding alone
  (`embedder.embed([text])`), one prompt per call, for prompts of 100, 400 and 4,000 characters:
  real prompts of the bundled set (examples/data/llmrouter_dc), joined and cut to the length,
  each text different. Per-call times give p50 and p99, in process CPU time (what the call
  costs, however many other processes share the core) and in wall-clock time;
- `lumivor route` of --route-texts prompt texts (the bundled prompts, numbered so that each is
  new), without a cache, as a separate process from start to end.

The checkpoint is trained here on the bundled training set with the default embedder (or given
with --checkpoint). Results go to --output (JSON) and are printed as Markdown tables.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pandas as pd

import lumivor
import lumivor_core_ext as lc
from lumivor.embedders import DEFAULT_EMBEDDER, make_embedder, native
from lumivor.embedders.static import StaticEmbedder

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "data" / "llmrouter_dc"
LENGTHS = (100, 400, 4000)
BIAS = 0.3
# Run in a child process, `lumivor route` embeds in Python instead of in the engine.
PYTHON_PATH_MAIN = (
    "import sys; from lumivor.embedders import native; native.load = lambda *args: None; "
    "from lumivor.cli import main; sys.argv[0] = 'lumivor'; main()"
)


def cpu_name() -> str:
    """The CPU's model name, family and model, from /proc/cpuinfo."""
    fields: dict[str, str] = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
        if not line.strip():
            break
    return f"{fields.get('model name', platform.processor())} (family {fields.get('cpu family')}, model {fields.get('model')})"


def real_prompts() -> list[str]:
    frames = [pd.read_parquet(DEMO / name) for name in ("train.parquet", "test.parquet")]
    return list(dict.fromkeys(p for frame in frames for p in frame["prompt"]))


def texts_of_length(prompts: list[str], length: int, count: int) -> list[str]:
    """`count` different texts of `length` characters: consecutive real prompts joined and cut."""
    texts: list[str] = []
    at = 0
    while len(texts) < count:
        text = ""
        while len(text) < length:
            text += prompts[at % len(prompts)] + "\n\n"
            at += 1
        texts.append(text[:length])
    return texts


@contextmanager
def python_path() -> Iterator[None]:
    """Embedders built meanwhile embed in Python, as for a tokenizer the engine does not read."""
    load = native.load
    native.load = lambda *args: None  # type: ignore[assignment]
    try:
        yield
    finally:
        native.load = load


def per_call(call: Callable[[str], Any], texts: list[str], calls: int) -> dict[str, float]:
    """p50 and p99 of process CPU time and of wall-clock time per call, in microseconds."""
    for text in texts[:20]:
        call(text)
    cpu: list[float] = []
    wall: list[float] = []
    gc.collect()
    gc.disable()
    try:
        for i in range(calls):
            text = texts[i % len(texts)]
            cpu_start = time.process_time_ns()
            start = time.perf_counter_ns()
            call(text)
            wall.append((time.perf_counter_ns() - start) / 1e3)
            cpu.append((time.process_time_ns() - cpu_start) / 1e3)
    finally:
        gc.enable()

    def quantile(values: list[float], q: float) -> float:
        return statistics.quantiles(values, n=1000, method="inclusive")[int(q * 1000) - 1]

    return {
        "calls": calls,
        "cpu_p50_us": statistics.median(cpu),
        "cpu_p99_us": quantile(cpu, 0.99),
        "wall_p50_us": statistics.median(wall),
        "wall_p99_us": quantile(wall, 0.99),
    }


def latency(checkpoint: lc.LumivorCheckpoint, calls: int) -> dict[str, Any]:
    prompts = real_prompts()
    ours = make_embedder(DEFAULT_EMBEDDER)
    with python_path():
        theirs = make_embedder(DEFAULT_EMBEDDER)
    assert isinstance(ours, StaticEmbedder) and ours.native is not None
    assert isinstance(theirs, StaticEmbedder) and theirs.native is None
    results: dict[str, Any] = {}
    for length in LENGTHS:
        texts = texts_of_length(prompts, length, 500)
        row: dict[str, Any] = {}
        for name, embedder in (("engine", ours), ("python", theirs)):
            router = lumivor.Router(checkpoint, lumivor.EmbeddingSource(embedder=embedder))
            n = calls if name == "engine" else max(200, calls // (4 if length < 4000 else 10))
            print(f"  {length} characters, {name}: {n} calls", file=sys.stderr, flush=True)
            row[name] = {
                "decision": per_call(lambda t: router.route_vector(router.vectors([t])[0], BIAS), texts, n),
                "embedding": per_call(lambda t: embedder.embed([t]), texts, n),
            }
        results[str(length)] = row
    return results


def route_run(checkpoint: Path, texts: int, work: Path) -> dict[str, Any]:
    prompts = real_prompts()
    rows = [{"prompt_id": f"p{i}", "prompt": f"({i}) {prompts[i % len(prompts)]}"} for i in range(texts)]
    source = work / "prompts.jsonl"
    source.write_text("".join(json.dumps(row) + "\n" for row in rows))
    chars = sum(len(row["prompt"]) for row in rows)
    results: dict[str, Any] = {"texts": texts, "characters": chars}
    for name, command in (
        ("engine", [sys.executable, "-m", "lumivor"]),
        ("python", [sys.executable, "-c", PYTHON_PATH_MAIN]),
    ):
        out = work / f"{name}.jsonl"
        arguments = ["route", str(checkpoint), str(source), "--no-cache", "--cost-bias", str(BIAS), "-o", str(out)]
        print(f"  lumivor route of {texts} texts, {name}", file=sys.stderr, flush=True)
        before = os.times()
        start = time.perf_counter()
        subprocess.run(command + arguments, check=True, capture_output=True)
        wall = time.perf_counter() - start
        after = os.times()
        cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
        results[name] = {"wall_s": wall, "cpu_s": cpu, "texts_per_s": texts / wall}
    same = (work / "engine.jsonl").read_bytes() == (work / "python.jsonl").read_bytes()
    results["same_output"] = same
    return results


def markdown(results: dict[str, Any]) -> str:
    lines = [
        f"CPU: {results['cpu']}; {results['platform']}; pinned to CPUs {results['affinity']}; "
        f"load average at start {results['load_average']}.",
        "",
        "Text to decision (embed, normalise, check, route; one prompt per call), microseconds per call:",
        "",
        "| prompt | path | p50 CPU | p99 CPU | p50 wall | p99 wall | embedding alone p50 / p99 CPU |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for length, row in results["latency"].items():
        for name in ("engine", "python"):
            d, e = row[name]["decision"], row[name]["embedding"]
            lines.append(
                f"| {int(length):,} chars | {name} | {d['cpu_p50_us']:.1f} | {d['cpu_p99_us']:.1f} | "
                f"{d['wall_p50_us']:.1f} | {d['wall_p99_us']:.1f} | {e['cpu_p50_us']:.1f} / {e['cpu_p99_us']:.1f} |"
            )
        ratio = row["python"]["decision"]["cpu_p50_us"] / row["engine"]["decision"]["cpu_p50_us"]
        lines.append(f"| | python / engine, p50 CPU | {ratio:.1f}x | | | | |")
    route = results.get("route")
    if route:
        lines += [
            "",
            f"`lumivor route` of {route['texts']:,} texts ({route['characters']:,} characters), no cache, "
            "whole process:",
            "",
            "| path | wall s | CPU s | texts/s |",
            "|---|---:|---:|---:|",
        ]
        for name in ("engine", "python"):
            r = route[name]
            lines.append(f"| {name} | {r['wall_s']:.1f} | {r['cpu_s']:.1f} | {r['texts_per_s']:,.0f} |")
        lines.append(
            f"| python / engine | {route['python']['wall_s'] / route['engine']['wall_s']:.1f}x | "
            f"{route['python']['cpu_s'] / route['engine']['cpu_s']:.1f}x | |"
        )
        lines.append(f"\nSame decisions from both paths: {route['same_output']}.")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--checkpoint", type=Path, help="a checkpoint of the default embedder (default: train one)")
    parser.add_argument("--calls", type=int, default=5000, help="calls per measurement of the engine's path")
    parser.add_argument("--route-texts", type=int, default=100_000, help="texts for `lumivor route` (0: skip)")
    parser.add_argument("--output", type=Path, help="write the results as JSON here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        checkpoint_path = args.checkpoint
        if checkpoint_path is None:
            print("training a checkpoint on the bundled set", file=sys.stderr, flush=True)
            outcomes = lumivor.read_outcomes(DEMO / "train.parquet")
            trained = lumivor.train(outcomes, lumivor.read_prices(DEMO / "prices.json"), lumivor.EmbeddingSource())
            checkpoint_path = work / "router.json"
            lumivor.save_checkpoint(trained, checkpoint_path)
        checkpoint = lumivor.load_checkpoint(checkpoint_path)
        results: dict[str, Any] = {
            "cpu": cpu_name(),
            "platform": platform.platform(),
            "affinity": sorted(os.sched_getaffinity(0)),
            "load_average": [round(v, 2) for v in os.getloadavg()],
            "embedder": DEFAULT_EMBEDDER,
            "cost_bias": BIAS,
            "latency": latency(checkpoint, args.calls),
        }
        if args.route_texts:
            results["route"] = route_run(checkpoint_path, args.route_texts, work)
    results["load_average_at_end"] = [round(v, 2) for v in os.getloadavg()]
    if args.output:
        args.output.write_text(json.dumps(results, indent=1) + "\n")
    print(markdown(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
