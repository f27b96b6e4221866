"""Feedback on answers: a score in [0, 1] per (request id, metric), one at a time or from a file.

Feedback is idempotent: the same score again for a (request id, metric) changes nothing, and a
different one replaces the earlier, which the return value says. A request id the decision log
does not hold is `UnknownRequest` (the gateway answers it with 404).
"""

from __future__ import annotations

import csv
import enum
import json
import math
from collections.abc import Iterator
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ..errors import LumivorError, shown
from .backends import Backend, Cursor
from .database import Store
from .decisions import request_known

DEFAULT_METRIC = "default"
MAX_METRIC = 100
# More metric names than anyone keeps; listing them stops there.
MAX_METRIC_NAMES = 10_000
FEEDBACK_SUFFIXES = (".csv", ".jsonl", ".parquet")
_SCORE_WORDS = {"true": 1.0, "false": 0.0}


class UnknownRequest(LumivorError):
    """The decision log holds no request of that id."""

    def __init__(self, request_id: str) -> None:
        super().__init__(f"no decision is logged for request {shown(request_id)!r}")
        self.request_id = request_id


class FeedbackOutcome(enum.Enum):
    """What recording a score did."""

    RECORDED = "recorded"
    """The first score for this request id and metric."""
    REPLACED = "replaced"
    """A different score for them was there, and this one replaced it."""
    UNCHANGED = "unchanged"
    """The same score was there already."""


@dataclass(frozen=True)
class FeedbackCounts:
    """What a file of feedback did, row by row."""

    recorded: int = 0
    replaced: int = 0
    unchanged: int = 0
    unknown: int = 0
    """Rows whose request id the log does not hold (not recorded)."""


def score_value(value: object) -> float:
    """A score as a float in [0, 1]: a number in range, or a bool (True is 1); anything else is a `LumivorError`."""
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, (int, float)) and math.isfinite(value) and 0 <= value <= 1:
        return float(value)
    raise LumivorError(f"score {value!r} is not a number in [0, 1], true or false")


def _metric(metric: object) -> str:
    if not isinstance(metric, str) or not metric or len(metric) > MAX_METRIC:
        raise LumivorError(f"metric {metric!r} is not a name of 1 to {MAX_METRIC} characters")
    return metric


def _apply(backend: Backend, cursor: Cursor, request_id: str, score: float, metric: str) -> FeedbackOutcome | None:
    """Record one score within a transaction; None when the request id is unknown."""
    if not request_known(cursor, request_id):
        return None
    now = backend.time_parameter(datetime.now(timezone.utc))
    cursor.execute(
        "INSERT INTO feedback (request_id, metric, score, time) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (request_id, metric) DO NOTHING",
        (request_id, metric, score, now),
    )
    if cursor.rowcount == 1:
        return FeedbackOutcome.RECORDED
    cursor.execute(
        "UPDATE feedback SET score = ?, time = ? WHERE request_id = ? AND metric = ? AND score <> ?",
        (score, now, request_id, metric, score),
    )
    return FeedbackOutcome.REPLACED if cursor.rowcount == 1 else FeedbackOutcome.UNCHANGED


def record_feedback(
    store: Store, request_id: str, score: float | bool, metric: str = DEFAULT_METRIC
) -> FeedbackOutcome:
    """Record a score in [0, 1] (or a bool) for a logged request; `UnknownRequest` when it is not logged."""
    value, metric = score_value(score), _metric(metric)
    if not isinstance(request_id, str):
        raise LumivorError(f"request id {request_id!r} is not text")
    with store.transaction() as cursor:
        outcome = _apply(store.backend, cursor, request_id, value, metric)
    if outcome is None:
        raise UnknownRequest(request_id)
    return outcome


def import_feedback(store: Store, path: str | Path) -> FeedbackCounts:
    """Record every row of a CSV, JSON Lines or Parquet file (`request_id`, `score`, optional `metric`)
    in one transaction, rows in file order; unknown request ids are counted, not recorded.

    The whole file is checked first: a bad cell is a `LumivorError` naming the file, the row
    (1 = the first row of data) and the column, and nothing is recorded.
    """
    path = Path(path)
    rows = list(_feedback_rows(path))
    counts = dict.fromkeys(("recorded", "replaced", "unchanged", "unknown"), 0)
    with store.transaction() as cursor:
        for request_id, score, metric in rows:
            outcome = _apply(store.backend, cursor, request_id, score, metric)
            counts["unknown" if outcome is None else outcome.value] += 1
    return FeedbackCounts(**counts)


