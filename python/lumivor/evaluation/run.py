"""Routing held-out outcomes over a grid of cost biases, and the report it gives.

`evaluate` routes every prompt of an outcome table at each cost bias of a grid (one engine batch
per bias, embeddings computed once) and measures the chosen models' mean score (quality) and mean
cost per request. It sets these against the baselines on the same prompts: every single model,
the upper convex hull of their (cost, quality) points (the best that a fixed random mix of single
models reaches at each cost), a random router with the router's shares of calls, and the oracle
(on each prompt the cheapest of the models that score best).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import lumivor_core_ext as lc

from ..data import Outcomes, Price
from ..embedders import EmbeddingSource
from ..errors import LumivorError
from ..presets import check_bias
from ..routing import Router
from .costs import request_costs
from .report import DEFAULT_BOOTSTRAP, Report, measure

DEFAULT_BIASES = "0:1:101"
# Biases that evaluation may add to sample every stretch of constant routing.
REFINE_LIMIT = 1000
# Below this width (near a single-precision step of a bias) a switch of routing is located.
_SWITCH_WIDTH = 1e-7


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
    """The cost biases as a sorted float64 array without repeats; each must be a number in [0, 1]."""
    grid = np.asarray(biases, dtype=np.float64).ravel()
    if grid.size == 0:
        raise LumivorError("no cost bias to evaluate; give at least one in [0, 1]")
    for bias in grid.tolist():
        check_bias(bias)
    return np.unique(grid)


def as_router(router: Router | lc.LumivorCheckpoint | str | Path, source: EmbeddingSource | None) -> Router:
    """A Router from a Router (used as it is), a checkpoint, or a checkpoint's path."""
    if isinstance(router, Router):
        return router
    if isinstance(router, (str, Path)):
        return Router.from_checkpoint(router, source)
    return Router(router, source)


def model_columns(models: Sequence[str], table_models: Sequence[str], source: str) -> tuple[list[int], list[str]]:
    """The column of each of the checkpoint's `models` among a table's, in the checkpoint's order, and the
    table's other models; a checkpoint model without outcomes is an error naming it."""
    missing = [m for m in models if m not in table_models]
    if missing:
        names = ", ".join(f"'{m}'" for m in missing)
        raise LumivorError(
            f"{source}: no outcomes for the checkpoint's model(s) {names}; the table has: {', '.join(table_models)}"
        )
    return [list(table_models).index(m) for m in models], [m for m in table_models if m not in models]


def route_grid(router: Router, vectors: np.ndarray, biases: np.ndarray) -> np.ndarray:
    """The chosen model (index into `router.models`) of each prompt at each bias: (biases x prompts).

    The prompts are assigned to their clusters once; each bias then ranks the clusters.
    """
    clusters = router.clusters(vectors)
    selected = np.empty((len(biases), len(vectors)), dtype=np.intp)
    for i, bias in enumerate(biases):
        selected[i] = router.rankings(float(bias)).best[clusters]
    return selected


def switch_intervals(router: Router, low: float = 0.0, high: float = 1.0) -> list[tuple[float, float]]:
    """Narrow intervals of cost bias, in order, across which the model chosen on some cluster changes.

    As the bias grows every model's score grows by its normalised price times the same weight, so
    a cluster's choice only ever moves to cheaper models: between two biases that choose alike
    nothing changes, and bisection finds every change.
    """
    found = []
    pending = [(low, router.rankings(low).best, high, router.rankings(high).best)]
    while pending:
        a, at_a, b, at_b = pending.pop()
        if np.array_equal(at_a, at_b):
            continue
        if b - a <= _SWITCH_WIDTH:
            found.append((a, b))
            continue
        middle = (a + b) / 2
        at_middle = router.rankings(middle).best
        pending += [(middle, at_middle, b, at_b), (a, at_a, middle, at_middle)]
    return sorted(found)


def complete_grid(router: Router, grid: np.ndarray, limit: int) -> np.ndarray:
    """The grid and, up to `limit` of them, one bias for each stretch of constant routing that it misses.

    The price weight is linear in the bias while prices and quality gaps span decades, so much of
    a curve can lie between two neighbouring biases of an even grid; with every stretch sampled,
    the curve shows every routing the cost bias can give.
    """
    if limit <= 0:
        return grid
    edges = [grid.min(), *(x for pair in switch_intervals(router, grid.min(), grid.max()) for x in pair), grid.max()]
    extra = []
    for start, stop in zip(edges[0::2], edges[1::2]):  # the stretches between switches
        if not ((grid >= start) & (grid <= stop)).any():
            extra.append((start + stop) / 2)
    return np.unique(np.concatenate([grid, extra[:limit]]))


@dataclass(frozen=True)
class OutcomeTable:
    """The outcomes restricted to the checkpoint's models, in its order, with costs per request."""

    scores: np.ndarray
    costs: np.ndarray
    models: list[str]
    sources: dict[str, int]
    ignored: list[str]


def outcome_table(router: Router, outcomes: Outcomes) -> OutcomeTable:
    columns, ignored = model_columns(router.models, outcomes.models, outcomes.source)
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
    return OutcomeTable(restricted.scores, costs, restricted.models, sources, ignored)


def grid_of(biases: Sequence[float] | np.ndarray | str) -> np.ndarray:
    return parse_biases(biases) if isinstance(biases, str) else check_biases(biases)


def evaluate(
    router: Router | lc.LumivorCheckpoint | str | Path,
    outcomes: Outcomes,
    source: EmbeddingSource | None = None,
    *,
    biases: Sequence[float] | np.ndarray | str = DEFAULT_BIASES,
    bootstrap: int = DEFAULT_BOOTSTRAP,
    seed: int = 0,
    refine: int = REFINE_LIMIT,
) -> Report:
    """Route held-out outcomes at each cost bias and measure quality and cost against the baselines.

    `router` is a Router, a checkpoint or its path; `source` says where embeddings come from when
    `router` is not a Router (given embeddings, there or in `outcomes.embeddings`, have one row
    per prompt). Up to `refine` more biases sample the stretches of routing the grid misses (see
    `complete_grid`). Models of the table that the checkpoint lacks are
    left out and named in `Report.ignored_models`.
    """
    grid = grid_of(biases)
    if outcomes.n_prompts == 0:
        raise LumivorError(f"{outcomes.source}: no prompts to evaluate")
    router = as_router(router, source)
    table = outcome_table(router, outcomes)
    vectors = router.vectors(outcomes.prompts, outcomes.embeddings)
    grid = complete_grid(router, grid, refine)
    selected = route_grid(router, vectors, grid)
    flags = router.out_of_distribution(router.routes(vectors))
    guarded = (
        {}
        if flags is None or router.guard is None
        else {"quantile": router.guard.quantile, "share": float(flags.mean())}
    )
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
        out_of_distribution=guarded,
    )
