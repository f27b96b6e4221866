"""Routing, embedding, evaluating and training over Ray Data datasets, on one machine or a cluster.

Each function takes a `ray.data.Dataset` (e.g. `read_parquet("logs/*.parquet")`) and runs the
package's own steps on its batches: one `Router` per actor, loaded once from the checkpoint's path,
embeds and routes batches of rows (Arrow tables); evaluation and training add up per-batch sums
(`evaluation.Sums`, `budget.ClusterCosts`, the score sums of `training`) and finish on the driver
exactly as the single-machine functions do. The engine does all routing arithmetic, here as there.

Ray raises a failed batch's error wrapped in its own; `clear_errors` turns it back into the
package's one-line `LumivorError` (the functions that run the dataset themselves use it).
"""

from __future__ import annotations

import contextlib
import functools
import glob
import hashlib
import logging
import pickle
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import budget as budgets
from . import checkpoints, evaluation
from .data import Outcomes, Price, outcomes_from_frame, parse_prices
from .embedders import DEFAULT_EMBEDDER, EmbeddingCache
from .embedding_source import EmbeddingSource
from .errors import LumivorError, shown
from .evaluation.costs import CostStats, fill_costs, known_costs
from .evaluation.report import Sums, measure_sums
from .routing import Bias, Router, normalize
from .training import (
    DEFAULT_PRIOR_STRENGTH,
    DEFAULT_SEED,
    check_clusters,
    check_training,
    fit_clusters,
    score_sums,
    trained_checkpoint,
)

try:
    import pyarrow as pa
    import ray
    import ray.data
except ImportError as error:  # pragma: no cover - depends on the install
    raise LumivorError(f'lumivor.ray needs Ray Data: pip install "lumivor-core[ray]" ({error})') from None

DECISION_COLUMNS = (
    "cost_bias",
    "selected_model",
    "alternatives",
    "cluster_id",
    "cluster_distance",
    "ood",
    "candidates",
)
# Rows per batch handed to an actor: large enough that the engine's batch routing pays, small
# enough that a batch of texts and its embeddings stay a few MB.
DEFAULT_BATCH_SIZE = 4096
_PART = "__lumivor_part"
_ROW = "__lumivor_row"


# --- running Ray ---------------------------------------------------------------------------------


@contextlib.contextmanager
def session(address: str | None = None, *, num_cpus: int | None = None) -> Iterator[None]:
    """Ray for the length of a run: the cluster at `address`, else a local Ray on this machine with
    `num_cpus` CPUs (default: all), quiet and without a dashboard; an already running Ray is used as
    it is. Errors of the run come out as `LumivorError` (see `clear_errors`)."""
    started = not ray.is_initialized()
    if started:
        try:
            ray.init(
                address=address,
                num_cpus=None if address else num_cpus,
                include_dashboard=False,
                logging_level=logging.WARNING,
                log_to_driver=False,
            )
        except Exception as error:  # Ray raises several types for an address it cannot reach
            where = f" at {address}" if address else ""
            raise LumivorError(f"cannot start or reach Ray{where}: {_first_line(error)}") from None
    try:
        with clear_errors():
            yield
    finally:
        if started:
            ray.shutdown()


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _root(error: BaseException) -> BaseException:
    """The error a Ray task raised, under Ray's wrappers."""
    seen = set()
    while id(error) not in seen:
        seen.add(id(error))
        cause = getattr(error, "cause", None) or error.__cause__
        if not isinstance(cause, BaseException):
            break
        error = cause
    return error


def _from_ray(error: BaseException) -> bool:
    return isinstance(error, OSError) or type(error).__module__.split(".")[0] in ("ray", "pyarrow")


@contextlib.contextmanager
def clear_errors() -> Iterator[None]:
    """Raise the package's one-line `LumivorError` for an error of a Ray run (a batch's, or Ray's own)."""
    try:
        yield
    except Exception as error:
        if type(error) is LumivorError:
            raise
        root = _root(error)
        if isinstance(root, LumivorError):
            raise LumivorError(_first_line(root)) from None
        if _from_ray(error) or _from_ray(root):
            raise LumivorError(f"the Ray run failed: {type(root).__name__}: {_first_line(root)}") from None
        raise


