"""Calling the upstreams: one pooled HTTP client, per-upstream concurrency, cooldowns, and each attempt's outcome.

An attempt either fails in a way another model may fix (no connection, no first byte within the
upstream's timeout, 408, 429 or 5xx, a redirect, a success that is not what was asked for, an
answer past the size limit), or gives an `Answer` to pass on as it is, client errors included.
A streamed answer counts as begun once its first chunk has arrived: up to then a stalled
upstream is a failure like any other. After that, only `read_timeout` between two reads cuts an
answer: one that keeps coming is never cut, so never paid for twice.
"""

from __future__ import annotations

import asyncio
import json
import time
from collections.abc import AsyncIterator, Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import aiohttp
import yarl

from ..http_rules import retry_after_seconds, retryable
from .config import Upstream

FAILURES_BEFORE_COOLDOWN = 3
COOLDOWN_SECONDS = 30.0
MAX_COOLDOWN_SECONDS = 600.0
POOL_SIZE = 1024
MAX_ERROR_BYTES = 64 * 1024
# Response headers a client uses, passed back as they came (the upstream's request id renamed:
# the gateway's own `x-request-id` is the one the client gave or got).
PASSED_HEADERS = ("retry-after", "openai-processing-ms", "openai-version")
PASSED_PREFIXES = ("x-ratelimit-",)
UPSTREAM_REQUEST_ID = "x-lumivor-upstream-request-id"


class TooLarge(Exception):
    """An upstream's answer passed its size limit."""


@dataclass(frozen=True)
class Failure:
    """A failed attempt: `reason` is "connection", "timeout", "status" (then `status` says
    which), "invalid" (a success that is not JSON) or "too_large"; for a status, the answer's
    body and passed headers."""

    model: str
    reason: str
    status: int | None = None
    retry_after: float | None = None
    body: bytes = field(default=b"", repr=False)
    content_type: str = "application/json"
    headers: Mapping[str, str] = field(default_factory=dict, repr=False)

    def to_dict(self) -> dict[str, Any]:
        return (
            {"model": self.model, "status": self.status}
            if self.status
            else {"model": self.model, "reason": self.reason}
        )

    @property
    def label(self) -> str:
        """The reason as a metric label: "timeout", "connection", "429", "5xx"..."""
        if self.status is None:
            return self.reason
        return str(self.status) if self.status < 500 else "5xx"


@dataclass
class Answer:
    """An upstream's answer being passed on: its status, content type, headers to pass back and
    first bytes (a whole answer that is not streamed), then the rest."""

    model: str
    status: int
    content_type: str
    first: bytes
    response: aiohttp.ClientResponse | None = field(repr=False)
    release: Callable[[], None] = field(repr=False)
    seconds: float = 0.0
    headers: Mapping[str, str] = field(default_factory=dict, repr=False)
    usage: tuple[int, int] | None = None  # (input, output) tokens, of an answer that is not streamed
    ended: bool = False  # a streamed answer's end was passed on: the client has it whole

    async def chunks(self) -> AsyncIterator[bytes]:
        """The answer's chunks: the first bytes, then the rest of a streamed answer as it arrives."""
        yield self.first
        if self.response is not None:
            async for chunk in self.response.content.iter_any():
                yield chunk

    def close(self) -> None:
        """Let the upstream's connection and concurrency slot go; once, however often called."""
        if self.response is not None:
            self.response.release()
            self.response = None
        release, self.release = self.release, _nothing
        release()


