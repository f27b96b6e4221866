"""The number of clusters and the prior strength, chosen by cross-validation on the training prompts.

The prompts are split into seeded folds. On each fold, k-means clusters the other folds'
prompts once for each K of a small grid (the prior strength does not change the clustering);
for each prior strength, the checkpoint that training builds from that clustering routes the
held-out fold over `evaluate`'s grid of cost biases, and the fold scores it by `auc_router`:
the mean quality over the cost range from the cheapest to the best single model. The candidate
with the best mean over the folds wins (on a tie, fewer clusters, then the stronger prior).

The score is the area rather than APGR: on one fold both rank the candidates alike (APGR is the
area shifted and scaled by the fold's cheapest and best models, the same for every candidate),
but APGR divides by the quality gap between those two, which on a small fold can be close to
zero and let that fold outweigh the others in the mean.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from .data import Outcomes, Price
from .embedders import EmbeddingSource
from .errors import LumivorError
from .estimates import (
    MAX_DEFAULT_CLUSTERS,
    Prepared,
    Settings,
    Trained,
    checkpoint_from_clusters,
    cluster,
    default_n_clusters,
    fit,
    prepare,
)
from .evaluation import evaluate

# K spread geometrically up to the most clusters the default allows; today's rule is added.
CLUSTER_GRID = (2, 4, 8, 16, 32, MAX_DEFAULT_CLUSTERS)
PRIOR_GRID = (3.0, 10.0, 30.0)
# A candidate K leaves at least this many of a fold's training prompts per cluster on average.
MIN_CLUSTER_PROMPTS = 10
SCORE = "auc_router"
DEFAULT_FOLDS = 3


@dataclass(frozen=True)
class Trial:
    """One (K, prior strength) of the grid and its score on each fold (None: not defined there)."""

    n_clusters: int
    prior_strength: float
    scores: list[float | None]

    @property
    def mean(self) -> float | None:
        """The mean score over the folds, or None when a fold has none."""
        if not self.scores or any(s is None for s in self.scores):
            return None
        return float(np.mean([s for s in self.scores if s is not None]))


@dataclass(frozen=True)
class Selection:
    """The choice: K and the prior strength, the folds and seed, and every candidate's scores."""

    n_clusters: int
    prior_strength: float
    folds: int
    seed: int
    candidates: list[Trial]
    score: str = SCORE

    def to_dict(self) -> dict[str, Any]:
        """The choice as the checkpoint's profile keeps it."""
        return {
            "method": "cross-validation",
            "score": self.score,
            "folds": self.folds,
            "seed": self.seed,
            "n_clusters": self.n_clusters,
            "prior_strength": self.prior_strength,
            "candidates": [
                {"n_clusters": c.n_clusters, "prior_strength": c.prior_strength, "mean": c.mean, "folds": c.scores}
                for c in self.candidates
            ],
        }


def cluster_grid(n_prompts: int, folds: int = DEFAULT_FOLDS) -> list[int]:
    """The K to try on `n_prompts` training prompts: `CLUSTER_GRID` and `default_n_clusters`, each
    leaving `MIN_CLUSTER_PROMPTS` of a fold's training prompts per cluster."""
    fold_prompts = n_prompts - math.ceil(n_prompts / folds)
    ceiling = fold_prompts // MIN_CLUSTER_PROMPTS
    return sorted(k for k in {*CLUSTER_GRID, default_n_clusters(n_prompts)} if k <= ceiling)


