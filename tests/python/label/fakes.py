"""A fake upstream on 127.0.0.1 for the labelling tests, and the files a run reads.

The fake behaves by the model name it is sent (the upstream's own `model`), by its last word:

    ok        answers "answer to: <prompt>", with usage 10 tokens in, 5 out
    nousage   as ok, without usage
    fail      500, always               refused   401 whose body repeats the key it was sent
    busy      429 with Retry-After: 1 the first time a prompt is asked, then as ok
    slow      as ok after SLOW seconds  hang      as ok after HANG seconds (past the tests' timeouts)
    leaky     answers with the key it was sent in the text
    judge     {"score": 8, ...}         judgeodd  a reply with no JSON, then {"score": 12}
    judgeflaky  a reply with no JSON, then {"score": 3}

Every request is recorded, with the time it came.
"""

from __future__ import annotations

import asyncio
import json
import socket
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route


KEY_ENV = "LUMIVOR_LABEL_TEST_KEY"
KEY = "sk-label-Secret/Key+42"
SLOW = 0.4
HANG = 5.0


@dataclass
class Call:
    model: str
    prompt: str
    at: float
    roles: tuple[str, ...] = ()


@dataclass
class FakeUpstream:
    url: str = ""
    calls: list[Call] = field(default_factory=list)
    judge_replies: dict[str, int] = field(default_factory=dict)

    def asked(self, model: str) -> list[str]:
        """The prompts `model` was asked, in order."""
        return [c.prompt for c in self.calls if c.model == model]

    def app(self) -> Starlette:
        async def chat(request: Request) -> Response:
            body = json.loads(await request.body())
            name, prompt = str(body["model"]), str(body["messages"][-1]["content"])
            behaviour = name.rpartition("-")[2]
            key = request.headers.get("authorization", "").removeprefix("Bearer ")
            earlier = sum(c.model == name and c.prompt == prompt for c in self.calls)
            self.calls.append(Call(name, prompt, time.monotonic(), tuple(m["role"] for m in body["messages"])))
            text = f"answer to: {prompt}"
            if behaviour == "fail":
                return JSONResponse({"error": {"message": "boom"}}, 500)
            if behaviour == "refused":
                return JSONResponse({"error": {"message": f"bad key {key}"}}, 401)
            if behaviour == "busy" and not earlier:
                return JSONResponse({"error": {"message": "slow down"}}, 429, headers={"retry-after": "1"})
            if behaviour == "slow":
                await asyncio.sleep(SLOW)
            if behaviour == "hang":
                await asyncio.sleep(HANG)
            if behaviour == "leaky":
                text = f"my key is {key}"
            if behaviour == "judge":
                text = '{"score": 8, "reason": "right"}'
            if behaviour in ("judgeodd", "judgeflaky"):
                late = {"judgeodd": '{"score": 12, "reason": "?"}', "judgeflaky": 'Sure! {"score": 3}'}
                text = "I think it is quite good." if not earlier else late[behaviour]
            answer: dict[str, Any] = {
                "id": "x",
                "object": "chat.completion",
                "model": name,
                "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
            }
            if behaviour != "nousage":
                answer["usage"] = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
            return JSONResponse(answer)

        return Starlette(routes=[Route("/v1/chat/completions", chat, methods=["POST"])])


class ServerThread:
    """An ASGI app served by uvicorn in a thread, on a free port of 127.0.0.1."""

    def __init__(self, app: Any) -> None:
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        config = uvicorn.Config(app, loop="asyncio", lifespan="off", log_level="critical", timeout_graceful_shutdown=1)
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.sock]}, daemon=True)

    def __enter__(self) -> ServerThread:
        self.thread.start()
        deadline = time.monotonic() + 30
        while not self.server.started:
            if not self.thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the fake upstream did not start")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc: object) -> None:
        self.server.should_exit = True
        self.thread.join(timeout=10)
        self.sock.close()


Files = Callable[..., dict[str, Path]]
