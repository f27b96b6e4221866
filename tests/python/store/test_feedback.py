"""Feedback: the rules for one score, and files of them with their errors named by row and column."""

from __future__ import annotations

import json
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from lumivor.errors import LumivorError
from lumivor.store import FeedbackCounts, FeedbackOutcome, Store, UnknownRequest, import_feedback, record_feedback
from lumivor.store.decisions import insert_decisions
from stores import record


@pytest.fixture
def logged(store: Store) -> Store:
    insert_decisions(store, [record(1), record(2), record(3)])
    return store


def scores(store: Store) -> dict[tuple[str, str], float]:
    with store.transaction(write=False) as cursor:
        cursor.execute("SELECT request_id, metric, score FROM feedback")
        return {(r, m): s for r, m, s in cursor.fetchmany(1000)}


def test_a_score_is_recorded_repeated_and_replaced(logged: Store) -> None:
    assert record_feedback(logged, "r1", 0.75) is FeedbackOutcome.RECORDED
    assert record_feedback(logged, "r1", 0.75) is FeedbackOutcome.UNCHANGED
    assert record_feedback(logged, "r1", True, metric="thumbs") is FeedbackOutcome.RECORDED
    assert record_feedback(logged, "r1", 1, metric="thumbs") is FeedbackOutcome.UNCHANGED  # True is 1
    assert record_feedback(logged, "r1", 0.5) is FeedbackOutcome.REPLACED
    assert scores(logged) == {("r1", "default"): 0.5, ("r1", "thumbs"): 1.0}


def test_an_unknown_request_is_its_own_error_and_records_nothing(logged: Store) -> None:
    with pytest.raises(UnknownRequest, match="'r9'") as caught:
        record_feedback(logged, "r9", 1.0)
    assert caught.value.request_id == "r9"
    assert scores(logged) == {}


@pytest.mark.parametrize("score", [1.01, -0.1, float("nan"), "0.5", None])
def test_a_score_outside_zero_to_one_is_refused(logged: Store, score: object) -> None:
    with pytest.raises(LumivorError, match="not a number in \\[0, 1\\]"):
        record_feedback(logged, "r1", score)  # type: ignore[arg-type]


@pytest.mark.parametrize("metric", ["", "m" * 101, 3])
def test_a_metric_must_be_a_short_name(logged: Store, metric: object) -> None:
    with pytest.raises(LumivorError, match="metric"):
        record_feedback(logged, "r1", 1.0, metric=metric)  # type: ignore[arg-type]


ROWS = [
    {"request_id": "r1", "score": 1.0, "metric": "default"},
    {"request_id": "r2", "score": 0.0, "metric": "default"},
    {"request_id": "r1", "score": 1.0, "metric": "default"},  # the same again: unchanged
    {"request_id": "r2", "score": 0.5, "metric": "default"},  # another score: replaced
    {"request_id": "r3", "score": 0.25, "metric": "thumbs"},
    {"request_id": "nope", "score": 1.0, "metric": "default"},
]


def write(path: Path, rows: list[dict[str, object]]) -> Path:
    if path.suffix == ".parquet":
        pq.write_table(pa.Table.from_pylist(rows), path)
    elif path.suffix == ".jsonl":
        path.write_text("".join(json.dumps(row) + "\n" for row in rows))
    else:
        columns = list(rows[0])
        lines = [",".join(columns)] + [",".join(str(row.get(c, "")) for c in columns) for row in rows]
        path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("suffix", [".csv", ".jsonl", ".parquet"])
def test_a_file_of_feedback_is_recorded_row_by_row(logged: Store, tmp_path: Path, suffix: str) -> None:
    counts = import_feedback(logged, write(tmp_path / f"feedback{suffix}", ROWS))
    assert counts == FeedbackCounts(recorded=3, replaced=1, unchanged=1, unknown=1)
    assert scores(logged) == {("r1", "default"): 1.0, ("r2", "default"): 0.5, ("r3", "thumbs"): 0.25}
    again = import_feedback(logged, tmp_path / f"feedback{suffix}")
    # Rows apply in file order: r2 goes back to 0.0, then to 0.5 again.
    assert again == FeedbackCounts(recorded=0, replaced=2, unchanged=3, unknown=1)


def test_without_a_metric_column_feedback_is_the_default_metric(logged: Store, tmp_path: Path) -> None:
    path = tmp_path / "f.csv"
    path.write_text("request_id,score\nr1,true\nr2,FALSE\nr3,0.5\n")
    assert import_feedback(logged, path) == FeedbackCounts(recorded=3)
    assert scores(logged) == {("r1", "default"): 1.0, ("r2", "default"): 0.0, ("r3", "default"): 0.5}


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        ("f.csv", "request_id,score\nr1,1\nr2,high\n", "f.csv, row 2, column score: 'high' is not a number"),
        ("f.csv", "request_id,score\nr1,1.5\n", "row 1, column score: '1.5'"),
        ("f.csv", "request_id,score\nr1,\n", "row 1, column score: ''"),
        ("f.csv", "request_id,score\n,1\n", "row 1, column request_id"),
        ("f.csv", "request,score\nr1,1\n", "row 1: no column 'request_id'"),
        ("f.csv", "request_id,score\nr1,1,extra\n", "row 1: more cells than the header"),
        ("f.csv", "request_id,score,metric\nr1,1," + "m" * 101 + "\n", "row 1, column metric"),
        ("f.csv", "request_id,score\n", "no rows of feedback"),
        ("f.jsonl", '{"request_id": "r1", "score": 1}\n\n{"request_id": "r2"', "f.jsonl, row 2: not JSON"),
        ("f.jsonl", '{"request_id": "r1", "score": 1}\n[1, 2]\n', "row 2: not a JSON object"),
        ("f.jsonl", '{"request_id": "r1", "score": null}\n', "row 1, column score: None"),
        ("f.jsonl", '{"request_id": ["r1"], "score": 1}\n', "row 1, column request_id"),
        ("f.parquet", "not parquet", "cannot read the Parquet file"),
        ("f.xlsx", "", "unknown feedback format '.xlsx'"),
    ],
)
def test_a_bad_file_is_named_by_row_and_column_and_records_nothing(
    logged: Store, tmp_path: Path, name: str, text: str, message: str
) -> None:
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(LumivorError, match=message.replace("[", "\\[")):
        import_feedback(logged, path)
    assert scores(logged) == {}
