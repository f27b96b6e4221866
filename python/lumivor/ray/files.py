"""Datasets from the table files one machine reads (CSV, JSON Lines, Parquet), and Parquet written whole.

A path is a file, a folder (its table files, hidden ones aside, in order of name) or a glob; the
format comes from the files' extension as `lumivor.data.read_table` chooses it, and in CSV only an
empty cell is missing (`NA` and `null` are text), as on one machine. A file that cannot be read
is named in the error, also inside a folder.
"""

from __future__ import annotations

import glob
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.json as pa_json
import pyarrow.parquet as pq
import ray.data
from ray.data.datasource import FileBasedDatasource

from ..data import TABLE_SUFFIXES, table_kind
from ..errors import LumivorError, shown
from ..outputs import write_folder
from .runtime import clear_errors, first_line, ours, root_error

_NAMES = {".csv": "CSV", ".jsonl": "JSON Lines", ".ndjson": "JSON Lines", ".parquet": "Parquet"}
# As on one machine: only an empty cell is missing, and a quoted cell may hold line breaks.
_CSV_CELLS = pa_csv.ConvertOptions(null_values=[""], strings_can_be_null=True)
_CSV_ROWS = pa_csv.ParseOptions(newlines_in_values=True)


def read_dataset(path: str | Path, columns: Sequence[str] | None = None) -> ray.data.Dataset:
    """A CSV, JSON Lines or Parquet file, a folder of them or a glob (`logs/2026-*.parquet`) as a
    dataset of its rows, in the order of the files; `columns` keeps only those. A remote folder
    (`s3://bucket/logs/`) is read as Parquet."""
    text = str(path)
    if "://" in text:
        kind, files = _remote_kind(text), [text]
    else:
        files = _local_files(text)
        kind = _one_kind(text, files)
    if kind == ".parquet":
        return _read_parquet(text, files, columns)
    ds: ray.data.Dataset = ray.data.read_datasource(_TextTables(files, kind))
    return ds if columns is None else ds.select_columns(list(columns))


def _remote_kind(text: str) -> str:
    if text.endswith("/"):
        return ".parquet"
    try:
        return table_kind(Path(text))
    except LumivorError:
        return ".parquet"


def _table_files(folder: Path) -> list[Path]:
    return sorted(
        p
        for p in folder.rglob("*")
        if p.is_file() and not any(part.startswith((".", "_")) for part in p.relative_to(folder).parts) and _is_table(p)
    )


def _is_table(path: Path) -> bool:
    try:
        table_kind(path)
    except LumivorError:
        return False
    return True


def _local_files(text: str) -> list[str]:
    """The table files that a local path names: the file, a folder's, or a glob's."""
    if glob.has_magic(text):
        matches = [Path(m) for m in sorted(glob.glob(text))]
        if not matches:
            raise LumivorError(f"{text}: no files match")
    elif not Path(text).exists():
        raise LumivorError(f"{text}: no such file or folder")
    else:
        matches = [Path(text)]
    files = [f for m in matches for f in (_table_files(m) if m.is_dir() else [m])]
    if not files:
        formats = ", ".join(TABLE_SUFFIXES)
        raise LumivorError(f"{text}: holds no table files ({formats}); give a file, a folder of them or a glob")
    return [str(f) for f in files]


def _one_kind(text: str, files: Sequence[str]) -> str:
    kinds = {table_kind(Path(f)): f for f in files}
    if len({_NAMES[k] for k in kinds}) > 1:
        examples = ", ".join(sorted(kinds.values())[:3])
        raise LumivorError(f"{text}: mixes table formats ({examples}); read one format at a time")
    return next(iter(kinds))


def _read_parquet(text: str, files: list[str], columns: Sequence[str] | None) -> ray.data.Dataset:
    try:
        return ray.data.read_parquet(files, columns=None if columns is None else list(columns))
    except Exception as error:  # pyarrow and Ray raise many types; all mean "cannot read"
        root = root_error(error)
        if "://" not in text:
            for file in files:  # Ray's error does not say which file failed: the first that fails alone
                try:
                    pq.read_schema(file)
                except Exception as bad:
                    raise LumivorError(f"{file}: cannot read the Parquet file: {first_line(bad)}") from None
        raise LumivorError(f"{text}: cannot read the Parquet data: {type(root).__name__}: {first_line(root)}") from None


class _TextTables(FileBasedDatasource):
    """CSV or JSON Lines files read by Arrow in Ray's read tasks; a file that fails is named."""

    def __init__(self, files: list[str], kind: str) -> None:
        super().__init__(files)
        self.kind = kind

    def _read_stream(self, f: Any, path: str) -> Iterator[pa.Table]:
        try:
            if self.kind == ".csv":
                reader = pa_csv.open_csv(f, parse_options=_CSV_ROWS, convert_options=_CSV_CELLS)
                for batch in reader:
                    yield pa.Table.from_batches([batch])
            else:
                yield pa_json.read_json(f)
        except pa.ArrowException as error:
            raise LumivorError(f"{path}: cannot read the {_NAMES[self.kind]} file: {first_line(error)}") from None


def require_columns(ds: ray.data.Dataset, columns: Sequence[str | None], what: str = "the dataset") -> list[str]:
    """The dataset's column names; a missing one of `columns` (None: not needed) is an error naming it."""
    with clear_errors():
        schema = ds.schema()
    names = list(schema.names) if schema is not None else []
    for column in columns:
        if column is not None and column not in names:
            raise LumivorError(f"{what}: missing column '{shown(column)}' (the columns are: {', '.join(names)})")
    return names


def write_parquet(ds: ray.data.Dataset, folder: str | Path) -> None:
    """Run the dataset and write it as Parquet files into `folder`; a local folder that did not exist
    appears only complete (see `lumivor.outputs.write_folder`)."""
    text = str(folder)
    with clear_errors():
        if "://" in text:
            ours(ds).write_parquet(text)
        else:
            write_folder(text, lambda stage: ours(ds).write_parquet(str(stage)))
