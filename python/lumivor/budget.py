"""Routing a whole set of prompts within a budget: the one cost bias that spends at most the budget
with the highest expected quality.

The expected cost of sending a prompt to a model is its input tokens times the model's input
price plus the model's output length, learned at training from the outcome table's
`output_tokens` (`output_lengths`, kept in the checkpoint's profile), times its output price.
Input tokens come from the prompt's length (`CHARS_PER_TOKEN`). A model without a learned output length counts input tokens only.

As the cost bias grows, every cluster's choice only moves to cheaper models, so the expected
total cost falls step by step: bisection over the bias finds the smallest bias within the budget,
which keeps the highest expected quality (1 minus the checkpoint's error rate of the chosen model
on each prompt's cluster) that one bias reaches. Everything but the clusters of the prompts is
summed per (cluster, model) first (`ClusterCosts`), so the search itself never reads the prompts
again: one pass to sum, one to route.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .data import Outcomes
from .errors import LumivorError
from .routing import Router

# Characters per token where a prompt's token count is not given (a common rule of thumb for English).
CHARS_PER_TOKEN = 4.0
# Bisection stops when the bias is known to this width (about a single-precision step near 1).
_BIAS_WIDTH = 1e-7


def output_lengths(outcomes: Outcomes) -> dict[str, float]:
    """Each model's mean output tokens over the prompts where the table gives them (models without
    any are left out)."""
    known = ~np.isnan(outcomes.output_tokens)
    return lengths_of_sums(outcomes.models, np.nansum(outcomes.output_tokens, axis=0), known.sum(axis=0))


def lengths_of_sums(models: Sequence[str], sums: np.ndarray, counts: np.ndarray) -> dict[str, float]:
    """{model: sum / count} of the output tokens summed per model, for the models with a count."""
    return {m: float(s) / float(c) for m, s, c in zip(models, sums.tolist(), counts.tolist()) if c > 0}


def input_tokens(texts: Sequence[str]) -> np.ndarray:
    """Each prompt's expected input tokens: its length in characters / CHARS_PER_TOKEN."""
    return np.array([len(t) for t in texts], dtype=np.float64) / CHARS_PER_TOKEN


@dataclass(frozen=True)
class CostModel:
    """What a prompt is expected to cost at each of a checkpoint's models: its prices (USD per
    token) and its learned output tokens (0 where none were learned), read once."""

    models: tuple[str, ...]
    per_input: np.ndarray
    per_output: np.ndarray
    output: np.ndarray

    @classmethod
    def of(cls, router: Router, lengths: Mapping[str, float]) -> CostModel:
        models = router.checkpoint.models
        return cls(
            tuple(m.model_id for m in models),
            np.array([m.cost_per_1m_input_tokens for m in models]) / 1e6,
            np.array([m.cost_per_1m_output_tokens for m in models]) / 1e6,
            np.array([lengths.get(m.model_id, 0.0) for m in models]),
        )

    def costs(self, tokens: np.ndarray, max_output: float | None = None) -> np.ndarray:
        """(prompts x models) expected USD of prompts of `tokens` input tokens; a request's limit
        on output tokens (`max_output`) bounds the learned lengths."""
        output = self.output if max_output is None else np.minimum(self.output, max_output)
        costs: np.ndarray = tokens[:, None] * self.per_input[None, :] + (output * self.per_output)[None, :]
        return costs


def expected_costs(
    router: Router, tokens: np.ndarray, lengths: Mapping[str, float], max_output: float | None = None
) -> np.ndarray:
    """(prompts x models) expected USD of each prompt at each of the checkpoint's models."""
    return CostModel.of(router, lengths).costs(tokens, max_output)


@dataclass(frozen=True)
class ClusterCosts:
    """Expected cost summed per (cluster, model), and prompts per cluster; `a + b` sums two parts."""

    cost: np.ndarray
    prompts: np.ndarray

    @classmethod
    def of(cls, clusters: np.ndarray, costs: np.ndarray, n_clusters: int) -> ClusterCosts:
        """The sums of (prompts x models) expected costs of prompts in the given clusters."""
        summed = np.zeros((n_clusters, costs.shape[1]))
        np.add.at(summed, clusters, costs)
        return cls(summed, np.bincount(clusters, minlength=n_clusters))

    def __add__(self, other: ClusterCosts) -> ClusterCosts:
        return ClusterCosts(self.cost + other.cost, self.prompts + other.prompts)


