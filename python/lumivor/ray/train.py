"""Training a router on an outcome dataset (and a prompt log): k-means on a sample, every other prompt
assigned by the engine."""

from __future__ import annotations

import hashlib
import warnings
from collections.abc import Mapping, Sequence
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import ray
import ray.data

from .. import budget as budgets
from .. import checkpoints
from ..data import Price, parse_prices
from ..embedders import DEFAULT_EMBEDDER, EmbedderSpec, EmbeddingSource
from ..errors import LumivorError
from ..estimates import Settings, Trained, check_training, cluster, score_sums, trained_checkpoint
from ..evidence import Evidence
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
    prompts: ray.data.Dataset | None = None,
    prompts_source: str = "prompts",
) -> tuple[Trained, dict[str, float]]:
    """(checkpoint with its evidence, output lengths): `train` over an outcome dataset, with k-means on a sample.

    The prompts are gathered and embedded on the cluster; k-means (scikit-learn, on the driver)
    fits a sample of about `sample` prompts (default and when it is at least the table: all of
    them, in the table's order), whose prompts keep their k-means labels; the engine assigns every
    other prompt to its nearest centre; the error rates come from the per-(model, cluster) score
    sums added up across the cluster. With every prompt in the sample the checkpoint is the one
    `train` makes from the same table and settings (a number of clusters or none: "auto" runs on
    one machine only). The output lengths are each model's mean output tokens
    (`lumivor.budget.output_lengths`).

    `prompts`, a prompt log with a `prompt` column, adds the texts the outcomes lack (each once, in
    order of first appearance, after the outcomes' prompts) to those the centres are fitted on and
    the default K counts, as `train(..., prompts=...)` does; they are embedded by the same stage,
    and only the outcomes' prompts give score sums.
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
    ordered, models, n_rows = _in_order(outcomes_ds)
    model_prices = check_training(models, price_list, np.ones(len(models)), source)
    gathered = by_prompt(ordered, models, embeddings_column, source, row=True)
    unlabelled, n_unlabelled = None, 0
    if prompts is not None:
        gathered = ours(gathered.materialize(), ordered=True)  # read twice: for its texts and to embed
        with clear_errors():
            unlabelled = ours(_unlabelled(gathered, prompts, n_rows, prompts_source).materialize())
            n_unlabelled = unlabelled.count()
        if n_unlabelled and embeddings_column is not None:
            raise LumivorError(
                f"{prompts_source}: its prompts without outcomes have no precomputed embeddings; to fit the "
                "centres on them too, let the embedder embed every prompt (give no --embeddings-column)"
            )
    stage = {"spec": spec, "cache": None if cache is None else str(cache)}
    with clear_errors():
        prepared = ours(
            apply(ours(gathered, ordered=True), Vectors, stage, batch_size=batch_size, workers=workers).materialize()
        )
        n_prompts = prepared.count() + n_unlabelled
    k = settings.clusters_for(n_prompts, source)
    fraction = 1.0 if sample is None or sample >= n_prompts else sample / n_prompts
    chosen = _chosen(prepared, settings.seed, fraction, batch_size)
    points = matrix(chosen, "vector")
    extra = None
    if unlabelled is not None and n_unlabelled:
        with clear_errors():
            extra = ours(apply(unlabelled, Vectors, stage, batch_size=batch_size, workers=workers).materialize())
        points = np.vstack([points, matrix(_chosen(extra, settings.seed, fraction, batch_size), "vector")])
    if len(points) < k:
        raise LumivorError(f"{source}: the sample holds {len(points)} prompts, fewer than the {k} clusters")
    fit = cluster(normalize(points, settings.normalization), k, settings, source, silhouette=True)
    # k-means leaves each point labelled with its nearest final centre: the labelled rows come first.
    totals, counts = score_sums(gathered_outcomes(chosen, models).scores, fit.labels[: chosen.num_rows], k)
    sizes = fit.sizes
    given = {"fraction": fraction, "centers": fit.centers, "settings": settings}
    rest_totals, rest_counts, rest_sizes, output_sums, output_counts = summed(
        prepared, _outside_part, {"models": models, **given}, what=source, batch_size=batch_size
    )
    totals, counts, sizes = totals + rest_totals, counts + rest_counts, sizes + rest_sizes
    if extra is not None:
        sizes = sizes + summed(extra, _outside_sizes, given, what=prompts_source, batch_size=batch_size)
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
    return Trained(checkpoint, Evidence.of_arrays(models, totals, counts, settings.prior)), lengths


def _numbered(ds: ray.data.Dataset) -> tuple[ray.data.Dataset, int]:
    """The dataset with each row's number (`ROW`, from 0), and its number of rows."""
    with clear_errors():
        n_rows = ds.count()
        # Ray 2.60 numbers rows by `zip` with a range, in order when the run keeps the order of rows.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return ours(ds.zip(ray.data.range(n_rows).rename_columns({"id": ROW})), ordered=True), n_rows


