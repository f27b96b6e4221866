"""What training estimates from outcomes: clusters of the prompts, each model's error rate on each
cluster, and the checkpoint that holds them, under one configuration (`Settings`).

Per (model, cluster) the error rate is 1 minus the model's mean score on the cluster's scored
prompts, shrunk toward the model's overall mean score with a Beta prior of strength
`prior_strength` (that many pseudo-prompts at the overall mean):

    error = 1 - (sum of scores + prior_strength * overall mean) / (scored prompts + prior_strength)

A cluster where the model has no scored prompt takes its overall error rate.

Training, the choice of clusters by cross-validation, the trade curve's folds and the Ray trainer
all build their checkpoints from these pieces; they stay in one module (a little over 400 lines)
so that every trainer shares one definition of each step.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from numbers import Integral, Real
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from . import checkpoints
from .data import Outcomes, Price, require_prices
from .embedders import DEFAULT_EMBEDDER, EmbedderSpec, EmbeddingSource
from .errors import LumivorError
from .evidence import Evidence
from .routing import normalize, rank_clusters

DEFAULT_PRIOR_STRENGTH = 10.0
DEFAULT_SEED: int = checkpoints.DEFAULTS["random_state"]
DTYPES = ("float32", "float64")
MAX_DEFAULT_CLUSTERS = 64
# `n_clusters` that asks for K and the prior strength chosen by cross-validation.
AUTO = "auto"
SILHOUETTE_SAMPLE = 2000
# A price weight past every switch to a cheaper model (normalised prices and error rates are at most 1).
_FAR_WEIGHT = 1e30
# scikit-learn's seeds are 32-bit.
_SEEDS = 2**32


def default_n_clusters(n_prompts: int) -> int:
    """sqrt(n / 4), between 2 and 64: about 20 clusters for 1,500 prompts, 55 for 12,000.

    This keeps on the order of a hundred or more prompts per cluster, enough for per-cluster
    error rates that mean something after shrinkage.
    """
    return int(min(MAX_DEFAULT_CLUSTERS, max(2, round(math.sqrt(n_prompts / 4)))))


def _whole(value: Any, what: str, least: int, below: int | None = None) -> int:
    """`value` as an int, refusing anything but a whole number in [least, below)."""
    if isinstance(value, bool) or not isinstance(value, Integral):
        raise LumivorError(f"{what} must be a whole number, got {value!r}")
    number = int(value)
    if number < least or (below is not None and number >= below):
        bounds = f"at least {least}" if below is None else f"in [{least}, {below})"
        raise LumivorError(f"{what} must be {bounds}, got {number}")
    return number


@dataclass(frozen=True, kw_only=True)
class Settings:
    """How training clusters the prompts, estimates error rates and stores the checkpoint.

    n_clusters : K of k-means; None for `default_n_clusters` of the prompts; "auto" for K and
        the prior strength chosen by cross-validation (`lumivor.model_selection`).
    prior_strength : pseudo-prompts of the Beta prior that shrinks per-cluster error rates;
        None for `DEFAULT_PRIOR_STRENGTH`, or with "auto" clusters chosen with them.
    dtype : precision of the centres, "float32" or "float64".
    normalization : "l2" (unit-length embeddings) or "none".
    seed, max_iter, n_init : scikit-learn KMeans settings, recorded in the checkpoint.

    Every field is checked on construction: a `Settings` that exists is one training accepts.
    """

    n_clusters: int | str | None = None
    prior_strength: float | None = None
    dtype: str = checkpoints.DEFAULTS["dtype"]
    normalization: str = checkpoints.DEFAULTS["normalization"]
    seed: int = DEFAULT_SEED
    max_iter: int = checkpoints.DEFAULTS["max_iter"]
    n_init: int = checkpoints.DEFAULTS["n_init"]

    def __post_init__(self) -> None:
        clusters = self.n_clusters
        if isinstance(clusters, str):
            if clusters != AUTO:
                raise LumivorError(f"the number of clusters must be a whole number or '{AUTO}', got '{clusters}'")
        elif clusters is not None:
            object.__setattr__(self, "n_clusters", _whole(clusters, "the number of clusters", 1))
        if self.prior_strength is not None:
            strength = self.prior_strength
            if isinstance(strength, bool) or not isinstance(strength, Real) or not 0 <= strength < math.inf:
                raise LumivorError(f"prior strength must be a non-negative number, got {strength}")
            object.__setattr__(self, "prior_strength", float(strength))
        if self.dtype not in DTYPES:
            raise LumivorError(f"dtype must be float32 or float64, got {self.dtype}")
        normalize(np.zeros((0, 1)), self.normalization)  # an unknown name fails here
        object.__setattr__(self, "seed", _whole(self.seed, "the seed", 0, _SEEDS))
        object.__setattr__(self, "max_iter", _whole(self.max_iter, "max_iter", 1))
        object.__setattr__(self, "n_init", _whole(self.n_init, "n_init", 1))

    @property
    def prior(self) -> float:
        """The prior strength to estimate with: the one given, else `DEFAULT_PRIOR_STRENGTH`."""
        return DEFAULT_PRIOR_STRENGTH if self.prior_strength is None else self.prior_strength

    def clusters_for(self, n_prompts: int, source: str = "outcomes") -> int:
        """The number of clusters to train on `n_prompts` prompts: `n_clusters`, or the default for
        them; refuses more clusters than prompts, and "auto", which only cross-validation resolves."""
        if self.n_clusters == AUTO:
            raise LumivorError(
                f"'{AUTO}' clusters are chosen by cross-validation on one machine (lumivor.model_selection); "
                "give a number of clusters"
            )
        k = default_n_clusters(n_prompts) if self.n_clusters is None else int(self.n_clusters)
        if n_prompts < k:
            raise LumivorError(f"{source}: {n_prompts} prompts are fewer than the {k} clusters asked for")
        return k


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
    return shrunk_error_rates(totals, counts, prior_strength, overall[:, None])


def shrunk_error_rates(
    totals: np.ndarray, counts: np.ndarray, prior_strength: float, prior_quality: np.ndarray
) -> np.ndarray:
    """The prior rule: 1 - (sum of scores + prior_strength * prior_quality) / (count + prior_strength),
    the prior quality where there is neither a score nor a prior; `prior_quality` broadcasts to the sums."""
    denominator = counts + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        shrunk = np.where(denominator > 0, (totals + prior_strength * prior_quality) / denominator, prior_quality)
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
        return rank_clusters(probe, weight).best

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


@dataclass(frozen=True)
class Clustering:
    """k-means on training points: the centres, each point's label, the inertia and, where it was
    measured, the silhouette of a sample of the points."""

    centers: np.ndarray
    labels: np.ndarray
    inertia: float
    silhouette: float | None = None

    @property
    def sizes(self) -> np.ndarray:
        """The number of points in each cluster."""
        return np.bincount(self.labels, minlength=len(self.centers))


def cluster(
    points: np.ndarray, k: int, settings: Settings, source: str = "outcomes", *, silhouette: bool = False
) -> Clustering:
    """scikit-learn's k-means (Lloyd) with K clusters and the settings' seed and iterations, each
    cluster non-empty; with `silhouette`, measured on a sample of the points too."""
    kmeans = _sklearn().cluster.KMeans(
        n_clusters=k, random_state=settings.seed, max_iter=settings.max_iter, n_init=settings.n_init, algorithm="lloyd"
    )
    labels = kmeans.fit_predict(points)
    if len(np.unique(labels)) < k:
        raise LumivorError(f"{source}: the prompts form fewer than {k} distinct clusters; ask for fewer")
    measured = _silhouette(points, labels, k, settings.seed) if silhouette else None
    return Clustering(kmeans.cluster_centers_, labels, float(kmeans.inertia_), measured)


def _silhouette(points: np.ndarray, labels: np.ndarray, k: int, seed: int) -> float | None:
    """The silhouette score of a sample of the points, where it is defined."""
    if not 1 < k < len(points):
        return None
    sample = min(SILHOUETTE_SAMPLE, len(points))
    return float(_sklearn().metrics.silhouette_score(points, labels, sample_size=sample, random_state=seed))


def _sklearn() -> Any:
    try:
        import sklearn.cluster
        import sklearn.metrics
    except ImportError:
        raise LumivorError('training needs scikit-learn: pip install "lumivor-core[train]"') from None
    return sklearn


def trained_checkpoint(
    centers: np.ndarray,
    models: Sequence[str],
    prices: Sequence[Price],
    totals: np.ndarray,
    counts: np.ndarray,
    settings: Settings,
    *,
    embedder: str,
    trust_remote_code: bool = False,
    price_weights: tuple[float, float] | None = None,
    **metrics: Any,
) -> lc.LumivorCheckpoint:
    """The checkpoint of cluster centres and the (models x clusters) score sums and counts of
    `score_sums`: error rates shrunk with the settings' prior, the settings, the given metrics
    (see `checkpoints.build`) and the cost-bias range, found by `cost_bias_range` unless
    `price_weights` gives it."""
    checkpoint = checkpoints.build(
        centers,
        models,
        [(p.input, p.output) for p in prices],
        error_rates_of_sums(totals, counts, settings.prior),
        embedding_model=embedder,
        dtype=settings.dtype,
        trust_remote_code=trust_remote_code,
        random_state=settings.seed,
        max_iter=settings.max_iter,
        n_init=settings.n_init,
        algorithm="lloyd",
        normalization=settings.normalization,
        cost_bias_range=price_weights or (checkpoints.DEFAULTS["cost_bias_min"], checkpoints.DEFAULTS["cost_bias_max"]),
        **metrics,
    )
    if price_weights is not None:
        return checkpoint
    return checkpoints.with_cost_bias_range(checkpoint, *cost_bias_range(checkpoint))


def check_training(models: Sequence[str], prices: Mapping[str, Price], scored: np.ndarray, source: str) -> list[Price]:
    """The price of each model, in order; refuses a model without a price or without any scored prompt
    (`scored`: each model's number of scored prompts)."""
    model_prices = require_prices(models, prices, source)
    never_scored = np.asarray(scored) == 0
    if never_scored.any():
        model = models[int(np.argmax(never_scored))]
        raise LumivorError(f"{source}: model '{model}' has no scored prompt; drop its rows or score some")
    return model_prices


def unlabelled_prompts(outcomes: Outcomes, prompts: Sequence[str]) -> list[str]:
    """The texts of `prompts` that `outcomes` has no rows for, each once, in order of first appearance."""
    labelled = set(outcomes.prompts)
    return [text for text in dict.fromkeys(prompts) if text not in labelled]


@dataclass(frozen=True)
class Prepared:
    """Checked training input: the outcomes, their models' prices, the normalised embeddings (one
    row per prompt), the embedder that made them and the settings; `unlabelled`, the normalised
    embeddings of prompts without outcomes, which the centres are fitted on too."""

    outcomes: Outcomes
    prices: list[Price]
    points: np.ndarray
    embedder: str
    trust_remote_code: bool
    settings: Settings
    unlabelled: np.ndarray | None = None

    @property
    def pool(self) -> np.ndarray:
        """The points the centres are fitted on: the labelled ones first, then the unlabelled."""
        return self.points if self.unlabelled is None else np.vstack([self.points, self.unlabelled])

    def subset(self, rows: np.ndarray) -> Prepared:
        """The same input restricted to some labelled prompts (by position), without the unlabelled."""
        return replace(self, outcomes=self.outcomes.subset(rows), points=self.points[rows], unlabelled=None)


def prepare(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None,
    settings: Settings,
    trust_remote_code: bool = False,
    prompts: Sequence[str] = (),
) -> Prepared:
    """Check the outcomes and prices, and embed and normalise the prompts, those of `prompts`
    without outcomes (`unlabelled_prompts`) too."""
    _sklearn()
    scored = (~np.isnan(outcomes.scores)).sum(axis=0)
    model_prices = check_training(outcomes.models, prices, scored, outcomes.source)
    source = source or EmbeddingSource()
    extra = unlabelled_prompts(outcomes, prompts)
    vectors, spec, trusted = _embeddings_for(outcomes, source, trust_remote_code, unlabelled=bool(extra))
    points = normalize(vectors, settings.normalization)
    unlabelled = None
    if extra:
        embedder = source.embedder_for(DEFAULT_EMBEDDER, trust_remote_code=trust_remote_code)
        unlabelled = normalize(source.embed(embedder, extra).astype(np.float64), settings.normalization)
    return Prepared(outcomes, model_prices, points, spec, trusted, settings, unlabelled)


def _embeddings_for(
    outcomes: Outcomes, source: EmbeddingSource, trust_remote_code: bool, *, unlabelled: bool = False
) -> tuple[np.ndarray, str, bool]:
    """(embeddings, embedder name, trust_remote_code) for training."""
    given = source.embeddings if source.embeddings is not None else outcomes.embeddings
    if given is not None and unlabelled:
        raise LumivorError(
            "the prompts without outcomes have no precomputed embeddings; to fit the centres on them "
            "too, let the embedder embed every prompt (give no precomputed embeddings)"
        )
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
class Trained:
    """A trained checkpoint and the evidence behind its error rates (for its profile)."""

    checkpoint: lc.LumivorCheckpoint
    evidence: Evidence


def checkpoint_from_clusters(
    clustering: Clustering, prepared: Prepared, prior_strength: float, **metrics: Any
) -> lc.LumivorCheckpoint:
    """The checkpoint of a clustering of `prepared`'s prompts, its error rates shrunk with
    `prior_strength`, with the given metrics (see `checkpoints.build`)."""
    return trained_from_clusters(clustering, prepared, prior_strength, **metrics).checkpoint


def trained_from_clusters(clustering: Clustering, prepared: Prepared, prior_strength: float, **metrics: Any) -> Trained:
    """`checkpoint_from_clusters` with the score sums and counts it was built from."""
    settings = replace(prepared.settings, prior_strength=prior_strength)
    models = prepared.outcomes.models
    totals, counts = score_sums(prepared.outcomes.scores, clustering.labels, len(clustering.centers))
    checkpoint = trained_checkpoint(
        clustering.centers,
        models,
        prepared.prices,
        totals,
        counts,
        settings,
        embedder=prepared.embedder,
        trust_remote_code=prepared.trust_remote_code,
        **metrics,
    )
    return Trained(checkpoint, Evidence.of_arrays(models, totals, counts, settings.prior))


def fit(prepared: Prepared) -> Trained:
    """The checkpoint of the settings' clusters of all of `prepared`'s prompts (the unlabelled
    included; K by the settings' rule over them all), its error rates from the labelled ones, with
    its metrics, and the evidence behind them."""
    settings, outcomes, pool = prepared.settings, prepared.outcomes, prepared.pool
    k = settings.clusters_for(len(pool), outcomes.source)
    clustering = cluster(pool, k, settings, outcomes.source, silhouette=True)
    # k-means leaves each point labelled with its nearest final centre: the labelled rows come first.
    labelled = replace(clustering, labels=clustering.labels[: outcomes.n_prompts])
    return trained_from_clusters(
        labelled,
        prepared,
        settings.prior,
        n_samples=len(pool),
        cluster_sizes=clustering.sizes.tolist(),
        silhouette_score=clustering.silhouette,
        inertia=clustering.inertia,
    )