@dataclass(frozen=True)
class BudgetChoice:
    """The cost bias chosen for a budget, and what the router expects to spend and score with it."""

    budget: float
    cost_bias: float
    expected_cost: float
    expected_quality: float
    n_prompts: int
    share: dict[str, float]

    def to_dict(self) -> dict[str, Any]:
        return {
            "budget": self.budget,
            "cost_bias": self.cost_bias,
            "expected_cost": self.expected_cost,
            "expected_quality": self.expected_quality,
            "n_prompts": self.n_prompts,
            "share": self.share,
        }


def _at(router: Router, sums: ClusterCosts, bias: float, models: Sequence[str]) -> tuple[float, float, np.ndarray]:
    """(expected total cost, expected quality summed over prompts, chosen model per cluster) at a bias."""
    rankings = router.rankings(bias, models)
    best = rankings.best
    used = np.flatnonzero(sums.prompts > 0)
    cost = float(sums.cost[used, best[used]].sum())
    quality = float((sums.prompts[used] * (1.0 - rankings.error_rate[used, 0])).sum())
    return cost, quality, best


def check_budget(budget: float) -> float:
    """The budget as a float; it must be a non-negative number of USD."""
    if isinstance(budget, bool) or not (isinstance(budget, (int, float)) and math.isfinite(budget) and budget >= 0):
        raise LumivorError(f"the budget must be a non-negative number of USD, got {budget!r}")
    return float(budget)


def check_budget_or_biases(budget: float | None, biases: Sequence[object]) -> None:
    """Refuse a budget given with cost biases: a budget chooses the bias itself."""
    if budget is not None and biases:
        raise LumivorError("give either a budget or cost biases, not both")


def choose_bias(router: Router, sums: ClusterCosts, budget: float, models: Sequence[str] | None = None) -> BudgetChoice:
    """The smallest cost bias whose expected total cost is within `budget` (USD), found by bisection."""
    budget = check_budget(budget)
    n = int(sums.prompts.sum())
    if n == 0:
        raise LumivorError("no prompts to route within the budget")
    candidates = router.check_models(models)
    low, high = 0.0, 1.0
    cheapest = _at(router, sums, high, candidates)
    if cheapest[0] > budget:
        raise LumivorError(
            f"a budget of {budget:.6g} USD cannot be kept: the least the router can spend on these "
            f"{n} prompts is {cheapest[0]:.6g} USD (each to the cheapest model)"
        )
    found = _at(router, sums, low, candidates)
    if found[0] <= budget:
        high = low
    else:
        found = cheapest
        while high - low > _BIAS_WIDTH:
            middle = (low + high) / 2
            at_middle = _at(router, sums, middle, candidates)
            if at_middle[0] <= budget:
                high, found = middle, at_middle
            else:
                low = middle
    cost, quality, best = found
    per_model = np.bincount(
        best[sums.prompts > 0], weights=sums.prompts[sums.prompts > 0], minlength=len(router.models)
    )
    return BudgetChoice(
        budget=budget,
        cost_bias=high,
        expected_cost=cost,
        expected_quality=quality / n,
        n_prompts=n,
        share={m: float(c) / n for m, c in zip(router.models, per_model.tolist()) if c > 0},
    )


def cluster_costs(
    router: Router, vectors: np.ndarray, texts: Sequence[str], lengths: Mapping[str, float]
) -> ClusterCosts:
    """The expected costs of the prompts (`texts`, and their prepared embeddings) summed per (cluster, model)."""
    costs = expected_costs(router, input_tokens(texts), lengths)
    return ClusterCosts.of(router.clusters(vectors), costs, router.checkpoint.n_clusters)


def bias_for_budget(
    router: Router,
    texts: Sequence[str],
    budget: float,
    *,
    vectors: np.ndarray | None = None,
    models: Sequence[str] | None = None,
    output_lengths: Mapping[str, float] | None = None,
) -> BudgetChoice:
    """The one cost bias that routes all of `texts` within `budget` USD with the highest expected
    quality (`choose_bias` over their `cluster_costs`).

    `vectors` are the texts' prepared embeddings (default: `router.vectors(texts)`); `models`
    restricts the routing; output lengths default to those of the router's profile.
    """
    budget = check_budget(budget)
    candidates = router.check_models(models)
    lengths = router.profile.output_lengths if output_lengths is None else output_lengths
    prepared = router.vectors(texts) if vectors is None else vectors
    return choose_bias(router, cluster_costs(router, prepared, texts, lengths), budget, candidates)
