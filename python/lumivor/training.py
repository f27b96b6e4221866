"""Training a checkpoint from outcome data, and adding, removing and repricing models.

Per (model, cluster) the error rate is 1 minus the model's mean score on the cluster's scored
prompts, shrunk toward the model's overall mean score with a Beta prior of strength
`prior_strength` (that many pseudo-prompts at the overall mean):

    error = 1 - (sum of scores + prior_strength * overall mean) / (scored prompts + prior_strength)

A cluster where the model has no scored prompt takes its overall error rate.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from . import _native, checkpoints, ood
from .data import Outcomes, Price, require_prices
from .embedders import DEFAULT_EMBEDDER, EmbedderSpec, EmbeddingSource
from .errors import LumivorError
from .routing import Rankings, Router, normalize

DEFAULT_PRIOR_STRENGTH = 10.0
DEFAULT_SEED: int = checkpoints.DEFAULTS["random_state"]
# A price weight past every switch to a cheaper model (normalised prices and error rates are at most 1).
_FAR_WEIGHT = 1e30
MAX_DEFAULT_CLUSTERS = 64
# `n_clusters` that asks for K and the prior strength chosen by cross-validation, and its folds.
AUTO = "auto"
DEFAULT_FOLDS = 3
SILHOUETTE_SAMPLE = 2000


def default_n_clusters(n_prompts: int) -> int:
    """sqrt(n / 4), between 2 and 64: about 20 clusters for 1,500 prompts, 55 for 12,000.

    This keeps on the order of a hundred or more prompts per cluster, enough for per-cluster
    error rates that mean something after shrinkage.
    """
    return int(min(MAX_DEFAULT_CLUSTERS, max(2, round(math.sqrt(n_prompts / 4)))))


def score_sums(scores: np.ndarray, labels: np.ndarray, n_clusters: int) -> tuple[np.ndarray, np.ndarray]:
    """(sums, counts), each (models x clusters): the scores of each model's scored prompts per
    cluster, and how many there are. NaN scores are "not evaluated" and count nowhere."""
    scored = ~np.isnan(scores)
    values = np.where(scored, scores, 0.0)
    n_models = scores.shape[1]
    totals = np.zeros((n_models, n_clusters))
    counts = np.zeros((n_models, n_clusters))
    for j in range(n_models):
        totals[j] = np.bincount(labels, weights=values[:, j], minlength=n_clusters)
        counts[j] = np.bincount(labels, weights=scored[:, j].astype(float), minlength=n_clusters)
    return totals, counts


def error_rates(
    scores: np.ndarray, labels: np.ndarray, n_clusters: int, prior_strength: float = DEFAULT_PRIOR_STRENGTH
) -> np.ndarray:
    """Shrunk per-cluster error rates, (models x clusters), from (prompts x models) scores.

    NaN scores are "not evaluated" and count nowhere.
    """
    return error_rates_of_sums(*score_sums(scores, labels, n_clusters), prior_strength)


def error_rates_of_sums(
    totals: np.ndarray, counts: np.ndarray, prior_strength: float = DEFAULT_PRIOR_STRENGTH
) -> np.ndarray:
    """Shrunk per-cluster error rates, (models x clusters), from the sums and counts of `score_sums`."""
    if prior_strength < 0 or not math.isfinite(prior_strength):
        raise LumivorError(f"prior strength must be a non-negative number, got {prior_strength}")
    scored_per_model = counts.sum(axis=1)
    if (scored_per_model == 0).any():
        raise LumivorError(f"model number {int(np.argmin(scored_per_model)) + 1} has no scored prompt")
    overall = totals.sum(axis=1) / scored_per_model
    denominator = counts + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        shrunk = np.where(denominator > 0, (totals + prior_strength * overall[:, None]) / denominator, overall[:, None])
    rates: np.ndarray = np.clip(1.0 - shrunk, 0.0, 1.0)
    return rates


def cost_bias_range(checkpoint: lc.LumivorCheckpoint) -> tuple[float, float]:
    """(0, w): the smallest price weight at which the engine sends every cluster to the cheapest model.

    So cost bias 0 routes for quality alone and 1 to the cheapest model (among equally cheap
    ones, the one with the lowest error rate on the cluster), and biases between them trade
    linearly in price weight. The engine ranks; this only searches for the weight.
    """
    probe = checkpoints.engine(checkpoints.with_cost_bias_range(checkpoint, 0.0, 1.0))  # weight = bias

    def tops(weight: float) -> np.ndarray:
        return Rankings(*_native.rank_clusters(probe, weight, [])).best

    # Far past every switch: on each cluster, the cheapest model that the engine ranks best.
    cheapest = tops(_FAR_WEIGHT)
    if np.array_equal(tops(0.0), cheapest):
        return 0.0, 1.0  # price changes nothing: one price for all, or the cheapest is best everywhere
    low, high = 0.0, _FAR_WEIGHT
    while True:  # bisection over single-precision weights: ends when they are neighbours
        middle = float(np.float32((low + high) / 2))
        if middle in (low, high):
            return 0.0, high
        low, high = (low, middle) if np.array_equal(tops(middle), cheapest) else (middle, high)


def _embeddings_for(
    outcomes: Outcomes, source: EmbeddingSource, trust_remote_code: bool
) -> tuple[np.ndarray, str, bool]:
    """(embeddings, embedder spec, trust_remote_code) for training."""
    given = source.embeddings if source.embeddings is not None else outcomes.embeddings
    if given is not None:
        given = np.asarray(given, dtype=np.float64)
        if given.ndim != 2 or len(given) != outcomes.n_prompts:
            raise LumivorError(
                f"precomputed embeddings have shape {given.shape}; expected one row per prompt "
                f"({outcomes.n_prompts}, in order of first appearance in {outcomes.source})"
            )
        if not np.isfinite(given).all():
            raise LumivorError("precomputed embeddings hold NaN or infinite values")
        named = source.embedder if source.embedder is not None else "precomputed"
        spec = named if isinstance(named, str) else named.spec
        return given, str(EmbedderSpec.parse(spec)), False
    embedder = source.embedder_for(DEFAULT_EMBEDDER, trust_remote_code=trust_remote_code)
    vectors = source.embed(embedder, outcomes.prompts)
    return vectors.astype(np.float64), embedder.spec, embedder.trust_remote_code


@dataclass(frozen=True)
class Settings:
    """How training clusters and stores: the KMeans settings, the normalisation and the precision."""

    seed: int = DEFAULT_SEED
    max_iter: int = checkpoints.DEFAULTS["max_iter"]
    n_init: int = checkpoints.DEFAULTS["n_init"]
    normalization: str = checkpoints.DEFAULTS["normalization"]
    dtype: str = checkpoints.DEFAULTS["dtype"]


@dataclass(frozen=True)
class Prepared:
    """Checked training input: the outcomes, their models' prices, the normalised embeddings (one
    row per prompt), the embedder that made them and the settings."""

    outcomes: Outcomes
    prices: list[Price]
    points: np.ndarray
    embedder: str
    trust_remote_code: bool
    settings: Settings

    def subset(self, rows: np.ndarray) -> Prepared:
        """The same input restricted to some prompts (by position)."""
        return replace(self, outcomes=self.outcomes.subset(rows), points=self.points[rows])


def train(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None = None,
    *,
    n_clusters: int | str | None = None,
    seed: int = DEFAULT_SEED,
    prior_strength: float | None = None,
    max_iter: int = checkpoints.DEFAULTS["max_iter"],
    n_init: int = checkpoints.DEFAULTS["n_init"],
    normalization: str = checkpoints.DEFAULTS["normalization"],
    dtype: str = checkpoints.DEFAULTS["dtype"],
    trust_remote_code: bool = False,
    folds: int = DEFAULT_FOLDS,
) -> lc.LumivorCheckpoint:
    """Train a validated checkpoint from an outcome table and model prices.

    Parameters
    ----------
    outcomes : the gathered outcome table (`read_outcomes`).
    prices : USD per 1M input/output tokens of every model in `outcomes`.
    source : where the embeddings come from: an embedder (default `DEFAULT_EMBEDDER`) with its
        cache and progress, or precomputed embeddings (also taken from `outcomes.embeddings`),
        which the source's embedder spec, if any, only names ("precomputed" by default).
    n_clusters : K of k-means; default `default_n_clusters(prompts)`; "auto": K and the prior
        strength chosen by cross-validation (`lumivor.model_selection.train_selected` also
        returns the choice).
    seed, max_iter, n_init : scikit-learn KMeans settings, recorded in the checkpoint.
    prior_strength : pseudo-prompts of the Beta prior that shrinks per-cluster error rates;
        default `DEFAULT_PRIOR_STRENGTH`, or with "auto" clusters chosen with them.
    normalization : "l2" (unit-length embeddings) or "none".
    dtype : precision of the centres, "float32" or "float64".
    trust_remote_code : the embedder's model may run code that comes with it (recorded).
    folds : folds of the cross-validation with "auto" clusters.
    """
    settings = Settings(seed, max_iter, n_init, normalization, dtype)
    if n_clusters == AUTO:
        from .model_selection import train_selected

        checkpoint, _ = train_selected(
            outcomes,
            prices,
            source,
            settings,
            prior_strength=prior_strength,
            folds=folds,
            trust_remote_code=trust_remote_code,
        )
        return checkpoint
    if isinstance(n_clusters, str):
        raise LumivorError(f"the number of clusters must be a whole number or '{AUTO}', got '{n_clusters}'")
    k = default_n_clusters(outcomes.n_prompts) if n_clusters is None else int(n_clusters)
    if k < 1:
        raise LumivorError(f"the number of clusters must be at least 1, got {k}")
    if outcomes.n_prompts < k:
        raise LumivorError(f"{outcomes.source}: {outcomes.n_prompts} prompts are fewer than the {k} clusters asked for")
    prepared = prepare(outcomes, prices, source, settings, trust_remote_code)
    return fit(prepared, k, DEFAULT_PRIOR_STRENGTH if prior_strength is None else prior_strength)


def prepare(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None,
    settings: Settings,
    trust_remote_code: bool = False,
) -> Prepared:
    """Check the outcomes, prices and settings, and embed and normalise the prompts."""
    _sklearn()
    if settings.dtype not in ("float32", "float64"):
        raise LumivorError(f"dtype must be float32 or float64, got {settings.dtype}")
    scored = (~np.isnan(outcomes.scores)).sum(axis=0)
    model_prices = check_training(outcomes.models, prices, scored, outcomes.source)
    vectors, spec, trusted = _embeddings_for(outcomes, source or EmbeddingSource(), trust_remote_code)
    points = normalize(vectors, settings.normalization)
    return Prepared(outcomes, model_prices, points, spec, trusted, settings)


def cluster(
    points: np.ndarray, k: int, settings: Settings, source: str = "outcomes"
) -> tuple[np.ndarray, np.ndarray, float]:
    """(centres, labels, inertia) of scikit-learn's k-means with K clusters, each of them non-empty."""
    kmeans = _sklearn().cluster.KMeans(
        n_clusters=k, random_state=settings.seed, max_iter=settings.max_iter, n_init=settings.n_init, algorithm="lloyd"
    )
    labels = kmeans.fit_predict(points)
    if len(np.unique(labels)) < k:
        raise LumivorError(f"{source}: the prompts form fewer than {k} distinct clusters; ask for fewer")
    return kmeans.cluster_centers_, labels, float(kmeans.inertia_)


