"""Does routing pay? Cost–quality curves of a router on held-out outcomes, baselines, calibration.

`evaluate` routes every prompt of an outcome table at each cost bias of a grid (one engine batch
per bias, embeddings computed once) and measures the chosen models' mean score (quality) and mean
cost per request. It sets these against the baselines on the same prompts: every single model,
the upper convex hull of their (cost, quality) points (the best that a fixed random mix of single
models reaches at each cost), a random router with the router's shares of calls, and the oracle
(on each prompt the cheapest of the models that score best).

Quality is the mean score over the prompts where the chosen model was evaluated; the others are
counted (`unscored`) and left out of that mean only. A model scored on fewer than 90 % as many
prompts as the best-covered one is listed but is no baseline (hull, best, cheapest): its mean
comes from other prompts than the rest, often from other benchmarks. Cost per request of a (prompt, model) cell is
taken, in this order, from:

- `observed`: the table's `cost`;
- `tokens`: the checkpoint's prices times the cell's `input_tokens` and `output_tokens` (a missing
  count adds nothing, so a table with input tokens only prices the input only);
- `model_average`: the model's mean cost over the cells of the table where it is known;
- `list_price`: for a model with no known cost at all, its mean list price per token times the
  table's mean tokens per request (1,000 tokens when the table has no token counts).

The report counts the cells of each source.

Summary figures, all over the cost range from the cheapest to the best single model:

- `auc_router`, `auc_hull`: area under the curve divided by the width of the range, i.e. the mean
  quality over it. The router's curve there is the line through its Pareto-efficient points
  (mixing two neighbouring biases reaches any point between them), flat beyond the dearest and
  joined to the cheapest model's point below the cheapest (mixing with that model).
- `apgr`: (auc_router - cheapest quality) / (best quality - cheapest quality), the share of the
  gap between the cheapest and the best single model that the router recovers, averaged over
  cost; `apgr_hull` is the same for the hull (a random mix of the two models alone gets 0.5).
- `cost_at_95` (99, 100), `bias_at_95`, `saving_at_95`: the cheapest grid point whose quality is
  at least 95 % of the best single model's, and its saving against that model's cost.
- `quality_at_cheapest_cost`: the best quality of a grid point costing no more than the cheapest
  single model.
- At the cost bias nearest 0.5: the router's quality and cost, the hull's quality at that cost
  (`hull_quality_at_bias`) and the hull's cost for that quality (`hull_cost_at_bias`).

Bootstrap intervals resample prompts with replacement and recompute every figure from the same
routing decisions (the router is not retrained or rerouted).
"""

from __future__ import annotations

import json
import math
import os
import secrets
from collections.abc import Callable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from . import checkpoints
from .data import Outcomes, Price
from .embedders import EmbeddingCache
from .errors import LumivorError
from .routing import Router

DEFAULT_BIASES = "0:1:101"
DEFAULT_BOOTSTRAP = 1000
CONFIDENCE = 0.95
QUALITY_FRACTIONS = (0.95, 0.99, 1.0)
NOMINAL_TOKENS = 1000.0
COST_SOURCES = ("observed", "tokens", "model_average", "list_price")
# Figures equal up to rounding count as meeting a target.
_TOLERANCE = 1e-12
_BOOTSTRAP_CHUNK = 100
REFINE_POINTS = 20
# Models scored on fewer prompts than this share of the best-covered model's count are no baseline.
MIN_COVERAGE = 0.9
# A jump of the curve's cost between neighbouring biases beyond this share of its span is reported.
COARSE_STEP = 0.25


def parse_biases(text: str) -> np.ndarray:
    """'START:STOP:COUNT' -> COUNT evenly spaced cost biases from START to STOP, within [0, 1].

    Several ranges joined by commas make one grid, e.g. a denser stretch: '0:0.05:51,0.05:1:20'.
    """
    hint = (
        f"cost biases '{text}': give a range START:STOP:COUNT within [0, 1] with START < STOP and "
        f"COUNT >= 2, e.g. {DEFAULT_BIASES} (several joined by commas)"
    )
    ranges = []
    for part in text.split(","):
        fields = part.split(":")
        if len(fields) != 3:
            raise LumivorError(hint)
        try:
            start, stop, count = float(fields[0]), float(fields[1]), int(fields[2])
        except ValueError:
            raise LumivorError(hint) from None
        if not (0.0 <= start < stop <= 1.0) or count < 2:
            raise LumivorError(hint)
        ranges.append(np.linspace(start, stop, count))
    return check_biases(np.concatenate(ranges))


def check_biases(biases: Sequence[float] | np.ndarray) -> np.ndarray:
    """The cost biases as a sorted float64 array; each must be a number in [0, 1]."""
    grid = np.asarray(biases, dtype=np.float64).ravel()
    if grid.size == 0:
        raise LumivorError("no cost bias to evaluate; give at least one in [0, 1]")
    bad = ~(np.isfinite(grid) & (grid >= 0.0) & (grid <= 1.0))
    if bad.any():
        raise LumivorError(f"cost bias {grid[np.argmax(bad)]!r} is not a number in [0, 1]")
    return np.unique(grid)