def _ours(ds: ray.data.Dataset, *, ordered: bool = False) -> ray.data.Dataset:
    """The dataset, set to raise a batch's own error (not Ray's "UDF failed") and, if `ordered`, to keep
    the order of its rows."""
    ds.context.raise_original_map_exception = True
    if ordered:
        ds.context.execution_options.preserve_order = True
    return ds


def read_parquet(path: str | Path, columns: Sequence[str] | None = None) -> ray.data.Dataset:
    """A Parquet file, a folder of them, or a glob of files (`logs/2026-*.parquet`) as a dataset."""
    text = str(path)
    paths: str | list[str] = text
    if "://" not in text:
        if glob.has_magic(text):
            paths = sorted(glob.glob(text))
            if not paths:
                raise LumivorError(f"{text}: no files match")
        elif not Path(text).exists():
            raise LumivorError(f"{text}: no such file or folder")
    try:
        return ray.data.read_parquet(paths, columns=None if columns is None else list(columns))
    except Exception as error:  # pyarrow and Ray raise many types; all mean "cannot read"
        root = _root(error)
        raise LumivorError(
            f"{text}: cannot read the Parquet data: {type(root).__name__}: {_first_line(root)}"
        ) from None


def require_columns(ds: ray.data.Dataset, columns: Sequence[str | None], what: str = "the dataset") -> list[str]:
    """The dataset's column names; a missing one of `columns` (None: not needed) is an error naming it."""
    with clear_errors():
        schema = ds.schema()
    names = list(schema.names) if schema is not None else []
    for column in columns:
        if column is not None and column not in names:
            raise LumivorError(f"{what}: missing column '{shown(column)}' (the columns are: {', '.join(names)})")
    return names


def _collect(ds: ray.data.Dataset, part: Callable[..., Any], **kwargs: Any) -> list[Any]:
    """The results of `part(batch, **kwargs)` over the dataset's batches (Arrow tables), on the driver."""

    def one(batch: pa.Table) -> pa.Table:
        return pa.table({_PART: pa.array([pickle.dumps(part(batch, **kwargs))], pa.binary())})

    with clear_errors():
        rows = _ours(ds.map_batches(one, batch_format="pyarrow", batch_size=DEFAULT_BATCH_SIZE)).take_all()
    return [pickle.loads(row[_PART]) for row in rows]


# --- batches in, arrays out ----------------------------------------------------------------------


def _matrix(batch: pa.Table, column: str) -> np.ndarray:
    """A list-of-numbers column as a (rows x width) float64 array."""
    array = batch.column(column).combine_chunks()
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


def _texts(batch: pa.Table, column: str) -> list[str]:
    texts = batch.column(column).to_pylist()
    if any(t is None for t in texts):
        raise LumivorError(f"column '{shown(column)}' has a row without a prompt")
    return [str(t) for t in texts]


def _source(cache: str | None, embedder: str | None = None) -> EmbeddingSource:
    return EmbeddingSource(embedder=embedder, cache=EmbeddingCache(Path(cache)) if cache else None)


@dataclass(frozen=True)
class _Input:
    """Where a batch's prompts and embeddings are: the text column, and a column of embeddings or None."""

    text_column: str
    embeddings_column: str | None

    def vectors(self, router: Router, batch: pa.Table) -> np.ndarray:
        if self.embeddings_column is not None:
            return router.prepare(_matrix(batch, self.embeddings_column))
        return router.embed(_texts(batch, self.text_column))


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


class _Routing:
    """An actor's router: routes batches of rows at the given biases."""

    def __init__(
        self, checkpoint: str, biases: Sequence[float], models: Sequence[str], where: _Input, cache: str | None
    ) -> None:
        self.router = Router.from_checkpoint(checkpoint, _source(cache))
        self.biases, self.models, self.where = list(biases), list(models), where

    def __call__(self, batch: pa.Table) -> pa.Table:
        return decision_table(self.router, batch, self.where.vectors(self.router, batch), self.biases, self.models)


