"""Exploration: a model drawn for a request from the posteriors of its candidates' quality, with
the probability of every draw known exactly.

The quality of model m on cluster c is Beta-distributed with mean 1 - error_rate[m, c] (the
engine's number, from the checkpoint) and concentration counts[m, c] + prior_strength (the
training's evidence, `lumivor.evidence`; the prior strength alone without evidence): a rate
measured on hundreds of prompts is narrow, the rate of a model added without outcomes is as
wide as the prior. A policy turns these into an explicit probability vector over a request's
candidates, so that whoever draws from it can log the probability of what it drew, which
off-policy estimates need:

- "uniform": every candidate alike;
- "thompson": the probability that each candidate's quality is the highest (probability matching);
- "cost-aware": the probability that each candidate's score is the lowest, its error rate drawn
  from the posterior plus its price term at the request's cost bias as the engine ranks it (the
  engine's score minus its error rate: the price is never weighed here).

The probabilities integrate the Beta densities on a fixed grid with NumPy; each vector depends
on the cluster, the candidates and the cost bias only, so `ExplorationPolicy` keeps them.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .errors import LumivorError
from .estimates import DEFAULT_PRIOR_STRENGTH
from .profile import Profile
from .routing import Router

__all__ = ["GRID_POINTS", "POLICIES", "ExplorationPolicy", "Posteriors", "best_probabilities", "prior_strength"]

POLICIES = ("uniform", "thompson", "cost-aware")
GRID_POINTS = 2048
# No Beta has a mean of exactly 0 or 1: such rates are held this far inside.
_EDGE = 1e-6
# A model with no outcomes under a prior of strength 0 still has a (flat) posterior.
_LEAST_CONCENTRATION = 1.0
# Vectors kept per policy: a gateway sees few (cluster, candidates, bias) combinations.
_CACHED = 4096


def prior_strength(profile: Profile) -> float:
    """The prior strength behind a checkpoint's error rates: the evidence's, else the one chosen by
    cross-validation, else training's default."""
    if profile.evidence is not None:
        return profile.evidence.prior_strength
    chosen = (profile.model_selection or {}).get("prior_strength")
    if isinstance(chosen, (int, float)) and not isinstance(chosen, bool) and math.isfinite(chosen) and chosen >= 0:
        return float(chosen)
    return DEFAULT_PRIOR_STRENGTH


@dataclass(frozen=True)
class Posteriors:
    """Beta(alpha, beta) of each model's quality on each cluster, (models x clusters)."""

    models: tuple[str, ...]
    alpha: np.ndarray
    beta: np.ndarray

    @classmethod
    def of_rates(cls, models: Sequence[str], error_rates: np.ndarray, concentration: np.ndarray) -> Posteriors:
        """The posteriors of mean 1 - error rate and the given concentration (pseudo-outcomes)."""
        mean = np.clip(1.0 - np.asarray(error_rates, dtype=np.float64), _EDGE, 1.0 - _EDGE)
        strength = np.maximum(np.asarray(concentration, dtype=np.float64), _LEAST_CONCENTRATION)
        if mean.shape != strength.shape or mean.shape[0] != len(models):
            raise LumivorError(f"posteriors of {len(models)} models need error rates and counts of one row each")
        return cls(tuple(models), mean * strength, (1.0 - mean) * strength)

    @classmethod
    def of(cls, router: Router) -> Posteriors:
        """The posteriors of a router's checkpoint: its error rates, and its profile's evidence and prior strength."""
        rates = np.array([m.error_rates for m in router.checkpoint.models], dtype=np.float64)
        counts = np.zeros_like(rates)
        evidence = router.profile.evidence
        if evidence is not None and evidence.counts:
            evidence.check(router.checkpoint.n_clusters, "the checkpoint's profile")
            counts = evidence.arrays(router.models)[1]
        return cls.of_rates(router.models, rates, counts + prior_strength(router.profile))