def request_costs(outcomes: Outcomes, prices: Sequence[Price]) -> tuple[np.ndarray, dict[str, int]]:
    """USD per request of each (prompt, model) cell, and how many cells each source gave.

    `prices` are those of `outcomes.models`, in order; see the module's notes for the sources.
    """
    per_input = np.array([p.input for p in prices]) / 1e6
    per_output = np.array([p.output for p in prices]) / 1e6
    tokens_in, tokens_out = outcomes.input_tokens, outcomes.output_tokens
    observed = ~np.isnan(outcomes.cost)
    has_tokens = ~observed & ~(np.isnan(tokens_in) & np.isnan(tokens_out))
    from_tokens = np.nan_to_num(tokens_in) * per_input + np.nan_to_num(tokens_out) * per_output
    cost = np.where(observed, outcomes.cost, np.where(has_tokens, from_tokens, np.nan))

    known = ~np.isnan(cost)
    known_per_model = known.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        model_average = np.where(known_per_model > 0, np.nansum(cost, axis=0) / known_per_model, np.nan)
    any_tokens = ~(np.isnan(tokens_in) & np.isnan(tokens_out))
    tokens_per_request = (
        float((np.nan_to_num(tokens_in) + np.nan_to_num(tokens_out))[any_tokens].mean())
        if any_tokens.any()
        else NOMINAL_TOKENS
    )
    list_price = (per_input + per_output) / 2.0 * tokens_per_request
    fallback = np.where(known_per_model > 0, model_average, list_price)
    missing = ~known
    sources = {
        "observed": int(observed.sum()),
        "tokens": int(has_tokens.sum()),
        "model_average": int((missing & (known_per_model > 0)).sum()),
        "list_price": int((missing & (known_per_model == 0)).sum()),
    }
    return np.where(known, cost, fallback[None, :]), sources


# --- piecewise-linear curves over cost ------------------------------------------------------


