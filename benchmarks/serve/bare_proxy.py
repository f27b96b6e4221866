"""The floor of the gateway's stack: a proxy on the same parts that only forwards.

    python benchmarks/serve/bare_proxy.py --port 9313 --upstream http://127.0.0.1:9311/v1

uvicorn with httptools and uvloop runs a Starlette application that passes each chat request to
one upstream through one pooled aiohttp session, with the model replaced, and its answer back:
no routing, no fallback, no log line, no metrics. What it adds to the upstream's latency is what
the gateway's parts cost before the gateway does anything of its own.
"""

from __future__ import annotations

import argparse
import json
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

import aiohttp
import uvicorn
import yarl
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route


def create_app(upstream: str) -> Starlette:
    url = yarl.URL(f"{upstream}/chat/completions")
    session: dict[str, aiohttp.ClientSession] = {}

    async def forward(request: Request) -> Response:
        payload = json.loads(await request.body())
        payload["model"] = "bench"
        async with session["upstream"].post(
            url, data=json.dumps(payload).encode(), headers={"content-type": "application/json"}
        ) as answer:
            body = await answer.read()
            return Response(body, answer.status, media_type=answer.headers.get("content-type"))

    async def ready(request: Request) -> Response:
        return Response("ok")

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        connector = aiohttp.TCPConnector(limit=1024, limit_per_host=0)
        async with aiohttp.ClientSession(connector=connector, cookie_jar=aiohttp.DummyCookieJar()) as client:
            session["upstream"] = client
            yield

    routes = [Route("/v1/chat/completions", forward, methods=["POST"]), Route("/readyz", ready)]
    return Starlette(routes=routes, lifespan=lifespan)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9313)
    parser.add_argument("--upstream", default="http://127.0.0.1:9311/v1", help="The upstream's /v1 root.")
    args = parser.parse_args()
    uvicorn.run(
        create_app(args.upstream),
        host="127.0.0.1",
        port=args.port,
        loop="uvloop",
        http="httptools",
        log_level="warning",
        access_log=False,
        proxy_headers=False,
    )
