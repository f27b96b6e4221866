"""One request's bookkeeping, the same for every endpoint: its id, its log record, the in-flight
count, and the gateway's own error answers in OpenAI's shape.

An `Exchange` is finished exactly once, however the request ends: answered, refused, failed,
left by its client mid-body or mid-answer. A streamed answer finishes it when the stream ends.
"""

from __future__ import annotations

import json
import logging
import random
import secrets
import time
from collections.abc import Callable, Mapping
from typing import Any

from starlette.responses import JSONResponse

from .metrics import Metrics

# A client's x-request-id is kept when it is a short printable token; anything else (a 50 kB
# header, control characters) is replaced: it goes into logs, headers and upstream requests.
MAX_REQUEST_ID = 128
_ID_CHARACTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/+=")
# The status logged for a request whose client left before it was answered (as nginx logs it).
CLIENT_LEFT = 499


class Problem(Exception):
    """An answer of the gateway's own, with an OpenAI-style error body."""

    def __init__(
        self, status: int, message: str, kind: str, code: str | None = None, headers: Mapping[str, str] | None = None
    ) -> None:
        super().__init__(message)
        self.status, self.message, self.kind, self.code = status, message, kind, code
        self.headers = dict(headers or {})
        self.extra: dict[str, Any] = {}

    def response(self, headers: Mapping[str, str] | None = None) -> JSONResponse:
        return JSONResponse(self.body(), self.status, headers={**self.headers, **(headers or {})})

    def body(self) -> dict[str, Any]:
        return {"error": {"message": self.message, "type": self.kind, "param": None, "code": self.code, **self.extra}}


def request_id(given: str | None) -> str:
    """The client's request id when it is a short printable token, else a new one."""
    if given and len(given) <= MAX_REQUEST_ID and _ID_CHARACTERS.issuperset(given):
        return given
    return secrets.token_hex(16)


class AccessLog:
    """The JSON line of each request: every one, a sampled share (errors always), or none."""

    def __init__(self, logger: logging.Logger, sample: float = 1.0, draw: Callable[[], float] = random.random) -> None:
        self.logger, self.sample, self._draw = logger, sample, draw

    def write(self, record: Mapping[str, Any]) -> None:
        if self.sample <= 0 or not self.logger.isEnabledFor(logging.INFO):
            return
        if self.sample < 1 and record.get("status", 500) < 500 and self._draw() >= self.sample:
            return
        log = self.logger
        # A record made directly: Logger.info would first walk the stack for the caller's
        # file and line, which costs more than the rest of the line and says nothing here.
        log.handle(log.makeRecord(log.name, logging.INFO, "", 0, json.dumps(record), (), None))


class Exchange:
    """One request in flight: counted from its start, finished once."""

    __slots__ = ("record", "headers", "usage", "finished", "_started", "_metrics", "_log", "_done", "_release")

    def __init__(
        self, endpoint: str, given_id: str | None, metrics: Metrics, log: AccessLog, release: Callable[[], None]
    ) -> None:
        self.record: dict[str, Any] = {"id": request_id(given_id), "endpoint": endpoint}
        self.headers: dict[str, str] = {"x-request-id": self.record["id"]}
        self.usage: tuple[int, int] | None = None  # the answer's (input, output) tokens, when it says
        # Called once the request is finished, with its status and time in `record`: the decision log's hook.
        self.finished: Callable[[Exchange], None] | None = None
        self._started = time.perf_counter()
        self._metrics, self._log, self._release = metrics, log, release
        self._done = False
        metrics.in_flight.inc()

    @property
    def id(self) -> str:
        return str(self.record["id"])

    def finish(self, status: int) -> None:
        """Count the request as answered with `status` and log it; only the first call counts."""
        if self._done:
            return
        self._done = True
        self._release()
        self._metrics.in_flight.dec()
        self._metrics.child(self._metrics.requests, self.record["endpoint"], str(status)).inc()
        self.record.update(status=status, ms=round((time.perf_counter() - self._started) * 1000, 3))
        if self.finished is not None:
            self.finished(self)
        self._log.write(self.record)