def pareto_points(costs: np.ndarray, qualities: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The points no other point beats on both cost and quality, by rising cost (and quality)."""
    costs, qualities = np.asarray(costs, float), np.asarray(qualities, float)
    valid = ~(np.isnan(costs) | np.isnan(qualities))
    costs, qualities = costs[valid], qualities[valid]
    order = np.lexsort((-qualities, costs))
    costs, qualities = costs[order], qualities[order]
    best_before = np.maximum.accumulate(np.concatenate([[-np.inf], qualities[:-1]]))
    keep = qualities > best_before
    return costs[keep], qualities[keep]


def upper_hull(costs: np.ndarray, qualities: np.ndarray) -> np.ndarray:
    """Indices of the vertices of the upper convex hull, from the cheapest point to the best one.

    Among equal costs the better point counts; points dearer than the best are dominated.
    """
    costs, qualities = np.asarray(costs, float), np.asarray(qualities, float)
    valid = np.flatnonzero(~(np.isnan(costs) | np.isnan(qualities)))
    order = valid[np.lexsort((-qualities[valid], costs[valid]))]
    hull: list[int] = []
    best = -np.inf
    for i in order:
        if qualities[i] <= best:  # dominated by a cheaper point
            continue
        best = qualities[i]
        while len(hull) >= 2:
            a, b = hull[-2], hull[-1]
            # Drop b when it lies on or under the chord from a to i (costs rise strictly here).
            chord = qualities[a] + (qualities[i] - qualities[a]) * (costs[b] - costs[a]) / (costs[i] - costs[a])
            if qualities[b] > chord + _TOLERANCE:
                break
            hull.pop()
        hull.append(int(i))
    return np.array(hull, dtype=np.intp)


def _mean_over(xs: np.ndarray, ys: np.ndarray, low: float, high: float) -> float:
    """Mean over [low, high] of the line through (xs, ys), flat beyond the last point."""
    knots = np.unique(np.concatenate([[low, high], xs[(xs > low) & (xs < high)]]))
    values = np.interp(knots, xs, ys)
    return float(np.sum((values[1:] + values[:-1]) / 2.0 * np.diff(knots)) / (high - low))


# --- the figures ------------------------------------------------------------------------------


def figures(
    model_quality: np.ndarray,
    model_cost: np.ndarray,
    curve_quality: np.ndarray,
    curve_cost: np.ndarray,
    biases: np.ndarray,
    bias: float = 0.5,
) -> dict[str, float | None]:
    """The summary figures (see the module's notes) from the single models' and the curve's points."""
    out: dict[str, float | None] = {}
    rated = ~np.isnan(model_quality)
    hull = upper_hull(np.where(rated, model_cost, np.nan), model_quality)
    if hull.size == 0:
        raise LumivorError("no model has a scored prompt on these outcomes")
    cheap, best = hull[0], hull[-1]
    q_cheap, c_cheap = float(model_quality[cheap]), float(model_cost[cheap])
    q_best, c_best = float(model_quality[best]), float(model_cost[best])
    hull_x, hull_y = model_cost[hull], model_quality[hull]
    out.update(best_quality=q_best, best_cost=c_best, cheapest_quality=q_cheap, cheapest_cost=c_cheap)

    router_x, router_y = pareto_points(curve_cost, curve_quality)
    if router_x.size and router_x[0] > c_cheap:
        router_x, router_y = np.concatenate([[c_cheap], router_x]), np.concatenate([[q_cheap], router_y])
    if c_best > c_cheap and router_x.size:
        out["auc_router"] = _mean_over(router_x, router_y, c_cheap, c_best)
        out["auc_hull"] = _mean_over(hull_x, hull_y, c_cheap, c_best)
    else:  # the cheapest model is the best: there is no range to trade over
        out["auc_router"] = out["auc_hull"] = None
    gap = q_best - q_cheap
    for name, auc in (("apgr", out["auc_router"]), ("apgr_hull", out["auc_hull"])):
        out[name] = (auc - q_cheap) / gap if auc is not None and gap > 0 else None

    meets_target = np.nan_to_num(curve_quality, nan=-np.inf)
    for fraction in QUALITY_FRACTIONS:
        key = f"{round(fraction * 100)}"
        reached = np.flatnonzero(meets_target >= fraction * q_best - _TOLERANCE)
        if reached.size:
            pick = _pick(curve_quality, curve_cost, reached, cheapest=True)
            cost = float(curve_cost[pick])
            out[f"bias_at_{key}"] = float(biases[pick])
            out[f"cost_at_{key}"] = cost
            out[f"saving_at_{key}"] = 1.0 - cost / c_best if c_best > 0 else None
        else:
            out[f"bias_at_{key}"] = out[f"cost_at_{key}"] = out[f"saving_at_{key}"] = None
    cheap_enough = (curve_cost <= c_cheap * (1 + 1e-9) + _TOLERANCE) & ~np.isnan(curve_quality)
    out["quality_at_cheapest_cost"] = float(curve_quality[cheap_enough].max()) if cheap_enough.any() else None

    at = int(np.argmin(np.abs(biases - bias)))
    q_at, c_at = curve_quality[at], float(curve_cost[at])
    out["bias"] = float(biases[at])
    out["quality_at_bias"] = None if np.isnan(q_at) else float(q_at)
    out["cost_at_bias"] = c_at
    out["hull_quality_at_bias"] = float(np.interp(c_at, hull_x, hull_y)) if c_at >= c_cheap else None
    out["hull_cost_at_bias"] = (
        float(np.interp(q_at, hull_y, hull_x)) if not np.isnan(q_at) and q_cheap <= q_at <= q_best else None
    )
    return out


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

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)

    def to_json(self) -> str:
        """The report as JSON (undefined figures are null)."""
        return json.dumps(self.to_dict(), indent=2, allow_nan=False)

    def to_markdown(self) -> str:
        """A table a person reads."""
        return _markdown(self)


def _number(value: Any) -> float | None:
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value)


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
) -> Report:
    """The report from (prompts x models) scores and costs and the (biases x prompts) chosen columns."""
    n, m = scores.shape
    if n == 0:
        raise LumivorError(f"{source}: no prompts to evaluate")
    if bootstrap < 0:
        raise LumivorError(f"the number of bootstrap resamples must be 0 or more, got {bootstrap}")
    scored = ~np.isnan(scores)
    if not scored.any():
        raise LumivorError(f"{source}: no prompt is scored for any of the models {', '.join(models)}")
    filled = np.where(scored, scores, 0.0)
    rows = np.arange(n)[None, :]
    chosen_score = filled[rows, selected]  # (biases x prompts)
    chosen_scored = scored[rows, selected]
    chosen_cost = costs[rows, selected]

    model_n = scored.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        model_quality = filled.sum(axis=0) / model_n
        curve_n = chosen_scored.sum(axis=1)
        curve_quality = (chosen_score * chosen_scored).sum(axis=1) / curve_n
    model_cost = costs.mean(axis=0)
    curve_cost = chosen_cost.mean(axis=1)
    shares = np.stack([np.bincount(s, minlength=m) for s in selected]) / n
    random_quality = shares @ np.where(model_n > 0, model_quality, np.nan)

    # Like with like: a model scored on far fewer prompts than the others was likely scored on other
    # kinds of prompt (another benchmark), so its mean is no baseline for the whole table.
    baseline = model_n >= MIN_COVERAGE * model_n.max()
    point = figures(np.where(baseline, model_quality, np.nan), model_cost, curve_quality, curve_cost, biases)
    replicates = _bootstrap(
        filled, scored, costs, chosen_score, chosen_scored, chosen_cost, biases, bootstrap, seed, baseline
    )
    summary = {}
    for key, value in point.items():
        entry: dict[str, Any] = {"value": value, "low": None, "high": None, "replicates": 0}
        values = np.array([r[key] for r in replicates if r[key] is not None], dtype=float)
        if values.size:
            tail = (1 - CONFIDENCE) / 2 * 100
            entry.update(
                low=float(np.percentile(values, tail)),
                high=float(np.percentile(values, 100 - tail)),
                replicates=int(values.size),
            )
        summary[key] = entry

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
    best_score = np.where(scored, scores, -np.inf).max(axis=1)
    has_score = np.isfinite(best_score)
    top = scored & (scores == best_score[:, None])
    pick = np.where(top, costs, np.inf).argmin(axis=1)[has_score]
    oracle_rows = np.flatnonzero(has_score)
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
            "quality": float(best_score[has_score].mean()),
            "cost_per_request": float(costs[oracle_rows, pick].mean()),
            "n": int(has_score.sum()),
            "share": {models[j]: float(c) / len(pick) for j, c in enumerate(np.bincount(pick, minlength=m)) if c > 0},
        },
        summary=summary,
        cost_sources=dict(cost_sources or {}),
        bootstrap={"resamples": bootstrap, "seed": seed, "confidence": CONFIDENCE},
        ignored_models=list(ignored_models),
        largest_step=step,
    )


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