def checkpoint_from_clusters(
    centers: np.ndarray, labels: np.ndarray, prepared: Prepared, prior_strength: float, **metrics: Any
) -> lc.LumivorCheckpoint:
    """The checkpoint of a clustering of `prepared`'s prompts (one label per prompt): shrunk error
    rates, the settings, the given metrics (see `checkpoints.build`) and the cost-bias range."""
    settings = prepared.settings
    return trained_checkpoint(
        centers,
        prepared.outcomes.models,
        prepared.prices,
        *score_sums(prepared.outcomes.scores, labels, len(centers)),
        embedding_model=prepared.embedder,
        trust_remote_code=prepared.trust_remote_code,
        prior_strength=prior_strength,
        normalization=settings.normalization,
        dtype=settings.dtype,
        seed=settings.seed,
        max_iter=settings.max_iter,
        n_init=settings.n_init,
        **metrics,
    )


def check_training(models: Sequence[str], prices: Mapping[str, Price], scored: np.ndarray, source: str) -> list[Price]:
    """The price of each model, in order; refuses a model without a price or without any scored prompt
    (`scored`: each model's number of scored prompts)."""
    model_prices = require_prices(models, prices, source)
    never_scored = np.asarray(scored) == 0
    if never_scored.any():
        model = models[int(np.argmax(never_scored))]
        raise LumivorError(f"{source}: model '{model}' has no scored prompt; drop its rows or score some")
    return model_prices


