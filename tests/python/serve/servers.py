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
    nodone    streams every chunk, then ends without [DONE]
    stallafter  streams: one chunk, then nothing for SLOW seconds
    steady    not streamed: headers at once, then the body a piece every half second for two seconds
    hang      nothing for ten seconds (streamed: after a first chunk); recorded as left when the caller leaves
    timeout408  408         html      200 with an HTML page      badjson   200 with a body that is not JSON
    huge      200 with a JSON body of HUGE bytes      hugeline  streams one event of HUGE bytes
    gzip      a JSON answer compressed with gzip, whatever was asked
    moved     302 to the fake's /internal page        reposted  307 to the fake's /internal page
    echokey   401 whose body repeats the key as sent, JSON-quoted and URL-quoted
    headers   answers with rate-limit headers and a request id of its own
    busy429-N 429 with Retry-After: N and a body naming N
    running   streams the usage so far (5 in, 1 to 3 out) after each chunk, asked for it or not
    nousage   streams no usage, asked for it or not
    split     streams each event in pieces (its blank line apart), a read each

Streamed chat answers end with a usage chunk (5 tokens in, 7 out) when asked for one
(`stream_options.include_usage`), and their other chunks then carry `"usage": null`, as
OpenAI's do; answers that are not streamed report 1 in, 3 out, and responses 10 in, 20 out.

