"""The gateway beside a popular Python proxy, measured the same way: same fake upstream, same load.

    bash benchmarks/serve/peer.sh     # installs the proxy in its own venv, then runs this

Alternating rounds (the proxy, then the gateway routing each request, then the gateway passing a
named model on) of wrk with 8 keep-alive clients posting the same chat request (a real prompt of
the bundled data) for a few seconds each. Per server: requests/s, the latency it adds over the
fake upstream called directly (p50), its CPU time per request (its process and children, from
/proc) and its resident memory after the rounds.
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
from pathlib import Path

from run_benchmark import HERE, LUA, ROOT, cpu_name, wait_ready, wrk

UPSTREAM, GATEWAY, PROXY = 9421, 9422, 9423
KEY = "sk-benchmark-only"


def resident_mib(pid: int) -> float:
    """Resident memory of a process and its children, in MiB."""
    total, pending = 0, [pid]
    while pending:
        process = pending.pop()
        try:
            for line in Path(f"/proc/{process}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
            for task in Path(f"/proc/{process}/task").iterdir():
                pending += [int(child) for child in (task / "children").read_text().split()]
        except OSError:
            pass
    return total / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("proxy", type=Path, help="The proxy's command (its venv's bin/litellm).")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=8)
    args = parser.parse_args()

    with open(ROOT / "examples/data/llmrouter_dc/prompts.jsonl", encoding="utf-8") as lines:
        prompt = json.loads(next(lines))["prompt"]
    names = [model["model_id"] for model in json.loads(args.checkpoint.read_text())["models"]]
    work = Path(tempfile.mkdtemp(prefix="lumivor-peer-"))
    base = f"http://127.0.0.1:{UPSTREAM}/v1"
    upstreams = work / "upstreams.json"
    upstreams.write_text(json.dumps({"upstreams": {n: {"base_url": base, "model": "bench"} for n in names}}))
    proxy_config = work / "proxy.yaml"
    # The proxy refuses to start without a key of its own; every server gets the same header.
    proxy_config.write_text(
        f"general_settings:\n  master_key: {KEY}\nmodel_list:\n"
        + "".join(
            f"  - model_name: {n}\n    litellm_params:\n      model: openai/bench\n"
            f"      api_base: {base}\n      api_key: none\n"
            for n in names
        )
    )

    def script(name: str, model: str) -> Path:
        path = work / f"{name}.lua"
        body = {"model": model, "messages": [{"role": "user", "content": prompt}], "max_tokens": 16}
        path.write_text(LUA % json.dumps(body) + f'wrk.headers["Authorization"] = "Bearer {KEY}"\n')
        return path

    gateway_command = [sys.executable, "-m", "lumivor", "serve", str(args.checkpoint), "--upstreams", str(upstreams)]
    servers = {
        "proxy, named model": (
            [str(args.proxy), "--config", str(proxy_config), "--port", str(PROXY), "--num_workers", "1"],
            PROXY,
            "/health/liveliness",
            script("named", names[0]),
        ),
        "lumivor, routed": (
            gateway_command + ["--port", str(GATEWAY)],
            GATEWAY,
            "/readyz",
            script("routed", "lumivor:0.5"),
        ),
        "lumivor, named model": (
            gateway_command + ["--port", str(GATEWAY)],
            GATEWAY,
            "/readyz",
            script("named", names[0]),
        ),
    }
    fake = subprocess.Popen(
        [sys.executable, str(HERE / "fake_upstream.py"), "--port", str(UPSTREAM)], cwd=HERE, stderr=subprocess.DEVNULL
    )
    results: dict[str, list[dict[str, float]]] = {name: [] for name in ["direct", *servers]}
    try:
        wait_ready(f"{base}/models", fake)
        for _ in range(args.rounds):
            results["direct"].append(wrk(f"{base}/chat/completions", script("named", names[0]), 8, args.seconds))
            for name, (command, port, ready, load) in servers.items():
                server = subprocess.Popen(
                    command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True
                )
                try:
                    wait_ready(f"http://127.0.0.1:{port}{ready}", server, seconds=300)
                    url = f"http://127.0.0.1:{port}/v1/chat/completions"
                    wrk(url, load, 8, 2)  # warm-up
                    result = wrk(url, load, 8, args.seconds, server.pid)
                    result["rss_mib"] = resident_mib(server.pid)
                    results[name].append(result)
                    print(name, {k: round(v, 3) for k, v in result.items()}, flush=True)
                finally:
                    if server.poll() is None:
                        os.killpg(server.pid, signal.SIGTERM)
                    server.wait(timeout=60)
    finally:
        fake.send_signal(signal.SIGTERM)
        fake.wait(timeout=60)

    def median(name: str, key: str) -> float:
        return statistics.median(r[key] for r in results[name])

    print(f"CPU: {cpu_name()}; load average at the end {os.getloadavg()[0]:.2f}")
    print("| server | requests/s | added p50 ms | CPU ms per request | resident MiB |")
    print("|---|---|---|---|---|")
    direct = median("direct", "p50")
    for name in servers:
        print(
            f"| {name} | {median(name, 'rps'):,.0f} | {median(name, 'p50') - direct:.2f} | "
            f"{median(name, 'cpu_ms'):.2f} | {median(name, 'rss_mib'):.0f} |"
        )


if __name__ == "__main__":
    main()