def check_clusters(n_prompts: int, n_clusters: int | None, source: str) -> int:
    """The number of clusters to train: `n_clusters`, or the default for `n_prompts`; at most `n_prompts`."""
    k = default_n_clusters(n_prompts) if n_clusters is None else int(n_clusters)
    if k < 1:
        raise LumivorError(f"the number of clusters must be at least 1, got {k}")
    if n_prompts < k:
        raise LumivorError(f"{source}: {n_prompts} prompts are fewer than the {k} clusters asked for")
    return k


@dataclass(frozen=True)
class Clustering:
    """k-means on the training points: the centres, each point's label and the fit's measures."""

    centers: np.ndarray
    labels: np.ndarray
    inertia: float
    silhouette: float | None
    seed: int
    max_iter: int
    n_init: int


def fit_clusters(points: np.ndarray, k: int, *, seed: int, max_iter: int, n_init: int, source: str) -> Clustering:
    """scikit-learn's KMeans (Lloyd) on normalised points, with the silhouette of a sample of them."""
    centers, labels, inertia = cluster(points, k, Settings(seed, max_iter, n_init), source)
    return Clustering(centers, labels, inertia, _silhouette(points, labels, k, seed), seed, max_iter, n_init)


def _silhouette(points: np.ndarray, labels: np.ndarray, k: int, seed: int) -> float | None:
    """The silhouette score of a sample of the points, where it is defined."""
    if not 1 < k < len(points):
        return None
    sample = min(SILHOUETTE_SAMPLE, len(points))
    return float(_sklearn().metrics.silhouette_score(points, labels, sample_size=sample, random_state=seed))


