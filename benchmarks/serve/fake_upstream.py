"""An OpenAI-compatible upstream that answers at once: the far end of the gateway benchmark.

    python benchmarks/serve/fake_upstream.py --port 9100

Every POST to .../chat/completions or .../completions gets the same small completion (or, with
"stream": true, three SSE chunks and [DONE]; asked for usage with
`stream_options.include_usage`, each chunk carries `"usage": null` and a last chunk the usage);
GET .../models lists one model.
"""

from __future__ import annotations

import argparse
import json
from collections.abc import AsyncIterator

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

ANSWER = {
    "id": "chatcmpl-bench",
    "object": "chat.completion",
    "created": 0,
    "model": "bench",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 1, "total_tokens": 6},
}
BODY = json.dumps(ANSWER).encode()


async def complete(request: Request) -> Response:
    payload = json.loads(await request.body())
    if not payload.get("stream"):
        return Response(BODY, media_type="application/json")

    usage = bool((payload.get("stream_options") or {}).get("include_usage"))

    async def chunks() -> AsyncIterator[bytes]:
        for text in ("o", "k", ""):
            chunk = {
                "id": "c",
                "object": "chat.completion.chunk",
                "created": 0,
                "model": "bench",
                "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None if text else "stop"}],
            }
            if usage:
                chunk["usage"] = None
            yield f"data: {json.dumps(chunk)}\n\n".encode()
        if usage:
            last = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "bench", "choices": []}
            yield f"data: {json.dumps({**last, 'usage': ANSWER['usage']})}\n\n".encode()
        yield b"data: [DONE]\n\n"

    return StreamingResponse(chunks(), media_type="text/event-stream")


async def models(request: Request) -> Response:
    return JSONResponse({"object": "list", "data": [{"id": "bench", "object": "model", "owned_by": "bench"}]})


app = Starlette(
    routes=[
        Route("/v1/chat/completions", complete, methods=["POST"]),
        Route("/v1/completions", complete, methods=["POST"]),
        Route("/v1/models", models),
    ]
)

if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9100)
    parser.add_argument("--workers", type=int, default=1)
    args = parser.parse_args()
    uvicorn.run(
        "fake_upstream:app" if args.workers > 1 else app,
        host="127.0.0.1",
        port=args.port,
        workers=args.workers,
        loop="uvloop",
        http="httptools",
        log_level="warning",
        access_log=False,
    )
