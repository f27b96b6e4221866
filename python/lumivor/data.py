"""Outcome tables, price lists and prompt files.

An outcome table has one row per (prompt, model): `prompt` (text), `model` (id), `score` (a
number in [0, 1], 1 = right or best; `true`/`false` read as 1/0; blank or NaN = not evaluated),
and optionally `cost` (USD for that call), `input_tokens`, `output_tokens` and `prompt_id`. Rows with the same `prompt_id` (or, without
that column, the same text) are one prompt. Tables are read from CSV, JSON Lines or Parquet,
chosen by the file's extension (optionally compressed: `.csv.gz`, `.jsonl.gz`).
"""

from __future__ import annotations

import difflib
import json
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import prompt_lines
from .errors import LumivorError

if TYPE_CHECKING:
    import pandas as pd

REQUIRED_COLUMNS = ("prompt", "model", "score")
NUMERIC_COLUMNS = ("cost", "input_tokens", "output_tokens")
TABLE_SUFFIXES = (".csv", ".jsonl", ".ndjson", ".parquet")
# Checkpoints hold prices in single precision and the router takes the mean of two, so each
# price stays within half of its range.
PRICE_LIMIT = float(np.finfo(np.float32).max) / 2


def _pandas() -> Any:
    try:
        import pandas
    except ImportError:
        raise LumivorError('reading tables needs pandas and pyarrow: pip install "lumivor-core[train]"') from None
    return pandas


def table_kind(path: Path) -> str:
    """The format of a table file by its extension: '.csv', '.jsonl', '.ndjson' or '.parquet' (a
    compression suffix aside); any other is an error naming the file."""
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] in (".gz", ".bz2", ".xz", ".zst"):
        suffixes = suffixes[:-1]
    kind = suffixes[-1] if suffixes else ""
    if kind not in TABLE_SUFFIXES:
        raise LumivorError(f"{path}: unknown table format '{kind or path.name}'; use .csv, .jsonl or .parquet")
    return kind


def _require_file(path: Path, what: str) -> None:
    """A one-line error unless `path` names a file that exists (a folder is not one)."""
    if path.is_dir():
        raise LumivorError(f"{path}: is a folder, not {what}")
    if not path.is_file():
        raise LumivorError(f"{path}: no such file")


def read_table(path: str | Path) -> pd.DataFrame:
    """Read a CSV, JSON Lines or Parquet file, chosen by its extension, into a data frame."""
    path = Path(path)
    kind = table_kind(path)
    pandas = _pandas()
    _require_file(path, "a table file")
    try:
        if kind == ".csv":
            frame = pandas.read_csv(path, keep_default_na=False, na_values=[""])
        elif kind == ".parquet":
            frame = pandas.read_parquet(path)
        else:
            frame = pandas.read_json(path, lines=True, dtype=False)
    except pandas.errors.EmptyDataError:
        raise LumivorError(f"{path}: the file is empty") from None
    except Exception as error:  # the readers raise many types; all mean "cannot parse"
        first_line = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise LumivorError(f"{path}: cannot read the {kind[1:]} file: {first_line}") from None
    if len(frame) == 0:
        raise LumivorError(f"{path}: the table has no rows")
    return frame


def _require_columns(frame: pd.DataFrame, columns: Sequence[str], source: str) -> None:
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        have = ", ".join(map(str, frame.columns))
        raise LumivorError(f"{source}: missing column '{missing[0]}' (the columns are: {have})")


_BLANK_WORDS = ("", "nan")
_BOOLEAN_WORDS = {"true": 1.0, "false": 0.0}


