"""Arrow batches in, arrays out, and the decision columns back as Arrow."""

from __future__ import annotations

import json
from collections.abc import Sequence

import numpy as np
import pyarrow as pa

from ..errors import LumivorError, shown
from ..routing import Router


def matrix(batch: pa.Table, column: str) -> np.ndarray:
    """A column of vectors (lists of numbers, or their JSON text as CSV holds them) as a
    (rows x width) float64 array."""
    array = batch.column(column).combine_chunks()
    if pa.types.is_string(array.type) or pa.types.is_large_string(array.type):
        array = _parsed(array, column)
    if not (
        pa.types.is_list(array.type) or pa.types.is_large_list(array.type) or pa.types.is_fixed_size_list(array.type)
    ):
        raise LumivorError(f"column '{shown(column)}' must hold lists of numbers, not {array.type}")
    if array.null_count:
        raise LumivorError(f"column '{shown(column)}' has a row without an embedding")
    lengths = np.asarray(array.value_lengths().to_numpy(zero_copy_only=False))
    if len(array) and (lengths != lengths[0]).any():
        raise LumivorError(f"the vectors of column '{shown(column)}' differ in length")
    values = np.asarray(array.flatten().to_numpy(zero_copy_only=False), dtype=np.float64)
    return values.reshape(len(array), int(lengths[0]) if len(array) else 0)


def _parsed(array: pa.Array, column: str) -> pa.Array:
    rows = []
    for value in array.to_pylist():
        try:
            rows.append(None if value is None else [float(x) for x in json.loads(value)])
        except (ValueError, TypeError):
            raise LumivorError(
                f"column '{shown(column)}' must hold lists of numbers; a row holds {value[:40]!r}"
            ) from None
    return pa.array(rows, pa.list_(pa.float64()))


def texts(batch: pa.Table, column: str) -> list[str]:
    """A column of prompts as strings; a missing one is an error."""
    values = batch.column(column).to_pylist()
    if any(t is None for t in values):
        raise LumivorError(f"column '{shown(column)}' has a row without a prompt")
    return [str(t) for t in values]


def fixed_lists(vectors: np.ndarray) -> pa.FixedSizeListArray:
    """A (rows x width) array as a column of fixed-size lists of its dtype."""
    width = vectors.shape[1] if vectors.ndim == 2 else 0
    return pa.FixedSizeListArray.from_arrays(pa.array(np.ascontiguousarray(vectors).ravel()), width)


def decision_table(
    router: Router, batch: pa.Table, vectors: np.ndarray, biases: Sequence[float], models: Sequence[str]
) -> pa.Table:
    """The batch with each row's decisions appended: one row per input row and bias (prompt by prompt,
    bias by bias, as `Router.decisions`), with the fields of its JSON lines."""
    names = np.array(router.models, dtype=object)
    parts = []
    for bias in biases:
        routes = router.routes(vectors, bias, models)
        flags = router.out_of_distribution(routes)
        cluster = routes.cluster.astype(np.intp)
        ranked = routes.rankings.ranked[cluster].astype(np.intp)
        n, k = ranked.shape
        chosen = names[ranked]
        terms = [
            pa.array(chosen.ravel(), pa.string()),
            *(
                pa.array(np.asarray(getattr(routes.rankings, term)[cluster], np.float64).ravel())
                for term in ("error_rate", "normalized_cost", "score")
            ),
        ]
        candidates = pa.StructArray.from_arrays(terms, names=["model", "error_rate", "normalized_cost", "score"])
        columns = {
            "cost_bias": pa.array(np.full(n, bias, np.float64)),
            "selected_model": pa.array(chosen[:, 0] if k else np.full(n, "", object), pa.string()),
            "alternatives": pa.ListArray.from_arrays(
                pa.array(np.arange(n + 1, dtype=np.int32) * max(k - 1, 0)),
                pa.array(chosen[:, 1:].ravel(), pa.string()),
            ),
            "cluster_id": pa.array(cluster.astype(np.int64)),
            "cluster_distance": pa.array(np.asarray(routes.distance, np.float64)),
            "ood": pa.nulls(n, pa.bool_()) if flags is None else pa.array(flags, pa.bool_()),
            "candidates": pa.ListArray.from_arrays(pa.array(np.arange(n + 1, dtype=np.int32) * k), candidates),
        }
        table = batch
        for name, column in columns.items():
            table = table.append_column(name, column)
        parts.append(table)
    n_rows, n_biases = batch.num_rows, len(biases)
    order = (np.arange(n_biases)[None, :] * n_rows + np.arange(n_rows)[:, None]).ravel()
    return pa.concat_tables(parts).take(pa.array(order))
