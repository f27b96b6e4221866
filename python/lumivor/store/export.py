"""The decision log as a file: Parquet, CSV or JSON Lines by the file's extension, written whole.

One row per decision, the columns of `DecisionRecord` in its order. Times are UTC (Parquet
timestamps; ISO 8601 text ending in Z otherwise); `ranking` is a list (JSON text in CSV); the
embedding is half-precision little-endian bytes (base64 text in CSV and JSON Lines); a missing
value is null (an empty cell in CSV).
"""

from __future__ import annotations

import base64
import csv
import json
from collections.abc import Iterable, Iterator
from datetime import datetime, timezone
from itertools import islice
from pathlib import Path
from typing import Any

from ..errors import LumivorError
from ..outputs import write_files
from .database import Store
from .decisions import COLUMNS, DecisionRecord, read_decisions

EXPORT_SUFFIXES = (".parquet", ".csv", ".jsonl")
_PARQUET_BATCH = 10_000


def parse_time(text: str) -> datetime:
    """An ISO 8601 time (`2025-01-31`, `2025-01-31T12:00:00Z`, `...+02:00`); without an offset it is UTC."""
    try:
        moment = datetime.fromisoformat(text.strip().replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise LumivorError(f"{text!r} is not an ISO 8601 time such as 2025-01-31T12:00:00Z") from None
    return moment if moment.utcoffset() is not None else moment.replace(tzinfo=timezone.utc)


def export_decisions(store: Store, path: str | Path, since: datetime | None = None) -> int:
    """Write the decisions logged from `since` on to `path` (.parquet, .csv or .jsonl); returns how many.

    The file appears whole or not at all (see `lumivor.outputs`); Parquet needs pyarrow.
    """
    path = Path(path)
    kind = path.suffix.lower()
    if kind not in EXPORT_SUFFIXES:
        raise LumivorError(f"{path}: unknown export format {kind or path.name!r}; use .parquet, .csv or .jsonl")
    writer = {".parquet": _write_parquet, ".csv": _write_csv, ".jsonl": _write_jsonl}[kind]
    if kind == ".parquet":
        _pyarrow()  # before the store is read
    count = 0

    def counted() -> Iterator[DecisionRecord]:
        nonlocal count
        for record in read_decisions(store, since):
            count += 1
            yield record

    write_files(path.parent, {path.name: lambda target: writer(target, counted())})
    return count


def _time_text(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


def _plain(record: DecisionRecord) -> dict[str, Any]:
    """The record's values for the text formats."""
    row = {name: getattr(record, name) for name in COLUMNS}
    row["time"] = _time_text(record.time)
    row["ranking"] = list(record.ranking)
    if record.embedding is not None:
        row["embedding"] = base64.b64encode(record.embedding).decode("ascii")
    return row


def _write_jsonl(target: Path, records: Iterable[DecisionRecord]) -> None:
    with open(target, "w", encoding="utf-8") as file:
        for record in records:
            file.write(json.dumps(_plain(record), ensure_ascii=False) + "\n")


def _csv_cell(value: Any) -> Any:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return json.dumps(value, ensure_ascii=False)
    return value


def _write_csv(target: Path, records: Iterable[DecisionRecord]) -> None:
    with open(target, "w", encoding="utf-8", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(COLUMNS)
        for record in records:
            row = _plain(record)
            writer.writerow([_csv_cell(row[name]) for name in COLUMNS])


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        raise LumivorError('writing Parquet needs pyarrow: pip install "lumivor-core[train]"') from None
    return pyarrow


def _parquet_schema(pa: Any) -> Any:
    types = {
        "request_id": pa.string(),
        "checkpoint_sha256": pa.string(),
        "ranking": pa.list_(pa.string()),
        "chosen_model": pa.string(),
        "chosen_probability": pa.float64(),
        "cluster": pa.int32(),
        "distance": pa.float64(),
        "ood": pa.bool_(),
        "cost_bias": pa.float64(),
        "answered_model": pa.string(),
        "attempts": pa.int32(),
        "status": pa.int32(),
        "stream_cut": pa.bool_(),
        "input_tokens": pa.int64(),
        "output_tokens": pa.int64(),
        "cost_usd": pa.float64(),
        "latency_ms": pa.float64(),
        "embedding": pa.binary(),
        "prompt": pa.string(),
        "time": pa.timestamp("us", tz="UTC"),
    }
    return pa.schema([(name, types[name]) for name in COLUMNS])


def _write_parquet(target: Path, records: Iterable[DecisionRecord]) -> None:
    pa = _pyarrow()
    import pyarrow.parquet as parquet

    schema = _parquet_schema(pa)
    records = iter(records)
    with parquet.ParquetWriter(target, schema) as writer:
        while chunk := list(islice(records, _PARQUET_BATCH)):
            columns = {name: [getattr(record, name) for record in chunk] for name in COLUMNS}
            columns["ranking"] = [list(ranking) for ranking in columns["ranking"]]
            writer.write_table(pa.table(columns, schema=schema))