class _Embedding:
    """An actor's embedder: appends each row's embedding (float32, fixed width)."""

    def __init__(self, spec: str, where: _Input, output_column: str, cache: str | None) -> None:
        self.source = _source(cache, spec)
        self.embedder = self.source.embedder_for(spec)
        self.where, self.output_column = where, output_column

    def __call__(self, batch: pa.Table) -> pa.Table:
        vectors = np.ascontiguousarray(
            self.source.embed(self.embedder, _texts(batch, self.where.text_column)), np.float32
        )
        width = vectors.shape[1] if vectors.ndim == 2 else 0
        column = pa.FixedSizeListArray.from_arrays(pa.array(vectors.ravel()), width)
        return batch.append_column(self.output_column, column)


class _ClusterCosts:
    """An actor's router: each batch's expected costs summed per (cluster, model), for a budget."""

    def __init__(self, checkpoint: str, lengths: Mapping[str, float], where: _Input, cache: str | None) -> None:
        self.router = Router.from_checkpoint(checkpoint, _source(cache))
        self.lengths, self.where = dict(lengths), where

    def __call__(self, batch: pa.Table) -> pa.Table:
        vectors = self.where.vectors(self.router, batch)
        tokens = budgets.input_tokens(_texts(batch, self.where.text_column))
        costs = budgets.expected_costs(self.router, tokens, self.lengths)
        sums = budgets.ClusterCosts.of(self.router.clusters(vectors), costs, self.router.checkpoint.n_clusters)
        return pa.table({_PART: pa.array([pickle.dumps(sums)], pa.binary())})


def _actors(workers: int | None) -> dict[str, Any]:
    """map_batches settings for a class: `workers` actors of one CPU each (None: Ray scales them)."""
    if workers:
        return {"compute": ray.data.ActorPoolStrategy(size=workers), "num_cpus": 1}
    cpus = int(ray.cluster_resources().get("CPU", 1))  # type: ignore[no-untyped-call]
    return {"compute": ray.data.ActorPoolStrategy(min_size=1, max_size=max(1, cpus)), "num_cpus": 1}


def _batched(ds: ray.data.Dataset, batch_size: int) -> ray.data.Dataset:
    """The dataset in blocks of at most a batch, so that every actor gets work even when the input is
    a few large files (streaming: nothing is shuffled or held back)."""
    return ds.repartition(target_num_rows_per_block=batch_size)


def _checkpoint_path(checkpoint: str | Path) -> str:
    path = Path(checkpoint)
    checkpoints.load(path)  # a bad checkpoint fails here, once, not in every actor
    return str(path.resolve())


# --- routing -------------------------------------------------------------------------------------


