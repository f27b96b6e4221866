"""httpx against aiohttp as the gateway's upstream client: requests a second and latency under load.

    python benchmarks/serve/upstream_clients.py --url http://127.0.0.1:9100/v1/chat/completions

Each client posts the same small chat request from one event loop (uvloop), at 1, 8 and 64
concurrent requests, over a pooled keep-alive connection set, against a fake upstream that
answers at once (fake_upstream.py). The client's own CPU time per request is what the gateway
pays for each forward.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import time
from collections.abc import Awaitable, Callable

import aiohttp
import httpx
import numpy as np
import uvloop

PAYLOAD = json.dumps({"model": "bench", "messages": [{"role": "user", "content": "hello there"}]}).encode()
HEADERS = {"content-type": "application/json", "authorization": "Bearer k"}


Send = Callable[[], Awaitable[None]]


def httpx_client(url: str) -> tuple[Send, Callable[[], Awaitable[None]]]:
    session = httpx.AsyncClient(limits=httpx.Limits(max_connections=256, max_keepalive_connections=256), timeout=30)

    async def send() -> None:
        response = await session.post(url, content=PAYLOAD, headers=HEADERS)
        response.read()

    return send, session.aclose


def aiohttp_client(url: str) -> tuple[Send, Callable[[], Awaitable[None]]]:
    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=256))

    async def send() -> None:
        async with session.post(url, data=PAYLOAD, headers=HEADERS) as response:
            await response.read()

    return send, session.close


CLIENTS = {"httpx": httpx_client, "aiohttp": aiohttp_client}


async def run(client: str, url: str, concurrency: int, total: int) -> dict[str, float]:
    latencies: list[float] = []
    send, close = CLIENTS[client](url)

    async def worker(count: int) -> None:
        for _ in range(count):
            start = time.perf_counter()
            await send()
            latencies.append(time.perf_counter() - start)

    await asyncio.gather(*(worker(20) for _ in range(concurrency)))  # warm the pool
    latencies.clear()
    cpu, wall = time.process_time(), time.perf_counter()
    await asyncio.gather(*(worker(total // concurrency) for _ in range(concurrency)))
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    await close()
    ms = np.array(latencies) * 1000
    return {
        "rps": len(latencies) / wall,
        "p50_ms": float(np.percentile(ms, 50)),
        "p99_ms": float(np.percentile(ms, 99)),
        "cpu_us_per_request": cpu / len(latencies) * 1e6,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="http://127.0.0.1:9100/v1/chat/completions")
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    print("| client | clients | requests/s | p50 ms | p99 ms | client CPU µs/request |")
    print("|---|---:|---:|---:|---:|---:|")
    for concurrency in (1, 8, 64):
        for client in ("httpx", "aiohttp"):
            best = max(
                (uvloop.run(run(client, args.url, concurrency, args.requests)) for _ in range(args.rounds)),
                key=lambda r: r["rps"],
            )
            print(
                f"| {client} | {concurrency} | {best['rps']:,.0f} | {best['p50_ms']:.2f} | {best['p99_ms']:.2f} "
                f"| {best['cpu_us_per_request']:.0f} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