class Cooldowns:
    """When each upstream may be tried again. Kept per worker process.

    A Retry-After, or `FAILURES_BEFORE_COOLDOWN` failures in a row, put an upstream on a
    cooldown; routing skips it until then.
    """

    def __init__(self, clock: Callable[[], float] = time.monotonic) -> None:
        self._clock = clock
        self._until: dict[str, float] = {}
        self._failures: dict[str, int] = {}

    def cooling(self) -> set[str]:
        """The models on a cooldown now."""
        if not self._until:
            return set()
        now = self._clock()
        for model in [m for m, until in self._until.items() if until <= now]:
            del self._until[model]
        return set(self._until)

    def failed(self, failure: Failure) -> bool:
        """Count a failure; True when it starts a cooldown."""
        model = failure.model
        self._failures[model] = self._failures.get(model, 0) + 1
        seconds = failure.retry_after
        if seconds is None and self._failures[model] >= FAILURES_BEFORE_COOLDOWN:
            seconds = COOLDOWN_SECONDS
        if seconds is None or seconds <= 0:
            return False
        self._failures[model] = 0
        self._until[model] = self._clock() + min(seconds, MAX_COOLDOWN_SECONDS)
        return True

    def succeeded(self, model: str) -> None:
        self._failures.pop(model, None)


def passed_headers(headers: Mapping[str, str]) -> dict[str, str]:
    """The upstream's response headers that a client uses, to pass back."""
    passed = {}
    for name, value in headers.items():
        lower = name.lower()
        if lower in PASSED_HEADERS or lower.startswith(PASSED_PREFIXES):
            passed[lower] = value
    request_id = headers.get("x-request-id")
    if request_id:
        passed[UPSTREAM_REQUEST_ID] = request_id
    return passed


async def read_capped(response: aiohttp.ClientResponse, limit: int) -> bytes:
    """The whole body of a response, or TooLarge past `limit` bytes (read no further)."""
    length = response.content_length
    if length is not None and length > limit:
        raise TooLarge()
    chunks, size = [], 0
    async for chunk in response.content.iter_any():
        size += len(chunk)
        if size > limit:
            raise TooLarge()
        chunks.append(chunk)
    return b"".join(chunks)


def json_object(body: bytes) -> dict[str, Any] | None:
    """A successful answer as what an OpenAI-style client can read, a JSON object; None if it is not one."""
    try:
        document = json.loads(body)
    except (ValueError, RecursionError):
        return None
    return document if isinstance(document, dict) else None


def usage_of(document: dict[str, Any]) -> tuple[int, int] | None:
    """The (input, output) tokens an answer reports: chat and completions' or responses' names."""
    usage = document.get("usage")
    if not isinstance(usage, dict):
        return None
    for given, written in (("prompt_tokens", "completion_tokens"), ("input_tokens", "output_tokens")):
        tokens_in, tokens_out = usage.get(given), usage.get(written)
        if type(tokens_in) is int and type(tokens_out) is int and tokens_in >= 0 and tokens_out >= 0:
            return tokens_in, tokens_out
    return None


