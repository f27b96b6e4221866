"""Training arithmetic on hand-computed tables, and checkpoints that training and editing produce."""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import lumivor
import lumivor_core_ext as lc
from lumivor.data import outcomes_from_frame
from lumivor.estimates import DEFAULT_PRIOR_STRENGTH, cost_bias_range, default_n_clusters, error_rates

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


def _tops(checkpoint: lc.LumivorCheckpoint, bias: float) -> list[str]:
    """The engine's choice on each cluster at a cost bias (each centre routed to itself)."""
    router = lumivor.Router(checkpoint)
    return [d.selected_model for d in router.decisions(checkpoint.cluster_centers, [bias])]


def _priced(errors: list[list[float]], prices: list[float]) -> lc.LumivorCheckpoint:
    """Models m0, m1, ... with these per-cluster error rates and mean prices, one unit centre per cluster."""
    k = len(errors[0])
    return lumivor.checkpoints.build(
        np.eye(k),
        [f"m{j}" for j in range(len(prices))],
        [(p, p) for p in prices],
        np.array(errors),
        embedding_model="precomputed",
    )


@pytest.mark.parametrize(
    ("errors", "prices", "quality_only", "cheapest"),
    [
        # Dear m0 is best on clusters 0, 1 and 3, m1 on 2; cheap m2 is worst everywhere.
        (
            [[0.1, 0.1, 0.3, 0.2], [0.3, 0.15, 0.2, 0.3], [0.5, 0.2, 0.4, 0.35]],
            [8.5, 2.5, 0.5],
            ["m0", "m0", "m1", "m0"],
            ["m2"] * 4,
        ),
        # Two models share the lowest price: bias 1 takes the better of them on each cluster.
        ([[0.1, 0.1], [0.5, 0.2], [0.3, 0.4]], [4.0, 1.0, 1.0], ["m0", "m0"], ["m2", "m1"]),
        # A cheap model far worse on one cluster only: bias 1 still reaches it there.
        ([[0.0, 0.0], [0.05, 0.99]], [100.0, 0.01], ["m0", "m0"], ["m1", "m1"]),
    ],
)
def test_cost_bias_one_reaches_the_cheapest_model_and_zero_the_best(
    errors: list[list[float]], prices: list[float], quality_only: list[str], cheapest: list[str]
) -> None:
    checkpoint = _priced(errors, prices)
    low, high = cost_bias_range(checkpoint)
    ranged = lumivor.checkpoints.with_cost_bias_range(checkpoint, low, high)
    assert low == 0.0
    assert _tops(ranged, 0.0) == quality_only
    assert _tops(ranged, 1.0) == cheapest
    # The smallest such weight: a little less leaves some cluster on a dearer model.
    short = lumivor.checkpoints.with_cost_bias_range(checkpoint, 0.0, float(np.nextafter(np.float32(high), 0)))
    assert _tops(short, 1.0) != cheapest


def test_cost_bias_range_when_price_decides_nothing() -> None:
    assert cost_bias_range(_priced([[0.1, 0.2], [0.3, 0.1]], [3.0, 3.0])) == (0.0, 1.0)
    assert cost_bias_range(_priced([[0.1, 0.2], [0.3, 0.4]], [1.0, 3.0])) == (0.0, 1.0)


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
    checkpoint = lumivor.train(
        outcomes,
        PRICES,
        lumivor.EmbeddingSource(embeddings=vectors),
        lumivor.Settings(n_clusters=2, prior_strength=2.0, seed=7),
    )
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


