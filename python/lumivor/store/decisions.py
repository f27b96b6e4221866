"""The decision log: one `DecisionRecord` per routed request, written and read back.

Besides what the router decided, a record carries what happened to the request, which are the
implicit signals of how the answer went: a fallback (`answered_model` differs from
`chosen_model`), the `status`, and `stream_cut` (a streamed answer that ended early).
"""

from __future__ import annotations

import functools
import hashlib
import json
import math
import operator
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field, fields
from datetime import datetime, timezone
from typing import Any

import numpy as np

from ..errors import LumivorError
from .backends import Backend, Cursor
from .database import Store

MAX_REQUEST_ID = 256
_HEX = frozenset("0123456789abcdef")
_READ_BATCH = 1000


def _now() -> datetime:
    return datetime.now(timezone.utc)


@dataclass(frozen=True)
class DecisionRecord:
    """One routed request: the decision, its outcome, and optionally its embedding and prompt.

    Checked when made (a `LumivorError` names the field); `time` must carry its time zone and is
    kept in UTC; `ranking` becomes a tuple. `embedding` is half-precision little-endian bytes
    (`half_precision`); `prompt` is kept only by a writer told to keep prompts.
    """

    request_id: str
    checkpoint_sha256: str
    """SHA-256 of the checkpoint file that decided (`checkpoint_sha256`)."""
    ranking: Sequence[str]
    """The candidate models, best first."""
    chosen_model: str
    chosen_probability: float = 1.0
    """The probability the chosen model had of being chosen: 1.0 when routing is greedy."""
    cluster: int | None = None
    distance: float | None = None
    ood: bool | None = None
    cost_bias: float | None = None
    answered_model: str | None = None
    """The model that answered, after fallbacks; None when none did."""
    attempts: int = 0
    status: int | None = None
    stream_cut: bool = False
    input_tokens: int | None = None
    output_tokens: int | None = None
    cost_usd: float | None = None
    latency_ms: float | None = None
    embedding: bytes | None = None
    prompt: str | None = None
    time: datetime = field(default_factory=_now)

    def __post_init__(self) -> None:
        # Made for every routed request on the gateway's event loop: the common case is checked
        # with few calls, and each rule's message comes from its `_require_*` function.
        _require_text(self.request_id, "request_id")
        if len(self.request_id) > MAX_REQUEST_ID:
            raise LumivorError(f"decision record: request_id is longer than {MAX_REQUEST_ID} characters")
        sha = self.checkpoint_sha256
        if not (isinstance(sha, str) and len(sha) == 64 and _HEX.issuperset(sha)):
            raise LumivorError("decision record: checkpoint_sha256 must be 64 lowercase hexadecimal digits")
        ranking = self.ranking
        if type(ranking) is not tuple:
            if isinstance(ranking, str) or not isinstance(ranking, Sequence):
                raise LumivorError("decision record: ranking must be a non-empty list of model names")
            ranking = tuple(ranking)
            object.__setattr__(self, "ranking", ranking)
        if not ranking:
            raise LumivorError("decision record: ranking must be a non-empty list of model names")
        for model in ranking:
            _require_text(model, "ranking")
        _require_text(self.chosen_model, "chosen_model")
        if self.answered_model is not None:
            _require_text(self.answered_model, "answered_model")
        _require_number(self.chosen_probability, "chosen_probability", high=1.0)
        for value, name in ((self.distance, "distance"), (self.cost_usd, "cost_usd"), (self.latency_ms, "latency_ms")):
            if value is not None:
                _require_number(value, name)
        if self.cost_bias is not None:
            _require_number(self.cost_bias, "cost_bias", low=-math.inf)
        for value, name, high in (
            (self.cluster, "cluster", 2**31 - 1),
            (self.attempts, "attempts", 2**31 - 1),
            (self.status, "status", 999),
            (self.input_tokens, "input_tokens", 2**63 - 1),
            (self.output_tokens, "output_tokens", 2**63 - 1),
        ):
            if value is not None:
                _require_whole(value, name, high)
                if type(value) is not int:
                    object.__setattr__(self, name, int(value))  # a NumPy integer: kept as Python's
        if self.ood is not None and not isinstance(self.ood, bool):
            raise LumivorError("decision record: ood must be true, false or None")
        if not isinstance(self.stream_cut, bool):
            raise LumivorError("decision record: stream_cut must be true or false")
        if self.embedding is not None and not (isinstance(self.embedding, bytes) and len(self.embedding) % 2 == 0):
            raise LumivorError("decision record: embedding must be half-precision bytes (see half_precision)")
        if self.prompt is not None and not isinstance(self.prompt, str):
            raise LumivorError("decision record: prompt must be text or None")
        time = self.time
        if not isinstance(time, datetime) or time.utcoffset() is None:
            raise LumivorError("decision record: time must be a datetime with its time zone (UTC)")
        if time.tzinfo is not timezone.utc:
            object.__setattr__(self, "time", time.astimezone(timezone.utc))

    @property
    def fallback(self) -> bool:
        """Whether another model than the chosen one answered."""
        return self.answered_model is not None and self.answered_model != self.chosen_model

    def vector(self) -> np.ndarray | None:
        """The embedding as a float16 array, or None."""
        return None if self.embedding is None else np.frombuffer(self.embedding, dtype="<f2")