# --- routing the grid ---------------------------------------------------------------------------


def _router(router: Router | lc.LumivorCheckpoint | str | Path, cache: EmbeddingCache | None) -> Router:
    if isinstance(router, Router):
        return router
    if isinstance(router, (str, Path)):
        return Router.from_checkpoint(router, cache=cache)
    return Router(router, cache=cache)


def _columns(router: Router, outcomes: Outcomes) -> tuple[list[int], list[str]]:
    """The outcome columns of the checkpoint's models, in its order, and the table's other models."""
    missing = [m for m in router.models if m not in outcomes.models]
    if missing:
        names = ", ".join(f"'{m}'" for m in missing)
        raise LumivorError(
            f"{outcomes.source}: no outcomes for the checkpoint's model(s) {names}; "
            f"the table has: {', '.join(outcomes.models)}"
        )
    return [outcomes.models.index(m) for m in router.models], [m for m in outcomes.models if m not in router.models]


def route_grid(router: Router, embeddings: np.ndarray, biases: np.ndarray) -> np.ndarray:
    """The chosen model (index into `router.models`) of each prompt at each bias: (biases x prompts)."""
    index = {model: j for j, model in enumerate(router.models)}
    selected = np.empty((len(biases), len(embeddings)), dtype=np.intp)
    for i, bias in enumerate(biases):
        results = router.route_embeddings(embeddings, float(bias))
        selected[i] = np.fromiter((index[r.selected_model] for r in results), dtype=np.intp, count=len(results))
    return selected


@dataclass(frozen=True)
class _Table:
    """The outcomes restricted to the checkpoint's models, in its order, with costs per request."""

    scores: np.ndarray
    costs: np.ndarray
    models: list[str]
    sources: dict[str, int]
    ignored: list[str]


