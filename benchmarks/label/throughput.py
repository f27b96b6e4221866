"""Calls per second of `lumivor label` against a fast fake upstream, and of its answer store alone.

    .venv/bin/python benchmarks/label/throughput.py [--prompts 1000] [--models 4]

The fake upstream of the gateway benchmark (benchmarks/serve/fake_upstream.py, answering at
once) stands in for every model; `lumivor.label` asks each model each prompt (real prompts of the
bundled set) at concurrency 1, 16 and 64, scores with `contains`, and writes the outcome table,
each run into a new folder so that nothing is resumed. Then the answer store alone: the same
number of answers put and committed as a run puts them, without any HTTP, which says whether the
store could be what limits a run.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx
import pandas as pd

import lumivor
from lumivor.labelling.store import AnswerStore, Stored

ROOT = Path(__file__).resolve().parents[2]
PORT = 9431
KEY_ENV = "LUMIVOR_BENCH_KEY"


def cpu_name() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def wait_ready(url: str, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if httpx.get(url, timeout=2).status_code == 200:
                return
        except httpx.TransportError:
            pass
        time.sleep(0.2)
    raise SystemExit(f"{url}: the fake upstream did not start")


def store_alone(folder: Path, count: int) -> float:
    """Answers per second put into a new answer store and committed, as a run puts them."""
    store = AnswerStore(folder / "alone.answers.sqlite")
    stored = Stored("ok", "stop", 5, 1, 1.0, 1e-6)
    start = time.perf_counter()
    for index in range(count):
        store.put_answer(f"prompt {index}", "model", "settings", stored)
    store.commit()
    seconds = time.perf_counter() - start
    store.close()
    return count / seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=1000)
    parser.add_argument("--models", type=int, default=4)
    parser.add_argument("--concurrency", default="1,16,64")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="lumivor-label-bench-"))
    with open(ROOT / "examples/data/llmrouter_dc/prompts.jsonl", encoding="utf-8") as lines:
        texts = [json.loads(line)["prompt"] for line in lines]
    texts = [f"{texts[i % len(texts)]} ({i})" for i in range(args.prompts)]
    log = work / "prompts.csv"
    pd.DataFrame({"prompt": texts, "reference": ["ok"] * len(texts)}).to_csv(log, index=False)
    models = [f"model-{i}" for i in range(args.models)]
    upstreams = work / "upstreams.json"
    base = f"http://127.0.0.1:{PORT}/v1"
    upstreams.write_text(
        json.dumps({"upstreams": {m: {"base_url": base, "model": "bench", "api_key_env": KEY_ENV} for m in models}})
    )
    prices = work / "prices.json"
    prices.write_text(json.dumps({m: {"input": 0.1, "output": 0.2} for m in models}))
    os.environ[KEY_ENV] = "bench"

    fake = subprocess.Popen(
        [sys.executable, str(ROOT / "benchmarks/serve/fake_upstream.py"), "--port", str(PORT)],
        stderr=subprocess.DEVNULL,
    )
    rows = []
    try:
        wait_ready(f"{base}/models")
        for concurrency in (int(c) for c in args.concurrency.split(",")):
            output = work / f"c{concurrency}" / "outcomes.parquet"
            start = time.perf_counter()
            cpu = time.process_time()
            lumivor.label(log, upstreams, prices, output, scorer="contains", concurrency=concurrency)
            seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu
            calls = args.prompts * args.models
            rows.append((concurrency, calls, seconds, calls / seconds, cpu_seconds / calls * 1e3))
            print(f"concurrency {concurrency}: {calls} calls in {seconds:.1f} s", file=sys.stderr, flush=True)
    finally:
        fake.send_signal(signal.SIGTERM)
        fake.wait(timeout=60)
    alone = store_alone(work, args.prompts * args.models)

    print(f"CPU: {cpu_name()}; load average at the end {os.getloadavg()[0]:.2f}")
    print("| concurrency | calls | seconds | calls/s | labeller CPU ms per call |")
    print("|---:|---:|---:|---:|---:|")
    for concurrency, calls, seconds, rate, cpu_ms in rows:
        print(f"| {concurrency} | {calls:,} | {seconds:.1f} | {rate:,.0f} | {cpu_ms:.2f} |")
    print(f"\nThe answer store alone: {alone:,.0f} answers/s put and committed.")


if __name__ == "__main__":
    main()
