"""The production loop of examples/production_loop.py on a few hundred real requests: every
decision logged once with the probability it was chosen with, feedback folded in once across
promotions, and no promotion without new feedback."""

from __future__ import annotations

import asyncio
import importlib.util
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

SCRIPT = Path(__file__).resolve().parents[3] / "examples" / "production_loop.py"
REQUESTS, EVERY = 450, 150


@pytest.fixture(scope="module")
def loop(tmp_path_factory: pytest.TempPathFactory) -> tuple[Any, Any]:
    """The script as a module, and its setup: trained without two models, added back without outcomes."""
    spec = importlib.util.spec_from_file_location("production_loop", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module, module.prepare(tmp_path_factory.mktemp("loop"))


def simulate(loop: tuple[Any, Any], rate: float, folder: Path, requests: int = REQUESTS, seed: int = 3) -> Any:
    module, setup = loop
    return asyncio.run(module.simulate(setup, rate, seed, requests, EVERY, folder))


@pytest.mark.parametrize("rate", [0.0, 0.5])
def test_every_decision_is_logged_once_with_its_probability(loop: tuple[Any, Any], rate: float, tmp_path: Path) -> None:
    run = simulate(loop, rate, tmp_path)
    ids = [f"request-{n}" for n in range(1, REQUESTS + 1)]
    assert sorted(r.request_id for r in run.logged) == sorted(ids)
    logged = {r.request_id: r for r in run.logged}
    probabilities = [logged[i].chosen_probability for i in ids]
    assert probabilities == run.probabilities
    assert all(0 < p <= 1 for p in probabilities)
    assert all(r.answered_model == r.chosen_model == r.ranking[0] for r in run.logged)
    # Out of distribution the gateway routes for quality alone, and never explores.
    assert all(r.embedding is not None and r.cost_bias == (0.0 if r.ood else 0.05) for r in run.logged)
    assert all(r.chosen_probability == 1.0 for r in run.logged if r.ood)
    if rate == 0:
        assert run.explored == 0 and set(probabilities) == {1.0}
    else:
        # A greedy choice keeps at least 1 - rate; an explored one has at most rate.
        assert run.explored > 0
        assert all(p <= rate or p >= 1 - rate for p in probabilities)
        assert sum(p <= rate for p in probabilities) >= run.explored


def test_feedback_counts_once_across_promotions(loop: tuple[Any, Any], tmp_path: Path) -> None:
    run = simulate(loop, 0.5, tmp_path, seed=0)  # a seed whose first round promotes
    rounds = run.rounds[1:]
    assert [r.requests for r in rounds] == list(range(EVERY, REQUESTS + 1, EVERY))
    assert any(r.promoted for r in rounds)  # later rounds learn from a learnt checkpoint
    order = {f"request-{n}": n for n in range(1, REQUESTS + 1)}
    for r in rounds:
        # Every in-distribution decision so far counts once, whichever checkpoint of the lineage made it.
        counted = sum(1 for d in run.logged if order[d.request_id] <= r.requests and not d.ood)
        assert r.learnt is not None and r.learnt.off_policy is not None
        assert sum(r.learnt.folded.values()) == counted == r.learnt.off_policy.rows
        learning = r.learnt.profile.learning
        base = sum(np.sum(c) for c in learning.base.counts.values())
        total = sum(np.sum(c) for c in r.learnt.profile.evidence.counts.values())
        assert total - base == pytest.approx(counted)


def test_a_round_without_new_feedback_promotes_nothing(loop: tuple[Any, Any], tmp_path: Path) -> None:
    module, setup = loop
    run = simulate(loop, 0.5, tmp_path, requests=EVERY)
    gateway = module.GatewayOptions(run.served, setup.upstreams, explore=0.5)
    options = module.ServeOptions(gateway, store=str(tmp_path / "decisions.sqlite"), learn_every=3600.0)
    swapped: list[Path] = []
    learner = module.Learner(options, module.Served(options), swapped.append, module._quiet("test"))
    assert learner.learn_once() is None and not swapped
    assert learner.last is not None
