"""Passing a streamed answer on, and letting go of an upstream call when its client leaves.

A stream goes on event by event as its bytes arrive, never gathered; one unfinished event is
held at most, within a size limit. Once a stream has begun there is no fallback: a stream that
breaks, stalls, sends an event past the limit, or ends without its end (`[DONE]`, or the final
event of a response) ends with an SSE error event, which the OpenAI clients raise.

A chat or completion stream's upstream is asked for its usage, which it sends in a last chunk
(no choices, a `usage` object) and as `"usage": null` in every other chunk. A client that did
not ask for usage itself gets neither: it sees the stream it would have had from the upstream.
"""

from __future__ import annotations

import asyncio
import json
import re
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from typing import Any, TypeVar

import aiohttp
from starlette.responses import StreamingResponse

from .exchange import CLIENT_LEFT, Exchange
from .upstreams import Answer, usage_of

T = TypeVar("T")
# What ends a complete stream: [DONE] for chat and completions, a final event for responses.
CHAT_ENDS = (b"[DONE]",)
RESPONSES_ENDS = (b'"response.completed"', b'"response.incomplete"', b'"response.failed"')
# The `"usage": null` member an upstream adds to every chunk once asked for usage, with its comma.
# A quote inside a JSON string is escaped, so text cannot match.
_NULL_USAGE = re.compile(
    rb',[ \t]*"usage"[ \t]*:[ \t]*null(?=[ \t]*[,}])|(?<=\{)[ \t]*"usage"[ \t]*:[ \t]*null[ \t]*,[ \t]*'
)
# One event with its ending blank line, or a last event without one.
_EVENT = re.compile(rb".+?(?:\r\n\r\n|\n\n)|.+", re.DOTALL)


class ClientLeft(Exception):
    """The client closed its connection before its answer was complete."""


async def _client_left(receive: Callable[[], Awaitable[Mapping[str, Any]]]) -> None:
    """Return once the client has disconnected (the body was read already)."""
    while (await receive())["type"] != "http.disconnect":
        pass


async def unless_client_leaves(receive: Callable[[], Awaitable[Any]], work: Awaitable[T]) -> T:
    """Await `work`; cancel it as soon as the client leaves (ClientLeft)."""
    task = asyncio.ensure_future(work)
    watch = asyncio.ensure_future(_client_left(receive))
    # Cancelling a task that has finished does nothing: a late disconnect cannot hurt.
    watch.add_done_callback(lambda done: None if done.cancelled() else task.cancel())
    try:
        return await task
    except asyncio.CancelledError:
        if watch.done() and not watch.cancelled():
            raise ClientLeft() from None
        raise
    finally:
        watch.cancel()


def ask_for_usage(payload: dict[str, Any]) -> bool:
    """Have a stream's upstream report its usage (`stream_options.include_usage`); True when
    the client had not asked for it, and so must not see it."""
    options = payload.get("stream_options")
    if options is None:
        payload["stream_options"] = {"include_usage": True}
        return True
    if not isinstance(options, dict):  # the upstream refuses it as it would without the gateway
        return False
    if options.get("include_usage") is True:
        return False
    payload["stream_options"] = {**options, "include_usage": True}
    return True


def without_usage(events: bytes) -> bytes:
    """Complete events without what asking for usage added: the usage chunk, and `"usage": null`."""
    if b'_tokens"' in events:  # a usage chunk, most likely: only then are events parsed
        events = b"".join(event for event in _EVENT.findall(events) if not _only_usage(event))
    # The usual spellings first, at the speed of a copy; the pattern for any other.
    events = events.replace(b',"usage":null', b"").replace(b', "usage": null', b"")
    return _NULL_USAGE.sub(b"", events) if b'"usage"' in events else events


def _only_usage(event: bytes) -> bool:
    """Whether an event is a chunk with no choices and a usage: the one asking for usage adds."""
    data = b"\n".join(line[5:] for line in event.splitlines() if line.startswith(b"data:"))
    try:
        document = json.loads(data)
    except (ValueError, RecursionError):
        return False
    return isinstance(document, dict) and document.get("choices") == [] and isinstance(document.get("usage"), dict)


def sse_error(message: str) -> bytes:
    """An SSE error event, after a blank line that ends whatever event came before."""
    error = {"message": message, "type": "upstream_error", "param": None, "code": "stream_failed"}
    return b"\n\ndata: " + json.dumps({"error": error}).encode() + b"\n\n"


