"""Cost-quality curves: Pareto points, the upper hull of single models, and the summary figures.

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
"""

from __future__ import annotations

import numpy as np

from ..errors import LumivorError
from ..presets import TOLERANCE, pick

__all__ = ["QUALITY_FRACTIONS", "TOLERANCE", "figures", "pareto_points", "pick", "upper_hull"]

QUALITY_FRACTIONS = (0.95, 0.99, 1.0)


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
            if qualities[b] > chord + TOLERANCE:
                break
            hull.pop()
        hull.append(int(i))
    return np.array(hull, dtype=np.intp)


def _mean_over(xs: np.ndarray, ys: np.ndarray, low: float, high: float) -> float:
    """Mean over [low, high] of the line through (xs, ys), flat beyond the last point."""
    knots = np.unique(np.concatenate([[low, high], xs[(xs > low) & (xs < high)]]))
    values = np.interp(knots, xs, ys)
    return float(np.sum((values[1:] + values[:-1]) / 2.0 * np.diff(knots)) / (high - low))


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
        reached = np.flatnonzero(meets_target >= fraction * q_best - TOLERANCE)
        if reached.size:
            chosen = pick(curve_quality, curve_cost, reached, cheapest=True)
            cost = float(curve_cost[chosen])
            out[f"bias_at_{key}"] = float(biases[chosen])
            out[f"cost_at_{key}"] = cost
            out[f"saving_at_{key}"] = 1.0 - cost / c_best if c_best > 0 else None
        else:
            out[f"bias_at_{key}"] = out[f"cost_at_{key}"] = out[f"saving_at_{key}"] = None
    cheap_enough = (curve_cost <= c_cheap * (1 + 1e-9) + TOLERANCE) & ~np.isnan(curve_quality)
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
