"""The gateway's CPU per request at two checkouts of the package, or with its decision log off and on, in alternating rounds.

    .venv/bin/python benchmarks/serve/versions.py build/demo/router.json BEFORE/python AFTER/python [--rounds 5]
    .venv/bin/python benchmarks/serve/versions.py build/demo/router.json --store build/bench.sqlite [--rounds 5]

Each round starts the gateway from one checkout and then the other (same checkpoint, same fake
upstream, same wrk load of 8 keep-alive clients) and measures the CPU time of the gateway's
process per request, for a routed request (`lumivor:0.5`: embedding, ranking, forwarding) and
for a request naming a model (forwarding only). Alternating rounds cancel the drift of a shared
machine; the CPU a request costs moves much less with the load than its latency does.

With `--store FILE|URL`, both gateways run this checkout: "off" without a decision log, "on"
with `--store` (one row per routed request; a request naming a model is not logged) and its
`/metrics` read every second, as a scraper would.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import httpx

from run_benchmark import HERE, LUA, ROOT, cpu_name, wait_ready, wrk

UPSTREAM_PORT, GATEWAY_PORT = 9411, 9412


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("before", type=Path, nargs="?", help="The package's parent folder at the first checkout.")
    parser.add_argument("after", type=Path, nargs="?", help="The package's parent folder at the second checkout.")
    parser.add_argument("--store", help="Compare this checkout without and with a decision log in this store.")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=8)
    args = parser.parse_args()
    if args.store is not None:
        here = ROOT / "python"
        variants: list[tuple[str, Path, list[str]]] = [("off", here, []), ("on", here, ["--store", args.store])]
    elif args.before is not None and args.after is not None:
        variants = [("before", args.before, []), ("after", args.after, [])]
    else:
        parser.error("give two checkouts, or --store FILE|URL")

    with open(ROOT / "examples/data/llmrouter_dc/prompts.jsonl", encoding="utf-8") as lines:
        prompt = json.loads(next(lines))["prompt"]
    models = json.loads(args.checkpoint.read_text())["models"]
    names = [model["model_id"] for model in models]
    work = Path(tempfile.mkdtemp(prefix="lumivor-versions-"))
    scripts = {}
    for kind, model in (("routed", "lumivor:0.5"), ("named", names[0])):
        body = {"model": model, "messages": [{"role": "user", "content": prompt}], "max_tokens": 16}
        scripts[kind] = work / f"{kind}.lua"
        scripts[kind].write_text(LUA % json.dumps(body))
    upstream = {"base_url": f"http://127.0.0.1:{UPSTREAM_PORT}/v1", "model": "bench"}
    config = work / "upstreams.json"
    config.write_text(json.dumps({"upstreams": dict.fromkeys(names, upstream)}))

    fake = subprocess.Popen(
        [sys.executable, str(HERE / "fake_upstream.py"), "--port", str(UPSTREAM_PORT)],
        cwd=HERE,
        stderr=subprocess.DEVNULL,
    )
    cpu: dict[tuple[str, str], list[float]] = {}
    try:
        wait_ready(f"http://127.0.0.1:{UPSTREAM_PORT}/v1/models", fake)
        for _ in range(args.rounds):
            for version, path, more in variants:
                env = {**os.environ, "PYTHONPATH": str(path.resolve())}
                command = [sys.executable, "-m", "lumivor", "serve", str(args.checkpoint), "--upstreams", str(config)]
                command += ["--port", str(GATEWAY_PORT), "--max-concurrency", "4096", *more]
                gateway = subprocess.Popen(command, env=env, stderr=subprocess.DEVNULL)
                scraping = threading.Event()
                scraper = threading.Thread(target=scrape, args=(scraping,), daemon=True)
                try:
                    wait_ready(f"http://127.0.0.1:{GATEWAY_PORT}/readyz", gateway)
                    if more:
                        scraper.start()
                    url = f"http://127.0.0.1:{GATEWAY_PORT}/v1/chat/completions"
                    for kind, script in scripts.items():
                        wrk(url, script, 8, 2)  # warm-up
                        result = wrk(url, script, 8, args.seconds, gateway.pid)
                        cpu.setdefault((version, kind), []).append(result["cpu_ms"])
                        print(version, kind, {k: round(v, 3) for k, v in result.items()}, flush=True)
                finally:
                    scraping.set()
                    if scraper.is_alive():
                        scraper.join(timeout=10)
                    gateway.send_signal(signal.SIGTERM)
                    gateway.wait(timeout=60)
    finally:
        fake.send_signal(signal.SIGTERM)
        fake.wait(timeout=60)
    print(f"CPU: {cpu_name()}; load average at the end {os.getloadavg()[0]:.2f}")
    first, second = (name for name, _, _ in variants)
    print(f"| request | {first} ms CPU/request | {second} ms CPU/request | change |")
    print("|---|---|---|---|")
    for kind in scripts:
        before, after = (statistics.median(cpu[(v, kind)]) for v in (first, second))
        print(f"| {kind} | {before:.3f} | {after:.3f} | {after / before - 1:+.1%} |")


def scrape(stop: threading.Event) -> None:
    """Read the gateway's metrics every second until `stop` is set."""
    with httpx.Client(timeout=10) as client:
        while not stop.wait(1.0):
            client.get(f"http://127.0.0.1:{GATEWAY_PORT}/metrics")


if __name__ == "__main__":
    main()
