"""How a new router would have done on logged traffic, estimated off-policy, with bootstrap intervals.

Each logged row has the reward the served answer got (its feedback score), the probability the
logging router had of choosing the model it chose, and whether the new router's greedy choice is
that same model. With w = [same] / probability:

- the served value is the mean reward;
- SNIPS (self-normalised inverse propensity) is sum(w * reward) / sum(w);
- DR (doubly robust) is mean(q_new + w * (reward - q_logged)), where q_new and q_logged are a
  reward model's predictions for the new choice and the logged one.

A row logged with probability 1 where the new router chooses another model has no support: the
logging router could not have chosen that model, so no reward of it was ever seen there, and DR
would rest on the reward model alone, which is most optimistic exactly where the new router
moves. On such a row DR counts the served reward plus the reward model's predicted loss, never
its predicted gain: a greedy log alone can show a new router worse, never better.

Percentile bootstrap intervals resample the rows with replacement, the same rows for every
estimate of one resample, so the gain (new minus served) keeps their correlation.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..errors import LumivorError

DEFAULT_RESAMPLES = 1000
LEVEL = 0.95
# Rows x resamples drawn at once: bounds the memory of a bootstrap over a large log.
_CELLS = 4_000_000


@dataclass(frozen=True)
class Interval:
    """An estimate and its bootstrap interval (NaN where it is not defined)."""

    value: float
    low: float
    high: float

    def to_dict(self) -> dict[str, float | None]:
        """The interval as JSON holds it: null for NaN."""
        return {k: None if np.isnan(v) else float(v) for k, v in vars(self).items()}


@dataclass(frozen=True)
class OffPolicy:
    """The served value, the new router's by SNIPS and by DR, and their gains over the served one,
    on `rows` rows of which `matched` the new router would have answered alike and `unsupported`
    it would have answered with a model the logging router could not have chosen."""

    rows: int
    matched: int
    unsupported: int
    served: Interval
    snips: Interval
    dr: Interval
    snips_gain: Interval
    dr_gain: Interval
    resamples: int
    seed: int


def _values(
    counts: np.ndarray | None, reward: np.ndarray, weight: np.ndarray, q_new: np.ndarray, q_logged: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(served, SNIPS, DR) under row counts (resamples x rows; None: each row once)."""
    if counts is None:
        counts = np.ones((1, len(reward)))
    n = counts.sum(axis=1)
    served = counts @ reward / n
    mass = counts @ weight
    with np.errstate(invalid="ignore", divide="ignore"):
        snips = np.where(mass > 0, counts @ (weight * reward) / mass, np.nan)
    dr = counts @ (q_new + weight * (reward - q_logged)) / n
    return served, snips, dr


def estimate(
    reward: np.ndarray,
    probability: np.ndarray,
    same: np.ndarray,
    q_new: np.ndarray,
    q_logged: np.ndarray,
    *,
    resamples: int = DEFAULT_RESAMPLES,
    seed: int = 0,
) -> OffPolicy:
    """SNIPS and DR estimates of a deterministic new router, and the served value, with 95 %
    bootstrap intervals of `resamples` seeded resamples (see the module)."""
    reward, probability = np.asarray(reward, np.float64), np.asarray(probability, np.float64)
    same, q_new, q_logged = np.asarray(same, bool), np.asarray(q_new, np.float64), np.asarray(q_logged, np.float64)
    n = len(reward)
    if n == 0:
        raise LumivorError("no logged rows to estimate on")
    if not (probability > 0).all() or not (probability <= 1).all():
        raise LumivorError("logged probabilities must be in (0, 1]")
    if resamples < 1:
        raise LumivorError(f"the bootstrap needs at least one resample, got {resamples}")
    weight = np.where(same, 1.0 / probability, 0.0)
    unsupported = ~same & (probability >= 1.0)
    q_new = np.where(unsupported, reward - q_logged + np.minimum(q_new, q_logged), q_new)
    point = [float(v[0]) for v in _values(None, reward, weight, q_new, q_logged)]
    rng = np.random.default_rng(seed)
    drawn: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []
    block = max(1, _CELLS // n)
    for start in range(0, resamples, block):
        size = min(block, resamples - start)
        # Each resample's draws, offset into a row of its own, counted in one pass.
        draws = rng.integers(0, n, (size, n)) + (np.arange(size) * n)[:, None]
        counts = np.bincount(draws.ravel(), minlength=size * n).reshape(size, n).astype(np.float64)
        drawn.append(_values(counts, reward, weight, q_new, q_logged))
    served, snips, dr = (np.concatenate([d[i] for d in drawn]) for i in range(3))
    tail = (1 - LEVEL) / 2 * 100

    def interval(value: float, samples: np.ndarray) -> Interval:
        if np.isnan(value) or np.isnan(samples).all():
            return Interval(value, np.nan, np.nan)
        low, high = np.nanpercentile(samples, [tail, 100 - tail])
        return Interval(value, float(low), float(high))

    return OffPolicy(
        rows=n,
        matched=int(same.sum()),
        unsupported=int(unsupported.sum()),
        served=interval(point[0], served),
        snips=interval(point[1], snips),
        dr=interval(point[2], dr),
        snips_gain=interval(point[1] - point[0], snips - served),
        dr_gain=interval(point[2] - point[0], dr - served),
        resamples=resamples,
        seed=seed,
    )