COLUMNS: tuple[str, ...] = tuple(f.name for f in fields(DecisionRecord))
"""The decision table's columns, named as the record's fields."""

_ROW = f"({', '.join('?' * len(COLUMNS))})"
# Rows per INSERT, within SQLite's 32,766 and PostgreSQL's 65,535 parameters. A writer's batch
# goes in one statement: `executemany` steps row by row, letting go of the GIL and taking it
# back for each, and the gateway's event loop, which wants it meanwhile, lost several times the
# CPU the rows themselves take.
_ROWS_PER_INSERT = 1000
_SELECT = f"SELECT {', '.join(COLUMNS)} FROM decisions"


def _require_text(value: object, name: str) -> None:
    if not isinstance(value, str) or not value:
        raise LumivorError(f"decision record: {name} must be non-empty text")


def _require_number(value: object, name: str, *, low: float = 0.0, high: float = math.inf) -> None:
    if type(value) is float and math.isfinite(value) and low <= value <= high:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise LumivorError(f"decision record: {name} must be a finite number, not {value!r}")
    if not low <= value <= high:
        raise LumivorError(f"decision record: {name} {value!r} is outside [{low:g}, {high:g}]")


def _require_whole(value: object, name: str, high: int) -> None:
    if type(value) is int and 0 <= value <= high:
        return
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= value <= high:
        raise LumivorError(f"decision record: {name} must be a whole number in [0, {high}], not {value!r}")


def half_precision(vector: np.ndarray | Sequence[float]) -> bytes:
    """A vector as the half-precision little-endian bytes a record's `embedding` holds."""
    return np.asarray(vector, dtype="<f2").ravel().tobytes()


def checkpoint_sha256(path: str | os.PathLike[str]) -> str:
    """The SHA-256 of a checkpoint file, in hexadecimal: the decision log's name for that checkpoint."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _text(value: str | None) -> str | None:
    # PostgreSQL cannot store NUL in text; both backends store U+FFFD instead, to read back alike.
    return None if value is None else value.replace("\x00", "\ufffd")


_VALUES = operator.attrgetter(*COLUMNS)
_TIME, _RANKING = COLUMNS.index("time"), COLUMNS.index("ranking")
_TEXTS = tuple(COLUMNS.index(name) for name in ("request_id", "chosen_model", "answered_model", "prompt"))


@functools.lru_cache(maxsize=4096)
def _ranking_json(ranking: tuple[str, ...]) -> str:
    # A gateway logs few distinct rankings (one per cluster and candidate set, mostly), each many times.
    return json.dumps([_text(model) for model in ranking])


def _parameters(backend: Backend, record: DecisionRecord) -> list[Any]:
    # Read whole and mended in place: the writer's thread does this for every row, beside the gateway.
    values: list[Any] = list(_VALUES(record))
    values[_TIME] = backend.time_parameter(values[_TIME])
    values[_RANKING] = _ranking_json(values[_RANKING])
    for index in _TEXTS:
        if values[index] is not None:
            values[index] = _text(values[index])
    return values


def insert_decisions(store: Store, records: Sequence[DecisionRecord]) -> int:
    """Write records in one transaction; returns how many were new (a request id already logged is left as it was)."""
    if not records:
        return 0
    added = 0
    with store.transaction() as cursor:
        for start in range(0, len(records), _ROWS_PER_INSERT):
            chunk = records[start : start + _ROWS_PER_INSERT]
            cursor.execute(
                f"INSERT INTO decisions ({', '.join(COLUMNS)}) VALUES {', '.join([_ROW] * len(chunk))} "
                "ON CONFLICT (request_id) DO NOTHING",
                [value for record in chunk for value in _parameters(store.backend, record)],
            )
            added += max(cursor.rowcount, 0)
    return added


def _record(backend: Backend, row: Sequence[Any]) -> DecisionRecord:
    values = dict(zip(COLUMNS, row))
    values["time"] = backend.time_value(values["time"])
    values["ranking"] = json.loads(values["ranking"])
    for name in ("ood", "stream_cut"):
        if values[name] is not None:
            values[name] = bool(values[name])
    if values["embedding"] is not None:
        values["embedding"] = bytes(values["embedding"])
    return DecisionRecord(**values)


def read_decisions(store: Store, since: datetime | None = None) -> Iterator[DecisionRecord]:
    """The logged decisions in time order (then by request id), from `since` (inclusive, with its time zone) on."""
    sql = _SELECT
    parameters: tuple[Any, ...] = ()
    if since is not None:
        if since.utcoffset() is None:
            raise LumivorError("since: give the time with its time zone, e.g. 2025-01-31T00:00:00Z")
        sql, parameters = f"{_SELECT} WHERE time >= ?", (store.backend.time_parameter(since),)
    with store.transaction(write=False, streaming=True) as cursor:
        cursor.execute(f"{sql} ORDER BY time, request_id", parameters)
        while rows := cursor.fetchmany(_READ_BATCH):
            for row in rows:
                yield _record(store.backend, row)


def request_known(cursor: Cursor, request_id: str) -> bool:
    """Whether the log holds a decision for this request id."""
    cursor.execute("SELECT 1 FROM decisions WHERE request_id = ?", (request_id,))
    return cursor.fetchone() is not None
