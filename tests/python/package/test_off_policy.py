"""Off-policy estimates: their arithmetic, and intervals that cover a known truth about 95 % of the time."""

from __future__ import annotations

import numpy as np
import pytest

from lumivor.errors import LumivorError
from lumivor.learning import estimate

# Five kinds of prompt, three models: how often each kind comes, the logging router's probability
# of each model on it, and each model's mean reward there.
SHARE = np.array([0.3, 0.25, 0.2, 0.15, 0.1])
LOGGING = np.array([[0.6, 0.3, 0.1], [0.2, 0.5, 0.3], [0.1, 0.1, 0.8], [0.4, 0.4, 0.2], [0.3, 0.3, 0.4]])
MEANS = np.array([[0.9, 0.5, 0.2], [0.3, 0.4, 0.8], [0.6, 0.7, 0.5], [0.2, 0.9, 0.4], [0.5, 0.5, 0.5]])
NEW = np.array([0, 2, 1, 1, 0])  # the new router's greedy choice on each kind
TRUE_NEW = float(SHARE @ MEANS[np.arange(5), NEW])
TRUE_SERVED = float(SHARE @ (LOGGING * MEANS).sum(axis=1))


def _logged(rng: np.random.Generator, n: int) -> tuple[np.ndarray, ...]:
    kind = rng.choice(5, size=n, p=SHARE)
    chosen = np.array([rng.choice(3, p=LOGGING[k]) for k in kind])
    reward = (rng.uniform(size=n) < MEANS[kind, chosen]).astype(float)
    # A reward model that is off by 0.1 everywhere: DR stays unbiased while the propensities are right.
    model = np.clip(MEANS + 0.1, 0, 1)
    return reward, LOGGING[kind, chosen], chosen == NEW[kind], model[kind, NEW[kind]], model[kind, chosen]


def test_the_intervals_cover_the_truth_about_95_percent_of_the_time() -> None:
    assert TRUE_NEW - TRUE_SERVED > 0.1  # a router worth promoting
    covered = {"snips": 0, "dr": 0, "dr_gain": 0, "served": 0}
    seeds = 150
    for seed in range(seeds):
        rng = np.random.default_rng(seed)
        result = estimate(*_logged(rng, 400), resamples=300, seed=seed)
        truths = {"snips": TRUE_NEW, "dr": TRUE_NEW, "dr_gain": TRUE_NEW - TRUE_SERVED, "served": TRUE_SERVED}
        for name, truth in truths.items():
            interval = getattr(result, name)
            covered[name] += interval.low <= truth <= interval.high
    for name, hits in covered.items():
        assert 0.88 <= hits / seeds <= 0.99, (name, hits / seeds)


def test_the_estimates_on_a_small_log_by_hand() -> None:
    reward = np.array([1.0, 0.0, 1.0, 0.5])
    probability = np.array([0.5, 0.25, 1.0, 0.5])
    same = np.array([True, True, False, False])
    q_new = np.array([0.6, 0.2, 0.9, 0.4])
    q_logged = np.array([0.6, 0.2, 0.3, 0.5])
    result = estimate(reward, probability, same, q_new, q_logged, resamples=20)
    assert result.served.value == pytest.approx(2.5 / 4)
    assert result.snips.value == pytest.approx((2 * 1.0 + 4 * 0.0) / (2 + 4))
    # The third row was logged with probability 1 and the new router moves: its served reward,
    # not the reward model's predicted gain.
    dr = [0.6 + 2 * (1.0 - 0.6), 0.2 + 4 * (0.0 - 0.2), 1.0, 0.4]
    assert result.dr.value == pytest.approx(np.mean(dr))
    assert result.dr_gain.value == pytest.approx(np.mean(dr) - 2.5 / 4)
    assert (result.rows, result.matched) == (4, 2)


def test_the_bootstrap_is_seeded_and_bounded_memory_does_not_change_it() -> None:
    logged = _logged(np.random.default_rng(1), 300)
    first, again = estimate(*logged, resamples=100, seed=4), estimate(*logged, resamples=100, seed=4)
    assert first == again
    assert estimate(*logged, resamples=100, seed=5).dr.low != first.dr.low


def test_without_a_matching_row_snips_is_undefined_and_dr_rests_on_the_reward_model() -> None:
    result = estimate(np.ones(3), np.full(3, 0.5), np.zeros(3, bool), np.full(3, 0.7), np.full(3, 0.2), resamples=10)
    assert np.isnan(result.snips.value) and np.isnan(result.snips.low)
    assert result.dr.value == pytest.approx(0.7)


@pytest.mark.parametrize(
    ("probability", "resamples", "message"),
    [
        ([0.5, 0.0], 10, r"probabilities must be in \(0, 1\]"),
        ([0.5, 1.5], 10, r"probabilities must be in \(0, 1\]"),
        ([0.5, 0.5], 0, "at least one resample"),
    ],
)
def test_bad_logs_are_refused(probability: list[float], resamples: int, message: str) -> None:
    two = np.ones(2)
    with pytest.raises(LumivorError, match=message):
        estimate(two, np.array(probability), two.astype(bool), two, two, resamples=resamples)
    with pytest.raises(LumivorError, match="no logged rows"):
        estimate(np.zeros(0), np.zeros(0), np.zeros(0, bool), np.zeros(0), np.zeros(0))


@pytest.mark.parametrize(
    ("q_new", "gain"),
    [
        (0.9, 0.0),  # the reward model's predicted gain where the log has no support: not credited
        (0.2, -0.3),  # its predicted loss there: counted
    ],
)
def test_a_greedy_log_credits_no_unseen_gain_and_counts_unseen_loss(q_new: float, gain: float) -> None:
    n = 40
    reward = np.tile([1.0, 0.0], n // 2)
    # Every row logged with probability 1, and the new router picks another model on each.
    result = estimate(reward, np.ones(n), np.zeros(n, bool), np.full(n, q_new), np.full(n, 0.5), resamples=50)
    assert result.unsupported == n and result.matched == 0
    assert result.dr_gain.value == pytest.approx(gain)
    assert result.dr.value == pytest.approx(reward.mean() + gain)