def route_dataset(
    ds: ray.data.Dataset,
    checkpoint: str | Path,
    cost_bias: Bias | None = None,
    *,
    biases: Sequence[Bias] | None = None,
    budget: float | None = None,
    text_column: str = "prompt",
    embeddings_column: str | None = None,
    models: Sequence[str] | None = None,
    cache: str | Path | None = None,
    workers: int | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
) -> ray.data.Dataset:
    """Each row of `ds` with its decisions: one row per input row and cost bias, as `lumivor route`.

    Parameters
    ----------
    ds : the prompts: a text column, or a column of precomputed embeddings; every column is kept.
    checkpoint : the checkpoint's path, read once by each actor (on a cluster, a path every node reads).
    cost_bias, biases : one cost bias, or several (numbers in [0, 1] or preset names); default 0.5.
    budget : instead of a bias, the USD to spend on the whole dataset (`budget_dataset`; two passes).
    text_column, embeddings_column : where the prompts are; with embeddings, the text is not embedded.
    models : route among these model ids only.
    cache : an embedding cache (SQLite file) that the actors read and fill.
    workers : the number of actors (one CPU each; leave CPUs to the tasks that read and write the
        data, or the run stalls); None lets Ray scale them to the cluster.
    batch_size : rows per batch.

    Added columns: `cost_bias`, `selected_model`, `alternatives`, `cluster_id`, `cluster_distance`,
    `ood` (null without the checkpoint's distance profile), `candidates` (each candidate's model, error rate, normalised price and score). The dataset is
    lazy; errors of its rows surface when it runs (wrap that in `clear_errors`).
    """
    path = _checkpoint_path(checkpoint)
    router = Router.from_checkpoint(path)
    given = [b for b in ([cost_bias] if cost_bias is not None else []) + list(biases or [])]
    if budget is not None:
        if given:
            raise LumivorError("give either a budget or cost biases, not both")
        choice = budget_dataset(
            ds,
            path,
            budget,
            text_column=text_column,
            embeddings_column=embeddings_column,
            models=models,
            cache=cache,
            workers=workers,
            batch_size=batch_size,
        )
        given = [choice.cost_bias]
    numbers = [router.bias(b) for b in given or [0.5]]
    filter_ = router.check_models(models)
    where = _Input(text_column, embeddings_column)
    names = require_columns(ds, [embeddings_column or text_column])
    clash = [c for c in DECISION_COLUMNS if c in names]
    if clash:
        raise LumivorError(f"the dataset already has a column '{clash[0]}'; rename it: decisions add it")
    routed = _batched(ds, batch_size).map_batches(
        _Routing,
        fn_constructor_kwargs={
            "checkpoint": path,
            "biases": numbers,
            "models": filter_,
            "where": where,
            "cache": None if cache is None else str(cache),
        },
        batch_format="pyarrow",
        batch_size=batch_size,
        **_actors(workers),
    )
    return _ours(routed)


def embed_dataset(
    ds: ray.data.Dataset,
    checkpoint: str | Path | None = None,
    *,
    embedder: str | None = None,
    text_column: str = "prompt",
    output_column: str = "embedding",
    cache: str | Path | None = None,
    workers: int | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
) -> ray.data.Dataset:
    """Each row of `ds` with its text's embedding in `output_column` (fixed-size list of float32), as the
    checkpoint's embedder (or `embedder`, a spec; default the package's) gives it, through `cache`."""
    if embedder is None:
        embedder = checkpoints.load(checkpoint).embedding_model if checkpoint is not None else DEFAULT_EMBEDDER
    _source(None, embedder).embedder_for(embedder)  # an unknown embedder fails here, not in every actor
    names = require_columns(ds, [text_column])
    if output_column in names:
        raise LumivorError(f"the dataset already has a column '{output_column}'; choose another output column")
    embedded = _batched(ds, batch_size).map_batches(
        _Embedding,
        fn_constructor_kwargs={
            "spec": embedder,
            "where": _Input(text_column, None),
            "output_column": output_column,
            "cache": None if cache is None else str(cache),
        },
        batch_format="pyarrow",
        batch_size=batch_size,
        **_actors(workers),
    )
    return _ours(embedded)


def budget_dataset(
    ds: ray.data.Dataset,
    checkpoint: str | Path,
    budget: float,
    *,
    text_column: str = "prompt",
    embeddings_column: str | None = None,
    models: Sequence[str] | None = None,
    output_lengths: Mapping[str, float] | None = None,
    cache: str | Path | None = None,
    workers: int | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
) -> budgets.BudgetChoice:
    """The cost bias that keeps the dataset's expected total cost within `budget` USD (see `lumivor.budget`):
    one pass sums the expected costs per (cluster, model), the bisection runs on the driver.

    Output lengths default to those recorded beside the checkpoint at training.
    """
    path = _checkpoint_path(checkpoint)
    router = Router.from_checkpoint(path)
    budgets.check_budget(budget)
    router.check_models(models)
    lengths = budgets.read_output_lengths(path) if output_lengths is None else dict(output_lengths)
    require_columns(ds, [text_column, embeddings_column])  # the text gives the input tokens
    parts = _batched(ds, batch_size).map_batches(
        _ClusterCosts,
        fn_constructor_kwargs={
            "checkpoint": path,
            "lengths": lengths,
            "where": _Input(text_column, embeddings_column),
            "cache": None if cache is None else str(cache),
        },
        batch_format="pyarrow",
        batch_size=batch_size,
        **_actors(workers),
    )
    with clear_errors():
        rows = _ours(parts).take_all()
    sums = _total([pickle.loads(row[_PART]) for row in rows], "the dataset")
    return budgets.choose_bias(router, sums, budget, models)