def test_decision_trace_is_the_engines_ranking_with_its_terms() -> None:
    # Worked by hand: range 0..1, two clusters. 'a' errs 0.1 / 0.4 at mean price 2 (normalised 1),
    # 'b' errs 0.3 / 0.35 at price 0 (normalised 0). Bias 0.5 weighs price by 0.5.
    checkpoint = lumivor.checkpoints.build(
        np.eye(2), ["a", "b"], [(2.0, 2.0), (0.0, 0.0)], np.array([[0.1, 0.4], [0.3, 0.35]]), embedding_model="x"
    )
    router = lumivor.Router(checkpoint)
    first, second = router.decisions(np.eye(2), [0.5], prompt_ids=["p", "q"])
    terms = lambda d: [(c.model, c.error_rate, c.normalized_cost, c.score) for c in d.candidates]  # noqa: E731
    f32 = lambda x: float(np.float32(x))  # noqa: E731
    assert terms(first) == [("b", f32(0.3), 0.0, f32(0.3)), ("a", f32(0.1), 1.0, f32(0.6))]
    assert terms(second) == [("b", f32(0.35), 0.0, f32(0.35)), ("a", f32(0.4), 1.0, f32(0.9))]
    assert (first.selected_model, first.alternatives, first.cluster_id) == ("b", ["a"], 0)
    # The same ranking as the engine's public route, over a trained checkpoint and its filters.
    outcomes, vectors = _two_topic_outcomes()
    trained = lumivor.train(
        outcomes, PRICES, lumivor.EmbeddingSource(embeddings=vectors), lumivor.Settings(n_clusters=2)
    )
    router = lumivor.Router(trained)
    prepared = router.prepare(vectors)
    for bias, models in [(0.0, None), (0.3, None), (1.0, ["cheap"]), (0.7, ["strong", "cheap"])]:
        for row, decision in enumerate(router.decisions(prepared, [bias], models=models)):
            result = router.engine.route(prepared[row], cost_bias=bias, models=models or [])
            assert (decision.selected_model, decision.alternatives) == (result.selected_model, result.alternatives)
            assert (decision.cluster_id, decision.cluster_distance) == (result.cluster_id, result.cluster_distance)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"n_clusters": 13}, "12 prompts are fewer than the 13 clusters"),
        ({"prices": {"strong": lumivor.Price(1, 1)}}, "no price for model 'cheap'"),
        ({"prices": {"strong": lumivor.Price(1, 1), "cheep": lumivor.Price(1, 1)}}, "did you mean 'cheep'"),
        ({"embeddings": np.ones((3, 4))}, r"shape \(3, 4\); expected one row per prompt"),
        ({"embeddings": np.full((12, 4), np.nan)}, "NaN or infinite"),
        ({"dtype": "float16"}, "float32 or float64"),
        ({"prices": {**PRICES, "cheap": lumivor.Price(1e39, 1.0)}}, "beyond single precision"),
    ],
)
def test_train_refuses_bad_arguments(change: dict, message: str) -> None:
    outcomes, vectors = _two_topic_outcomes()
    arguments = {"prices": PRICES, "embeddings": vectors, "n_clusters": 2, **change}
    prices, given = arguments.pop("prices"), arguments.pop("embeddings")
    with pytest.raises(lumivor.LumivorError, match=message):
        lumivor.train(outcomes, prices, lumivor.EmbeddingSource(embeddings=given), lumivor.Settings(**arguments))


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"n_clusters": 0}, "number of clusters must be at least 1, got 0"),
        ({"n_clusters": "many"}, "a whole number or 'auto', got 'many'"),
        ({"n_clusters": 2.5}, "number of clusters must be a whole number"),
        ({"n_clusters": True}, "number of clusters must be a whole number"),
        ({"prior_strength": -1.0}, "prior strength must be a non-negative number"),
        ({"prior_strength": float("nan")}, "prior strength must be a non-negative number"),
        ({"prior_strength": float("inf")}, "prior strength must be a non-negative number"),
        ({"dtype": "float16"}, "float32 or float64"),
        ({"normalization": "cosine"}, "unknown normalization 'cosine'"),
        ({"seed": -1}, r"seed must be in \[0, 4294967296\)"),
        ({"max_iter": 0}, "max_iter must be at least 1"),
        ({"n_init": 0}, "n_init must be at least 1"),
    ],
)
def test_settings_refuse_what_training_cannot_use(fields: dict, message: str) -> None:
    with pytest.raises(lumivor.LumivorError, match=message):
        lumivor.Settings(**fields)


def test_settings_resolve_the_clusters_and_the_prior() -> None:
    settings = lumivor.Settings(n_clusters=np.int64(3), prior_strength=2)
    assert (type(settings.n_clusters), type(settings.prior_strength), settings.prior) == (int, float, 2.0)
    assert settings.clusters_for(3) == 3 and lumivor.Settings().clusters_for(1500) == default_n_clusters(1500)
    assert lumivor.Settings().prior == DEFAULT_PRIOR_STRENGTH
    with pytest.raises(lumivor.LumivorError, match="table: 2 prompts are fewer than the 3 clusters"):
        settings.clusters_for(2, "table")
    with pytest.raises(lumivor.LumivorError, match="chosen by cross-validation on one machine"):
        lumivor.Settings(n_clusters="auto").clusters_for(100)