def select(
    prepared: Prepared,
    *,
    folds: int = DEFAULT_FOLDS,
    clusters: Sequence[int] | None = None,
    priors: Sequence[float] | None = None,
) -> Selection:
    """K and the prior strength of the best mean `auc_router` over `folds` folds of the prompts.

    `clusters` defaults to `cluster_grid`, `priors` to `PRIOR_GRID`.
    """
    from sklearn.model_selection import KFold

    outcomes, seed = prepared.outcomes, prepared.settings.seed
    if folds < 2:
        raise LumivorError(f"cross-validation needs at least 2 folds, got {folds}")
    ks = sorted(set(clusters if clusters is not None else cluster_grid(outcomes.n_prompts, folds)))
    strengths = sorted(set(priors if priors is not None else PRIOR_GRID), reverse=True)
    if ks and ks[0] < 1:
        raise LumivorError(f"numbers of clusters must be at least 1, got {ks[0]}")
    if not ks:
        smallest = math.ceil(2 * MIN_CLUSTER_PROMPTS * folds / (folds - 1))
        raise LumivorError(
            f"{outcomes.source}: {outcomes.n_prompts} prompts are too few to choose the clusters by "
            f"{folds}-fold cross-validation (it needs {smallest}); give the number of clusters"
        )
    scores = np.full((len(ks), len(strengths), folds), np.nan)
    splits = KFold(n_splits=folds, shuffle=True, random_state=seed).split(prepared.points)
    for f, (fit_rows, held_rows) in enumerate(splits):
        part, held = prepared.subset(fit_rows), prepared.subset(held_rows)
        unscored = np.isnan(part.outcomes.scores).all(axis=0)
        if unscored.any():
            model = outcomes.models[int(np.argmax(unscored))]
            raise LumivorError(
                f"{outcomes.source}: model '{model}' is scored on too few prompts for {folds}-fold "
                "cross-validation; give the number of clusters"
            )
        for i, k in enumerate(ks):
            if k > len(fit_rows):
                continue  # more clusters than prompts here: no candidate
            try:
                clustering = cluster(part.points, k, prepared.settings, outcomes.source)
            except LumivorError:  # fewer distinct prompts than K here: no candidate
                continue
            for j, strength in enumerate(strengths):
                checkpoint = checkpoint_from_clusters(clustering, part, strength)
                report = evaluate(checkpoint, held.outcomes, EmbeddingSource(embeddings=held.points), bootstrap=0)
                value = report.summary[SCORE]["value"]
                scores[i, j, f] = np.nan if value is None else value
    # A fold where the cheapest model is also the best has no cost range to score: it says nothing.
    usable = ~np.isnan(scores).all(axis=(0, 1))
    candidates = [
        Trial(k, strength, [None if np.isnan(v) else float(v) for v in scores[i, j, usable]])
        for i, k in enumerate(ks)
        for j, strength in enumerate(strengths)
    ]
    scored = [c for c in candidates if c.mean is not None]
    if not scored:
        raise LumivorError(
            f"{outcomes.source}: no candidate could be scored (on every fold the cheapest model is also "
            "the best, or the prompts form too few distinct clusters); give the number of clusters"
        )
    # Candidates run from fewer clusters to more and from the stronger prior to the weaker: max keeps the first.
    best = max(scored, key=lambda c: c.mean or 0.0)
    return Selection(best.n_clusters, best.prior_strength, folds, seed, candidates)


def train_selected(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None = None,
    settings: Settings | None = None,
    *,
    folds: int = DEFAULT_FOLDS,
    trust_remote_code: bool = False,
    prompts: Sequence[str] = (),
) -> tuple[lc.LumivorCheckpoint, Selection]:
    """Train as `train` does with K and the prior strength chosen by `select` (the prior only when
    the settings give none; their `n_clusters` is not read), and return the checkpoint with the choice.

    The choice is made on the outcomes' prompts alone (only they can be scored); the centres of
    the chosen K are then fitted on them and `prompts` together, as `train` does."""
    trained, selection = fit_selected(
        outcomes, prices, source, settings, folds=folds, trust_remote_code=trust_remote_code, prompts=prompts
    )
    return trained.checkpoint, selection


def fit_selected(
    outcomes: Outcomes,
    prices: Mapping[str, Price],
    source: EmbeddingSource | None = None,
    settings: Settings | None = None,
    *,
    folds: int = DEFAULT_FOLDS,
    trust_remote_code: bool = False,
    prompts: Sequence[str] = (),
) -> tuple[Trained, Selection]:
    """`train_selected`, with the evidence behind the checkpoint's error rates."""
    settings = settings or Settings()
    prepared = prepare(outcomes, prices, source, settings, trust_remote_code, prompts)
    priors = None if settings.prior_strength is None else [settings.prior_strength]
    selection = select(prepared, folds=folds, priors=priors)
    chosen = replace(settings, n_clusters=selection.n_clusters, prior_strength=selection.prior_strength)
    return fit(replace(prepared, settings=chosen)), selection