def _numbers(
    frame: pd.DataFrame, column: str, source: str, *, low: float, high: float, booleans: bool = False
) -> np.ndarray:
    """The column as float64, blanks and NaN as NaN; anything else that is not a number in range fails.

    A cell `nan` (any case) counts as blank, as a NaN from JSON Lines or Parquet does; with
    `booleans`, `true`/`false` (a cell of any case, or a JSON boolean) read as 1/0.
    """
    pandas = _pandas()
    raw = frame[column]

    # Cell by cell: pandas makes a column of only true/false cells boolean, and a cell must not
    # read differently for what the rest of its column holds.
    def cell(value: object) -> object:
        if isinstance(value, (bool, np.bool_)):
            return float(value) if booleans else "not a number"
        if isinstance(value, str):
            word = value.strip().lower()
            if word in _BLANK_WORDS:
                return None
            if booleans and word in _BOOLEAN_WORDS:
                return _BOOLEAN_WORDS[word]
        return value

    values: np.ndarray
    if raw.dtype.kind in "fiu":  # numbers already, as Parquet and most files give them
        values = raw.to_numpy(dtype=np.float64, na_value=np.nan)
        blank = np.isnan(values)
    else:
        cells = raw.astype(object).where(raw.notna(), None).map(cell)
        blank = cells.isna().to_numpy()
        values = pandas.to_numeric(cells, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    bad = (np.isnan(values) & ~blank) | ~(np.isnan(values) | ((values >= low) & (values <= high)))
    if bad.any():
        row = int(np.argmax(bad))
        span = f"in [{low:g}, {high:g}]" if math.isfinite(high) else f"of at least {low:g}"
        value = raw.iloc[row]
        shown = repr(value) if isinstance(value, str) else str(value)
        raise LumivorError(f"{source}, row {row + 1}: {column} {shown} is not a number {span}")
    return values


@dataclass(frozen=True)
class Outcomes:
    """An outcome table gathered to one row per prompt and one column per model.

    Matrices are (prompts x models) float64; NaN means no data (for `scores`: not evaluated).
    Repeated (prompt, model) rows are averaged.
    """

    prompt_ids: list[str]
    prompts: list[str]
    models: list[str]
    scores: np.ndarray
    cost: np.ndarray
    input_tokens: np.ndarray
    output_tokens: np.ndarray
    embeddings: np.ndarray | None = None
    source: str = "outcomes"

    @property
    def n_prompts(self) -> int:
        return len(self.prompts)

    def subset(self, rows: Sequence[int] | np.ndarray) -> Outcomes:
        """The outcomes of the given prompts only (by position), in that order."""
        index = np.asarray(rows, dtype=np.intp)
        return replace(
            self,
            prompt_ids=[self.prompt_ids[i] for i in index],
            prompts=[self.prompts[i] for i in index],
            scores=self.scores[index],
            cost=self.cost[index],
            input_tokens=self.input_tokens[index],
            output_tokens=self.output_tokens[index],
            embeddings=None if self.embeddings is None else self.embeddings[index],
        )

    def split(self, test_fraction: float, seed: int = 0) -> tuple[Outcomes, Outcomes]:
        """A random split of the prompts into (train, test); the test part gets `test_fraction`."""
        if not 0.0 < test_fraction < 1.0:
            raise LumivorError(f"test fraction must be between 0 and 1, got {test_fraction}")
        order = np.random.default_rng(seed).permutation(self.n_prompts)
        n_test = max(1, round(self.n_prompts * test_fraction))
        return self.subset(np.sort(order[n_test:])), self.subset(np.sort(order[:n_test]))


def _gather(codes_p: np.ndarray, codes_m: np.ndarray, values: np.ndarray, shape: tuple[int, int]) -> np.ndarray:
    """Mean of the present values per (prompt, model) cell; NaN where none is present."""
    present = ~np.isnan(values)
    sums = np.zeros(shape)
    counts = np.zeros(shape)
    np.add.at(sums, (codes_p[present], codes_m[present]), values[present])
    np.add.at(counts, (codes_p[present], codes_m[present]), 1.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(counts > 0, sums / np.maximum(counts, 1.0), np.nan)


def outcomes_from_frame(
    frame: pd.DataFrame, source: str = "outcomes", *, embedding_column: str | None = None
) -> Outcomes:
    """Check a long-form outcome table and gather it by prompt and model."""
    pandas = _pandas()
    if len(frame) == 0:
        raise LumivorError(f"{source}: the table has no rows")
    _require_columns(frame, REQUIRED_COLUMNS, source)
    if embedding_column is not None:
        _require_columns(frame, [embedding_column], source)

    prompt = frame["prompt"]
    empty = prompt.isna().to_numpy() | (prompt.astype(str).str.len() == 0).to_numpy()
    if empty.any():
        raise LumivorError(f"{source}, row {int(np.argmax(empty)) + 1}: the prompt is empty")
    model = frame["model"]
    no_model = model.isna().to_numpy() | (model.astype(str).str.strip() == "").to_numpy()
    if no_model.any():
        raise LumivorError(f"{source}, row {int(np.argmax(no_model)) + 1}: the model is empty")

    scores = _numbers(frame, "score", source, low=0.0, high=1.0, booleans=True)
    extra = {
        column: _numbers(frame, column, source, low=0.0, high=math.inf)
        if column in frame.columns
        else np.full(len(frame), np.nan)
        for column in NUMERIC_COLUMNS
    }

    if "prompt_id" in frame.columns:
        no_id = frame["prompt_id"].isna().to_numpy()
        if no_id.any():
            raise LumivorError(f"{source}, row {int(np.argmax(no_id)) + 1}: the prompt_id is empty")
    key = frame["prompt_id"].astype(str) if "prompt_id" in frame.columns else prompt.astype(str)
    codes_p, prompt_keys = pandas.factorize(key)
    codes_m, model_ids = pandas.factorize(model.astype(str).str.strip())
    first_row = np.full(len(prompt_keys), len(frame))
    np.minimum.at(first_row, codes_p, np.arange(len(frame)))
    shape = (len(prompt_keys), len(model_ids))

    score_matrix = _gather(codes_p, codes_m, scores, shape)
    unscored = np.isnan(score_matrix).all(axis=1)
    if unscored.any():
        i = int(np.argmax(unscored))
        raise LumivorError(f"{source}, row {first_row[i] + 1}: prompt '{prompt_keys[i]}' has no scored model")

    embeddings = None
    if embedding_column is not None:
        embeddings = _embedding_column(frame[embedding_column].iloc[first_row], embedding_column, source)

    texts = prompt.astype(str).to_numpy()
    return Outcomes(
        prompt_ids=[str(k) for k in prompt_keys],
        prompts=[str(texts[r]) for r in first_row],
        models=[str(m) for m in model_ids],
        scores=score_matrix,
        cost=_gather(codes_p, codes_m, extra["cost"], shape),
        input_tokens=_gather(codes_p, codes_m, extra["input_tokens"], shape),
        output_tokens=_gather(codes_p, codes_m, extra["output_tokens"], shape),
        embeddings=embeddings,
        source=source,
    )


def _embedding_column(column: pd.Series, name: str, source: str) -> np.ndarray:
    rows = []
    for position, value in enumerate(column):
        try:
            rows.append(np.asarray(json.loads(value) if isinstance(value, str) else value, dtype=np.float64))
        except (ValueError, TypeError):
            raise LumivorError(
                f"{source}: column '{name}' must hold lists of numbers; prompt {position + 1} holds {str(value)[:40]!r}"
            ) from None
    widths = {r.shape for r in rows}
    if len(widths) != 1 or len(next(iter(widths))) != 1:
        raise LumivorError(f"{source}: the vectors of column '{name}' differ in length")
    return np.vstack(rows)


def read_outcomes(path: str | Path, *, embedding_column: str | None = None) -> Outcomes:
    """Read and check an outcome table (CSV, JSON Lines or Parquet)."""
    return outcomes_from_frame(read_table(path), str(path), embedding_column=embedding_column)


@dataclass(frozen=True)
class Price:
    """A model's list price in USD per million input and output tokens."""

    input: float
    output: float

    @property
    def mean(self) -> float:
        """The average of the two prices, as the router's price term uses it."""
        return (self.input + self.output) / 2.0


def parse_prices(document: Any, source: str = "prices") -> dict[str, Price]:
    """Check a price mapping {model id: {"input": USD/1M, "output": USD/1M}}."""
    if not isinstance(document, Mapping) or not document:
        raise LumivorError(f'{source}: expected a JSON object {{"model id": {{"input": X, "output": Y}}, ...}}')
    prices = {}
    for model, entry in document.items():
        if not isinstance(entry, Mapping) or set(entry) < {"input", "output"}:
            raise LumivorError(f'{source}: model \'{model}\' needs "input" and "output" prices')
        values = []
        for side in ("input", "output"):
            value = entry[side]
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise LumivorError(f"{source}: model '{model}': {side} price {value!r} is not a number")
            if not (math.isfinite(value) and value >= 0):
                raise LumivorError(f"{source}: model '{model}': {side} price {value!r} must be finite and non-negative")
            if value > PRICE_LIMIT:
                raise LumivorError(
                    f"{source}: model '{model}': {side} price {value!r} is beyond what a checkpoint holds "
                    f"(at most {PRICE_LIMIT:.4g} USD per 1M tokens)"
                )
            values.append(float(value))
        prices[str(model)] = Price(*values)
    return prices


def read_prices(path: str | Path) -> dict[str, Price]:
    """Read a JSON price file {model id: {"input": USD per 1M tokens, "output": ...}}."""
    path = Path(path)
    _require_file(path, "a price file")
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise LumivorError(f"{path}: cannot read the price file: {error}") from None
    return parse_prices(document, str(path))


def require_prices(models: Sequence[str], prices: Mapping[str, Price], source: str) -> list[Price]:
    """The price of each model, in order; a model without one is an error naming it."""
    result = []
    for model in models:
        if model not in prices:
            close = difflib.get_close_matches(model, list(prices), n=1)
            hint = f" (did you mean '{close[0]}'?)" if close else ""
            raise LumivorError(f"{source}: no price for model '{model}'{hint}")
        result.append(prices[model])
    return result


def read_prompts(path: str | Path) -> tuple[list[str], list[str]]:
    """Read a prompt file with a `prompt` column (and optionally `prompt_id`): (ids, texts).

    Without `prompt_id`, a prompt's id is its row number, counted from 0. With it, repeated ids
    (an outcome table has one row per model) count once.
    """
    path = Path(path)
    if path.suffix.lower() in (".jsonl", ".ndjson"):  # uncompressed JSON Lines, the usual prompt file
        _require_file(path, "a table file")
        plain = prompt_lines.read(path)
        if plain is not None:
            return plain
    frame = read_table(path)
    _require_columns(frame, ["prompt"], str(path))
    if "prompt_id" in frame.columns:
        frame = frame.drop_duplicates("prompt_id")
    prompt = frame["prompt"]
    missing = prompt.isna().to_numpy()
    if missing.any():
        raise LumivorError(f"{path}, row {int(np.argmax(missing)) + 1}: the prompt is empty")
    ids = _strings(frame["prompt_id"]) if "prompt_id" in frame.columns else [str(i) for i in range(len(frame))]
    return ids, _strings(prompt)


def _strings(column: pd.Series) -> list[str]:
    """Each cell of the column as `str` writes it."""
    # A column of Python objects (text, above all) is listed at once: taking cell by cell from
    # pandas costs more than reading the file. Others, NumPy's numbers for one, keep their str().
    pandas = _pandas()
    cells = column.tolist() if column.dtype == object or isinstance(column.dtype, pandas.StringDtype) else column
    return [cell if type(cell) is str else str(cell) for cell in cells]