def trained_checkpoint(
    centers: np.ndarray,
    models: Sequence[str],
    prices: Sequence[Price],
    totals: np.ndarray,
    counts: np.ndarray,
    *,
    embedding_model: str,
    trust_remote_code: bool,
    prior_strength: float,
    normalization: str,
    dtype: str,
    seed: int,
    max_iter: int,
    n_init: int,
    **metrics: Any,
) -> lc.LumivorCheckpoint:
    """The checkpoint of cluster centres and the (models x clusters) score sums and counts of
    `score_sums`: shrunk error rates, the clustering's settings, the given metrics (see
    `checkpoints.build`) and the cost-bias range."""
    checkpoint = checkpoints.build(
        centers,
        models,
        [(p.input, p.output) for p in prices],
        error_rates_of_sums(totals, counts, prior_strength),
        embedding_model=embedding_model,
        dtype=dtype,
        trust_remote_code=trust_remote_code,
        random_state=seed,
        max_iter=max_iter,
        n_init=n_init,
        algorithm="lloyd",
        normalization=normalization,
        **metrics,
    )
    return checkpoints.with_cost_bias_range(checkpoint, *cost_bias_range(checkpoint))


def fit(prepared: Prepared, k: int, prior_strength: float) -> lc.LumivorCheckpoint:
    """The checkpoint of K clusters of all of `prepared`'s prompts, with its metrics."""
    n = prepared.outcomes.n_prompts
    centers, labels, inertia = cluster(prepared.points, k, prepared.settings, prepared.outcomes.source)
    silhouette = _silhouette(prepared.points, labels, k, prepared.settings.seed)
    return checkpoint_from_clusters(
        centers,
        labels,
        prepared,
        prior_strength,
        n_samples=n,
        cluster_sizes=np.bincount(labels, minlength=k).tolist(),
        silhouette_score=silhouette,
        inertia=inertia,
    )


def _sklearn() -> Any:
    try:
        import sklearn.cluster
        import sklearn.metrics
    except ImportError:
        raise LumivorError('training needs scikit-learn: pip install "lumivor-core[train]"') from None
    return sklearn


def add_model(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes,
    model: str,
    price: Price,
    source: EmbeddingSource | None = None,
    *,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint with one more model, its error rates from a (small) scored set.

    The engine assigns the prompts the model was scored on to the existing clusters; centres,
    settings and the other models stay as they are, the cost-bias range included. Given
    embeddings (in `source` or `outcomes`) have one row per prompt of `outcomes`.
    """
    if model in checkpoints.model_ids(checkpoint):
        raise LumivorError(f"model '{model}' is already in the checkpoint; use reprice, or remove-model first")
    if model not in outcomes.models:
        raise LumivorError(f"{outcomes.source}: no rows for model '{model}'; it has: {', '.join(outcomes.models)}")
    column = outcomes.models.index(model)
    scored = np.flatnonzero(~np.isnan(outcomes.scores[:, column]))
    if scored.size == 0:
        raise LumivorError(f"{outcomes.source}: model '{model}' has no scored prompt")
    source = source or EmbeddingSource()
    router = Router(checkpoint, source)
    given = source.embeddings if source.embeddings is not None else outcomes.embeddings
    if given is None:
        vectors = router.embed(outcomes.subset(scored).prompts)
    else:
        vectors = router.vectors(outcomes.prompts, given)[scored]
    labels = router.clusters(vectors)
    rates = error_rates(outcomes.scores[scored][:, [column]], labels, checkpoint.n_clusters, prior_strength)[0]
    return checkpoints.with_model(checkpoint, model, (price.input, price.output), rates)


def remove_model(checkpoint: lc.LumivorCheckpoint, model: str) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint without one model."""
    return checkpoints.without_model(checkpoint, model)


def reprice(checkpoint: lc.LumivorCheckpoint, model: str, price: Price) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint with one model's prices changed."""
    return checkpoints.with_prices(checkpoint, model, (price.input, price.output))


def distance_quantiles(
    checkpoint: lc.LumivorCheckpoint, outcomes: Outcomes, source: EmbeddingSource | None = None
) -> ood.DistanceQuantiles:
    """Per-cluster quantiles of the (training) prompts' distances to their centres, as the engine
    assigns and measures them: what the out-of-distribution guard compares new prompts with."""
    router = Router(checkpoint, source)
    routes = router.routes(router.vectors(outcomes.prompts, outcomes.embeddings))
    return ood.distance_quantiles(checkpoint, routes.cluster, routes.distance)
