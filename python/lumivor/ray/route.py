"""Routing, embedding and a budget over a dataset of prompts."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path

import ray.data

from .. import budget as budgets
from .. import checkpoints
from ..embedders import DEFAULT_EMBEDDER
from ..errors import LumivorError
from ..routing import Bias, Router
from .files import require_columns
from .reductions import summed
from .stages import (
    DEFAULT_BATCH_SIZE,
    CostSums,
    Embedding,
    Prompts,
    Routing,
    apply,
    checkpoint_path,
    in_blocks,
    source_for,
)

DECISION_COLUMNS = (
    "cost_bias",
    "selected_model",
    "alternatives",
    "cluster_id",
    "cluster_distance",
    "ood",
    "candidates",
)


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
    `ood` (null without the checkpoint's distance profile), `candidates` (each candidate's model,
    error rate, normalised price and score); within a batch, prompt by prompt and bias by bias. The
    dataset is lazy; errors of its rows surface when it runs (wrap that in `clear_errors`).
    """
    path = checkpoint_path(checkpoint)
    router = Router.from_checkpoint(path)
    given = [b for b in ([cost_bias] if cost_bias is not None else []) + list(biases or [])]
    budgets.check_budget_or_biases(budget, given)
    if budget is not None:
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
    names = require_columns(ds, [embeddings_column or text_column])
    clash = [c for c in DECISION_COLUMNS if c in names]
    if clash:
        raise LumivorError(f"the dataset already has a column '{clash[0]}'; rename it: decisions add it")
    settings = {
        "checkpoint": path,
        "biases": numbers,
        "models": filter_,
        "where": Prompts(text_column, embeddings_column),
        "cache": None if cache is None else str(cache),
    }
    return apply(in_blocks(ds, batch_size), Routing, settings, batch_size=batch_size, workers=workers)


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
    checkpoint's embedder (or `embedder`, an embedder name; default the package's) gives it, through `cache`."""
    if embedder is None:
        embedder = checkpoints.load(checkpoint).embedding_model if checkpoint is not None else DEFAULT_EMBEDDER
    source_for(None, embedder).embedder_for(embedder)  # an unknown embedder fails here, not in every actor
    names = require_columns(ds, [text_column])
    if output_column in names:
        raise LumivorError(f"the dataset already has a column '{output_column}'; choose another output column")
    settings = {
        "spec": embedder,
        "where": Prompts(text_column, None),
        "output_column": output_column,
        "cache": None if cache is None else str(cache),
    }
    return apply(in_blocks(ds, batch_size), Embedding, settings, batch_size=batch_size, workers=workers)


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
    path = checkpoint_path(checkpoint)
    router = Router.from_checkpoint(path)
    budgets.check_budget(budget)
    router.check_models(models)
    lengths = router.profile.output_lengths if output_lengths is None else dict(output_lengths)
    require_columns(ds, [text_column, embeddings_column])  # the text gives the input tokens
    settings = {
        "checkpoint": path,
        "lengths": lengths,
        "where": Prompts(text_column, embeddings_column),
        "cache": None if cache is None else str(cache),
    }
    sums = summed(
        in_blocks(ds, batch_size), CostSums, settings, what="the dataset", batch_size=batch_size, workers=workers
    )
    return budgets.choose_bias(router, sums, budget, models)