def _in_order(ds: ray.data.Dataset) -> tuple[ray.data.Dataset, list[str], int]:
    """The dataset with each row's number (`ROW`), its models in the order they first appear, and its
    number of rows."""
    numbered, n_rows = _numbered(ds)
    with clear_errors():
        firsts = ours(numbered.groupby("model").min(ROW), ordered=True).take_all()
    models: list[str] = []
    for entry in sorted(firsts, key=lambda r: r[f"min({ROW})"]):
        if entry["model"] is not None and str(entry["model"]).strip() not in models:
            models.append(str(entry["model"]).strip())
    return numbered, models, n_rows


def _unlabelled(gathered: ray.data.Dataset, log: ray.data.Dataset, start: int, source: str) -> ray.data.Dataset:
    """The log's texts that no gathered prompt has, each once: `prompt_id` and `prompt` (both the
    text) and `ROW`, the row number of its first appearance counted from `start`."""
    names = require_columns(log, [], source)
    if "prompt" not in names:
        raise LumivorError(
            f"{source}: on Ray the prompt log needs a 'prompt' column of texts (the columns are: "
            f"{', '.join(names)}); a log of 'messages' trains on one machine (drop --ray)"
        )
    numbered, _ = _numbered(log.select_columns(["prompt"]))
    texts = apply(numbered, _log_texts, {"start": start, "source": source})
    labelled = apply(gathered.select_columns(["prompt", ROW]), _log_texts, {"start": 0, "source": source})
    with clear_errors():
        firsts = ours(labelled.union(texts).groupby("prompt").min(ROW))
    return apply(firsts, _from, {"start": start})


def _log_texts(batch: pa.Table, start: int, source: str) -> pa.Table:
    """The batch's texts, each non-empty, with their row numbers counted from `start`."""
    values = batch.column("prompt").to_pylist()
    for value in values:
        if not isinstance(value, str) or not value.strip():
            raise LumivorError(f"{source}: a row's 'prompt' is {value!r:.40}; every row needs a text")
    rows = pc.add(batch.column(ROW).cast(pa.int64()), start)
    return pa.table({"prompt": pa.array(values, pa.string()), ROW: rows})


def _from(batch: pa.Table, start: int) -> pa.Table:
    """The texts first seen at row `start` or later, keyed by their text."""
    rows = batch.column(f"min({ROW})")
    kept = batch.filter(pc.greater_equal(rows, start))
    text = kept.column("prompt")
    return pa.table({"prompt_id": text, "prompt": text, ROW: kept.column(f"min({ROW})")})


def _chosen(prepared: ray.data.Dataset, seed: int, fraction: float, batch_size: int) -> pa.Table:
    """The embedded prompts in the sample, in order of `ROW`."""
    with clear_errors():
        parts = apply(prepared, _sampled, {"seed": seed, "fraction": fraction}, batch_size=batch_size)
        return pa.concat_tables(list(parts.iter_batches(batch_format="pyarrow"))).sort_by(ROW)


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
        labels = _nearest(matrix(batch, "vector")[outside], centers, settings)
        totals, counts = score_sums(outcomes.scores[outside], labels, k)
        sizes = np.bincount(labels, minlength=k)
    known = ~np.isnan(outcomes.output_tokens)
    return totals, counts, sizes, np.nansum(outcomes.output_tokens, axis=0), known.sum(axis=0)


def _outside_sizes(batch: pa.Table, fraction: float, centers: np.ndarray, settings: Settings) -> np.ndarray:
    """The cluster sizes of a batch of prompts without outcomes, those outside the sample assigned."""
    keys = [str(v) for v in batch.column("prompt_id").to_pylist()]
    outside = ~in_sample(keys, settings.seed, fraction)
    if not outside.any():
        return np.zeros(len(centers), np.int64)
    return np.bincount(_nearest(matrix(batch, "vector")[outside], centers, settings), minlength=len(centers))


def _nearest(vectors: np.ndarray, centers: np.ndarray, settings: Settings) -> np.ndarray:
    """The cluster of each vector as the engine assigns it: its nearest centre."""
    probe = checkpoints.build(
        centers,
        ["probe"],
        [(0.0, 0.0)],
        np.zeros((1, len(centers))),
        embedding_model="precomputed",
        dtype=settings.dtype,
        normalization=settings.normalization,
    )
    router = Router(probe)
    return router.clusters(router.prepare(vectors))