# --- outcome tables: one row per prompt ----------------------------------------------------------

_MATRICES = ("scores", "cost", "input_tokens", "output_tokens")


def _gather(frame: Any, *, models: Sequence[str], embeddings_column: str | None, source: str, row: bool) -> Any:
    """One prompt's rows of an outcome table as one row: its text, its (first) embedding, and for
    each of `models` its score, cost and tokens (NaN: none), as `outcomes_from_frame` gathers them."""
    import pandas as pd

    outcomes = outcomes_from_frame(frame, source, embedding_column=embeddings_column)
    columns = [outcomes.models.index(m) if m in outcomes.models else -1 for m in models]

    def restricted(matrix: np.ndarray) -> list[list[float]]:
        padded = np.concatenate([matrix, np.full((len(matrix), 1), np.nan)], axis=1)
        return padded[:, columns].tolist()  # type: ignore[no-any-return]

    result = {
        "prompt_id": outcomes.prompt_ids,
        "prompt": outcomes.prompts,
        **{name: restricted(getattr(outcomes, name)) for name in _MATRICES},
    }
    if outcomes.embeddings is not None:
        result["embedding"] = outcomes.embeddings.tolist()
    if row:
        result[_ROW] = [int(frame[_ROW].min())] * outcomes.n_prompts
    return pd.DataFrame(result)


