"""Training a checkpoint from outcome data, and adding, removing and repricing models.

How error rates are estimated, and the settings training takes, are in `lumivor.estimates`.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

import lumivor_core_ext as lc

from . import checkpoints, ood
from .data import Outcomes, Price
from .embedders import EmbeddingSource
from .errors import LumivorError
from .estimates import (
    AUTO,
    DEFAULT_PRIOR_STRENGTH,
    Settings,
    Trained,
    error_rates_of_sums,
    fit,
    prepare,
    score_sums,
    unlabelled_prompts,
)
from .evidence import Evidence
from .model_selection import DEFAULT_FOLDS, fit_selected
from .routing import Router

__all__ = [
    "Settings",
    "Trained",
    "add_model",
    "add_model_with_evidence",
    "distance_quantiles",
    "remove_model",
    "reprice",
    "train",
    "train_with_evidence",
]


def train(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None = None,
    settings: Settings | None = None,
    *,
    trust_remote_code: bool = False,
    folds: int = DEFAULT_FOLDS,
    prompts: Sequence[str] = (),
) -> lc.LumivorCheckpoint:
    """Train a validated checkpoint from an outcome table and model prices.

    Parameters
    ----------
    outcomes : the gathered outcome table (`read_outcomes`).
    prices : USD per 1M input/output tokens of every model in `outcomes`.
    source : where the embeddings come from: an embedder (default `DEFAULT_EMBEDDER`) with its
        cache and progress, or precomputed embeddings (also taken from `outcomes.embeddings`),
        which the source's embedder name, if any, only names ("precomputed" by default).
    settings : clusters, prior strength, precision, normalisation and k-means settings
        (`Settings`; default `Settings()`). With `n_clusters="auto"`, K and the prior strength
        are chosen by cross-validation (`lumivor.model_selection.train_selected` also returns
        the choice).
    trust_remote_code : the embedder's model may run code that comes with it (recorded).
    folds : folds of the cross-validation with "auto" clusters.
    prompts : more prompts (texts) to fit the centres on, labelled or not: the centres and the
        default K come from them and the outcomes' prompts together (each text once), the error
        rates from the outcomes alone. They are embedded by the embedder, so precomputed
        embeddings cannot be combined with prompts the outcomes lack. With "auto" clusters, K is
        chosen by cross-validation on the outcomes, then the centres are fitted on all prompts.
    """
    return train_with_evidence(
        outcomes, prices, source, settings, trust_remote_code=trust_remote_code, folds=folds, prompts=prompts
    ).checkpoint


def train_with_evidence(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None = None,
    settings: Settings | None = None,
    *,
    trust_remote_code: bool = False,
    folds: int = DEFAULT_FOLDS,
    prompts: Sequence[str] = (),
) -> Trained:
    """`train`, with the score sums and counts behind the checkpoint's error rates (its profile's evidence)."""
    settings = settings or Settings()
    if settings.n_clusters == AUTO:
        trained, _ = fit_selected(
            outcomes, prices, source, settings, folds=folds, trust_remote_code=trust_remote_code, prompts=prompts
        )
        return trained
    pool = outcomes.n_prompts + len(unlabelled_prompts(outcomes, prompts))
    settings.clusters_for(pool, outcomes.source)  # before any embedding
    return fit(prepare(outcomes, prices, source, settings, trust_remote_code, prompts))


def add_model(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes | None,
    model: str,
    price: Price,
    source: EmbeddingSource | None = None,
    *,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint with one more model, its error rates from a (small) scored set, or
    from each cluster's prior (`unobserved_error_rates`) when `outcomes` is None.

    The engine assigns the prompts the model was scored on to the existing clusters; centres,
    settings and the other models stay as they are, the cost-bias range included. Given
    embeddings (in `source` or `outcomes`) have one row per prompt of `outcomes`.
    """
    return add_model_with_evidence(checkpoint, outcomes, model, price, source, prior_strength=prior_strength).checkpoint


def add_model_with_evidence(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes | None,
    model: str,
    price: Price,
    source: EmbeddingSource | None = None,
    *,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
) -> Trained:
    """`add_model`, with the new model's own evidence: its score sums and counts per cluster
    (zero counts without outcomes)."""
    if model in checkpoints.model_ids(checkpoint):
        raise LumivorError(f"model '{model}' is already in the checkpoint; use reprice, or remove-model first")
    if outcomes is None:
        updated = checkpoints.with_model(
            checkpoint, model, (price.input, price.output), unobserved_error_rates(checkpoint)
        )
        none = np.zeros((1, checkpoint.n_clusters))
        return Trained(updated, Evidence.of_arrays([model], none, none, prior_strength))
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
    totals, counts = score_sums(outcomes.scores[scored][:, [column]], labels, checkpoint.n_clusters)
    rates = error_rates_of_sums(totals, counts, prior_strength)[0]
    updated = checkpoints.with_model(checkpoint, model, (price.input, price.output), rates)
    return Trained(updated, Evidence.of_arrays([model], totals, counts, prior_strength))


def unobserved_error_rates(checkpoint: lc.LumivorCheckpoint) -> np.ndarray:
    """The error rates of a model with no outcomes: on each cluster, the mean error rate of the
    checkpoint's models there.

    Shrinkage with no observations leaves the prior mean, and this is the prior: a model nothing
    is known of yet ranks as the average model on every cluster, until outcomes say otherwise.
    """
    rates: np.ndarray = np.array([m.error_rates for m in checkpoint.models], dtype=np.float64).mean(axis=0)
    return rates


def remove_model(checkpoint: lc.LumivorCheckpoint, model: str) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint without one model."""
    return checkpoints.without_model(checkpoint, model)


def reprice(checkpoint: lc.LumivorCheckpoint, model: str, price: Price) -> lc.LumivorCheckpoint:
    """A copy of the checkpoint with one model's prices changed."""
    return checkpoints.with_prices(checkpoint, model, (price.input, price.output))


def distance_quantiles(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes,
    source: EmbeddingSource | None = None,
    *,
    prompts: Sequence[str] = (),
) -> ood.DistanceQuantiles:
    """Per-cluster quantiles of the (training) prompts' distances to their centres, as the engine
    assigns and measures them: what the out-of-distribution guard compares new prompts with.

    `prompts` are the further prompts training fitted the centres on; those the outcomes lack are
    embedded (the source's given embeddings are the outcomes' only) and measured too.
    """
    router = Router(checkpoint, source)
    vectors = router.vectors(outcomes.prompts, outcomes.embeddings)
    extra = unlabelled_prompts(outcomes, prompts)
    if extra:
        vectors = np.vstack([vectors, router.embed(extra)])
    routes = router.routes(vectors)
    return ood.distance_quantiles(checkpoint, routes.cluster, routes.distance)
