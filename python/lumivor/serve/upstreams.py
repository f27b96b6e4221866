"""Calling the upstreams: one pooled HTTP client, per-upstream concurrency, cooldowns, and each attempt's outcome.

An attempt either fails in a way another model may fix (no connection, no first byte within the
upstream's timeout, 408, 429 or 5xx), or gives an `Answer` to pass on as it is, client errors
included. A streamed answer counts as begun once its first chunk has arrived: up to then a
stalled upstream is a failure like any other.
"""

from __future__ import annotations

import asyncio
import email.utils
import time
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass, field
from typing import Any

import aiohttp
import yarl

from .config import Upstream

RETRY_STATUSES = frozenset({408, 429})
FAILURES_BEFORE_COOLDOWN = 3
COOLDOWN_SECONDS = 30.0
MAX_COOLDOWN_SECONDS = 600.0
POOL_SIZE = 1024


@dataclass(frozen=True)
class Failure:
    """A failed attempt: `reason` is "connection", "timeout" or "status" (then `status` says which)."""

    model: str
    reason: str
    status: int | None = None
    retry_after: float | None = None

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
    """An upstream's answer being passed on: its status, content type and first bytes, then the rest."""

    model: str
    status: int
    content_type: str
    first: bytes
    response: aiohttp.ClientResponse | None = field(repr=False)
    release: Callable[[], None] = field(repr=False)
    seconds: float = 0.0

    async def rest(self) -> AsyncIterator[bytes]:
        """The remaining chunks of a streamed answer, as they arrive."""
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


def retry_after_seconds(value: str | None) -> float | None:
    """A Retry-After header in seconds: a number of seconds or an HTTP date."""
    if not value:
        return None
    try:
        return max(0.0, float(value))
    except ValueError:
        pass
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time())


class Upstreams:
    """The pooled client of every upstream, with each upstream's concurrency limit."""

    def __init__(self) -> None:
        self._session: aiohttp.ClientSession | None = None
        self._limits: dict[tuple[str, int], asyncio.Semaphore] = {}
        self._endpoints: dict[tuple[str, str, float, bool], tuple[yarl.URL, aiohttp.ClientTimeout]] = {}
        self.cooldowns = Cooldowns()

    async def start(self) -> None:
        connector = aiohttp.TCPConnector(limit=POOL_SIZE, limit_per_host=0, ttl_dns_cache=300)
        # No cookies: answers of one client must never leak into another's requests.
        self._session = aiohttp.ClientSession(
            connector=connector, cookie_jar=aiohttp.DummyCookieJar(), auto_decompress=False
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

    def _endpoint(self, upstream: Upstream, path: str, stream: bool) -> tuple[yarl.URL, aiohttp.ClientTimeout]:
        """The URL and socket timeouts of a call, made once: parsing them costs more than the call's own work.

        An answer that is not streamed is read whole within the attempt's deadline; only a stream
        needs a socket timeout, for the chunks after its first.
        """
        key = (upstream.base_url, path, upstream.timeout, stream)
        found = self._endpoints.get(key)
        if found is None:
            seconds = upstream.timeout if stream else None
            timeout = aiohttp.ClientTimeout(total=None, sock_connect=seconds, sock_read=seconds)
            found = self._endpoints[key] = (yarl.URL(f"{upstream.base_url}/{path}"), timeout)
        return found

    async def attempt(self, upstream: Upstream, path: str, body: bytes, stream: bool) -> Answer | Failure:
        """Send the body to the upstream's `base_url/path`; the answer's first bytes, or why it failed."""
        assert self._session is not None, "Upstreams.start() first"
        headers = {"content-type": "application/json", "accept": "text/event-stream" if stream else "application/json"}
        if upstream.api_key:
            headers["authorization"] = f"Bearer {upstream.api_key}"
        limit = self._limit(upstream)
        release = _nothing
        url, timeout = self._endpoint(upstream, path, stream)
        start = time.perf_counter()
        response = None
        try:
            # A slot, the connection and the first bytes: all within the upstream's timeout.
            async with asyncio.timeout(upstream.timeout):
                if limit is not None:
                    await limit.acquire()
                    release = limit.release
                response = await self._session.post(url, data=body, headers=headers, timeout=timeout)
                status = response.status
                if status in RETRY_STATUSES or status >= 500:
                    retry_after = retry_after_seconds(response.headers.get("retry-after"))
                    response.release()
                    release()
                    return Failure(upstream.model_id, "status", status, retry_after)
                content_type = response.headers.get("content-type", "application/json")
                streamed = stream and status == 200 and content_type.startswith("text/event-stream")
                first = await (response.content.readany() if streamed else response.read())
                if streamed and not first:
                    raise aiohttp.ServerDisconnectedError()  # closed before its first event
        except (TimeoutError, aiohttp.ServerTimeoutError):
            _drop(response)
            release()
            return Failure(upstream.model_id, "timeout")
        except aiohttp.ClientError:
            _drop(response)
            release()
            return Failure(upstream.model_id, "connection")
        except BaseException:
            _drop(response)
            release()
            raise
        seconds = time.perf_counter() - start
        if not streamed:
            response.release()
            return Answer(upstream.model_id, status, content_type, first, None, release, seconds)
        return Answer(upstream.model_id, status, content_type, first, response, release, seconds)


def _nothing() -> None:
    pass


def _drop(response: aiohttp.ClientResponse | None) -> None:
    if response is not None:
        response.close()
