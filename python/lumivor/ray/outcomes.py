"""Outcome tables on Ray: the long table (one row per prompt and model) gathered to one row per prompt,
and batches of gathered prompts as `Outcomes`."""

from __future__ import annotations

import functools
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import ray.data

from ..data import Outcomes, outcomes_from_frame
from .arrow import matrix
from .files import require_columns
from .runtime import clear_errors

MATRICES = ("scores", "cost", "input_tokens", "output_tokens")
ROW = "__lumivor_row"
"""The column of row numbers that gives a table's order, where a pipeline needs it."""


def table_models(ds: ray.data.Dataset) -> list[str]:
    """The model ids of an outcome table, sorted."""
    with clear_errors():
        return sorted({str(m).strip() for m in ds.unique("model") if m is not None})


def by_prompt(
    ds: ray.data.Dataset, models: Sequence[str], embeddings_column: str | None, source: str, *, row: bool = False
) -> ray.data.Dataset:
    """The outcome table gathered to one row per prompt (by `prompt_id`, else by text): its id, text,
    (first) embedding, and per model of `models` its score, cost and tokens (NaN: none); with `row`,
    its first row number (`ROW`)."""
    names = require_columns(ds, [*("prompt", "model", "score"), embeddings_column], source)
    key = "prompt_id" if "prompt_id" in names else "prompt"
    gather = functools.partial(
        _gather, models=list(models), embeddings_column=embeddings_column, source=source, row=row
    )
    return ds.groupby(key).map_groups(gather, batch_format="pandas")


def _gather(
    frame: pd.DataFrame, *, models: Sequence[str], embeddings_column: str | None, source: str, row: bool
) -> pd.DataFrame:
    outcomes = outcomes_from_frame(frame, source, embedding_column=embeddings_column)
    columns = [outcomes.models.index(m) if m in outcomes.models else -1 for m in models]

    def restricted(values: np.ndarray) -> list[list[float]]:
        padded = np.concatenate([values, np.full((len(values), 1), np.nan)], axis=1)
        return padded[:, columns].tolist()  # type: ignore[no-any-return]

    result: dict[str, Any] = {
        "prompt_id": outcomes.prompt_ids,
        "prompt": outcomes.prompts,
        **{name: restricted(getattr(outcomes, name)) for name in MATRICES},
    }
    if outcomes.embeddings is not None:
        result["embedding"] = outcomes.embeddings.tolist()
    if row:
        result[ROW] = [int(frame[ROW].min())] * outcomes.n_prompts
    return pd.DataFrame(result)


def gathered_outcomes(batch: pa.Table, models: Sequence[str]) -> Outcomes:
    """A batch of gathered prompts (`by_prompt`) as the outcomes of `models`."""
    scores, cost, tokens_in, tokens_out = (
        matrix(batch, name).reshape(batch.num_rows, len(models)) for name in MATRICES
    )
    return Outcomes(
        prompt_ids=[str(v) for v in batch.column("prompt_id").to_pylist()],
        prompts=[str(v) for v in batch.column("prompt").to_pylist()] if "prompt" in batch.column_names else [],
        models=list(models),
        scores=scores,
        cost=cost,
        input_tokens=tokens_in,
        output_tokens=tokens_out,
    )