Any name ending in a behaviour behaves so (e.g. "alpha-ok"). Every request is recorded.
"""

from __future__ import annotations

import asyncio
import gzip
import json
import socket
import threading
import time
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import quote

import httpx
import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

SLOW = 3.0
HUGE = 300_000


class ServerThread:
    """An ASGI app served by uvicorn in a thread, on a free port of 127.0.0.1."""

    def __init__(self, app: Any, config: uvicorn.Config | None = None) -> None:
        sock = socket.create_server(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        config = config or uvicorn.Config(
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


def _chunk(name: str, text: str, finish: str | None = None, usage: bool = False) -> bytes:
    chunk: dict[str, Any] = {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": name,
        "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": finish}],
    }
    if usage:
        chunk["usage"] = None
    return f"data: {json.dumps(chunk)}\n\n".encode()


async def _pieces(event: bytes) -> AsyncIterator[bytes]:
    """An event in three reads: its first half, the rest up to its blank line, a line end."""
    for piece in (event[: len(event) // 2], event[len(event) // 2 : -1], event[-1:]):
        yield piece
        await asyncio.sleep(0.01)  # each piece a write of its own, so a read of its own


def _usage_chunk(name: str, tokens_in: int, tokens_out: int) -> bytes:
    usage = {"prompt_tokens": tokens_in, "completion_tokens": tokens_out, "total_tokens": tokens_in + tokens_out}
    chunk = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 0, "model": name, "choices": [],
             "usage": usage}  # fmt: skip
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
    left: list[str] = field(default_factory=list)  # models whose caller left before the answer

    def names(self) -> list[str]:
        return [c["body"].get("model") for c in self.calls]

    def app(self) -> Starlette:
        async def embeddings(request: Request) -> Response:
            body = json.loads(await request.body())
            self.calls.append({"path": request.url.path, "body": body, "headers": dict(request.headers)})
            data = [{"object": "embedding", "index": i, "embedding": [0.5, 0.25]} for i, _ in enumerate(body["input"])]
            return JSONResponse({"object": "list", "data": data, "model": body.get("model")})

        async def answer(request: Request) -> Response:
            body = json.loads(await request.body())
            name = str(body.get("model"))
            self.calls.append({"path": request.url.path, "body": body, "headers": dict(request.headers)})
            chat = request.url.path.endswith("/chat/completions")
            if name.endswith("fail500"):
                return JSONResponse({"error": {"message": "boom"}}, 500)
            if name.endswith("busy429"):
                return JSONResponse({"error": {"message": "slow down"}}, 429, headers={"retry-after": "30"})
            wait = name.rpartition("busy429-")[2]
            if "busy429-" in name and wait.isdigit():
                body = {"error": {"message": f"retry in {wait}", "type": "rate_limit"}}
                return JSONResponse(body, 429, headers={"retry-after": wait, "x-ratelimit-remaining-requests": "0"})
            if name.endswith("timeout408"):
                return JSONResponse({"error": {"message": "took too long"}}, 408)
            if name.endswith("html"):
                return Response("<html><body>a proxy's login page</body></html>", media_type="text/html")
            if name.endswith("badjson"):
                return Response('{"choices": [', media_type="application/json")
            if name.endswith("huge") and not body.get("stream"):
                return Response(json.dumps({"pad": "x" * HUGE}), media_type="application/json")
            if name.endswith("gzip"):
                packed = gzip.compress(json.dumps(completion(name, chat)).encode())
                return Response(packed, media_type="application/json", headers={"content-encoding": "gzip"})
            if name.endswith(("moved", "reposted")):
                status = 302 if name.endswith("moved") else 307
                return Response(status_code=status, headers={"location": f"{self.url}/internal"})
            if name.endswith("echokey"):
                key = request.headers.get("authorization", "").removeprefix("Bearer ")
                message = f"bad key {key} / {json.dumps(key)} / {quote(key, safe='')}"
                return Response(json.dumps({"error": {"message": message}}), 401, media_type="application/json")
            if name.endswith("headers"):
                passed = {"x-ratelimit-remaining-tokens": "99", "openai-processing-ms": "7", "x-request-id": "up-1"}
                return JSONResponse(completion(name, chat), headers=passed)
            if name.endswith("steady") and not body.get("stream"):
                text = json.dumps(completion(name, chat)).encode()

                async def pieces() -> AsyncIterator[bytes]:
                    for i in range(4):
                        yield text[i * len(text) // 4 : (i + 1) * len(text) // 4]
                        await asyncio.sleep(0.5)

                return StreamingResponse(pieces(), media_type="application/json")
            if name.endswith("hang") and body.get("stream"):

                async def held() -> AsyncIterator[bytes]:
                    yield _chunk(name, "answer ")
                    try:
                        await asyncio.sleep(10)
                    except asyncio.CancelledError:
                        self.left.append(name)
                        raise

                return StreamingResponse(held(), media_type="text/event-stream")
            if name.endswith("hang"):
                for _ in range(100):
                    if await request.is_disconnected():
                        self.left.append(name)
                        break
                    await asyncio.sleep(0.1)
                return JSONResponse(completion(name, chat))
            if name.endswith("bad400"):
                return JSONResponse({"error": {"message": "bad temperature", "type": "invalid_request_error"}}, 400)
            if name.endswith("slow"):
                await asyncio.sleep(SLOW)
            if not body.get("stream"):
                return JSONResponse(completion(name, chat))

            asked = bool((body.get("stream_options") or {}).get("include_usage"))
            usage = asked and not name.endswith(("running", "nousage"))

            async def events() -> AsyncIterator[bytes]:
                async for event in chunks():
                    if name.endswith("split"):
                        async for piece in _pieces(event):
                            yield piece
                    else:
                        yield event

            async def chunks() -> AsyncIterator[bytes]:
                if name.endswith("empty"):
                    return
                if name.endswith("stall"):
                    await asyncio.sleep(SLOW)
                if name.endswith("trickle"):
                    for _ in range(6):
                        yield _chunk(name, ".")
                        await asyncio.sleep(0.5)
                if name.endswith("hugeline"):
                    yield b"data: "
                    for _ in range(HUGE // 1000):
                        yield b"x" * 1000
                if name.endswith("stallafter"):
                    yield _chunk(name, "answer ")
                    await asyncio.sleep(SLOW)
                for number, word in enumerate(("answer ", "from ", name)):
                    yield _chunk(name, word, usage=usage)
                    if name.endswith("running"):  # the usage so far, after each chunk
                        yield _usage_chunk(name, 5, number + 1)
                    if name.endswith("drop") and word == "from ":
                        raise ConnectionError("dropped midway")
                yield _chunk(name, "", "stop", usage=usage)
                if usage:
                    yield _usage_chunk(name, 5, 7)
                if not name.endswith("nodone"):
                    yield b"data: [DONE]\n\n"

            return StreamingResponse(events(), media_type="text/event-stream")

        async def responses(request: Request) -> Response:
            body = json.loads(await request.body())
            name = str(body.get("model"))
            self.calls.append({"path": request.url.path, "body": body, "headers": dict(request.headers)})
            if name.endswith("fail500"):
                return JSONResponse({"error": {"message": "boom"}}, 500)
            text = f"answer from {name}"
            message = {"type": "message", "id": "msg-1", "role": "assistant", "status": "completed",
                       "content": [{"type": "output_text", "text": text, "annotations": []}]}  # fmt: skip
            usage = {"input_tokens": 10, "output_tokens": 20, "total_tokens": 30,
                     "input_tokens_details": {"cached_tokens": 0}, "output_tokens_details": {"reasoning_tokens": 0}}  # fmt: skip
            response = {"id": "resp-1", "object": "response", "created_at": 0, "status": "completed", "model": name,
                        "output": [message], "usage": usage, "parallel_tool_calls": True, "tool_choice": "auto",
                        "tools": []}  # fmt: skip
            if not body.get("stream"):
                return JSONResponse(response)

            async def events() -> AsyncIterator[bytes]:
                started = {**response, "status": "in_progress", "output": [], "usage": None}
                sequence = [
                    ("response.created", {"response": started}),
                    ("response.output_text.delta", {"item_id": "msg-1", "output_index": 0, "content_index": 0,
                                                    "delta": text, "logprobs": []}),
                    ("response.completed", {"response": response}),
                ]  # fmt: skip
                for number, (kind, data) in enumerate(sequence):
                    if name.endswith("nodone") and kind == "response.completed":
                        return
                    event = {"type": kind, "sequence_number": number, **data}
                    yield f"event: {kind}\ndata: {json.dumps(event)}\n\n".encode()

            return StreamingResponse(events(), media_type="text/event-stream")

        async def internal(request: Request) -> Response:
            self.calls.append({"path": request.url.path, "body": {}, "headers": dict(request.headers)})
            return JSONResponse(completion("internal-secret"))

        return Starlette(
            routes=[
                Route("/v1/chat/completions", answer, methods=["POST"]),
                Route("/v1/completions", answer, methods=["POST"]),
                Route("/v1/embeddings", embeddings, methods=["POST"]),
                Route("/v1/responses", responses, methods=["POST"]),
                Route("/internal", internal, methods=["GET", "POST"]),
            ]
        )
