"""The gateway's added latency and throughput: a fake upstream called directly and through `lumivor serve`.

    bash benchmarks/serve/run.sh            # installs wrk from Debian, then runs this

wrk posts the same chat request (a real prompt of the bundled data) with keep-alive connections
at 1, 8 and 64 concurrent clients, first to the fake upstream (fake_upstream.py, answering at
once), then to a proxy on the gateway's parts that only forwards (bare_proxy.py: the floor of
the stack), then to the gateway with 1 and with 2 workers in front of it. The gateway's added latency
is its percentile minus the direct one. The router's own share comes from the gateway's
metrics: the mean time to embed the prompt and to rank the models, per request. The CPU time
per request (of the fake upstream, and of the gateway with its workers, from /proc) is the
figure that least depends on what else the machine runs: on a shared machine the latencies
and rates move with the load, while the CPU a request costs moves much less.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import httpx

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LUA = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[%s]]
"""
UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def cpu_name() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def wait_ready(url: str, process: subprocess.Popen[bytes], seconds: float = 120) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"{url}: the server exited with status {process.returncode}")
        try:
            if httpx.get(url, timeout=2).status_code < 500:
                return
        except httpx.TransportError:
            pass
        time.sleep(0.2)
    raise SystemExit(f"{url}: not ready after {seconds} s")


