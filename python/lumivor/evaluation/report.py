"""The evaluation report: single models, the router's curve, the hull, the oracle, the summary
figures (see `curves`) and their bootstrap intervals.

Quality is the mean score over the prompts where the chosen model was evaluated; the others are
counted (`unscored`) and left out of that mean only. A model scored on fewer than 90 % as many
prompts as the best-covered one is listed but is no baseline (hull, best, cheapest): its mean
comes from other prompts than the rest, often from other benchmarks.

Bootstrap intervals resample prompts with replacement and recompute every figure from the same
routing decisions (the router is not retrained or rerouted).
"""

from __future__ import annotations

import json
import math
from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass, field, fields, replace
from typing import Any

import numpy as np

from ..errors import LumivorError
from .curves import figures, upper_hull

DEFAULT_BOOTSTRAP = 1000
CONFIDENCE = 0.95
_BOOTSTRAP_CHUNK = 100
# Models scored on fewer prompts than this share of the best-covered model's count are no baseline.
MIN_COVERAGE = 0.9
# A jump of the curve's cost between neighbouring biases beyond this share of its span is reported.
COARSE_STEP = 0.25


@dataclass(frozen=True)
class Report:
    """An evaluation: single models, the router's curve, the hull, the oracle and the summary.

    Costs are USD per request; `summary` maps each figure to {value, low, high, replicates}.
    `largest_step` is the widest jump of the curve's cost between neighbouring biases of the
    grid, as a share of the curve's whole cost span (`cost_share`): near 1, a finer grid helps.
    """

    source: str
    n_prompts: int
    models: dict[str, dict[str, Any]]
    curve: list[dict[str, Any]]
    hull: list[dict[str, Any]]
    oracle: dict[str, Any]
    summary: dict[str, dict[str, Any]]
    cost_sources: dict[str, int]
    bootstrap: dict[str, Any]
    ignored_models: list[str] = field(default_factory=list)
    largest_step: dict[str, float] = field(default_factory=dict)
    # With an out-of-distribution guard: its quantile and the share of prompts it flags.
    out_of_distribution: dict[str, float] = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)

    def to_json(self) -> str:
        """The report as JSON (undefined figures are null)."""
        return json.dumps(self.to_dict(), indent=2, allow_nan=False)


def _number(value: Any) -> float | None:
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value)


@dataclass(frozen=True)
class Sums:
    """What a report's figures are made of, as sums over prompts: add the sums of parts of a table
    (`a + b`) to get those of the whole.

    For each model: `model_n` scored prompts, `model_score` their scores' sum, `model_cost` the sum
    of its costs over every prompt. For each bias: `curve_n` prompts whose chosen model was scored,
    `curve_score` and `curve_cost` the sums of the chosen scores and costs, `picks` (biases x models)
    how often each model was chosen. The oracle: `oracle_n` prompts with a score, `oracle_score` the
    sum of their best scores, `oracle_cost` of the picks' costs, `oracle_picks` how often each model
    was picked.
    """

    n: int
    model_n: np.ndarray
    model_score: np.ndarray
    model_cost: np.ndarray
    curve_n: np.ndarray
    curve_score: np.ndarray
    curve_cost: np.ndarray
    picks: np.ndarray
    oracle_n: int
    oracle_score: float
    oracle_cost: float
    oracle_picks: np.ndarray

    @classmethod
    def of(cls, scores: np.ndarray, costs: np.ndarray, selected: np.ndarray) -> Sums:
        """The sums of (prompts x models) scores (NaN: not scored) and costs and the (biases x prompts)
        chosen columns."""
        n, m = scores.shape
        scored = ~np.isnan(scores)
        filled = np.where(scored, scores, 0.0)
        rows = np.arange(n)[None, :]
        chosen_scored = scored[rows, selected]
        best_score = np.where(scored, scores, -np.inf).max(axis=1)
        has_score = np.isfinite(best_score)
        top = scored & (scores == best_score[:, None])
        pick = np.where(top, costs, np.inf).argmin(axis=1)[has_score]
        return cls(
            n=n,
            model_n=scored.sum(axis=0),
            model_score=filled.sum(axis=0),
            model_cost=costs.sum(axis=0),
            curve_n=chosen_scored.sum(axis=1),
            curve_score=(filled[rows, selected] * chosen_scored).sum(axis=1),
            curve_cost=costs[rows, selected].sum(axis=1),
            picks=np.stack([np.bincount(s, minlength=m) for s in selected]),
            oracle_n=int(has_score.sum()),
            oracle_score=float(best_score[has_score].sum()),
            oracle_cost=float(costs[np.flatnonzero(has_score), pick].sum()),
            oracle_picks=np.bincount(pick, minlength=m),
        )

    def __add__(self, other: Sums) -> Sums:
        return Sums(**{f.name: getattr(self, f.name) + getattr(other, f.name) for f in fields(self)})


