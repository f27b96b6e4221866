"""Training a checkpoint from outcome data, and adding, removing and repricing models.

Per (model, cluster) the error rate is 1 minus the model's mean score on the cluster's scored
prompts, shrunk toward the model's overall mean score with a Beta prior of strength
`prior_strength` (that many pseudo-prompts at the overall mean):

    error = 1 - (sum of scores + prior_strength * overall mean) / (scored prompts + prior_strength)

A cluster where the model has no scored prompt takes its overall error rate.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from . import checkpoints
from .data import Outcomes, Price, require_prices
from .embedders import DEFAULT_EMBEDDER, Embedder, EmbeddingCache, EmbedderSpec, embed_texts, make_embedder
from .errors import LumivorError
from .routing import Router, normalize

DEFAULT_PRIOR_STRENGTH = 10.0
DEFAULT_SEED = 42
MAX_DEFAULT_CLUSTERS = 64
SILHOUETTE_SAMPLE = 2000


def default_n_clusters(n_prompts: int) -> int:
    """sqrt(n / 4), between 2 and 64: about 20 clusters for 1,500 prompts, 55 for 12,000.

    This keeps on the order of a hundred or more prompts per cluster, enough for per-cluster
    error rates that mean something after shrinkage.
    """
    return int(min(MAX_DEFAULT_CLUSTERS, max(2, round(math.sqrt(n_prompts / 4)))))


def error_rates(
    scores: np.ndarray, labels: np.ndarray, n_clusters: int, prior_strength: float = DEFAULT_PRIOR_STRENGTH
) -> np.ndarray:
    """Shrunk per-cluster error rates, (models x clusters), from (prompts x models) scores.

    NaN scores are "not evaluated" and count nowhere.
    """
    if prior_strength < 0 or not math.isfinite(prior_strength):
        raise LumivorError(f"prior strength must be a non-negative number, got {prior_strength}")
    scored = ~np.isnan(scores)
    values = np.where(scored, scores, 0.0)
    n_models = scores.shape[1]
    totals = np.zeros((n_models, n_clusters))
    counts = np.zeros((n_models, n_clusters))
    for j in range(n_models):
        totals[j] = np.bincount(labels, weights=values[:, j], minlength=n_clusters)
        counts[j] = np.bincount(labels, weights=scored[:, j].astype(float), minlength=n_clusters)
    scored_per_model = counts.sum(axis=1)
    if (scored_per_model == 0).any():
        raise LumivorError(f"model number {int(np.argmin(scored_per_model)) + 1} has no scored prompt")
    overall = totals.sum(axis=1) / scored_per_model
    denominator = counts + prior_strength
    with np.errstate(invalid="ignore", divide="ignore"):
        shrunk = np.where(denominator > 0, (totals + prior_strength * overall[:, None]) / denominator, overall[:, None])
    rates: np.ndarray = np.clip(1.0 - shrunk, 0.0, 1.0)
    return rates


def cost_bias_range(
    errors: np.ndarray, mean_prices: Sequence[float], cluster_sizes: Sequence[float] | np.ndarray | None = None
) -> tuple[float, float]:
    """(0, w): at cost bias 0.5 the expected price per call is the geometric mean of its two extremes.

    The extremes are routing for quality alone (bias 0) and sending every cluster to the cheapest
    model; expected prices weigh each cluster by its size. So 0 routes for quality, 1 goes most of
    the way to the cheapest model, and 0.5 sits halfway between on a logarithmic price scale,
    where routing typically keeps most of the quality for a fraction of the price. Prices below a
    thousandth of the quality-only price count as that (free models would make the midpoint 0).
    """
    prices = np.asarray(mean_prices, dtype=np.float64)
    span = prices.max() - prices.min()
    if span <= 0:
        return 0.0, 1.0
    normalized = (prices - prices.min()) / span
    sizes = np.ones(errors.shape[1]) if cluster_sizes is None else np.asarray(cluster_sizes, dtype=np.float64)
    sizes = sizes / sizes.sum()

    def expected_price(weight: float) -> float:
        # The engine keeps the first of equal scores, as argmin does.
        chosen = np.argmin(errors + weight * normalized[:, None], axis=0)
        return float(sizes @ prices[chosen])

    # Past this weight every cluster has gone to (the best of) the cheapest model(s).
    dearer = normalized > 0
    cheap_best = errors[normalized == 0].min(axis=0)
    last_switch = float(np.max((cheap_best[None, :] - errors[dearer]) / normalized[dearer][:, None], initial=0.0))
    top, bottom = expected_price(0.0), expected_price(last_switch * 1.001 + 1e-9)
    if top <= bottom:
        return 0.0, 1.0
    target = math.sqrt(top * max(bottom, top / 1000.0))
    low, high = 0.0, last_switch * 1.001 + 1e-9
    for _ in range(60):  # bisection: the expected price falls in steps as the weight grows
        middle = (low + high) / 2
        low, high = (middle, high) if expected_price(middle) > target else (low, middle)
    return 0.0, 2.0 * high


def _embeddings_for(
    outcomes: Outcomes,
    embedder: str | Embedder | None,
    embeddings: np.ndarray | None,
    cache: EmbeddingCache | None,
    progress: Callable[[int], Any] | None,
    allow_remote_code: bool,
    trust_remote_code: bool,
) -> tuple[np.ndarray, str, bool]:
    """(embeddings, embedder spec, trust_remote_code) for training."""
    given = embeddings if embeddings is not None else outcomes.embeddings
    if given is not None:
        given = np.asarray(given, dtype=np.float64)
        if given.ndim != 2 or len(given) != outcomes.n_prompts:
            raise LumivorError(
                f"precomputed embeddings have shape {given.shape}; expected one row per prompt "
                f"({outcomes.n_prompts}, in order of first appearance in {outcomes.source})"
            )
        if not np.isfinite(given).all():
            raise LumivorError("precomputed embeddings hold NaN or infinite values")
        spec = embedder if isinstance(embedder, str) else "precomputed"
        return given, str(EmbedderSpec.parse(spec)), False
    if embedder is None or isinstance(embedder, str):
        embedder = make_embedder(
            embedder or DEFAULT_EMBEDDER, trust_remote_code=trust_remote_code, allow_remote_code=allow_remote_code
        )
    vectors = embed_texts(embedder, outcomes.prompts, cache=cache, progress=progress)
    return vectors.astype(np.float64), embedder.spec, embedder.trust_remote_code


def train(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    *,
    embedder: str | Embedder | None = None,
    embeddings: np.ndarray | None = None,
    n_clusters: int | None = None,
    seed: int = DEFAULT_SEED,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    max_iter: int = 300,
    n_init: int = 10,
    normalization: str = "l2",
    dtype: str = "float32",
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
    trust_remote_code: bool = False,
    allow_remote_code: bool = False,
) -> lc.LumivorCheckpoint:
    """Train a validated checkpoint from an outcome table and model prices.

    Parameters
    ----------
    outcomes : the gathered outcome table (`read_outcomes`).
    prices : USD per 1M input/output tokens of every model in `outcomes`.
    embedder : a spec string (default `DEFAULT_EMBEDDER`) or an embedder; with precomputed
        `embeddings` (or `outcomes.embeddings`) only its name is recorded ("precomputed" by default).
    n_clusters : K of k-means; default `default_n_clusters(prompts)`.
    seed, max_iter, n_init : scikit-learn KMeans settings, recorded in the checkpoint.
    prior_strength : pseudo-prompts of the Beta prior that shrinks per-cluster error rates.
    normalization : "l2" (unit-length embeddings) or "none".
    dtype : precision of the centres, "float32" or "float64".
    """
    try:
        from sklearn.cluster import KMeans
        from sklearn.metrics import silhouette_score
    except ImportError:
        raise LumivorError('training needs scikit-learn: pip install "lumivor-core[train]"') from None
    if dtype not in ("float32", "float64"):
        raise LumivorError(f"dtype must be float32 or float64, got {dtype}")
    model_prices = require_prices(outcomes.models, prices, outcomes.source)
    never_scored = np.isnan(outcomes.scores).all(axis=0)
    if never_scored.any():
        model = outcomes.models[int(np.argmax(never_scored))]
        raise LumivorError(f"{outcomes.source}: model '{model}' has no scored prompt; drop its rows or score some")
    k = default_n_clusters(outcomes.n_prompts) if n_clusters is None else int(n_clusters)
    if k < 1:
        raise LumivorError(f"the number of clusters must be at least 1, got {k}")
    if outcomes.n_prompts < k:
        raise LumivorError(f"{outcomes.source}: {outcomes.n_prompts} prompts are fewer than the {k} clusters asked for")

    vectors, spec, trusted = _embeddings_for(
        outcomes, embedder, embeddings, cache, progress, allow_remote_code, trust_remote_code
    )
    points = normalize(vectors, normalization)
    kmeans = KMeans(n_clusters=k, random_state=seed, max_iter=max_iter, n_init=n_init, algorithm="lloyd")
    labels = kmeans.fit_predict(points)
    if len(np.unique(labels)) < k:
        raise LumivorError(
            f"{outcomes.source}: the prompts form fewer than {k} distinct clusters; ask for fewer (--clusters)"
        )
    errors = error_rates(outcomes.scores, labels, k, prior_strength)
    sizes = np.bincount(labels, minlength=k)
    bias_min, bias_max = cost_bias_range(errors, [p.mean for p in model_prices], sizes)

    metrics: dict[str, Any] = {
        "n_samples": outcomes.n_prompts,
        "cluster_sizes": sizes.tolist(),
        "inertia": float(kmeans.inertia_),
    }
    if 1 < k < outcomes.n_prompts:
        sample = min(SILHOUETTE_SAMPLE, outcomes.n_prompts)
        metrics["silhouette_score"] = float(silhouette_score(points, labels, sample_size=sample, random_state=seed))

    document = {
        "version": checkpoints.FORMAT_VERSION,
        "embedding": {"model": spec, "dtype": dtype, "trust_remote_code": trusted},
        "clustering": {
            "n_clusters": k,
            "random_state": seed,
            "max_iter": max_iter,
            "n_init": n_init,
            "algorithm": "lloyd",
            "normalization": normalization,
        },
        "routing": {"cost_bias_min": bias_min, "cost_bias_max": bias_max},
        "models": [
            {
                "model_id": model,
                "cost_per_1m_input_tokens": price.input,
                "cost_per_1m_output_tokens": price.output,
                "error_rates": errors[j].tolist(),
            }
            for j, (model, price) in enumerate(zip(outcomes.models, model_prices))
        ],
        "metrics": metrics,
        "cluster_centers": kmeans.cluster_centers_.tolist(),
    }
    return checkpoints.from_document(document)


def add_model(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes,
    model: str,
    price: Price,
    *,
    embedder: Embedder | None = None,
    embeddings: np.ndarray | None = None,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
    allow_remote_code: bool = False,
    base_url: str | None = None,
) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint with one more model, its error rates from a (small) scored set.

    The engine assigns the prompts to the existing clusters; centres, settings and the other
    models stay as they are, the cost-bias range included.
    """
    if model in checkpoints.model_ids(checkpoint):
        raise LumivorError(f"model '{model}' is already in the checkpoint; use reprice, or remove-model first")
    if model not in outcomes.models:
        raise LumivorError(f"{outcomes.source}: no rows for model '{model}'; it has: {', '.join(outcomes.models)}")
    column = outcomes.models.index(model)
    scored = np.flatnonzero(~np.isnan(outcomes.scores[:, column]))
    if scored.size == 0:
        raise LumivorError(f"{outcomes.source}: model '{model}' has no scored prompt")
    subset = outcomes.subset(scored)
    router = Router(checkpoint, embedder=embedder, cache=cache, allow_remote_code=allow_remote_code, base_url=base_url)
    given = embeddings if embeddings is not None else outcomes.embeddings
    if given is None:
        vectors = router.vectors(subset.prompts, progress=progress)
    else:
        vectors = router.vectors(outcomes.prompts, given)[scored]
    labels = router.clusters(vectors)
    rates = error_rates(subset.scores[:, [column]], labels, checkpoint.n_clusters, prior_strength)[0]
    document = checkpoints.to_document(checkpoint)
    document["models"].append(
        {
            "model_id": model,
            "cost_per_1m_input_tokens": price.input,
            "cost_per_1m_output_tokens": price.output,
            "error_rates": rates.tolist(),
        }
    )
    return checkpoints.from_document(document)


def remove_model(checkpoint: lc.LumivorCheckpoint, model: str) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint without one model."""
    document = checkpoints.to_document(checkpoint)
    kept = [m for m in document["models"] if m["model_id"] != model]
    if len(kept) == len(document["models"]):
        raise LumivorError(
            f"model '{model}' is not in the checkpoint; it has: {', '.join(checkpoints.model_ids(checkpoint))}"
        )
    if not kept:
        raise LumivorError(f"'{model}' is the checkpoint's only model; a checkpoint needs at least one")
    document["models"] = kept
    return checkpoints.from_document(document)


def reprice(checkpoint: lc.LumivorCheckpoint, model: str, price: Price) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint with one model's prices changed."""
    document = checkpoints.to_document(checkpoint)
    for entry in document["models"]:
        if entry["model_id"] == model:
            entry["cost_per_1m_input_tokens"] = price.input
            entry["cost_per_1m_output_tokens"] = price.output
            return checkpoints.from_document(document)
    raise LumivorError(
        f"model '{model}' is not in the checkpoint; it has: {', '.join(checkpoints.model_ids(checkpoint))}"
    )
