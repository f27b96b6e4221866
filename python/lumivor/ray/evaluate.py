"""Evaluating a router on an outcome dataset, from per-batch sums."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

import numpy as np
import pyarrow as pa
import ray.data

from .. import evaluation
from ..data import Price
from ..evaluation.costs import CostStats, fill_costs, known_costs
from ..evaluation.report import Sums, measure_sums
from ..evaluation.run import complete_grid, grid_of, model_columns
from ..routing import Router
from .files import require_columns
from .outcomes import by_prompt, gathered_outcomes, table_models
from .reductions import summed
from .runtime import clear_errors, ours
from .stages import DEFAULT_BATCH_SIZE, Clusters, apply, checkpoint_path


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
    batch_size: int = DEFAULT_BATCH_SIZE,
) -> evaluation.Report:
    """The report of `lumivor evaluate` for an outcome dataset (the long table of `lumivor.data`), from
    per-batch sums added up across the cluster; without bootstrap intervals (those resample whole
    tables: evaluate a table that fits on one machine for them).

    The rows of one prompt are gathered first (Ray groups them by `prompt_id`, else by text); the
    checkpoint's models must all have outcomes, and the table's others are left out and listed.
    """
    grid = grid_of(biases)
    path = checkpoint_path(checkpoint)
    router = Router.from_checkpoint(path)
    require_columns(outcomes_ds, ["prompt", "model", "score", embeddings_column], source)
    _, ignored = model_columns(router.models, table_models(outcomes_ds), source)
    gathered = by_prompt(outcomes_ds, router.models, embeddings_column, source)
    settings = {"checkpoint": path, "cache": None if cache is None else str(cache)}
    with clear_errors():
        clustered = ours(apply(gathered, Clusters, settings, batch_size=batch_size, workers=workers).materialize())
    prices = [Price(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in router.checkpoint.models]
    given = {"models": router.models, "prices": prices}
    stats, observed, tokens, missing = summed(clustered, _cost_part, given, what=source, batch_size=batch_size)
    sources = {  # as `evaluation.costs.cost_sources` counts them, over every batch
        "observed": observed,
        "tokens": tokens,
        "model_average": int(missing[stats.known_count > 0].sum()),
        "list_price": int(missing[stats.known_count == 0].sum()),
    }
    grid = complete_grid(router, grid, refine)
    best = np.stack([router.rankings(float(b)).best for b in grid])
    sums = summed(clustered, _sums_part, {**given, "stats": stats, "best": best}, what=source, batch_size=batch_size)
    return measure_sums(sums, grid, router.models, source=source, cost_sources=sources, ignored_models=ignored)


def _cost_part(
    batch: pa.Table, models: Sequence[str], prices: Sequence[Price]
) -> tuple[CostStats, int, int, np.ndarray]:
    """A batch's cost statistics, its counts of observed costs and of costs from tokens, and per model
    its count of costs still unknown."""
    outcomes = gathered_outcomes(batch, models)
    cost, observed, has_tokens = known_costs(outcomes, prices)
    stats = CostStats.of(cost, outcomes.input_tokens, outcomes.output_tokens)
    return stats, int(observed.sum()), int(has_tokens.sum()), np.isnan(cost).sum(axis=0)


def _sums_part(
    batch: pa.Table, models: Sequence[str], prices: Sequence[Price], stats: CostStats, best: np.ndarray
) -> Sums:
    outcomes = gathered_outcomes(batch, models)
    costs = fill_costs(known_costs(outcomes, prices)[0], stats, prices)
    clusters = np.asarray(batch.column("cluster").to_numpy(), dtype=np.intp)
    return Sums.of(outcomes.scores, costs, best[:, clusters])