def measure(
    scores: np.ndarray,
    costs: np.ndarray,
    selected: np.ndarray,
    biases: np.ndarray,
    models: Sequence[str],
    *,
    bootstrap: int = DEFAULT_BOOTSTRAP,
    seed: int = 0,
    source: str = "outcomes",
    cost_sources: Mapping[str, int] | None = None,
    ignored_models: Sequence[str] = (),
    out_of_distribution: Mapping[str, float] | None = None,
) -> Report:
    """The report from (prompts x models) scores and costs and the (biases x prompts) chosen columns."""
    n = scores.shape[0]
    if n == 0:
        raise LumivorError(f"{source}: no prompts to evaluate")
    if bootstrap < 0:
        raise LumivorError(f"the number of bootstrap resamples must be 0 or more, got {bootstrap}")
    scored = ~np.isnan(scores)
    if not scored.any():
        raise LumivorError(f"{source}: no prompt is scored for any of the models {', '.join(models)}")
    sums = Sums.of(scores, costs, selected)
    filled = np.where(scored, scores, 0.0)
    rows = np.arange(n)[None, :]
    chosen_scored = scored[rows, selected]
    replicates = _bootstrap(
        filled,
        scored,
        costs,
        filled[rows, selected],
        chosen_scored,
        costs[rows, selected],
        biases,
        bootstrap,
        seed,
        _baseline(sums.model_n),
    )
    report = measure_sums(
        sums,
        biases,
        models,
        source=source,
        cost_sources=cost_sources,
        ignored_models=ignored_models,
        out_of_distribution=out_of_distribution,
    )
    return _with_intervals(report, replicates, bootstrap, seed)


def _baseline(model_n: np.ndarray) -> np.ndarray:
    # Like with like: a model scored on far fewer prompts than the others was likely scored on other
    # kinds of prompt (another benchmark), so its mean is no baseline for the whole table.
    baseline: np.ndarray = model_n >= MIN_COVERAGE * model_n.max()
    return baseline


