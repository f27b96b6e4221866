"""Training arithmetic on hand-computed tables, and checkpoints that training and editing produce."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import lumivor
import lumivor_core_ext as lc
from lumivor.data import outcomes_from_frame
from lumivor.training import cost_bias_range, default_n_clusters, error_rates

DEMO = Path(__file__).resolve().parents[3] / "examples" / "data" / "llmrouter_dc"


def test_error_rates_shrink_toward_each_models_overall_rate() -> None:
    # Model a: cluster 0 scores 1, 1, 0 (2 of 3), cluster 1 scores 0 (0 of 1); overall 2/4.
    # Model b: cluster 0 scores 1, NaN, 1 (2 of 2), cluster 1 not evaluated; overall 2/2.
    scores = np.array([[1, 1], [1, np.nan], [0, 1], [0, np.nan]], dtype=float)
    labels = np.array([0, 0, 0, 1])
    # With strength m: error = 1 - (sum + m * overall) / (count + m).
    expected_m2 = np.array(
        [
            [1 - (2 + 2 * 0.5) / (3 + 2), 1 - (0 + 2 * 0.5) / (1 + 2), 1 - 0.5],
            [1 - (2 + 2 * 1.0) / (2 + 2), 1 - 1.0, 1 - 1.0],
        ]
    )
    np.testing.assert_allclose(error_rates(scores, labels, 3, prior_strength=2.0), expected_m2)
    # Without shrinkage a cluster's rate is its raw mean; a cluster without data still takes the overall rate.
    np.testing.assert_allclose(error_rates(scores, labels, 3, prior_strength=0.0), [[1 / 3, 1.0, 0.5], [0.0, 0.0, 0.0]])


def test_error_rates_refuse_a_negative_prior() -> None:
    with pytest.raises(lumivor.LumivorError, match="prior strength"):
        error_rates(np.ones((2, 1)), np.array([0, 1]), 2, prior_strength=-1.0)


@pytest.mark.parametrize(("prompts", "clusters"), [(1, 2), (100, 5), (1500, 19), (12000, 55), (10**6, 64)])
def test_default_number_of_clusters(prompts: int, clusters: int) -> None:
    assert default_n_clusters(prompts) == clusters


def test_cost_bias_range_puts_the_log_price_midpoint_at_one_half() -> None:
    # Three models priced 8.5, 2.5 and 0.5 (normalised 1, 0.25, 0); four clusters of equal size.
    # Quality alone picks: dear, dear, mid, dear -> expected price (3 * 8.5 + 2.5) / 4 = 7;
    # the cheapest everywhere: 0.5. Midpoint on a log scale: sqrt(7 * 0.5) = 1.87.
    errors = np.array([[0.1, 0.1, 0.3, 0.2], [0.3, 0.15, 0.2, 0.3], [0.5, 0.2, 0.4, 0.35]])
    prices = [8.5, 2.5, 0.5]
    low, high = cost_bias_range(errors, prices)
    assert low == 0.0
    scores = lambda w: errors + w * np.array([[1.0], [0.25], [0.0]])  # noqa: E731
    price_at = lambda w: np.mean(np.array(prices)[np.argmin(scores(w), axis=0)])  # noqa: E731
    # At bias 0.5 (weight high / 2) the expected price has just dropped to the midpoint or below...
    assert price_at(high / 2) <= np.sqrt(7 * 0.5) < price_at(high / 2 * 0.999)
    # ...while quality-only routing is untouched and bias 1 is no dearer.
    assert price_at(0.0) == 7 and price_at(high) <= price_at(high / 2)
    # Cluster sizes weigh the expected price; all prices equal: price plays no part.
    assert cost_bias_range(errors, prices, [1, 1, 100, 1]) != (low, high)
    assert cost_bias_range(errors, [3.0, 3.0, 3.0]) == (0.0, 1.0)


def _two_topic_outcomes() -> tuple[lumivor.Outcomes, np.ndarray]:
    """Twelve prompts in two well-separated groups; model 'strong' is right on group A only."""
    rng = np.random.default_rng(0)
    rows, vectors = [], []
    for i in range(12):
        group = i % 2
        vectors.append(np.eye(4)[group] * 10 + rng.normal(0, 0.01, 4))
        rows.append((f"p{i}", f"prompt {i}", "strong", 1.0 if group == 0 else 0.0, 0.002))
        rows.append((f"p{i}", f"prompt {i}", "cheap", 0.5, 0.001))
    frame = pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score", "cost"])
    return outcomes_from_frame(frame, "two-topics"), np.array(vectors)


PRICES = {"strong": lumivor.Price(2.0, 4.0), "cheap": lumivor.Price(0.1, 0.3)}


def test_train_on_precomputed_embeddings_gives_the_hand_computed_checkpoint(tmp_path: Path) -> None:
    outcomes, vectors = _two_topic_outcomes()
    checkpoint = lumivor.train(outcomes, PRICES, embeddings=vectors, n_clusters=2, prior_strength=2.0, seed=7)
    assert checkpoint.embedding_model == "precomputed"
    assert (checkpoint.n_clusters, checkpoint.feature_dim, checkpoint.dtype) == (2, 4, "float32")
    assert (checkpoint.random_state, checkpoint.clustering.normalization) == (7, "l2")
    assert checkpoint.metrics.n_samples == 12 and checkpoint.metrics.cluster_sizes == [6, 6]
    assert checkpoint.metrics.silhouette_score is not None and checkpoint.metrics.silhouette_score > 0.9
    # Cluster ids are KMeans's; find which one holds group A (prompt p0).
    group_a = int(np.argmax(checkpoint.cluster_centers[:, 0]))
    strong = {m.model_id: m for m in checkpoint.models}["strong"].error_rates
    # 'strong': overall 6/12; group A 6 of 6 right, B 0 of 6: error 1 - (6 + 2*0.5)/8 and 1 - (0 + 1)/8.
    assert strong[group_a] == pytest.approx(1 - 7 / 8) and strong[1 - group_a] == pytest.approx(1 - 1 / 8)
    assert {m.model_id: m for m in checkpoint.models}["cheap"].error_rates == pytest.approx([0.5, 0.5])
    # Written, read back and routed: group A goes to 'strong' at bias 0, and to 'cheap' at bias 1.
    for name in ("router.json", "router.msgpack"):
        lumivor.save_checkpoint(checkpoint, tmp_path / name)
        router = lumivor.Router.from_checkpoint(tmp_path / name)
        decisions = router.decisions(router.prepare(vectors[:2]), [0.0, 1.0], prompt_ids=["a", "b"])
        assert [(d.prompt_id, d.cost_bias, d.selected_model) for d in decisions] == [
            ("a", 0.0, "strong"),
            ("a", 1.0, "cheap"),
            ("b", 0.0, "cheap"),
            ("b", 1.0, "cheap"),
        ]


@pytest.mark.parametrize("dear_price", [4.0, 1e39])  # 1e39 reads as an infinite single-precision price
def test_decision_trace_matches_the_engines_ranking(dear_price: float) -> None:
    outcomes, vectors = _two_topic_outcomes()
    prices = {**PRICES, "dear": lumivor.Price(dear_price, dear_price)}
    frame_rows = [(f"p{i}", f"prompt {i}", "dear", 1.0) for i in range(12)]
    dear = outcomes_from_frame(pd.DataFrame(frame_rows, columns=["prompt_id", "prompt", "model", "score"]), "dear")
    checkpoint = lumivor.train(outcomes, PRICES, embeddings=vectors, n_clusters=2)
    checkpoint = lumivor.add_model(checkpoint, dear, "dear", prices["dear"], embeddings=vectors)
    router = lumivor.Router(checkpoint)
    for decision in router.decisions(router.prepare(vectors), [0.0, 0.3, 1.0, 2.5]):
        scores = [c.score for c in decision.candidates]
        assert [c.model for c in decision.candidates] == [decision.selected_model, *decision.alternatives]
        assert scores == sorted(scores)
        low, high = checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max
        weight = low + decision.cost_bias * (high - low)
        for c in decision.candidates:
            assert c.score == pytest.approx(c.error_rate + weight * c.normalized_cost, rel=1e-6, nan_ok=True)
        # The other models' price scale never includes an infinite price.
        assert all(np.isfinite(c.normalized_cost) for c in decision.candidates if c.model != "dear")


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"n_clusters": 13}, "12 prompts are fewer than the 13 clusters"),
        ({"prices": {"strong": lumivor.Price(1, 1)}}, "no price for model 'cheap'"),
        ({"prices": {"strong": lumivor.Price(1, 1), "cheep": lumivor.Price(1, 1)}}, "did you mean 'cheep'"),
        ({"embeddings": np.ones((3, 4))}, r"shape \(3, 4\); expected one row per prompt"),
        ({"embeddings": np.full((12, 4), np.nan)}, "NaN or infinite"),
        ({"dtype": "float16"}, "float32 or float64"),
    ],
)
def test_train_refuses_bad_arguments(change: dict, message: str) -> None:
    outcomes, vectors = _two_topic_outcomes()
    arguments = {"prices": PRICES, "embeddings": vectors, "n_clusters": 2, **change}
    prices = arguments.pop("prices")
    with pytest.raises(lumivor.LumivorError, match=message):
        lumivor.train(outcomes, prices, **arguments)


def test_remove_and_reprice_edit_only_what_they_name() -> None:
    outcomes, vectors = _two_topic_outcomes()
    checkpoint = lumivor.train(outcomes, PRICES, embeddings=vectors, n_clusters=2)
    repriced = lumivor.reprice(checkpoint, "cheap", lumivor.Price(0.5, 0.7))
    assert [(m.model_id, m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in repriced.models] == [
        ("strong", 2.0, 4.0),
        ("cheap", 0.5, pytest.approx(0.7)),
    ]
    assert repriced.to_msgpack_bytes() != checkpoint.to_msgpack_bytes()
    removed = lumivor.remove_model(checkpoint, "strong")
    assert [m.model_id for m in removed.models] == ["cheap"]
    np.testing.assert_array_equal(removed.cluster_centers, checkpoint.cluster_centers)
    for edit, message in [
        (lambda: lumivor.remove_model(removed, "cheap"), "only model"),
        (lambda: lumivor.remove_model(checkpoint, "nope"), "'nope' is not in the checkpoint"),
        (lambda: lumivor.reprice(checkpoint, "nope", lumivor.Price(1, 1)), "'nope' is not in the checkpoint"),
        (lambda: lumivor.add_model(checkpoint, outcomes, "cheap", lumivor.Price(1, 1)), "already in the checkpoint"),
    ]:
        with pytest.raises(lumivor.LumivorError, match=message):
            edit()


def test_add_model_on_real_data_matches_full_training_within_shrinkage(tmp_path: Path) -> None:
    """A model left out of training, added from a few hundred of its scores, gets about the rates
    full training gives it; added from all of them, exactly those rates. Uses the real default embedder."""
    outcomes = lumivor.read_outcomes(DEMO / "train.parquet")
    prices = lumivor.read_prices(DEMO / "prices.json")
    cache = lumivor.EmbeddingCache(tmp_path / "cache.sqlite")
    new = "llama-3.1-8b-instruct"
    full = lumivor.train(outcomes, prices, n_clusters=8, cache=cache)
    assert full.embedding_model == lumivor.DEFAULT_EMBEDDER

    frame = pd.read_parquet(DEMO / "train.parquet")
    without = outcomes_from_frame(frame[frame["model"] != new], "without")
    base = lumivor.train(without, prices, n_clusters=8, cache=cache)
    np.testing.assert_array_equal(base.cluster_centers, full.cluster_centers)
    truth = np.array({m.model_id: m for m in full.models}[new].error_rates)

    added = lumivor.add_model(base, outcomes, new, prices[new], cache=cache)
    assert [m.model_id for m in added.models] == [m.model_id for m in base.models] + [new]
    np.testing.assert_allclose(added.models[-1].error_rates, truth, atol=1e-3)

    few = outcomes.subset(np.random.default_rng(1).choice(outcomes.n_prompts, 300, replace=False))
    from_few = np.array(lumivor.add_model(base, few, new, prices[new], cache=cache).models[-1].error_rates)
    # Few prompts per cluster: shrinkage pulls toward the overall rate, yet the clusters still tell
    # far more than the overall rate alone would.
    overall = 1 - np.nanmean(few.scores[:, few.models.index(new)])
    assert np.abs(from_few - truth).mean() < 0.1
    assert np.abs(from_few - truth).mean() < 0.5 * np.abs(overall - truth).mean()
    assert np.corrcoef(from_few, truth)[0, 1] > 0.8
    # The other models and the centres are untouched.
    assert [m.error_rates for m in added.models[:-1]] == [m.error_rates for m in base.models]
    np.testing.assert_array_equal(added.cluster_centers, base.cluster_centers)


def test_trained_checkpoints_pass_the_engines_validation(tmp_path: Path) -> None:
    outcomes, vectors = _two_topic_outcomes()
    checkpoint = lumivor.train(outcomes, PRICES, embeddings=vectors, n_clusters=2, dtype="float64")
    lumivor.save_checkpoint(checkpoint, tmp_path / "c.json")
    again = lc.load_checkpoint(str(tmp_path / "c.json"))
    again.validate()
    assert again.dtype == "float64" and again.cluster_centers.dtype == np.float64