def test_add_model_with_given_embeddings_takes_the_rows_of_its_scored_prompts() -> None:
    # 'late' is scored on p0 (group A: wrong) and p1, p3, p5 (group B: right) only; the embeddings
    # have one row per prompt of the whole table. Without shrinkage: error 1 on A, 0 on B.
    outcomes, vectors = _two_topic_outcomes()
    checkpoint = lumivor.train(
        outcomes, PRICES, lumivor.EmbeddingSource(embeddings=vectors), lumivor.Settings(n_clusters=2)
    )
    scores = {0: 0.0, 1: 1.0, 3: 1.0, 5: 1.0}
    rows = [
        (f"p{i}", f"prompt {i}", m, scores.get(i, np.nan) if m == "late" else 0.5)
        for i in range(12)
        for m in ("late", "cheap")
    ]
    table = outcomes_from_frame(pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"]), "late")
    added = lumivor.add_model(
        checkpoint, table, "late", lumivor.Price(1, 1), lumivor.EmbeddingSource(embeddings=vectors), prior_strength=0
    )
    group_a = int(np.argmax(checkpoint.cluster_centers[:, 0]))
    late = np.array(added.models[-1].error_rates)
    assert (late[group_a], late[1 - group_a]) == (1.0, 0.0)


def test_remove_and_reprice_edit_only_what_they_name() -> None:
    outcomes, vectors = _two_topic_outcomes()
    checkpoint = lumivor.train(
        outcomes, PRICES, lumivor.EmbeddingSource(embeddings=vectors), lumivor.Settings(n_clusters=2)
    )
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
    source = lumivor.EmbeddingSource(cache=lumivor.EmbeddingCache(tmp_path / "cache.sqlite"))
    new = "llama-3.1-8b-instruct"
    full = lumivor.train(outcomes, prices, source, lumivor.Settings(n_clusters=8))
    assert full.embedding_model == lumivor.DEFAULT_EMBEDDER

    frame = pd.read_parquet(DEMO / "train.parquet")
    without = outcomes_from_frame(frame[frame["model"] != new], "without")
    base = lumivor.train(without, prices, source, lumivor.Settings(n_clusters=8))
    np.testing.assert_array_equal(base.cluster_centers, full.cluster_centers)
    truth = np.array({m.model_id: m for m in full.models}[new].error_rates)

    added = lumivor.add_model(base, outcomes, new, prices[new], source)
    assert [m.model_id for m in added.models] == [m.model_id for m in base.models] + [new]
    np.testing.assert_allclose(added.models[-1].error_rates, truth, atol=1e-3)

    few = outcomes.subset(np.random.default_rng(1).choice(outcomes.n_prompts, 300, replace=False))
    from_few = np.array(lumivor.add_model(base, few, new, prices[new], source).models[-1].error_rates)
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
    checkpoint = lumivor.train(
        outcomes, PRICES, lumivor.EmbeddingSource(embeddings=vectors), lumivor.Settings(n_clusters=2, dtype="float64")
    )
    lumivor.save_checkpoint(checkpoint, tmp_path / "c.json")
    again = lc.load_checkpoint(str(tmp_path / "c.json"))
    again.validate()
    assert again.dtype == "float64" and again.cluster_centers.dtype == np.float64


def _edit_document(checkpoint: lc.LumivorCheckpoint, edit: Callable[[dict], None]) -> lc.LumivorCheckpoint:
    """An edit made on the checkpoint's JSON document and read back by the engine's reader."""
    document = json.loads(checkpoint.to_json_string())
    edit(document)
    return lc.LumivorCheckpoint.from_json_string(json.dumps(document))


def _model_entry(model: str, price: tuple[float, float], rates: list[float]) -> dict:
    return {
        "model_id": model,
        "cost_per_1m_input_tokens": price[0],
        "cost_per_1m_output_tokens": price[1],
        "error_rates": rates,
    }


@pytest.mark.parametrize(
    ("native", "by_document"),
    [
        (
            lambda c: lumivor.checkpoints.with_prices(c, "cheap", (0.5, 0.7)),
            lambda d: d["models"][1].update(cost_per_1m_input_tokens=0.5, cost_per_1m_output_tokens=0.7),
        ),
        (lambda c: lumivor.checkpoints.without_model(c, "strong"), lambda d: d["models"].pop(0)),
        (
            lambda c: lumivor.checkpoints.with_model(c, "new", (1.5, 2.5), np.array([0.25, 0.75])),
            lambda d: d["models"].append(_model_entry("new", (1.5, 2.5), [0.25, 0.75])),
        ),
        (
            lambda c: lumivor.checkpoints.with_cost_bias_range(c, 0.25, 3.5),
            lambda d: d["routing"].update(cost_bias_min=0.25, cost_bias_max=3.5),
        ),
    ],
)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_edits_in_memory_equal_edits_of_the_document_field_by_field(
    native: Callable[[lc.LumivorCheckpoint], lc.LumivorCheckpoint], by_document: Callable[[dict], None], dtype: str
) -> None:
    outcomes, vectors = _two_topic_outcomes()
    checkpoint = lumivor.train(
        outcomes, PRICES, lumivor.EmbeddingSource(embeddings=vectors), lumivor.Settings(n_clusters=2, dtype=dtype)
    )
    before = checkpoint.to_msgpack_bytes()
    edited, expected = native(checkpoint), _edit_document(checkpoint, by_document)
    assert json.loads(edited.to_json_string()) == json.loads(expected.to_json_string())
    assert edited.to_msgpack_bytes() == expected.to_msgpack_bytes()
    assert checkpoint.to_msgpack_bytes() == before  # the original is untouched