def best_probabilities(
    alpha: np.ndarray, beta: np.ndarray, offsets: np.ndarray | None = None, points: int = GRID_POINTS
) -> np.ndarray:
    """P(candidate i has the highest quality minus its offset), for independent qualities
    Beta(alpha[i], beta[i]); the densities are integrated on `points` cells of [0, 1]."""
    alpha, beta = np.asarray(alpha, dtype=np.float64), np.asarray(beta, dtype=np.float64)
    n = len(alpha)
    if n == 1:
        return np.ones(1)
    shift = np.zeros(n) if offsets is None else np.asarray(offsets, dtype=np.float64)
    x = (np.arange(points) + 0.5) / points
    # Each density as its mass on each cell (the midpoint rule, normalised: no Beta function needed).
    log_density = (alpha[:, None] - 1.0) * np.log(x)[None, :] + (beta[:, None] - 1.0) * np.log1p(-x)[None, :]
    mass = np.exp(log_density - log_density.max(axis=1, keepdims=True))
    mass /= mass.sum(axis=1, keepdims=True)
    edges = np.linspace(0.0, 1.0, points + 1)
    cdf = np.concatenate([np.zeros((n, 1)), np.cumsum(mass, axis=1)], axis=1)
    cdf[:, -1] = 1.0
    probabilities = np.empty(n)
    for i in range(n):
        # Candidate i wins at quality q when every other j has q_j - shift_j below q - shift_i.
        wins = np.ones(points)
        for j in range(n):
            if j != i:
                wins *= np.interp(x - shift[i] + shift[j], edges, cdf[j], left=0.0, right=1.0)
        probabilities[i] = float(mass[i] @ wins)
    total = probabilities.sum()
    if not total > 0:  # every candidate certain of a quality no other can reach: none wins above
        return np.full(n, 1.0 / n)
    probabilities /= total
    return probabilities


class ExplorationPolicy:
    """The sampling distribution over a request's candidates under one of `POLICIES`, for a router."""

    def __init__(self, router: Router, policy: str = "thompson", posteriors: Posteriors | None = None) -> None:
        if policy not in POLICIES:
            raise LumivorError(f"exploration policy '{policy}'? Use one of: {', '.join(POLICIES)}")
        self.router, self.policy = router, policy
        self.posteriors = Posteriors.of(router) if posteriors is None else posteriors
        self._row = {m: i for i, m in enumerate(self.posteriors.models)}
        self._cached = functools.lru_cache(maxsize=_CACHED)(self._probabilities)

    def probabilities(self, cluster: int, candidates: Sequence[str], cost_bias: float) -> np.ndarray:
        """The probability of drawing each candidate (in the order given) for a prompt of `cluster`."""
        vector: np.ndarray = self._cached(cluster, tuple(candidates), float(cost_bias))
        return vector

    def _probabilities(self, cluster: int, candidates: tuple[str, ...], cost_bias: float) -> np.ndarray:
        if self.policy == "uniform":
            return np.full(len(candidates), 1.0 / len(candidates))
        rows = [self._row[m] for m in candidates]
        alpha, beta = self.posteriors.alpha[rows, cluster], self.posteriors.beta[rows, cluster]
        offsets = None
        if self.policy == "cost-aware":
            offsets = self.price_terms(cluster, candidates, cost_bias)
        result = best_probabilities(alpha, beta, offsets)
        result.setflags(write=False)  # shared by every request of the cache entry
        return result

    def price_terms(self, cluster: int, candidates: Sequence[str], cost_bias: float) -> np.ndarray:
        """Each candidate's price term in the engine's score at `cost_bias` on `cluster`: the
        engine's score minus its error rate."""
        ranking = self.router.rankings(cost_bias, list(candidates))
        position = {self.router.models[int(p)]: k for k, p in enumerate(ranking.ranked[cluster].tolist())}
        terms = ranking.score[cluster] - ranking.error_rate[cluster]
        return np.array([float(terms[position[m]]) for m in candidates])
