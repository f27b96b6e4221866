"""Training a router on an outcome dataset: k-means on a sample, every other prompt assigned by the engine."""

from __future__ import annotations

import hashlib
import warnings
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import ray
import ray.data

from .. import budget as budgets
from .. import checkpoints
from ..data import Price, parse_prices
from ..embedders import DEFAULT_EMBEDDER, EmbedderSpec, EmbeddingSource
from ..errors import LumivorError
from ..estimates import Settings, check_training, cluster, score_sums, trained_checkpoint
from ..routing import Router, normalize
from .arrow import matrix
from .files import require_columns
from .outcomes import ROW, by_prompt, gathered_outcomes
from .reductions import summed
from .runtime import clear_errors, ours
from .stages import DEFAULT_BATCH_SIZE, Vectors, apply


def train_dataset(
    outcomes_ds: ray.data.Dataset,
    prices: Mapping[str, Price] | Mapping[str, Mapping[str, float]],
    settings: Settings | None = None,
    *,
    sample: int | None = None,
    embedder: str | None = None,
    embeddings_column: str | None = None,
    cache: str | Path | None = None,
    workers: int | None = None,
    source: str = "outcomes",
    batch_size: int = DEFAULT_BATCH_SIZE,
) -> tuple[Any, dict[str, float]]:
    """(checkpoint, output lengths): `train` over an outcome dataset, with k-means on a sample.

    The prompts are gathered and embedded on the cluster; k-means (scikit-learn, on the driver)
    fits a sample of about `sample` prompts (default and when it is at least the table: all of
    them, in the table's order), whose prompts keep their k-means labels; the engine assigns every
    other prompt to its nearest centre; the error rates come from the per-(model, cluster) score
    sums added up across the cluster. With every prompt in the sample the checkpoint is the one
    `train` makes from the same table and settings (a number of clusters or none: "auto" runs on
    one machine only). The output lengths are each model's mean output tokens
    (`lumivor.budget.output_lengths`).
    """
    settings = settings or Settings()
    if sample is not None and sample < 1:
        raise LumivorError(f"the sample must hold at least one prompt, got {sample}")
    price_list = {m: p if isinstance(p, Price) else parse_prices({m: p}, "prices")[m] for m, p in prices.items()}
    if embeddings_column is not None:
        spec, trusted = str(EmbedderSpec.parse(embedder or "precomputed")), False
    else:
        built = EmbeddingSource(embedder=embedder).embedder_for(DEFAULT_EMBEDDER)
        spec, trusted = built.spec, built.trust_remote_code
    require_columns(outcomes_ds, ["prompt", "model", "score", embeddings_column], source)
    ordered, models = _in_order(outcomes_ds)
    model_prices = check_training(models, price_list, np.ones(len(models)), source)
    gathered = by_prompt(ordered, models, embeddings_column, source, row=True)
    with clear_errors():
        stage = {"spec": spec, "cache": None if cache is None else str(cache)}
        prepared = ours(
            apply(ours(gathered, ordered=True), Vectors, stage, batch_size=batch_size, workers=workers).materialize()
        )
        n_prompts = prepared.count()
    k = settings.clusters_for(n_prompts, source)
    fraction = 1.0 if sample is None or sample >= n_prompts else sample / n_prompts
    with clear_errors():
        chosen_parts = apply(prepared, _sampled, {"seed": settings.seed, "fraction": fraction}, batch_size=batch_size)
        chosen = pa.concat_tables(list(chosen_parts.iter_batches(batch_format="pyarrow"))).sort_by(ROW)
    if chosen.num_rows < k:
        raise LumivorError(f"{source}: the sample holds {chosen.num_rows} prompts, fewer than the {k} clusters")
    fit = cluster(normalize(matrix(chosen, "vector"), settings.normalization), k, settings, source, silhouette=True)
    totals, counts = score_sums(gathered_outcomes(chosen, models).scores, fit.labels, k)
    sizes = fit.sizes
    given = {"models": models, "fraction": fraction, "centers": fit.centers, "settings": settings}
    rest_totals, rest_counts, rest_sizes, output_sums, output_counts = summed(
        prepared, _outside_part, given, what=source, batch_size=batch_size
    )
    totals, counts, sizes = totals + rest_totals, counts + rest_counts, sizes + rest_sizes
    check_training(models, price_list, counts.sum(axis=1), source)
    lengths = budgets.lengths_of_sums(models, output_sums, output_counts)
    checkpoint = trained_checkpoint(
        fit.centers,
        models,
        model_prices,
        totals,
        counts,
        settings,
        embedder=spec,
        trust_remote_code=trusted,
        n_samples=int(np.sum(sizes)),
        cluster_sizes=np.asarray(sizes).tolist(),
        silhouette_score=fit.silhouette,
        inertia=fit.inertia,
    )
    return checkpoint, lengths


def _in_order(ds: ray.data.Dataset) -> tuple[ray.data.Dataset, list[str]]:
    """The dataset with each row's number (`ROW`), and its models in the order they first appear."""
    with clear_errors():
        n_rows = ds.count()
        # Ray 2.60 numbers rows by `zip` with a range, in order when the run keeps the order of rows.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            numbered = ours(ds.zip(ray.data.range(n_rows).rename_columns({"id": ROW})), ordered=True)
        firsts = ours(numbered.groupby("model").min(ROW), ordered=True).take_all()
    models: list[str] = []
    for entry in sorted(firsts, key=lambda r: r[f"min({ROW})"]):
        if entry["model"] is not None and str(entry["model"]).strip() not in models:
            models.append(str(entry["model"]).strip())
    return numbered, models


def in_sample(keys: Sequence[str], seed: int, fraction: float) -> np.ndarray:
    """Whether each prompt is in the sample: a seeded hash of its key, uniform in [0, 1), below `fraction`."""
    if fraction >= 1.0:
        return np.ones(len(keys), bool)
    draws = [
        int.from_bytes(hashlib.sha256(f"{seed}:{k}".encode("utf-8", "surrogatepass")).digest()[:8], "big") / 2**64
        for k in keys
    ]
    return np.array(draws) < fraction


def _sampled(batch: pa.Table, seed: int, fraction: float) -> pa.Table:
    keys = [str(v) for v in batch.column("prompt_id").to_pylist()]
    return batch.filter(pa.array(in_sample(keys, seed, fraction)))


def _outside_part(
    batch: pa.Table,
    models: Sequence[str],
    fraction: float,
    centers: np.ndarray,
    settings: Settings,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """(score sums, counts, cluster sizes) of the prompts outside the sample, assigned to their nearest
    centre by the engine, and (output-token sums, counts) of every prompt."""
    outcomes = gathered_outcomes(batch, models)
    k = len(centers)
    outside = ~in_sample(outcomes.prompt_ids, settings.seed, fraction)
    totals, counts, sizes = np.zeros((len(models), k)), np.zeros((len(models), k)), np.zeros(k, np.int64)
    if outside.any():
        probe = checkpoints.build(
            centers,
            models,
            [(0.0, 0.0)] * len(models),
            np.zeros((len(models), k)),
            embedding_model="precomputed",
            dtype=settings.dtype,
            normalization=settings.normalization,
        )
        router = Router(probe)
        labels = router.clusters(router.prepare(matrix(batch, "vector")[outside]))
        totals, counts = score_sums(outcomes.scores[outside], labels, k)
        sizes = np.bincount(labels, minlength=k)
    known = ~np.isnan(outcomes.output_tokens)
    return totals, counts, sizes, np.nansum(outcomes.output_tokens, axis=0), known.sum(axis=0)