def measure_sums(
    sums: Sums,
    biases: np.ndarray,
    models: Sequence[str],
    *,
    source: str = "outcomes",
    cost_sources: Mapping[str, int] | None = None,
    ignored_models: Sequence[str] = (),
    out_of_distribution: Mapping[str, float] | None = None,
) -> Report:
    """The report, without bootstrap intervals, from the sums over a table's prompts (`Sums`)."""
    n = sums.n
    if n == 0:
        raise LumivorError(f"{source}: no prompts to evaluate")
    if not sums.model_n.any():
        raise LumivorError(f"{source}: no prompt is scored for any of the models {', '.join(models)}")
    model_n, curve_n = sums.model_n, sums.curve_n
    with np.errstate(invalid="ignore", divide="ignore"):
        model_quality = sums.model_score / model_n
        curve_quality = sums.curve_score / curve_n
    model_cost = sums.model_cost / n
    curve_cost = sums.curve_cost / n
    shares = sums.picks / n
    random_quality = shares @ np.where(model_n > 0, model_quality, np.nan)

    baseline = _baseline(model_n)
    point = figures(np.where(baseline, model_quality, np.nan), model_cost, curve_quality, curve_cost, biases)
    summary = {key: {"value": value, "low": None, "high": None, "replicates": 0} for key, value in point.items()}

    hull = upper_hull(np.where(baseline, model_cost, np.nan), model_quality)
    span = float(curve_cost.max() - curve_cost.min())
    step: dict[str, float] = {}
    if len(biases) > 1 and span > 0:
        widest = int(np.argmax(np.abs(np.diff(curve_cost))))
        step = {
            "from_bias": float(biases[widest]),
            "to_bias": float(biases[widest + 1]),
            "cost_share": float(abs(curve_cost[widest + 1] - curve_cost[widest]) / span),
        }
    m = len(models)
    return Report(
        source=source,
        n_prompts=n,
        models={
            model: {
                "quality": _number(model_quality[j]),
                "cost_per_request": float(model_cost[j]),
                "n": int(model_n[j]),
                "baseline": bool(baseline[j]),
            }
            for j, model in enumerate(models)
        },
        curve=[
            {
                "cost_bias": float(b),
                "quality": _number(curve_quality[i]),
                "cost_per_request": float(curve_cost[i]),
                "share": {model: float(shares[i, j]) for j, model in enumerate(models) if shares[i, j] > 0},
                "unscored": int(n - curve_n[i]),
                "random_quality": _number(random_quality[i]),
            }
            for i, b in enumerate(biases)
        ],
        hull=[
            {"model": models[j], "quality": float(model_quality[j]), "cost_per_request": float(model_cost[j])}
            for j in hull
        ],
        oracle={
            "quality": sums.oracle_score / sums.oracle_n,
            "cost_per_request": sums.oracle_cost / sums.oracle_n,
            "n": sums.oracle_n,
            "share": {
                models[j]: float(c) / sums.oracle_n for j, c in zip(range(m), sums.oracle_picks.tolist()) if c > 0
            },
        },
        summary=summary,
        cost_sources=dict(cost_sources or {}),
        bootstrap={"resamples": 0, "seed": 0, "confidence": CONFIDENCE},
        ignored_models=list(ignored_models),
        largest_step=step,
        out_of_distribution=dict(out_of_distribution or {}),
    )


def _with_intervals(report: Report, replicates: list[dict[str, float | None]], bootstrap: int, seed: int) -> Report:
    """The report with each summary figure's interval over the bootstrap replicates."""
    summary = {}
    for key, entry in report.summary.items():
        entry = dict(entry)
        values = np.array([r[key] for r in replicates if r[key] is not None], dtype=float)
        if values.size:
            tail = (1 - CONFIDENCE) / 2 * 100
            entry.update(
                low=float(np.percentile(values, tail)),
                high=float(np.percentile(values, 100 - tail)),
                replicates=int(values.size),
            )
        summary[key] = entry
    return replace(report, summary=summary, bootstrap={"resamples": bootstrap, "seed": seed, "confidence": CONFIDENCE})


def _bootstrap(
    filled: np.ndarray,
    scored: np.ndarray,
    costs: np.ndarray,
    chosen_score: np.ndarray,
    chosen_scored: np.ndarray,
    chosen_cost: np.ndarray,
    biases: np.ndarray,
    resamples: int,
    seed: int,
    baseline: np.ndarray,
) -> list[dict[str, float | None]]:
    """The figures of each resample of the prompts, as prompt weights (how often each is drawn)."""
    n = filled.shape[0]
    rng = np.random.default_rng(seed)
    hits = (chosen_score * chosen_scored).T
    counted = chosen_scored.T.astype(float)
    model_hits, model_counted = filled, scored.astype(float)
    out = []
    for start in range(0, resamples, _BOOTSTRAP_CHUNK):
        size = min(_BOOTSTRAP_CHUNK, resamples - start)
        draws = rng.integers(0, n, size=(size, n)) + (np.arange(size) * n)[:, None]
        weights = np.bincount(draws.ravel(), minlength=size * n).reshape(size, n).astype(float)
        with np.errstate(invalid="ignore", divide="ignore"):
            curve_q = (weights @ hits) / (weights @ counted)
            model_q = np.where(baseline, (weights @ model_hits) / (weights @ model_counted), np.nan)
        curve_c = weights @ chosen_cost.T / n
        model_c = weights @ costs / n
        for r in range(size):
            out.append(figures(model_q[r], model_c[r], curve_q[r], curve_c[r], biases))
    return out