async def relay_events(
    answer: Answer,
    record: dict[str, Any],
    ends: tuple[bytes, ...],
    limit: int,
    failed: Callable[[str], None],
    used: Callable[[tuple[int, int]], object],
    hide_usage: bool = False,
) -> AsyncIterator[bytes]:
    """The answer's complete events as they arrive; a failure after the first byte, an event
    past `limit` bytes, or an end without one of `ends`, ends them with an error event (and is
    recorded, and reported to `failed` with the model). The usage the events report goes to
    `used` once its end is passed on, or else once the stream stops: the last one, as some
    upstreams report a running total. With `hide_usage`, what asking for usage added to the
    events is not passed on."""
    pending = bytearray()
    done = False
    failure = None
    scanned = 0  # where the search for an event's end resumes: each byte is searched once
    usage = None
    try:
        async for chunk in answer.chunks():
            pending += chunk
            # What is held is one unfinished event and the chunk just read (bounded by the
            # client library's buffer): past the limit, the event is too large to pass on.
            if len(pending) > limit:
                failure = f"the upstream sent an event larger than {limit} bytes"
                break
            lf, crlf = pending.rfind(b"\n\n", scanned), pending.rfind(b"\r\n\r\n", scanned)
            end = max(lf + 2 if lf >= 0 else 0, crlf + 4 if crlf >= 0 else 0)
            if end:
                events = bytes(pending[:end])
                done = done or any(marker in events for marker in ends)
                del pending[:end]
                events, usage = _passed_on(events, usage, hide_usage)
                if events:
                    yield events
                if done and not answer.ended:
                    # Counted now: a client may leave at its end, before the upstream's connection ends.
                    answer.ended = True
                    if usage is not None:
                        used(usage)
            scanned = max(len(pending) - 3, 0)
        else:
            if pending:  # a last event without its blank line
                done = done or any(marker in pending for marker in ends)
                last, usage = _passed_on(bytes(pending), usage, hide_usage)
                if last:
                    yield last
            if not done:
                failure = f"the upstream ended the stream before {ends[0].decode().strip(chr(34))}"
    except (aiohttp.ClientError, TimeoutError) as error:
        failure = f"the upstream stream failed: {type(error).__name__}"
    if usage is not None and not answer.ended:
        used(usage)
    if failure is not None:
        record["stream_error"] = failure
        failed(answer.model)
        yield sse_error(f"{failure}; the answer is incomplete")


def _passed_on(events: bytes, usage: tuple[int, int] | None, hide_usage: bool) -> tuple[bytes, tuple[int, int] | None]:
    """Complete events as they go to the client, and the usage they report (else `usage`)."""
    if b'_tokens"' in events:  # a usage, most likely: only then are events parsed
        usage = _usage(events) or usage
    if hide_usage and b'"usage"' in events:
        events = without_usage(events)
    return events, usage


def _usage(events: bytes) -> tuple[int, int] | None:
    """The last usage the events' data report: a chat or completion chunk's, or a final response's."""
    found = None
    for line in events.splitlines():
        if not line.startswith(b"data:"):
            continue
        try:
            document = json.loads(line[5:])
        except (ValueError, RecursionError):
            continue
        if not isinstance(document, dict):
            continue
        inner = document.get("response")
        found = usage_of(document) or (usage_of(inner) if isinstance(inner, dict) else None) or found
    return found


class Relay(StreamingResponse):
    """A streamed answer passed on; once it ends, however it ends, the upstream is let go and the request counted."""

    def __init__(
        self, events: AsyncIterator[bytes], answer: Answer, exchange: Exchange, headers: Mapping[str, str]
    ) -> None:
        super().__init__(events, answer.status, headers, media_type=answer.content_type)
        self._answer = answer
        self._exchange = exchange

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        # As Starlette's, with plain tasks instead of a task group: the first byte goes out sooner.
        status = self.status_code
        try:
            await unless_client_leaves(receive, self._send_all(send))
        except ClientLeft:
            if not self._answer.ended:
                self._exchange.record["client_left"] = True
                status = CLIENT_LEFT
        except OSError:
            status = CLIENT_LEFT
        finally:  # also when the client left before the first chunk, and the events never started
            self._answer.close()
            self._exchange.finish(status)

    async def _send_all(self, send: Any) -> None:
        await send({"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers})
        async for chunk in self.body_iterator:
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b"", "more_body": False})