def _feedback_rows(path: Path) -> Iterator[tuple[str, float, str]]:
    kind = path.suffix.lower()
    if kind not in FEEDBACK_SUFFIXES:
        raise LumivorError(f"{path}: unknown feedback format {kind or path.name!r}; use .csv, .jsonl or .parquet")
    if path.is_dir() or not path.is_file():
        raise LumivorError(f"{path}: {'is a folder, not a file' if path.is_dir() else 'no such file'}")
    reader = {".csv": _csv_records, ".jsonl": _jsonl_records, ".parquet": _parquet_records}[kind]
    empty = True
    for number, record in enumerate(reader(path), start=1):
        empty = False
        yield _feedback_row(path, number, record)
    if empty:
        raise LumivorError(f"{path}: the file has no rows of feedback")


def _feedback_row(path: Path, number: int, record: dict[str, Any]) -> tuple[str, float, str]:
    where = f"{path}, row {number}"
    for column in ("request_id", "score"):
        if column not in record:
            raise LumivorError(
                f"{where}: no column {column!r} (a feedback file has request_id, score, optional metric)"
            )
    request_id = record["request_id"]
    if isinstance(request_id, int) and not isinstance(request_id, bool):
        request_id = str(request_id)
    if not isinstance(request_id, str) or not request_id:
        raise LumivorError(f"{where}, column request_id: {shown(repr(request_id))} is not a request id")
    score = record["score"]
    if isinstance(score, str):
        word = score.strip().lower()
        try:
            score = _SCORE_WORDS[word] if word in _SCORE_WORDS else float(word)
        except ValueError:
            pass
    try:
        value = score_value(score)
    except LumivorError:
        raise LumivorError(
            f"{where}, column score: {shown(repr(record['score']))} is not a number in [0, 1], true or false"
        ) from None
    metric = record.get("metric")
    if metric is None or metric == "":
        metric = DEFAULT_METRIC
    try:
        return request_id, value, _metric(metric)
    except LumivorError:
        raise LumivorError(
            f"{where}, column metric: {shown(repr(metric))} is not a name of 1 to {MAX_METRIC} characters"
        ) from None


def _csv_records(path: Path) -> Iterator[dict[str, Any]]:
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            for number, row in enumerate(csv.DictReader(file), start=1):
                if None in row:
                    raise LumivorError(f"{path}, row {number}: more cells than the header has columns")
                yield row
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise LumivorError(f"{path}: cannot read the CSV file: {error}") from None


def _jsonl_records(path: Path) -> Iterator[dict[str, Any]]:
    try:
        with open(path, encoding="utf-8") as file:
            lines = [line for line in file if line.strip()]
    except (OSError, UnicodeDecodeError) as error:
        raise LumivorError(f"{path}: cannot read the JSON Lines file: {error}") from None
    for number, line in enumerate(lines, start=1):
        try:
            record = json.loads(line)
        except json.JSONDecodeError as error:
            raise LumivorError(f"{path}, row {number}: not JSON ({error.msg})") from None
        if not isinstance(record, dict):
            raise LumivorError(f"{path}, row {number}: not a JSON object")
        yield record


def _parquet_records(path: Path) -> Iterator[dict[str, Any]]:
    try:
        import pyarrow.parquet as parquet
    except ImportError:
        raise LumivorError('reading Parquet needs pyarrow: pip install "lumivor-core[train]"') from None
    try:
        table = parquet.read_table(path)
    except Exception as error:  # pyarrow raises several types; all mean "cannot parse"
        raise LumivorError(f"{path}: cannot read the Parquet file: {str(error).splitlines()[0]}") from None
    for batch in table.to_batches():
        yield from batch.to_pylist()


def read_scores(store: Store, metric: str = DEFAULT_METRIC) -> dict[str, float]:
    """Every score recorded on one metric, by request id."""
    with store.transaction(write=False) as cursor:
        cursor.execute("SELECT request_id, score FROM feedback WHERE metric = ?", (_metric(metric),))
        scores: dict[str, float] = {}
        while rows := cursor.fetchmany(1000):
            scores.update((str(request_id), float(score)) for request_id, score in rows)
    return scores


def feedback_metrics(store: Store) -> list[str]:
    """The metrics the store holds feedback on, sorted."""
    with store.transaction(write=False) as cursor:
        cursor.execute("SELECT DISTINCT metric FROM feedback ORDER BY metric")
        return [str(row[0]) for row in cursor.fetchmany(MAX_METRIC_NAMES)]