def _outcomes(batch: pa.Table, models: Sequence[str]) -> Outcomes:
    """A batch of gathered prompts (`_gather`) as the outcomes of `models`."""
    scores, cost, tokens_in, tokens_out = (
        _matrix(batch, name).reshape(batch.num_rows, len(models)) for name in _MATRICES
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


def _by_prompt(
    ds: ray.data.Dataset, models: Sequence[str], embeddings_column: str | None, source: str, *, row: bool = False
) -> ray.data.Dataset:
    """The outcome table gathered to one row per prompt (by `prompt_id`, else by text)."""
    names = require_columns(ds, [*("prompt", "model", "score"), embeddings_column], source)
    key = "prompt_id" if "prompt_id" in names else "prompt"
    gather = functools.partial(
        _gather, models=list(models), embeddings_column=embeddings_column, source=source, row=row
    )
    return ds.groupby(key).map_groups(gather, batch_format="pandas")


def _table_models(ds: ray.data.Dataset) -> list[str]:
    with clear_errors():
        return sorted({str(m).strip() for m in ds.unique("model") if m is not None})


class _Clusters:
    """An actor's router: the cluster of each gathered prompt, in place of its text and embedding."""

    def __init__(self, checkpoint: str, cache: str | None) -> None:
        self.router = Router.from_checkpoint(checkpoint, _source(cache))

    def __call__(self, batch: pa.Table) -> pa.Table:
        where = _Input("prompt", "embedding" if "embedding" in batch.column_names else None)
        clusters = self.router.clusters(where.vectors(self.router, batch))
        kept = batch.drop_columns([c for c in ("prompt", "embedding") if c in batch.column_names])
        return kept.append_column("cluster", pa.array(clusters.astype(np.int64)))


def _cost_part(
    batch: pa.Table, models: Sequence[str], prices: Sequence[Price]
) -> tuple[CostStats, int, int, np.ndarray]:
    outcomes = _outcomes(batch, models)
    cost, observed, has_tokens = known_costs(outcomes, prices)
    stats = CostStats.of(cost, outcomes.input_tokens, outcomes.output_tokens)
    return stats, int(observed.sum()), int(has_tokens.sum()), np.isnan(cost).sum(axis=0)


def _sums_part(
    batch: pa.Table, models: Sequence[str], prices: Sequence[Price], stats: CostStats, best: np.ndarray
) -> Sums:
    outcomes = _outcomes(batch, models)
    costs = fill_costs(known_costs(outcomes, prices)[0], stats, prices)
    clusters = np.asarray(batch.column("cluster").to_numpy(), dtype=np.intp)
    return Sums.of(outcomes.scores, costs, best[:, clusters])


def _total(parts: Sequence[Any], what: str) -> Any:
    if not parts:
        raise LumivorError(f"{what}: the dataset has no rows")
    total = parts[0]
    for part in parts[1:]:
        total = total + part
    return total


def evaluate_dataset(
    checkpoint: str | Path,
    outcomes_ds: ray.data.Dataset,
    *,
    biases: Sequence[float] | np.ndarray | str = evaluation.DEFAULT_BIASES,
    refine: int = evaluation.REFINE_LIMIT,
    embeddings_column: str | None = None,
    cache: str | Path | None = None,
    workers: int | None = None,
    source: str = "outcomes",
) -> evaluation.Report:
    """The report of `lumivor evaluate` for an outcome dataset (the long table of `lumivor.data`), from
    per-batch sums added up across the cluster; without bootstrap intervals (those resample whole
    tables: evaluate a table that fits on one machine for them).

    The rows of one prompt are gathered first (Ray groups them by `prompt_id`, else by text); the
    checkpoint's models must all have outcomes, and the table's others are left out and listed.
    """
    from .evaluation.run import _columns, complete_grid, grid_of

    grid = grid_of(biases)
    path = _checkpoint_path(checkpoint)
    router = Router.from_checkpoint(path)
    require_columns(outcomes_ds, ["prompt", "model", "score", embeddings_column], source)
    table_models = _table_models(outcomes_ds)
    empty = np.zeros((0, len(table_models)))
    _, ignored = _columns(router, Outcomes([], [], table_models, empty, empty, empty, empty, source=source))
    gathered = _by_prompt(outcomes_ds, router.models, embeddings_column, source)
    with clear_errors():
        clustered = _ours(gathered).map_batches(
            _Clusters,
            fn_constructor_kwargs={"checkpoint": path, "cache": None if cache is None else str(cache)},
            batch_format="pyarrow",
            batch_size=DEFAULT_BATCH_SIZE,
            **_actors(workers),
        )
        clustered = _ours(clustered).materialize()
    prices = [Price(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in router.checkpoint.models]
    parts = _collect(clustered, _cost_part, models=router.models, prices=prices)
    stats = _total([p[0] for p in parts], source)
    missing = _total([p[3] for p in parts], source)
    sources = {  # as `evaluation.costs.cost_sources` counts them, over every batch
        "observed": sum(p[1] for p in parts),
        "tokens": sum(p[2] for p in parts),
        "model_average": int(missing[stats.known_count > 0].sum()),
        "list_price": int(missing[stats.known_count == 0].sum()),
    }
    grid = complete_grid(router, grid, refine)
    best = np.stack([router.rankings(float(b)).best for b in grid])
    sums = _total(_collect(clustered, _sums_part, models=router.models, prices=prices, stats=stats, best=best), source)
    return measure_sums(sums, grid, router.models, source=source, cost_sources=sources, ignored_models=ignored)


# --- training ------------------------------------------------------------------------------------


def _in_sample(keys: Sequence[str], seed: int, fraction: float) -> np.ndarray:
    """Whether each prompt is in the sample: a seeded hash of its key, uniform in [0, 1), below `fraction`."""
    if fraction >= 1.0:
        return np.ones(len(keys), bool)
    draws = [
        int.from_bytes(hashlib.sha256(f"{seed}:{k}".encode("utf-8", "surrogatepass")).digest()[:8], "big") / 2**64
        for k in keys
    ]
    return np.array(draws) < fraction


class _Vectors:
    """An actor's embedder: each gathered prompt's embedding (float64), in place of its text."""

    def __init__(self, spec: str, cache: str | None) -> None:
        self.source = _source(cache, spec)
        self.spec = spec

    def __call__(self, batch: pa.Table) -> pa.Table:
        if "embedding" in batch.column_names:
            vectors = _matrix(batch, "embedding")
            if not np.isfinite(vectors).all():
                raise LumivorError("precomputed embeddings hold NaN or infinite values")
            batch = batch.drop_columns(["embedding"])
        else:
            vectors = self.source.embed(self.source.embedder_for(self.spec), _texts(batch, "prompt")).astype(np.float64)
        column = pa.FixedSizeListArray.from_arrays(pa.array(vectors.ravel()), vectors.shape[1])
        return batch.drop_columns(["prompt"]).append_column("vector", column)


def _train_part(
    batch: pa.Table,
    models: Sequence[str],
    seed: int,
    fraction: float,
    centers: np.ndarray,
    dtype: str,
    normalization: str,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """(score sums, counts, cluster sizes) of the prompts outside the sample, assigned to their nearest
    centre by the engine, and (output-token sums, counts) of every prompt."""
    outcomes = _outcomes(batch, models)
    k = len(centers)
    outside = ~_in_sample(outcomes.prompt_ids, seed, fraction)
    totals, counts, sizes = np.zeros((len(models), k)), np.zeros((len(models), k)), np.zeros(k, np.int64)
    if outside.any():
        probe = checkpoints.build(
            centers,
            models,
            [(0.0, 0.0)] * len(models),
            np.zeros((len(models), k)),
            embedding_model="precomputed",
            dtype=dtype,
            normalization=normalization,
        )
        router = Router(probe)
        labels = router.clusters(router.prepare(_matrix(batch, "vector")[outside]))
        totals, counts = score_sums(outcomes.scores[outside], labels, k)
        sizes = np.bincount(labels, minlength=k)
    known = ~np.isnan(outcomes.output_tokens)
    return totals, counts, sizes, np.nansum(outcomes.output_tokens, axis=0), known.sum(axis=0)


def train_dataset(
    outcomes_ds: ray.data.Dataset,
    prices: Mapping[str, Price] | Mapping[str, Mapping[str, float]],
    *,
    sample: int | None = None,
    n_clusters: int | None = None,
    seed: int = DEFAULT_SEED,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    embedder: str | None = None,
    embeddings_column: str | None = None,
    max_iter: int = checkpoints.DEFAULTS["max_iter"],
    n_init: int = checkpoints.DEFAULTS["n_init"],
    normalization: str = checkpoints.DEFAULTS["normalization"],
    dtype: str = checkpoints.DEFAULTS["dtype"],
    cache: str | Path | None = None,
    workers: int | None = None,
    source: str = "outcomes",
) -> tuple[Any, dict[str, float]]:
    """(checkpoint, output lengths): `train` over an outcome dataset, with k-means on a sample.

    The prompts are gathered and embedded on the cluster; k-means (scikit-learn, on the driver)
    fits a sample of about `sample` prompts (default and when it is at least the table: all of
    them, in the table's order), whose prompts keep their k-means labels; the engine assigns every
    other prompt to its nearest centre; the error rates come from the per-(model, cluster) score
    sums added up across the cluster. With every prompt in the sample the checkpoint is the one
    `train` makes from the same table. The output lengths are each model's mean output tokens
    (`lumivor.budget.output_lengths`). The other parameters are those of `train`.
    """
    from .embedders import EmbedderSpec

    if dtype not in ("float32", "float64"):
        raise LumivorError(f"dtype must be float32 or float64, got {dtype}")
    if sample is not None and sample < 1:
        raise LumivorError(f"the sample must hold at least one prompt, got {sample}")
    normalize(np.zeros((0, 1)), normalization)
    price_list = {m: p if isinstance(p, Price) else parse_prices({m: p}, "prices")[m] for m, p in prices.items()}
    if embeddings_column is not None:
        spec, trusted = str(EmbedderSpec.parse(embedder or "precomputed")), False
    else:
        built = EmbeddingSource(embedder=embedder).embedder_for(DEFAULT_EMBEDDER)
        spec, trusted = built.spec, built.trust_remote_code
    require_columns(outcomes_ds, ["prompt", "model", "score", embeddings_column], source)
    with clear_errors():
        n_rows = outcomes_ds.count()
        # Row numbers give the table's order: of its models, and of the prompts k-means sees. Ray
        # 2.60 numbers rows by `zip` with a range, in order when the run keeps the order of rows.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ordered = _ours(outcomes_ds.zip(ray.data.range(n_rows).rename_columns({"id": _ROW})), ordered=True)
        firsts = _ours(ordered.groupby("model").min(_ROW), ordered=True).take_all()
    models: list[str] = []
    for entry in sorted(firsts, key=lambda r: r[f"min({_ROW})"]):
        if entry["model"] is not None and str(entry["model"]).strip() not in models:
            models.append(str(entry["model"]).strip())
    model_prices = check_training(models, price_list, np.ones(len(models)), source)
    gathered = _by_prompt(ordered, models, embeddings_column, source, row=True)
    with clear_errors():
        prepared = _ours(gathered, ordered=True).map_batches(
            _Vectors,
            fn_constructor_kwargs={"spec": spec, "cache": None if cache is None else str(cache)},
            batch_format="pyarrow",
            batch_size=DEFAULT_BATCH_SIZE,
            **_actors(workers),
        )
        prepared = _ours(prepared).materialize()
        n_prompts = prepared.count()
    k = check_clusters(n_prompts, n_clusters, source)
    fraction = 1.0 if sample is None or sample >= n_prompts else sample / n_prompts

    def sampled(batch: pa.Table) -> pa.Table:
        keys = [str(v) for v in batch.column("prompt_id").to_pylist()]
        return batch.filter(pa.array(_in_sample(keys, seed, fraction)))

    with clear_errors():
        chosen = pa.concat_tables(
            list(_ours(prepared.map_batches(sampled, batch_format="pyarrow")).iter_batches(batch_format="pyarrow"))
        )
    chosen = chosen.sort_by(_ROW)
    if chosen.num_rows < k:
        raise LumivorError(f"{source}: the sample holds {chosen.num_rows} prompts, fewer than the {k} clusters")
    fit = fit_clusters(
        normalize(_matrix(chosen, "vector"), normalization),
        k,
        seed=seed,
        max_iter=max_iter,
        n_init=n_init,
        source=source,
    )
    totals, counts = score_sums(_outcomes(chosen, models).scores, fit.labels, k)
    sizes = np.bincount(fit.labels, minlength=k)
    parts = _collect(
        prepared,
        _train_part,
        models=models,
        seed=seed,
        fraction=fraction,
        centers=fit.centers,
        dtype=dtype,
        normalization=normalization,
    )
    for part_totals, part_counts, part_sizes, _, _ in parts:
        totals, counts, sizes = totals + part_totals, counts + part_counts, sizes + part_sizes
    check_training(models, price_list, counts.sum(axis=1), source)
    lengths = budgets.lengths_of_sums(
        models, _total([p[3] for p in parts], source), _total([p[4] for p in parts], source)
    )
    checkpoint = trained_checkpoint(
        fit.centers,
        models,
        model_prices,
        totals,
        counts,
        embedding_model=spec,
        trust_remote_code=trusted,
        prior_strength=prior_strength,
        normalization=normalization,
        dtype=dtype,
        seed=fit.seed,
        max_iter=fit.max_iter,
        n_init=fit.n_init,
        n_samples=int(np.sum(sizes)),
        cluster_sizes=np.asarray(sizes).tolist(),
        silhouette_score=fit.silhouette,
        inertia=fit.inertia,
    )
    return checkpoint, lengths
