"""Servers for the gateway's tests, on 127.0.0.1: a uvicorn server in a thread, and a fake upstream.

The fake upstream behaves by the model name the gateway sends it (the upstream's own `model`):

    ok        answers at once ("answer from <name>"), streamed or not
    slow      answers after SLOW seconds
    stall     streams: sends its headers, then nothing for SLOW seconds
    fail500   500            busy429   429 with Retry-After: 30
    bad400    400 with an OpenAI-style error body
    drop      streams two chunks, then drops the connection midway
    trickle   streams a chunk every half second for three seconds
    empty     streams: sends its headers, then ends without an event

Any name ending in a behaviour behaves so (e.g. "alpha-ok"). Every request is recorded.
"""

from __future__ import annotations

import asyncio
import json
import socket
import threading
import time
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import Any

import httpx
import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

SLOW = 3.0


class ServerThread:
    """An ASGI app served by uvicorn in a thread, on a free port of 127.0.0.1."""

    def __init__(self, app: Any) -> None:
        sock = socket.create_server(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        config = uvicorn.Config(
            app,
            loop="asyncio",
            http="httptools",
            lifespan="on",
            log_level="critical",
            ws="none",
            timeout_graceful_shutdown=1,
        )
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [sock]}, daemon=True)
        self.sock = sock
        self.http = httpx.Client(base_url=self.url, timeout=30)  # one pool: a client per call costs a TLS context

    def __enter__(self) -> ServerThread:
        self.thread.start()
        deadline = time.monotonic() + 30
        while not self.server.started:
            if not self.thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the test server did not start")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc: object) -> None:
        self.http.close()
        self.server.should_exit = True
        self.thread.join(timeout=10)
        self.sock.close()


def _chunk(name: str, text: str, finish: str | None = None) -> bytes:
    chunk = {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": name,
        "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": finish}],
    }
    return f"data: {json.dumps(chunk)}\n\n".encode()


def completion(name: str, chat: bool = True) -> dict[str, Any]:
    text = f"answer from {name}"
    choice: dict[str, Any] = (
        {"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}
        if chat
        else {"index": 0, "text": text, "finish_reason": "stop"}
    )
    return {
        "id": "fake",
        "object": "chat.completion" if chat else "text_completion",
        "created": 0,
        "model": name,
        "choices": [choice],
        "usage": {"prompt_tokens": 1, "completion_tokens": 3, "total_tokens": 4},
    }


@dataclass
class FakeUpstream:
    """The fake upstream's app and what it was sent."""

    calls: list[dict[str, Any]] = field(default_factory=list)
    url: str = ""

    def names(self) -> list[str]:
        return [c["body"].get("model") for c in self.calls]

    def app(self) -> Starlette:
        async def answer(request: Request) -> Response:
            body = json.loads(await request.body())
            name = str(body.get("model"))
            self.calls.append({"path": request.url.path, "body": body, "headers": dict(request.headers)})
            chat = request.url.path.endswith("/chat/completions")
            if name.endswith("fail500"):
                return JSONResponse({"error": {"message": "boom"}}, 500)
            if name.endswith("busy429"):
                return JSONResponse({"error": {"message": "slow down"}}, 429, headers={"retry-after": "30"})
            if name.endswith("bad400"):
                return JSONResponse({"error": {"message": "bad temperature", "type": "invalid_request_error"}}, 400)
            if name.endswith("slow"):
                await asyncio.sleep(SLOW)
            if not body.get("stream"):
                return JSONResponse(completion(name, chat))

            async def events() -> AsyncIterator[bytes]:
                if name.endswith("empty"):
                    return
                if name.endswith("stall"):
                    await asyncio.sleep(SLOW)
                if name.endswith("trickle"):
                    for _ in range(6):
                        yield _chunk(name, ".")
                        await asyncio.sleep(0.5)
                for word in ("answer ", "from ", name):
                    yield _chunk(name, word)
                    if name.endswith("drop") and word == "from ":
                        raise ConnectionError("dropped midway")
                yield _chunk(name, "", "stop")
                yield b"data: [DONE]\n\n"

            return StreamingResponse(events(), media_type="text/event-stream")

        return Starlette(
            routes=[
                Route("/v1/chat/completions", answer, methods=["POST"]),
                Route("/v1/completions", answer, methods=["POST"]),
            ]
        )
