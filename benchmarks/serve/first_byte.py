"""Time to the first byte of an answer, plain and streamed, direct and through `lumivor serve`.

    .venv/bin/python benchmarks/serve/first_byte.py build/demo/router.json [--requests 400]

One client sends the same chat request one at a time (keep-alive) to the fake upstream, then
through the gateway; the gateway adds, before the first byte, its percentile minus the direct
one. A streamed answer should cost no more before its first byte than a plain one.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx

from run_benchmark import ROOT, cpu_name, wait_ready

PROMPT = "What is the derivative of x**3 plus 2x, and where is it zero?"


def first_bytes(url: str, stream: bool, requests: int) -> list[float]:
    """Seconds to the first byte of each answer."""
    body = {"model": "lumivor", "messages": [{"role": "user", "content": PROMPT}], "stream": stream}
    times = []
    with httpx.Client(timeout=30) as client:
        for index in range(requests + 20):  # the first 20 warm up
            start = time.perf_counter()
            with client.stream("POST", url, json=body) as answer:
                chunks = answer.iter_raw()
                next(chunks)
                seconds = time.perf_counter() - start
                for _ in chunks:
                    pass
            if index >= 20:
                times.append(seconds)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("--requests", type=int, default=400)
    args = parser.parse_args()
    python = sys.executable
    work = Path(tempfile.mkdtemp(prefix="lumivor-first-byte-"))
    config = work / "upstreams.yaml"
    config.write_text(
        "upstreams:\n"
        + "".join(
            f'  {m}: {{base_url: "http://127.0.0.1:9161/v1", model: "{m}"}}\n'
            for m in ("gemma-2-9b-it", "qwen2.5-7b-instruct", "llama-3.1-nemotron-51b-instruct")
        )
    )
    upstream = subprocess.Popen([python, str(ROOT / "benchmarks/serve/fake_upstream.py"), "--port", "9161"])
    gateway = subprocess.Popen(
        [
            python,
            "-m",
            "lumivor",
            "serve",
            str(args.checkpoint),
            "--upstreams",
            str(config),
            "--port",
            "9162",
            "--access-log",
            "off",
        ]  # fmt: skip
    )
    try:
        wait_ready("http://127.0.0.1:9161/v1/models", upstream)
        wait_ready("http://127.0.0.1:9162/readyz", gateway)
        print(f"CPU: {cpu_name()}; {args.requests} requests each, one at a time")
        print("| answer | direct p50 / p99 ms | gateway p50 / p99 ms | added p50 ms |")
        print("|---|---:|---:|---:|")
        for stream in (False, True):
            direct = first_bytes("http://127.0.0.1:9161/v1/chat/completions", stream, args.requests)
            through = first_bytes("http://127.0.0.1:9162/v1/chat/completions", stream, args.requests)
            d50, t50 = statistics.median(direct), statistics.median(through)
            d99 = statistics.quantiles(direct, n=100)[98]
            t99 = statistics.quantiles(through, n=100)[98]
            kind = "streamed" if stream else "plain"
            print(
                f"| {kind} | {d50 * 1e3:.2f} / {d99 * 1e3:.2f} | {t50 * 1e3:.2f} / {t99 * 1e3:.2f} "
                f"| {(t50 - d50) * 1e3:.2f} |"
            )
    finally:
        for process in (gateway, upstream):
            process.terminate()
            process.wait(timeout=30)


if __name__ == "__main__":
    main()
