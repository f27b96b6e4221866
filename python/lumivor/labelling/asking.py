"""Asking the models: each chat to an upstream of the upstreams file, through the gateway's client.

The same upstreams file, keys, timeouts, per-upstream concurrency limits and pooled client as
`lumivor serve`. A call is retried on a failed connection, a timeout, 408, 429 (after the
Retry-After it gives) and 5xx, up to `ATTEMPTS` times with a growing pause; any other answer
that is not a chat completion fails at once. Every attempt is bounded in time (the upstream's
`timeout` plus `read_timeout`) and size (`MAX_ANSWER_BYTES`).
"""

from __future__ import annotations

import asyncio
import json
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ..serve.config import Upstream
from ..serve.upstreams import Answer, Upstreams, json_object, usage_of

ATTEMPTS = 4
FIRST_PAUSE = 0.5
MAX_PAUSE = 60.0  # the longest Retry-After honoured; a longer one fails the call
MAX_ANSWER_BYTES = 4 * 1024 * 1024


@dataclass(frozen=True)
class Reply:
    """A model's answer to a chat."""

    text: str
    finish_reason: str | None
    usage: tuple[int, int] | None
    seconds: float


@dataclass(frozen=True)
class Failed:
    """Why a call gave no answer, after its retries: e.g. "429 (4 attempts)", "HTTP 401", "timeout"."""

    reason: str


def chat_request(upstream: Upstream, messages: Sequence[dict[str, Any]], max_tokens: int, temperature: float) -> bytes:
    """The body of a chat completion request for the upstream's own model name."""
    body = {"model": upstream.model, "messages": list(messages), "max_tokens": max_tokens, "temperature": temperature}
    return json.dumps(body, ensure_ascii=False).encode("utf-8", "surrogatepass")


def _reply(answer: Answer) -> Reply | Failed:
    if answer.status != 200:
        return Failed(f"HTTP {answer.status}")
    document = json_object(answer.first) or {}
    choices = document.get("choices")
    choice = choices[0] if isinstance(choices, list) and choices and isinstance(choices[0], dict) else {}
    message = choice.get("message")
    content = message.get("content") if isinstance(message, dict) else None
    if not isinstance(content, str):
        return Failed("an answer without a message's text")
    finish = choice.get("finish_reason")
    return Reply(content, finish if isinstance(finish, str) else None, usage_of(document), answer.seconds)


class Asker:
    """Chat completions from the upstreams, with retries; use within `async with`."""

    def __init__(self) -> None:
        self._upstreams = Upstreams(MAX_ANSWER_BYTES)

    async def __aenter__(self) -> Asker:
        await self._upstreams.start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self._upstreams.close()

    async def ask(self, upstream: Upstream, body: bytes) -> Reply | Failed:
        """The upstream's answer to a chat completion request, or why there is none."""
        pause, reason, attempts = FIRST_PAUSE, "no attempt", ATTEMPTS
        for attempt in range(1, attempts + 1):
            start = time.perf_counter()
            try:
                async with asyncio.timeout(upstream.timeout + upstream.read_timeout):
                    outcome = await self._upstreams.attempt(upstream, "chat/completions", body, False)
            except TimeoutError:
                outcome = None
            if isinstance(outcome, Answer):
                try:
                    reply = _reply(outcome)
                finally:
                    outcome.close()
                if isinstance(reply, Reply):
                    return Reply(reply.text, reply.finish_reason, reply.usage, time.perf_counter() - start)
                return reply  # a client error or a malformed answer: asking again would not change it
            if outcome is None:
                reason, wait = "timeout", pause
            else:
                reason = outcome.label if outcome.status is None else f"HTTP {outcome.status}"
                if outcome.reason in ("invalid", "too_large") or (outcome.status is not None and outcome.status < 400):
                    return Failed(reason)
                wait = pause if outcome.retry_after is None else outcome.retry_after
            if attempt == attempts or wait > MAX_PAUSE:
                break
            await asyncio.sleep(wait)
            pause *= 2
        return Failed(f"{reason} ({attempt} attempts)" if attempt > 1 else reason)
