"""Exploration in the gateway: a share of the routed requests goes to a model drawn from the
posteriors of its candidates' quality, within a daily budget, and every decision logs the exact
probability it had under the policy in force.

A request is explored only when it was routed on a cluster and kept nothing: not out of
distribution, not a sticky session's kept turn, not a trace (`/v1/route`), not sent with
`x-lumivor-explore: 0`. With rate r and the policy's vector p over the candidates (the models
the engine ranked: allowed, able, within the cap, not cooling down), the gateway draws the
exploring branch with probability r and then a candidate from p, so the chosen model had
probability (1 - r)·[it is the greedy choice] + r·p(it). The drawn model goes first, the rest
of the greedy ranking after it.

What exploring adds is the drawn model's expected cost minus the greedy model's, when positive;
each worker may add `explore_budget / workers` USD a UTC day. Once that is spent the worker
routes greedily (probability 1) until the next day; the request that crosses the line is the
last explored, so a day's spend may pass the share by one request's difference.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import replace
from datetime import date, datetime, timezone

import numpy as np

from .gateway import Choice, Gateway
from .metrics import Metrics
from .needs import Needs

EXPLORE_HEADER = "x-lumivor-explore"


class Explorer:
    """One worker's exploration: its random draws and what exploring added today."""

    def __init__(self, metrics: Metrics, workers: int = 1, seed: int | None = None) -> None:
        self.metrics, self.workers = metrics, workers
        self.rng = np.random.default_rng(seed)  # no seed: fresh entropy from the system
        self.day: date | None = None
        self.spent = 0.0  # USD added over the greedy choices on `day`

    def exploring(self, gateway: Gateway) -> bool:
        """Whether the policy in force explores: a rate above 0 and budget left today."""
        if gateway.exploration is None:
            return False
        if gateway.explore_budget is None:
            return True
        today = datetime.now(timezone.utc).date()
        if today != self.day:
            self.day, self.spent = today, 0.0
        return self.spent < gateway.explore_budget / self.workers

    def draw(self, gateway: Gateway, choice: Choice, needs: Callable[[], Needs]) -> Choice:
        """The choice with its first model drawn under the exploring policy and its probability;
        `needs` gives the request's needs, read only to price an explored model."""
        policy = gateway.exploration
        assert policy is not None
        route = choice.route
        candidates, rate = route.models, gateway.explore_rate
        greedy = candidates[0]
        p = policy.probabilities(route.cluster_id, candidates, route.cost_bias)
        index = int(self.rng.choice(len(candidates), p=p)) if self.rng.random() < rate else 0
        chosen = candidates[index]
        probability = (1.0 - rate) * (chosen == greedy) + rate * float(p[index])
        if chosen == greedy:
            return replace(choice, probability=probability)
        costs = choice.expected_costs or gateway.expected_costs(needs())
        extra = max(0.0, costs[chosen] - costs[greedy])
        self.spent += extra
        self.metrics.explore_spend.inc(extra)
        self.metrics.child(self.metrics.explored, chosen).inc()
        ranking = [chosen, *(m for m in candidates if m != chosen)][: gateway.options.max_attempts]
        return replace(choice, ranking=ranking, probability=probability, explored=True)
