"""The gateway's decision log: one row per routed request in the store, and feedback on the answers.

With `--store`, each worker process opens the store at start-up and writes through a
`DecisionWriter` of its own: a routed request's row is queued when its `Exchange` finishes,
however it ends, so the request path never waits on the store. Without a store none of this
is on the path. What a row holds: docs/store.md.
"""

from __future__ import annotations

import asyncio
import math
from datetime import datetime, timezone
from typing import Any

from starlette.responses import JSONResponse, Response

from ..errors import LumivorError
from ..store import (
    DecisionRecord,
    DecisionWriter,
    Store,
    StoreError,
    StoreVersionError,
    UnknownRequest,
    half_precision,
    record_feedback,
)
from .decisions import Decided
from .exchange import CLIENT_LEFT, Exchange, Problem
from .metrics import Metrics
from .options import ServeOptions

# Seconds `close` writes what is queued at shutdown, and feedback waits for a row still queued.
CLOSE_TIMEOUT = 10.0
FLUSH_TIMEOUT = 1.0
FEEDBACK_KEYS = ("request_id", "score", "metric")


def open_store(target: str) -> Store:
    """The store the gateway logs to, opened (and brought to this version); a `LumivorError` says what to do."""
    try:
        return Store(target)
    except StoreVersionError:  # its message says what to do: upgrade lumivor
        raise
    except StoreError as error:
        raise LumivorError(
            f"--store: cannot open the decision store: {error}; give an SQLite file in a folder that exists, "
            "or the URL of a PostgreSQL server that is up"
        ) from None


class DecisionLog:
    """A worker's decision log: rows queued at each routed request's end, counted in its metrics."""

    def __init__(self, store: Store, metrics: Metrics, *, keep_prompts: bool, keep_embeddings: bool) -> None:
        self.store, self.metrics, self.keep_embeddings = store, metrics, keep_embeddings
        self.writer = DecisionWriter(store, keep_prompts=keep_prompts)
        self._written = self._dropped = 0  # the writer's counts already added to the metrics
        self._failed = 0  # rows that could not be made: counted as dropped

    @classmethod
    def open(cls, options: ServeOptions, metrics: Metrics) -> DecisionLog:
        """Open `options.store` and start writing to it; blocking, for a thread."""
        assert options.store is not None
        store = open_store(options.store)
        return cls(store, metrics, keep_prompts=options.log_prompts, keep_embeddings=options.log_embeddings)

    def decided(self, exchange: Exchange, decided: Decided) -> None:
        """Have the request's row queued once it is finished (the `Decisions` hook)."""
        now = datetime.now(timezone.utc)
        exchange.finished = lambda done: self._put(done, decided, now)

    def _put(self, exchange: Exchange, decided: Decided, time: datetime) -> None:
        try:
            self.writer.put(self.row(exchange, decided, time))
        except Exception as error:  # the request path must not fail for its log
            self._failed += 1
            exchange.record["decision_log_error"] = str(error)
        self.count()

    def row(self, exchange: Exchange, decided: Decided, time: datetime) -> DecisionRecord:
        """The decision record of a finished request."""
        choice = decided.choice
        assert choice is not None
        record, route, usage = exchange.record, choice.route, exchange.usage
        answered: str | None = record.get("model")
        cost = decided.gateway.cost(answered, usage) if answered is not None else None
        vector = choice.vector if self.keep_embeddings else None
        return DecisionRecord(
            request_id=exchange.id,
            time=time,
            checkpoint_sha256=decided.gateway.checkpoint_sha256,
            ranking=decided.ranking,
            chosen_model=decided.ranking[0],
            chosen_probability=choice.probability,
            cluster=route.cluster_id if route.cluster_id >= 0 else None,
            distance=route.cluster_distance if math.isfinite(route.cluster_distance) else None,
            ood=choice.ood,
            cost_bias=route.cost_bias,
            answered_model=answered,
            attempts=len(record.get("attempts", ())),
            status=record["status"],
            # An answer began (a model is named) and then broke, or its client left before its end.
            stream_cut="stream_error" in record or (record.get("status") == CLIENT_LEFT and answered is not None),
            input_tokens=None if usage is None else usage[0],
            output_tokens=None if usage is None else usage[1],
            cost_usd=cost,
            latency_ms=record["ms"],
            embedding=None if vector is None else half_precision(vector),
            prompt=record.get("prompt"),
        )

    def count(self) -> None:
        """Add what the writer wrote and dropped since the last call to the metrics."""
        writer = self.writer
        written, dropped = writer.written, writer.dropped + self._failed
        if written > self._written:
            self.metrics.decisions_written.inc(written - self._written)
            self._written = written
        if dropped > self._dropped:
            self.metrics.decisions_dropped.inc(dropped - self._dropped)
            self._dropped = dropped

    def close(self) -> None:
        """Write what is queued (for `CLOSE_TIMEOUT` seconds at most) and close the store; blocking."""
        self.writer.close(CLOSE_TIMEOUT)
        self.count()
        self.store.close()

    async def feedback(self, payload: dict[str, Any]) -> Response:
        """POST /v1/feedback: a score for a logged request, recorded off the event loop."""
        request_id, score, metric = _feedback_fields(payload)
        try:
            try:
                outcome = await asyncio.to_thread(record_feedback, self.store, request_id, score, metric)
            except UnknownRequest:
                # Its row may still be queued: the request was answered moments ago.
                if not self.writer.queued or not await asyncio.to_thread(self.writer.flush, FLUSH_TIMEOUT):
                    raise
                outcome = await asyncio.to_thread(record_feedback, self.store, request_id, score, metric)
        except UnknownRequest as error:
            raise Problem(404, f"{error}: give the x-request-id of a routed request", "invalid_request_error",
                          "unknown_request") from None  # fmt: skip
        except StoreError as error:
            raise Problem(503, f"the decision store failed: {error}; retry later", "server_error",
                          headers={"retry-after": "1"}) from None  # fmt: skip
        except LumivorError as error:
            raise Problem(400, str(error), "invalid_request_error") from None
        return JSONResponse({"request_id": request_id, "metric": metric, "result": outcome.value})


def _feedback_fields(payload: dict[str, Any]) -> tuple[str, float | bool, str]:
    """The request id, score and metric of a feedback body; a 400 that says what is wrong."""
    unknown = [key for key in payload if key not in FEEDBACK_KEYS]
    if unknown:
        raise _bad(f"unknown field '{unknown[0]}'; a feedback body has: {', '.join(FEEDBACK_KEYS)}")
    request_id, score, metric = payload.get("request_id"), payload.get("score"), payload.get("metric", "default")
    if not isinstance(request_id, str) or not request_id:
        raise _bad("'request_id' must be the x-request-id of a routed request")
    if not isinstance(metric, str) or not metric:
        raise _bad("'metric' must be a name, e.g. \"default\"")
    if isinstance(score, bool):
        return request_id, score, metric
    if not isinstance(score, (int, float)) or not 0 <= score <= 1:
        raise _bad("'score' must be a number in [0, 1], true or false")
    return request_id, float(score), metric


def _bad(message: str) -> Problem:
    return Problem(400, message, "invalid_request_error")


def no_store() -> Problem:
    """The answer to feedback sent to a gateway without a decision log."""
    return Problem(
        404, "this gateway keeps no decision log: start it with --store FILE|URL to take feedback",
        "invalid_request_error", "not_configured",
    )  # fmt: skip
