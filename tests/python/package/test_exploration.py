"""The posteriors of quality behind exploration, and the probability vectors drawn from."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import lumivor
from lumivor import checkpoints
from lumivor.estimates import DEFAULT_PRIOR_STRENGTH, cost_bias_range
from lumivor.evidence import Evidence
from lumivor.exploration import ExplorationPolicy, Posteriors, best_probabilities
from lumivor.profile import Profile

MODELS = ["dear", "middling", "cheap"]
# (models x clusters): the dear model is best on both clusters, the middling one close on cluster 1.
RATES = np.array([[0.1, 0.2], [0.4, 0.25], [0.6, 0.7]])
PRICES = [(10.0, 10.0), (1.0, 1.0), (0.1, 0.1)]


@pytest.fixture
def checkpoint_file(tmp_path: Path) -> Path:
    checkpoint = checkpoints.build(
        np.array([[1.0, 0.0], [0.0, 1.0]]), MODELS, PRICES, RATES, embedding_model="precomputed"
    )
    checkpoint = checkpoints.with_cost_bias_range(checkpoint, *cost_bias_range(checkpoint))  # as training does
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(checkpoint, path)
    return path


def monte_carlo(alpha: np.ndarray, beta: np.ndarray, offsets: np.ndarray, draws: int = 400_000) -> np.ndarray:
    """How often each candidate's quality minus its offset is the highest, by brute force."""
    rng = np.random.default_rng(7)
    qualities = rng.beta(alpha, beta, size=(draws, len(alpha))) - offsets
    return np.bincount(qualities.argmax(axis=1), minlength=len(alpha)) / draws


@pytest.mark.parametrize(
    ("alpha", "beta", "offsets"),
    [
        ([30.0, 5.0, 2.0, 200.0], [10.0, 3.0, 1.5, 90.0], [0.0, 0.0, 0.0, 0.0]),  # sure and unsure alike
        ([30.0, 5.0, 2.0, 200.0], [10.0, 3.0, 1.5, 90.0], [0.0, 0.05, 0.1, 0.02]),  # price terms shift the winner
        ([8.0, 8.0], [2.0, 2.0], [0.0, 0.0]),  # twins: one half each
        ([500.0, 1.0], [500.0, 1.0], [0.0, 0.0]),  # a sure coin against a flat prior
        ([90.0, 10.0, 3.0], [10.0, 90.0, 3.0], [0.0, 0.0, 0.9]),  # one that can hardly win
    ],
)
def test_best_probabilities_match_brute_force(alpha: list[float], beta: list[float], offsets: list[float]) -> None:
    a, b, t = np.array(alpha), np.array(beta), np.array(offsets)
    exact = best_probabilities(a, b, t)
    assert exact.sum() == pytest.approx(1.0) and (exact >= 0).all()
    # Four standard errors of the brute-force frequencies, and a little for the grid.
    tolerance = 4 * np.sqrt(exact * (1 - exact) / 400_000) + 1e-3
    assert (np.abs(exact - monte_carlo(a, b, t)) <= tolerance).all()


def test_one_candidate_is_certain() -> None:
    assert best_probabilities(np.array([3.0]), np.array([4.0])).tolist() == [1.0]


def test_posteriors_take_the_engines_rates_and_the_evidence_counts(checkpoint_file: Path) -> None:
    counts = np.array([[100.0, 4.0], [20.0, 0.0]])  # the cheap model has no evidence: added without outcomes
    evidence = Evidence.of_arrays(MODELS[:2], np.zeros_like(counts), counts, prior_strength=3.0)
    Profile(evidence=evidence, unobserved=["cheap"]).save(checkpoint_file)
    posteriors = Posteriors.of(lumivor.Router.from_checkpoint(checkpoint_file))
    concentration = posteriors.alpha + posteriors.beta
    np.testing.assert_allclose(concentration, [[103.0, 7.0], [23.0, 3.0], [3.0, 3.0]])
    # The means are the checkpoint's error rates as the engine holds them (single precision).
    np.testing.assert_allclose(posteriors.alpha / concentration, 1 - RATES, rtol=1e-6)


def test_without_evidence_the_prior_strength_alone(checkpoint_file: Path) -> None:
    posteriors = Posteriors.of(lumivor.Router.from_checkpoint(checkpoint_file))
    np.testing.assert_allclose(posteriors.alpha + posteriors.beta, DEFAULT_PRIOR_STRENGTH)


def test_evidence_of_other_clusters_is_refused(checkpoint_file: Path) -> None:
    evidence = Evidence.of_arrays(MODELS, np.zeros((3, 5)), np.ones((3, 5)), prior_strength=3.0)
    Profile(evidence=evidence).save(checkpoint_file)
    with pytest.raises(lumivor.LumivorError, match="covers 5 clusters, the checkpoint 2"):
        Posteriors.of(lumivor.Router.from_checkpoint(checkpoint_file))


def test_an_unobserved_model_is_explored_more_than_an_equal_known_one(checkpoint_file: Path) -> None:
    # On cluster 1 dear and middling have near rates; only how much is known of them differs.
    evidence = Evidence.of_arrays(MODELS, np.zeros((3, 2)), np.array([[500.0] * 2, [0.0] * 2, [500.0] * 2]), 2.0)
    Profile(evidence=evidence).save(checkpoint_file)
    policy = ExplorationPolicy(lumivor.Router.from_checkpoint(checkpoint_file), "thompson")
    p = dict(zip(MODELS, policy.probabilities(1, MODELS, 0.0).tolist()))
    assert p["middling"] > 0.2 and p["cheap"] < 1e-6  # the unsure one keeps a chance, the sure loser none


@pytest.mark.parametrize(
    ("policy", "bias", "expected"),
    [
        ("uniform", 0.0, [1 / 3, 1 / 3, 1 / 3]),
        ("thompson", 1.0, [1.0, 0.0, 0.0]),  # quality alone, whatever the bias
        ("cost-aware", 0.0, [1.0, 0.0, 0.0]),
        ("cost-aware", 1.0, [0.0, 0.0, 1.0]),  # at bias 1 the engine's price term sends all to the cheapest
    ],
)
def test_sure_posteriors_follow_the_engines_ranking(
    checkpoint_file: Path, policy: str, bias: float, expected: list[float]
) -> None:
    counts = np.full((3, 2), 1e6)
    Profile(evidence=Evidence.of_arrays(MODELS, np.zeros((3, 2)), counts, 0.0)).save(checkpoint_file)
    router = lumivor.Router.from_checkpoint(checkpoint_file)
    vector = ExplorationPolicy(router, policy).probabilities(0, MODELS, bias)
    np.testing.assert_allclose(vector, expected, atol=1e-6)
    if policy == "cost-aware":
        assert router.models[int(router.rankings(bias).best[0])] == MODELS[int(np.argmax(vector))]


def test_an_unknown_policy_is_refused(checkpoint_file: Path) -> None:
    with pytest.raises(lumivor.LumivorError, match="Use one of: uniform, thompson, cost-aware"):
        ExplorationPolicy(lumivor.Router.from_checkpoint(checkpoint_file), "greedy")