def _table(router: Router, outcomes: Outcomes) -> _Table:
    columns, ignored = _columns(router, outcomes)
    prices = [Price(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in router.checkpoint.models]
    restricted = Outcomes(
        prompt_ids=outcomes.prompt_ids,
        prompts=outcomes.prompts,
        models=list(router.models),
        scores=outcomes.scores[:, columns],
        cost=outcomes.cost[:, columns],
        input_tokens=outcomes.input_tokens[:, columns],
        output_tokens=outcomes.output_tokens[:, columns],
        source=outcomes.source,
    )
    costs, sources = request_costs(restricted, prices)
    return _Table(restricted.scores, costs, restricted.models, sources, ignored)


def _grid(biases: Sequence[float] | np.ndarray | str) -> np.ndarray:
    return parse_biases(biases) if isinstance(biases, str) else check_biases(biases)


def evaluate(
    router: Router | lc.LumivorCheckpoint | str | Path,
    outcomes: Outcomes,
    *,
    biases: Sequence[float] | np.ndarray | str = DEFAULT_BIASES,
    bootstrap: int = DEFAULT_BOOTSTRAP,
    seed: int = 0,
    embeddings: np.ndarray | None = None,
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
) -> Report:
    """Route held-out outcomes at each cost bias and measure quality and cost against the baselines.

    `router` is a Router, a checkpoint or its path; `embeddings` (or `outcomes.embeddings`), one
    row per prompt, replace embedding the text. Models of the table that the checkpoint lacks are
    left out and named in `Report.ignored_models`.
    """
    grid = _grid(biases)
    if outcomes.n_prompts == 0:
        raise LumivorError(f"{outcomes.source}: no prompts to evaluate")
    router = _router(router, cache)
    table = _table(router, outcomes)
    given = embeddings if embeddings is not None else outcomes.embeddings
    selected = route_grid(router, router.vectors(outcomes.prompts, given, progress=progress), grid)
    return measure(
        table.scores,
        table.costs,
        selected,
        grid,
        table.models,
        bootstrap=bootstrap,
        seed=seed,
        source=outcomes.source,
        cost_sources=table.sources,
        ignored_models=table.ignored,
    )


# --- calibration --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Calibration:
    """The calibrated cost bias and what it gives on the evaluation data (cost in USD per request)."""

    cost_bias: float
    quality: float | None
    cost_per_request: float
    share: dict[str, float]
    target: dict[str, Any]

    def to_dict(self) -> dict[str, Any]:
        result = asdict(self)
        result["cost_per_1000_requests"] = self.cost_per_request * 1000.0
        return result


def calibrate(
    report: Report,
    *,
    target_quality: float | None = None,
    relative_quality: float | None = None,
    max_cost: float | None = None,
    max_share: Mapping[str, float] | None = None,
) -> Calibration:
    """The cost bias of the report's grid that meets every target given.

    With a quality target (absolute, or `relative_quality` times the best single model's) it is
    the cheapest such bias; with caps only (`max_cost` in USD per 1,000 requests, `max_share`
    {model: largest fraction of calls}) the one of highest quality. Among biases that give the same
    quality and cost, the middle one. An unreachable target is an error naming the nearest point.
    """
    if target_quality is not None and relative_quality is not None:
        raise LumivorError("give a target quality or a relative quality, not both")
    caps = dict(max_share or {})
    if target_quality is None and relative_quality is None and max_cost is None and not caps:
        raise LumivorError("give a target: a quality, a relative quality, a maximum cost or a maximum share")
    target: dict[str, Any] = {}
    quality_floor = None
    if relative_quality is not None:
        if not (math.isfinite(relative_quality) and relative_quality > 0):
            raise LumivorError(f"relative quality must be a positive fraction such as 0.95, got {relative_quality}")
        best = report.summary["best_quality"]["value"]
        quality_floor = relative_quality * best
        target.update(relative_quality=relative_quality, best_quality=best)
    if target_quality is not None:
        if not (0.0 <= target_quality <= 1.0):
            raise LumivorError(f"target quality must be in [0, 1], got {target_quality}")
        quality_floor = target_quality
    if quality_floor is not None:
        target["quality"] = quality_floor
    if max_cost is not None:
        if not (math.isfinite(max_cost) and max_cost >= 0):
            raise LumivorError(f"maximum cost must be a non-negative number of USD per 1,000 requests, got {max_cost}")
        target["max_cost_per_1000_requests"] = max_cost
    for model, fraction in caps.items():
        if model not in report.models:
            raise LumivorError(
                f"--max-share: model '{model}' is not routed to; the models are: {', '.join(report.models)}"
            )
        if not (0.0 <= fraction <= 1.0):
            raise LumivorError(f"--max-share {model}: the share must be a fraction in [0, 1], got {fraction}")
    if caps:
        target["max_share"] = caps

    quality = np.array([p["quality"] if p["quality"] is not None else np.nan for p in report.curve])
    cost = np.array([p["cost_per_request"] for p in report.curve]) * 1000.0
    shortfalls = []  # per constraint, how far each point misses it (0 when met), relative where it can be
    if quality_floor is not None:
        shortfalls.append(
            np.where(np.isnan(quality), np.inf, np.maximum(0.0, quality_floor - quality) / max(quality_floor, 1e-300))
        )
    if max_cost is not None:
        shortfalls.append(np.maximum(0.0, cost - max_cost) / max(max_cost, 1e-300))
    for model, fraction in caps.items():
        share = np.array([p["share"].get(model, 0.0) for p in report.curve])
        shortfalls.append(np.maximum(0.0, share - fraction))
    miss = np.max(shortfalls, axis=0) if shortfalls else np.zeros(len(report.curve))
    feasible = np.flatnonzero(miss <= _TOLERANCE)
    if feasible.size == 0:
        nearest = report.curve[int(np.argmin(miss))]
        raise LumivorError(
            f"no cost bias reaches {_describe_target(target)} on {report.source}; the nearest is "
            f"{_describe_point(nearest, list(caps))}"
        )
    chosen = report.curve[_pick(quality, cost, feasible, cheapest=quality_floor is not None)]
    return Calibration(
        cost_bias=chosen["cost_bias"],
        quality=chosen["quality"],
        cost_per_request=chosen["cost_per_request"],
        share=chosen["share"],
        target=target,
    )


def calibrate_router(
    router: Router | lc.LumivorCheckpoint | str | Path,
    outcomes: Outcomes,
    *,
    biases: Sequence[float] | np.ndarray | str = DEFAULT_BIASES,
    refine: int = REFINE_POINTS,
    embeddings: np.ndarray | None = None,
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
    target_quality: float | None = None,
    relative_quality: float | None = None,
    max_cost: float | None = None,
    max_share: Mapping[str, float] | None = None,
) -> Calibration:
    """Route the outcomes over the grid and pick the bias that meets the targets (see `calibrate`).

    Then `refine` more biases between the pick's neighbours on the grid are routed and the pick is
    made again over all of them: the price weight grows linearly with the bias while the models'
    prices may span decades, so a coarse grid can step over the point where a dear model gives way.
    """
    grid = _grid(biases)
    if outcomes.n_prompts == 0:
        raise LumivorError(f"{outcomes.source}: no prompts to evaluate")
    router = _router(router, cache)
    table = _table(router, outcomes)
    vectors = router.vectors(
        outcomes.prompts, embeddings if embeddings is not None else outcomes.embeddings, progress=progress
    )
    selected = route_grid(router, vectors, grid)

    def pick(grid: np.ndarray, selected: np.ndarray) -> Calibration:
        report = measure(
            table.scores,
            table.costs,
            selected,
            grid,
            table.models,
            bootstrap=0,
            source=outcomes.source,
            cost_sources=table.sources,
        )
        return calibrate(
            report,
            target_quality=target_quality,
            relative_quality=relative_quality,
            max_cost=max_cost,
            max_share=max_share,
        )

    first = pick(grid, selected)
    if refine <= 0 or len(grid) < 2:
        return first
    at = int(np.searchsorted(grid, first.cost_bias))
    low, high = grid[max(at - 1, 0)], grid[min(at + 1, len(grid) - 1)]
    extra = np.setdiff1d(np.linspace(low, high, refine + 2)[1:-1], grid)
    merged = np.concatenate([grid, extra])
    order = np.argsort(merged, kind="stable")
    return pick(merged[order], np.concatenate([selected, route_grid(router, vectors, extra)])[order])


def _pick(quality: np.ndarray, cost: np.ndarray, among: np.ndarray, *, cheapest: bool) -> int:
    """The index among `among` of lowest cost then highest quality (or highest quality then lowest cost).

    Biases that give the same quality and cost tie; the middle one of them stays clear of the
    edges where the routing changes.
    """
    ranked = np.nan_to_num(quality[among], nan=-np.inf)
    keys = (-ranked, cost[among]) if cheapest else (cost[among], -ranked)
    top = np.lexsort(keys)[0]
    tied = among[(np.abs(cost[among] - cost[among[top]]) <= _TOLERANCE) & (np.abs(ranked - ranked[top]) <= _TOLERANCE)]
    return int(tied[len(tied) // 2])


def _describe_target(target: Mapping[str, Any]) -> str:
    parts = []
    if "quality" in target:
        parts.append(f"quality {target['quality']:.4g}")
    if "max_cost_per_1000_requests" in target:
        parts.append(f"a cost of at most ${target['max_cost_per_1000_requests']:.4g} per 1,000 requests")
    for model, fraction in target.get("max_share", {}).items():
        parts.append(f"at most {fraction:.1%} of calls to '{model}'")
    return " and ".join(parts)


def _describe_point(point: Mapping[str, Any], models: Sequence[str]) -> str:
    quality = "n/a" if point["quality"] is None else f"{point['quality']:.4f}"
    text = (
        f"cost bias {point['cost_bias']:.3g}: quality {quality}, "
        f"${point['cost_per_request'] * 1000:.4g} per 1,000 requests"
    )
    for model in models:
        text += f", {point['share'].get(model, 0.0):.1%} of calls to '{model}'"
    return text


def calibrated_checkpoint(checkpoint: lc.LumivorCheckpoint, cost_bias: float) -> lc.LumivorCheckpoint:
    """A copy whose cost bias 0.5 routes as `cost_bias` does in `checkpoint`; 0 keeps its meaning.

    The engine's price weight is linear in the bias, so the range becomes [low, 2 w - low] with w
    the weight at `cost_bias`: 0 is unchanged (quality only, as trained), 0.5 is the calibrated
    point, 1 is twice as price-minded as it (which may fall short of the old 1 when the calibrated
    bias was under 0.5, or go past it).
    """
    if not 0.0 <= cost_bias <= 1.0:
        raise LumivorError(f"cost bias must be in [0, 1], got {cost_bias}")
    document = checkpoints.to_document(checkpoint)
    low, high = document["routing"]["cost_bias_min"], document["routing"]["cost_bias_max"]
    weight = low + cost_bias * (high - low)
    document["routing"]["cost_bias_max"] = 2.0 * weight - low
    return checkpoints.from_document(document)


# --- outputs ------------------------------------------------------------------------------------


def plot(report: Report, path: str | Path) -> None:
    """Draw quality against cost per 1,000 requests (PNG or any format matplotlib knows by suffix)."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        raise LumivorError('plotting needs matplotlib: pip install "lumivor-core[train]"') from None
    figure = Figure(figsize=(9, 6.5), dpi=120, layout="constrained")
    FigureCanvasAgg(figure)  # a canvas of its own: pyplot's global backend stays untouched
    axes = figure.add_subplot()

    models = [(m, v) for m, v in report.models.items() if v["quality"] is not None]
    model_x = np.array([v["cost_per_request"] for _, v in models]) * 1000
    model_y = np.array([v["quality"] for _, v in models])
    full = np.array([v["baseline"] for _, v in models], dtype=bool)
    axes.scatter(model_x[full], model_y[full], s=18, color="0.45", zorder=3, label="single models")
    if not full.all():
        axes.scatter(
            model_x[~full],
            model_y[~full],
            s=18,
            facecolors="none",
            edgecolors="0.45",
            zorder=3,
            label=f"single models scored on under {MIN_COVERAGE:.0%} of the prompts",
        )
    for (model, _), x, y in zip(models, model_x, model_y):
        axes.annotate(model, (x, y), xytext=(3, 2), textcoords="offset points", fontsize=6, color="0.3")

    vertex_x = np.array([v["cost_per_request"] for v in report.hull]) * 1000
    vertex_y = np.array([v["quality"] for v in report.hull])
    # A mix is linear in cost, so on a log axis its segments bend: draw them through many points.
    right = max(model_x.max(), vertex_x[-1])
    dense = [vertex_x, np.linspace(vertex_x[0], right, 200)]
    lowest = max(vertex_x[0], vertex_x[vertex_x > 0].min(initial=right))
    if right > 0:
        dense.append(np.geomspace(lowest, right, 400))
    hull_x = np.unique(np.concatenate(dense))
    axes.plot(
        hull_x,
        np.interp(hull_x, vertex_x, vertex_y),
        "--",
        color="tab:gray",
        lw=1.2,
        label="best fixed mix of single models (hull)",
    )

    curve = [p for p in report.curve if p["quality"] is not None]
    curve_x = np.array([p["cost_per_request"] for p in curve]) * 1000
    curve_y = np.array([p["quality"] for p in curve])
    axes.plot(curve_x, curve_y, "-o", color="tab:blue", ms=2.5, lw=1.5, zorder=4, label="router (cost bias 0 to 1)")
    offsets = {0.0: (0, 7), 0.5: (-5, 7), 1.0: (0, -12)}  # apart, as 0.5 and 1 often land close
    for p, x, y in zip(curve, curve_x, curve_y):
        for bias, offset in offsets.items():
            if abs(p["cost_bias"] - bias) < 1e-9:
                axes.annotate(
                    f"bias {bias:g}",
                    (x, y),
                    xytext=offset,
                    textcoords="offset points",
                    fontsize=7,
                    color="tab:blue",
                    ha="center",
                )

    oracle = report.oracle
    axes.scatter(
        [oracle["cost_per_request"] * 1000],
        [oracle["quality"]],
        marker="*",
        s=120,
        color="tab:red",
        zorder=5,
        label="oracle (cheapest best model per prompt)",
    )

    every_x = np.concatenate([model_x, curve_x, [oracle["cost_per_request"] * 1000]])
    positive = every_x[every_x > 0]
    if positive.size and positive.max() / positive.min() > 20:  # costs span decades
        if (every_x <= 0).any():  # free models: linear near zero, logarithmic beyond the cheapest paid one
            decade = 10.0 ** math.floor(math.log10(positive.min()))
            axes.set_xscale("symlog", linthresh=decade, linscale=1.0)
        else:
            axes.set_xscale("log")
        axes.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}"))
        if positive.max() / positive.min() < 300:  # few decades: label 2 and 5 between them too
            axes.xaxis.set_minor_formatter(FuncFormatter(lambda x, _: f"{x:g}" if f"{x:.0e}"[0] in "25" else ""))
            axes.tick_params(axis="x", which="minor", labelsize=7)
    axes.set_xlabel("cost per 1,000 requests (USD)")
    axes.set_ylabel("quality (mean score)")
    name = "/".join(Path(report.source).parts[-2:])
    axes.set_title(f"{name}: {report.n_prompts} prompts", fontsize=10)
    axes.grid(True, which="both", alpha=0.25)
    figure.legend(fontsize=8, loc="outside lower center", ncols=3)
    figure.savefig(path)


def write_report(report: Report, directory: str | Path) -> list[Path]:
    """Write report.json, report.md and curve.png into the directory; all three or none."""
    directory = Path(directory)
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise LumivorError(f"{directory}: cannot create the folder: {error}") from None
    targets = [directory / "report.json", directory / "report.md", directory / "curve.png"]
    staged: list[Path] = []
    try:
        for target in targets:
            # Created exclusively, with the permissions the umask gives (mkstemp's 0600 would stick).
            temporary = directory / f".{target.stem}-{secrets.token_hex(6)}{target.suffix}"
            temporary.open("x").close()
            staged.append(temporary)
        staged[0].write_text(report.to_json() + "\n", encoding="utf-8")
        staged[1].write_text(report.to_markdown(), encoding="utf-8")
        plot(report, staged[2])
        for temporary, target in zip(staged, targets):
            os.replace(temporary, target)
    except OSError as error:
        raise LumivorError(f"{directory}: cannot write the report: {error}") from None
    finally:
        for temporary in staged:
            temporary.unlink(missing_ok=True)
    return targets


def _fmt(value: float | None, spec: str = ".3f") -> str:
    return "n/a" if value is None else format(value, spec)


def _with_interval(entry: Mapping[str, Any], spec: str = ".3f", scale: float = 1.0) -> str:
    value, low, high = entry["value"], entry["low"], entry["high"]
    if value is None:
        return "n/a"
    text = format(value * scale, spec)
    if low is not None and high is not None:
        text += f" [{format(low * scale, spec)}, {format(high * scale, spec)}]"
    return text


def _markdown(report: Report) -> str:
    s = report.summary
    k = 1000.0
    models = report.models
    best = report.hull[-1]["model"] if report.hull else "n/a"
    cheapest = report.hull[0]["model"] if report.hull else "n/a"
    resamples = report.bootstrap["resamples"]
    intervals = (
        f"{report.bootstrap['confidence']:.0%} intervals from {resamples} bootstrap resamples of the "
        "prompts in brackets"
        if resamples
        else "no bootstrap intervals"
    )
    lines = [
        f"# Routing evaluation: {report.source}",
        "",
        f"{report.n_prompts} prompts, {len(models)} models, {len(report.curve)} cost biases "
        f"from {report.curve[0]['cost_bias']:g} to {report.curve[-1]['cost_bias']:g}. "
        f"Costs are USD per 1,000 requests; {intervals}.",
        "",
        "Cost of each (prompt, model) cell: "
        + ", ".join(f"{report.cost_sources.get(k_, 0)} {k_.replace('_', ' ')}" for k_ in COST_SOURCES)
        + ".",
    ]
    if report.ignored_models:
        lines += ["", f"Left out (not in the checkpoint): {', '.join(report.ignored_models)}."]
    step = report.largest_step
    if step and step["cost_share"] > COARSE_STEP:
        lines += [
            "",
            f"The grid is coarse: between cost biases {step['from_bias']:g} and {step['to_bias']:g} the "
            f"cost moves by {step['cost_share']:.0%} of its whole span; a finer grid there "
            f"(--biases {step['from_bias']:g}:{step['to_bias']:g}:21) shows what lies between.",
        ]
    lines += [
        "",
        "| | quality | cost / 1,000 requests |",
        "|---|---|---|",
        f"| router at cost bias {_fmt(s['bias']['value'], 'g')} | {_with_interval(s['quality_at_bias'])} | {_with_interval(s['cost_at_bias'], '.4g', k)} |",
        f"| best fixed mix at the router's cost (hull) | {_with_interval(s['hull_quality_at_bias'])} | |",
        f"| best fixed mix at the router's quality (hull) | | {_with_interval(s['hull_cost_at_bias'], '.4g', k)} |",
        f"| best single model ({best}) | {_with_interval(s['best_quality'])} | {_with_interval(s['best_cost'], '.4g', k)} |",
        f"| cheapest single model ({cheapest}) | {_with_interval(s['cheapest_quality'])} | {_with_interval(s['cheapest_cost'], '.4g', k)} |",
        f"| oracle | {report.oracle['quality']:.3f} | {report.oracle['cost_per_request'] * k:.4g} |",
        "",
        "| figure | value |",
        "|---|---|",
        f"| APGR (share of the cheapest-to-best quality gap recovered, mean over cost) | {_with_interval(s['apgr'])} |",
        f"| APGR of the hull (a fixed mix) | {_with_interval(s['apgr_hull'])} |",
        f"| area under the router's curve (mean quality over the cost range) | {_with_interval(s['auc_router'])} |",
        f"| area under the hull | {_with_interval(s['auc_hull'])} |",
        f"| quality at the cheapest model's cost | {_with_interval(s['quality_at_cheapest_cost'])} |",
    ]
    for fraction in QUALITY_FRACTIONS:
        key = f"{round(fraction * 100)}"
        lines.append(
            f"| cost for {fraction:.0%} of the best model's quality (cost bias {_fmt(s[f'bias_at_{key}']['value'], '.2f')}) "
            f"| {_with_interval(s[f'cost_at_{key}'], '.4g', k)}; saving {_with_interval(s[f'saving_at_{key}'], '.1%')} |"
        )
    lines += [
        "",
        "## Single models",
        "",
        f"Models scored on under {MIN_COVERAGE:.0%} as many prompts as the best-covered one are no baseline.",
        "",
        "| model | quality | cost / 1,000 requests | scored prompts | baseline | on the hull |",
        "|---|---|---|---|---|---|",
    ]
    on_hull = {v["model"] for v in report.hull}
    for model, v in sorted(models.items(), key=lambda item: item[1]["cost_per_request"]):
        lines.append(
            f"| {model} | {_fmt(v['quality'])} | {v['cost_per_request'] * k:.4g} | {v['n']} "
            f"| {'yes' if v['baseline'] else 'no'} | {'yes' if model in on_hull else ''} |"
        )
    lines += [
        "",
        "## The router's curve",
        "",
        "| cost bias | quality | random router, same shares | cost / 1,000 requests | unscored | largest shares |",
        "|---|---|---|---|---|---|",
    ]
    every = max(1, (len(report.curve) - 1) // 10)
    shown = sorted(set(range(0, len(report.curve), every)) | {len(report.curve) - 1})
    for i in shown:
        p = report.curve[i]
        top = sorted(p["share"].items(), key=lambda item: -item[1])[:3]
        lines.append(
            f"| {p['cost_bias']:.2f} | {_fmt(p['quality'])} | {_fmt(p['random_quality'])} | {p['cost_per_request'] * k:.4g} "
            f"| {p['unscored']} | {', '.join(f'{m} {f:.0%}' for m, f in top)} |"
        )
    return "\n".join(lines) + "\n"