def cpu_seconds(pid: int) -> float:
    """User and system CPU seconds of a process and its descendants (the gateway's workers)."""
    tick = os.sysconf("SC_CLK_TCK")
    total, pending = 0.0, [pid]
    while pending:
        process = pending.pop()
        try:
            fields = Path(f"/proc/{process}/stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            for task in Path(f"/proc/{process}/task").iterdir():
                pending += [int(child) for child in (task / "children").read_text().split()]
        except OSError:  # gone in between
            pass
    return total


def wrk(url: str, script: Path, clients: int, seconds: int, server: int | None = None) -> dict[str, float]:
    """wrk's requests/s and latency percentiles (ms) at `clients` keep-alive connections, and the
    CPU time per request (ms) of the `server` process and its workers when given."""
    before = cpu_seconds(server) if server else 0.0
    out = subprocess.run(  # one wrk thread: the machine has two cores for everything
        ["wrk", "-t1", f"-c{clients}", f"-d{seconds}s", "--timeout", "10s", "--latency", "-s", str(script), url],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}  # type: ignore[union-attr]
    if server:
        requests = int(re.search(r"(\d+) requests in", out).group(1))  # type: ignore[union-attr]
        result["cpu_ms"] = (cpu_seconds(server) - before) / max(requests, 1) * 1e3
    for percentile, value, unit in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        result[f"p{percentile}"] = float(value) * UNITS[unit]
    if "Non-2xx or 3xx responses" in out:
        raise SystemExit(f"wrk saw failed requests at {url}:\n{out}")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    result["socket_errors"] = sum(int(n) for n in errors.groups()) if errors else 0
    return result


def router_time(url: str) -> tuple[float, float]:
    """Mean seconds per request spent embedding and routing, from the gateway's metrics."""
    text = httpx.get(f"{url}/metrics").text
    values = {}
    for name in ("lumivor_embedding_seconds_sum", "lumivor_embedding_seconds_count", "lumivor_routing_seconds_sum"):
        values[name] = sum(float(line.split()[-1]) for line in text.splitlines() if line.startswith(name + " "))
    count = values["lumivor_embedding_seconds_count"] or 1.0
    return values["lumivor_embedding_seconds_sum"] / count, values["lumivor_routing_seconds_sum"] / count


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path, help="A trained checkpoint (e.g. build/demo/router.json).")
    parser.add_argument("--seconds", type=int, default=10, help="Duration of each wrk run.")
    parser.add_argument("--clients", default="1,8,64")
    parser.add_argument("--output", type=Path, default=None, help="Write the results as JSON here.")
    args = parser.parse_args()
    python = sys.executable
    upstream_port, gateway_port = 9311, 9312
    prompt = json.loads((ROOT / "examples/data/llmrouter_dc/prompts.jsonl").read_text().splitlines()[0])["prompt"]
    body = json.dumps({"model": "lumivor", "messages": [{"role": "user", "content": prompt}], "max_tokens": 16})
    work = Path(tempfile.mkdtemp(prefix="lumivor-serve-bench-"))
    script = work / "post.lua"
    script.write_text(LUA % body)
    checkpoint_models = json.loads(
        subprocess.run(
            [
                python,
                "-c",
                f"import lumivor, json; print(json.dumps(lumivor.Router.from_checkpoint({str(args.checkpoint)!r}).models))",
            ],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    )
    upstreams = {m: {"base_url": f"http://127.0.0.1:{upstream_port}/v1", "model": "bench"} for m in checkpoint_models}
    config = work / "upstreams.json"
    config.write_text(json.dumps({"upstreams": upstreams}))
    clients = [int(c) for c in args.clients.split(",")]
    results: dict[str, Any] = {"cpu": cpu_name(), "cores": os.cpu_count(), "load_before": os.getloadavg(), "runs": {}}
    upstream = subprocess.Popen(
        [python, str(HERE / "fake_upstream.py"), "--port", str(upstream_port)], cwd=HERE, stderr=subprocess.DEVNULL
    )
    try:
        direct_url = f"http://127.0.0.1:{upstream_port}/v1/chat/completions"
        wait_ready(f"http://127.0.0.1:{upstream_port}/v1/models", upstream)
        results["runs"]["direct"] = {c: wrk(direct_url, script, c, args.seconds, upstream.pid) for c in clients}
        print("direct", results["runs"]["direct"], flush=True)
        bare = subprocess.Popen(
            [python, str(HERE / "bare_proxy.py"), "--port", str(gateway_port)]
            + ["--upstream", f"http://127.0.0.1:{upstream_port}/v1"],
            cwd=HERE,
            stderr=subprocess.DEVNULL,
        )
        try:
            url = f"http://127.0.0.1:{gateway_port}"
            wait_ready(f"{url}/readyz", bare)
            wrk(f"{url}/v1/chat/completions", script, 8, 2)  # warm up
            results["runs"]["bare"] = {
                c: wrk(f"{url}/v1/chat/completions", script, c, args.seconds, bare.pid) for c in clients
            }
            print("bare proxy", results["runs"]["bare"], flush=True)
        finally:
            bare.send_signal(signal.SIGTERM)
            bare.wait(timeout=60)
        for workers in (1, 2):
            gateway = subprocess.Popen(
                [python, "-m", "lumivor", "serve", str(args.checkpoint), "--upstreams", str(config)]
                + ["--port", str(gateway_port), "--workers", str(workers), "--max-concurrency", "4096"],
                stderr=subprocess.DEVNULL,  # one JSON line per request
            )
            try:
                url = f"http://127.0.0.1:{gateway_port}"
                wait_ready(f"{url}/readyz", gateway)
                wrk(f"{url}/v1/chat/completions", script, 8, 2)  # warm up
                runs: dict[Any, Any] = {
                    c: wrk(f"{url}/v1/chat/completions", script, c, args.seconds, gateway.pid) for c in clients
                }
                embed, route = router_time(url)
                results["runs"][f"gateway_{workers}"] = {**runs, "embed_ms": embed * 1e3, "route_ms": route * 1e3}
                print(f"gateway, {workers} workers", results["runs"][f"gateway_{workers}"], flush=True)
            finally:
                gateway.send_signal(signal.SIGTERM)
                gateway.wait(timeout=60)
    finally:
        upstream.send_signal(signal.SIGTERM)
        upstream.wait(timeout=30)
    results["load_after"] = os.getloadavg()
    print()
    print(table(results, clients))
    if args.output:
        args.output.write_text(json.dumps(results, indent=1))


def table(results: dict[str, Any], clients: list[int]) -> str:
    """The Markdown table for docs/serve.md."""
    runs = results["runs"]
    lines = [
        f"{results['cpu']}, {results['cores']} cores, wrk, the upstream and the servers on them together "
        f"(load average {results['load_before'][0]:.1f} before, {results['load_after'][0]:.1f} after); "
        "wrk, keep-alive:",
        "",
        "| clients | direct p50 / p99 ms | direct req/s | gateway workers | p50 / p99 ms | added p50 / p99 ms | req/s "
        "| CPU ms per request, upstream / gateway | embedding + routing ms (share of added p50) |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for c in clients:
        direct = runs["direct"][c]
        bare = runs["bare"][c]
        lines.append(
            f"| {c} | {direct['p50']:.2f} / {direct['p99']:.2f} | {direct['rps']:,.0f} | bare proxy, 1 "
            f"| {bare['p50']:.2f} / {bare['p99']:.2f} | {bare['p50'] - direct['p50']:.2f} / "
            f"{bare['p99'] - direct['p99']:.2f} | {bare['rps']:,.0f} | {direct['cpu_ms']:.2f} / {bare['cpu_ms']:.2f} | |"
        )
        for workers in (1, 2):
            run = runs[f"gateway_{workers}"]
            g = run[c]
            added50, added99 = g["p50"] - direct["p50"], g["p99"] - direct["p99"]
            own = run["embed_ms"] + run["route_ms"]
            share = f"{own / added50:.0%}" if added50 > 0 else "n/a"
            errors = f" ({g['socket_errors']} timed out or failed)" if g["socket_errors"] else ""
            lines.append(
                f"| {c} | {direct['p50']:.2f} / {direct['p99']:.2f} | {direct['rps']:,.0f} | {workers} "
                f"| {g['p50']:.2f} / {g['p99']:.2f} | {added50:.2f} / {added99:.2f} | {g['rps']:,.0f}"
                f"{errors} | {direct['cpu_ms']:.2f} / {g['cpu_ms']:.2f} "
                f"| {run['embed_ms']:.3f} + {run['route_ms']:.3f} ({share}) |"
            )
    return "\n".join(lines)


if __name__ == "__main__":
    main()