class Upstreams:
    """The pooled client of every upstream, with each upstream's concurrency limit."""

    def __init__(self, max_answer_bytes: int) -> None:
        """`max_answer_bytes`: the largest answer that is not streamed, held whole to be checked."""
        self._session: aiohttp.ClientSession | None = None
        self._limits: dict[tuple[str, int], asyncio.Semaphore] = {}
        self._endpoints: dict[tuple[str, str, float, float], tuple[yarl.URL, aiohttp.ClientTimeout]] = {}
        self.cooldowns = Cooldowns()
        self.max_answer_bytes = max_answer_bytes

    async def start(self) -> None:
        connector = aiohttp.TCPConnector(limit=POOL_SIZE, limit_per_host=0, ttl_dns_cache=300)
        # No cookies: answers of one client must never leak into another's requests. Answers
        # are asked for uncompressed, and decoded should an upstream compress them anyway: the
        # gateway reads them, and passes them on without a Content-Encoding.
        self._session = aiohttp.ClientSession(
            connector=connector, cookie_jar=aiohttp.DummyCookieJar(), auto_decompress=True
        )

    async def close(self) -> None:
        if self._session is not None:
            await self._session.close()
            self._session = None

    def _limit(self, upstream: Upstream) -> asyncio.Semaphore | None:
        if upstream.max_concurrency is None:
            return None
        key = (upstream.model_id, upstream.max_concurrency)
        if key not in self._limits:
            self._limits[key] = asyncio.Semaphore(upstream.max_concurrency)
        return self._limits[key]

    def _endpoint(self, upstream: Upstream, path: str) -> tuple[yarl.URL, aiohttp.ClientTimeout]:
        """The URL and socket timeouts of a call, made once: parsing them costs more than the call's own work."""
        key = (upstream.base_url, path, upstream.connect_timeout, upstream.read_timeout)
        found = self._endpoints.get(key)
        if found is None:
            timeout = aiohttp.ClientTimeout(
                total=None, sock_connect=upstream.connect_timeout, sock_read=upstream.read_timeout
            )
            found = self._endpoints[key] = (yarl.URL(f"{upstream.base_url}/{path}"), timeout)
        return found

    async def attempt(
        self, upstream: Upstream, path: str, body: bytes, stream: bool, request_id: str | None = None
    ) -> Answer | Failure:
        """Send the body to the upstream's `base_url/path`; the answer's first bytes, or why it failed."""
        assert self._session is not None, "Upstreams.start() first"
        headers = {
            "content-type": "application/json",
            "accept": "text/event-stream" if stream else "application/json",
            "accept-encoding": "identity",
        }
        if upstream.api_key:
            headers["authorization"] = f"Bearer {upstream.api_key}"
        if request_id:
            headers["x-request-id"] = request_id
        limit = self._limit(upstream)
        release = _nothing
        url, timeout = self._endpoint(upstream, path)
        model = upstream.model_id
        start = time.perf_counter()
        response = None
        streamed = False  # once True, the response and the slot go with the Answer
        try:
            # A slot, the connection and the first bytes: all within the upstream's timeout.
            async with asyncio.timeout(upstream.timeout):
                if limit is not None:
                    await limit.acquire()
                    release = limit.release
                response = await self._session.post(
                    url, data=body, headers=headers, timeout=timeout, allow_redirects=False
                )
                status = response.status
                passed = passed_headers(response.headers)
                content_type = response.headers.get("content-type", "application/json")
                if retryable(status) or 300 <= status < 400:
                    error = await read_capped(response, MAX_ERROR_BYTES) if status >= 400 else b""
                    retry_after = retry_after_seconds(response.headers.get("retry-after"))
                    return Failure(model, "status", status, retry_after, error, content_type, passed)
                if stream and status == 200 and content_type.startswith("text/event-stream"):
                    first = await response.content.readany()
                    if not first:
                        raise aiohttp.ServerDisconnectedError()  # closed before its first event
                    streamed = True
                    return Answer(model, status, content_type, first, response, release, _since(start), passed)
            # The rest of an answer that is not streamed: within the read timeout, not the first byte's.
            first = await read_capped(response, self.max_answer_bytes)
            document = json_object(first) if status == 200 else None
            if status == 200 and document is None:
                return Failure(model, "invalid", headers=passed)
            usage = None if document is None else usage_of(document)
            return Answer(model, status, content_type, first, None, _nothing, _since(start), passed, usage)
        except (TimeoutError, aiohttp.ServerTimeoutError):
            return Failure(model, "timeout")
        except TooLarge:
            return Failure(model, "too_large")
        except aiohttp.ClientError:
            return Failure(model, "connection")
        finally:
            if not streamed:
                if response is not None:
                    response.release()  # back to the pool when read whole, else closed
                release()

    async def embeddings(self, upstream: Upstream, body: bytes, request_id: str | None) -> Answer | Failure:
        """Pass an embeddings request to the configured endpoint, once (no routing, no fallback)."""
        return await self.attempt(upstream, "embeddings", body, False, request_id)


def _nothing() -> None:
    pass


def _since(start: float) -> float:
    return time.perf_counter() - start
