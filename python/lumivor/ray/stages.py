"""The steps that run on Ray's workers, and the one way they are applied to a dataset.

A stage is a callable class (one instance per actor, its router or embedder loaded once) or a
function of a batch (run in tasks); `apply` maps a dataset's Arrow batches through it.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import ray
import ray.data

from .. import budget as budgets
from .. import checkpoints
from ..embedders import EmbeddingCache, EmbeddingSource
from ..errors import LumivorError
from ..routing import Router
from .arrow import decision_table, fixed_lists, matrix, texts
from .runtime import ours

# Rows per batch handed to an actor: large enough that the engine's batch routing pays, small
# enough that a batch of texts and its embeddings stay a few MB.
DEFAULT_BATCH_SIZE = 4096


def apply(
    ds: ray.data.Dataset,
    stage: type | Callable[..., pa.Table],
    settings: Mapping[str, Any] | None = None,
    *,
    batch_size: int = DEFAULT_BATCH_SIZE,
    workers: int | None = None,
) -> ray.data.Dataset:
    """`ds` mapped batch by batch (Arrow tables) through a stage given `settings`: a class is built
    once per actor, `workers` actors of one CPU each (None: from one to the cluster's CPUs); a
    function runs in tasks."""
    given = dict(settings or {})
    if isinstance(stage, type):
        if workers:
            pool = ray.data.ActorPoolStrategy(size=workers)
        else:
            cpus = int(ray.cluster_resources().get("CPU", 1))  # type: ignore[no-untyped-call]
            pool = ray.data.ActorPoolStrategy(min_size=1, max_size=max(1, cpus))
        mapped = ds.map_batches(
            stage,
            fn_constructor_kwargs=given,
            batch_format="pyarrow",
            batch_size=batch_size,
            compute=pool,
            num_cpus=1,
        )
    else:
        mapped = ds.map_batches(stage, fn_kwargs=given, batch_format="pyarrow", batch_size=batch_size)
    return ours(mapped)


def in_blocks(ds: ray.data.Dataset, batch_size: int) -> ray.data.Dataset:
    """The dataset in blocks of at most a batch, so that every actor gets work even when the input is
    a few large files (streaming: nothing is shuffled or held back)."""
    return ds.repartition(target_num_rows_per_block=batch_size)


def source_for(cache: str | Path | None, embedder: str | None = None) -> EmbeddingSource:
    """An embedding source through the SQLite cache at `cache` (None: none)."""
    return EmbeddingSource(embedder=embedder, cache=EmbeddingCache(Path(cache)) if cache else None)


@dataclass(frozen=True)
class Prompts:
    """Where a batch's prompts and embeddings are: the text column, and a column of embeddings or None."""

    text_column: str
    embeddings_column: str | None

    def vectors(self, router: Router, batch: pa.Table) -> np.ndarray:
        """The batch's vectors as the router takes them: its embeddings checked, else its texts embedded."""
        if self.embeddings_column is not None:
            return router.prepare(matrix(batch, self.embeddings_column))
        return router.embed(texts(batch, self.text_column))


class Routing:
    """Routes batches of rows at the given biases: each row's decisions appended."""

    def __init__(
        self, checkpoint: str, biases: Sequence[float], models: Sequence[str], where: Prompts, cache: str | None
    ) -> None:
        self.router = Router.from_checkpoint(checkpoint, source_for(cache))
        self.biases, self.models, self.where = list(biases), list(models), where

    def __call__(self, batch: pa.Table) -> pa.Table:
        return decision_table(self.router, batch, self.where.vectors(self.router, batch), self.biases, self.models)


class Embedding:
    """Appends each row's embedding (float32, fixed width)."""

    def __init__(self, spec: str, where: Prompts, output_column: str, cache: str | None) -> None:
        self.source = source_for(cache, spec)
        self.embedder = self.source.embedder_for(spec)
        self.where, self.output_column = where, output_column

    def __call__(self, batch: pa.Table) -> pa.Table:
        vectors = self.source.embed(self.embedder, texts(batch, self.where.text_column))
        return batch.append_column(self.output_column, fixed_lists(np.asarray(vectors, np.float32)))


class CostSums:
    """Each batch's expected costs summed per (cluster, model), for a budget (a part of `reductions.summed`)."""

    def __init__(self, checkpoint: str, lengths: Mapping[str, float], where: Prompts, cache: str | None) -> None:
        self.router = Router.from_checkpoint(checkpoint, source_for(cache))
        self.lengths, self.where = dict(lengths), where

    def __call__(self, batch: pa.Table) -> budgets.ClusterCosts:
        vectors = self.where.vectors(self.router, batch)
        tokens = budgets.input_tokens(texts(batch, self.where.text_column))
        costs = budgets.expected_costs(self.router, tokens, self.lengths)
        return budgets.ClusterCosts.of(self.router.clusters(vectors), costs, self.router.checkpoint.n_clusters)


class Clusters:
    """The cluster of each gathered prompt, in place of its text and embedding."""

    def __init__(self, checkpoint: str, cache: str | None) -> None:
        self.router = Router.from_checkpoint(checkpoint, source_for(cache))

    def __call__(self, batch: pa.Table) -> pa.Table:
        where = Prompts("prompt", "embedding" if "embedding" in batch.column_names else None)
        clusters = self.router.clusters(where.vectors(self.router, batch))
        kept = batch.drop_columns([c for c in ("prompt", "embedding") if c in batch.column_names])
        return kept.append_column("cluster", pa.array(clusters.astype(np.int64)))


class Vectors:
    """Each gathered prompt's embedding (float64) in a column `vector`, in place of its text."""

    def __init__(self, spec: str, cache: str | None) -> None:
        self.source = source_for(cache, spec)
        self.spec = spec

    def __call__(self, batch: pa.Table) -> pa.Table:
        if "embedding" in batch.column_names:
            vectors = matrix(batch, "embedding")
            if not np.isfinite(vectors).all():
                raise LumivorError("precomputed embeddings hold NaN or infinite values")
            batch = batch.drop_columns(["embedding"])
        else:
            vectors = self.source.embed(self.source.embedder_for(self.spec), texts(batch, "prompt")).astype(np.float64)
        return batch.drop_columns(["prompt"]).append_column("vector", fixed_lists(vectors))


def checkpoint_path(checkpoint: str | Path) -> str:
    """The checkpoint's absolute path, for the actors to load; a bad checkpoint fails here, once, not in
    every actor."""
    path = Path(checkpoint)
    checkpoints.load(path)
    return str(path.resolve())
