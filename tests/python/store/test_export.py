"""The decision log exported (Parquet, CSV, JSON Lines) and read back, and the two commands over a store."""

from __future__ import annotations

import base64
import csv
import json
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pyarrow.parquet as pq
import pytest
from click.testing import CliRunner

from lumivor.cli import main
from lumivor.errors import LumivorError
from lumivor.store import DecisionRecord, Store, export_decisions, half_precision, parse_time
from lumivor.store.decisions import COLUMNS, insert_decisions
from stores import T0, record

INTEGERS = ("cluster", "attempts", "status", "input_tokens", "output_tokens")
FLOATS = ("chosen_probability", "distance", "cost_bias", "cost_usd", "latency_ms")
RECORDS = [
    record(
        1,
        chosen_probability=0.1 + 0.2,
        cluster=3,
        distance=1 / 3,
        ood=False,
        cost_bias=-0.25,
        answered_model="beta",
        attempts=2,
        status=502,
        stream_cut=True,
        input_tokens=123_456_789_012,
        output_tokens=0,
        cost_usd=1e-9,
        latency_ms=12.345678,
        embedding=half_precision([0.1, 65504, -2]),
    ),
    record(2, ranking=['"quoted", model', "line\nbreak"], chosen_model='"quoted", model', prompt="ünï\tcode"),
    record(3),
]


def from_text(row: dict[str, Any], *, csv_cells: bool) -> DecisionRecord:
    """A record from an exported row of text: what a reader of the documented format does."""
    values = dict(row)
    if csv_cells:
        values = {name: (None if cell == "" else cell) for name, cell in values.items()}
        values["ranking"] = json.loads(values["ranking"])
        for name in INTEGERS:
            values[name] = None if values[name] is None else int(values[name])
        for name in FLOATS:
            values[name] = None if values[name] is None else float(values[name])
        for name in ("ood", "stream_cut"):
            values[name] = None if values[name] is None else values[name] == "true"
    assert values["time"].endswith("Z")
    values["time"] = datetime.fromisoformat(values["time"].replace("Z", "+00:00"))
    if values["embedding"] is not None:
        values["embedding"] = base64.b64decode(values["embedding"])
    return DecisionRecord(**values)


def read_back(path: Path) -> list[DecisionRecord]:
    if path.suffix == ".parquet":
        table = pq.read_table(path)
        assert table.column_names == list(COLUMNS)
        return [DecisionRecord(**row) for row in table.to_pylist()]
    if path.suffix == ".csv":
        with open(path, newline="", encoding="utf-8") as file:
            return [from_text(row, csv_cells=True) for row in csv.DictReader(file)]
    return [from_text(json.loads(line), csv_cells=False) for line in path.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def logged(store: Store) -> Store:
    insert_decisions(store, RECORDS)
    return store


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".jsonl"])
def test_an_export_reads_back_as_the_log(logged: Store, tmp_path: Path, suffix: str) -> None:
    path = tmp_path / f"out{suffix}"
    assert export_decisions(logged, path) == 3
    assert read_back(path) == RECORDS
    assert export_decisions(logged, path, since=T0 + timedelta(seconds=2)) == 2  # replaces the file
    assert [r.request_id for r in read_back(path)] == ["r2", "r3"]


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".jsonl"])
def test_an_empty_log_is_an_empty_file_of_its_format(store: Store, tmp_path: Path, suffix: str) -> None:
    assert export_decisions(store, tmp_path / f"out{suffix}") == 0
    assert read_back(tmp_path / f"out{suffix}") == []


def test_an_unknown_format_is_refused_before_anything_is_written(logged: Store, tmp_path: Path) -> None:
    with pytest.raises(LumivorError, match="unknown export format '.xlsx'"):
        export_decisions(logged, tmp_path / "out.xlsx")
    assert not list(tmp_path.glob("out*"))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("2025-03-01", datetime(2025, 3, 1, tzinfo=timezone.utc)),
        ("2025-03-01T12:00:01Z", datetime(2025, 3, 1, 12, 0, 1, tzinfo=timezone.utc)),
        ("2025-03-01T14:00:01+02:00", datetime(2025, 3, 1, 12, 0, 1, tzinfo=timezone.utc)),
    ],
)
def test_times_without_an_offset_are_utc(text: str, expected: datetime) -> None:
    assert parse_time(text) == expected


def test_the_commands_export_and_record_feedback(logged: Store, target: str, tmp_path: Path) -> None:
    runner = CliRunner()
    out = tmp_path / "log.jsonl"
    done = runner.invoke(main, ["decisions", target, "--since", "2025-03-01T12:00:02.25Z", "-o", str(out)])
    assert done.exit_code == 0, done.output
    assert "2 decisions" in done.output and [r.request_id for r in read_back(out)] == ["r2", "r3"]
    scores = tmp_path / "scores.csv"
    scores.write_text("request_id,score\nr1,1\nr2,0\nr1,0.5\nr404,1\n")
    done = runner.invoke(main, ["feedback", target, str(scores)])
    assert done.exit_code == 0, done.output
    assert done.output == "recorded 2, replaced 1, unchanged 0, unknown request ids 1\n"


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["decisions", "{store}", "--since", "yesterday", "-o", "{folder}/x.csv"], "not an ISO 8601 time"),
        (["decisions", "{store}", "-o", "{folder}/x.txt"], "unknown export format '.txt'"),
        (["decisions", "{folder}/missing/s.sqlite", "-o", "{folder}/x.csv"], "s.sqlite: no store there"),
        (["feedback", "{store}", "{folder}/none.csv"], "none.csv: no such file"),
        (["feedback", "{folder}/typo.sqlite", "{folder}/none.csv"], "typo.sqlite: no store there"),
    ],
)
def test_the_commands_fail_in_one_line(tmp_path: Path, arguments: list[str], message: str) -> None:
    store = tmp_path / "s.sqlite"
    Store(store).close()
    filled = [a.format(store=store, folder=tmp_path) for a in arguments]
    done = CliRunner().invoke(main, filled)
    assert done.exit_code in (1, 2) and message in done.output and "Traceback" not in done.output
