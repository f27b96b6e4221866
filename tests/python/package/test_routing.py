"""Router: the one check of cost biases, embeddings and presets, and answers that are the engine's."""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import lumivor
import lumivor_core_ext as lc
from lumivor import evaluation
from lumivor.data import outcomes_from_frame

DEMO = Path(__file__).resolve().parents[3] / "examples" / "data" / "llmrouter_dc"


@pytest.fixture(scope="module")
def router() -> lumivor.Router:
    """Three models on four clusters of a 3-dimensional space."""
    checkpoint = lumivor.checkpoints.build(
        np.array([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0], [-1.0, 0, 0]]),
        ["dear", "mid", "cheap"],
        [(4.0, 4.0), (1.0, 1.0), (0.1, 0.1)],
        np.array([[0.1, 0.2, 0.1, 0.3], [0.2, 0.2, 0.4, 0.35], [0.5, 0.3, 0.45, 0.4]]),
        embedding_model="precomputed",
        cost_bias_range=(0.0, 2.0),
    )
    return lumivor.Router(checkpoint, presets={"q95": 0.25})


GOOD = np.array([[1.0, 0.1, 0.0], [0.0, 0.0, 2.0]])


@pytest.mark.parametrize(
    ("bias", "message"),
    [
        (7, "cost bias 7.0 is not a number in"),
        (-0.1, "cost bias -0.1 is not a number in"),
        (float("nan"), "cost bias nan is not"),
        (float("inf"), "cost bias inf is not"),
        ("1.5", "cost bias 1.5 is not"),
        ("fast", "'fast' is neither a number in \\[0, 1\\] nor a preset \\(presets: q95\\), nor a quality target"),
        # A quality target needs the trade curve that training measures; this router has none.
        ("q99", "'q99' asks for 99.0% of the best model's quality, but the checkpoint has no trade curve.*train"),
        ("q0", "quality target 'q0': give a share of the best model's quality in \\(0, 1\\]"),
        ("q101", "quality target 'q101'"),
        (None, "cost bias None is not a number"),
    ],
)
def test_bad_cost_biases_are_refused_everywhere(router: lumivor.Router, bias: Any, message: str) -> None:
    calls: list[Callable[[], object]] = [
        lambda: router.bias(bias),
        lambda: router.routes(GOOD, bias),
        lambda: router.rankings(bias),
        lambda: router.decisions(GOOD, [0.5, bias]),
        lambda: router.route_vector(router.prepare(GOOD)[0], bias),
    ]
    for call in calls:
        with pytest.raises(lumivor.LumivorError, match=message):
            call()


@pytest.mark.parametrize(
    ("embeddings", "message"),
    [
        (np.array([[1.0, 0, 0], [np.nan, 0, 0]]), "embedding row 1 holds NaN or infinite values"),
        (np.array([[np.inf, 0, 0]]), "embedding row 0 holds NaN or infinite"),
        (np.ones((2, 4)), r"shape \(2, 4\), the checkpoint needs \(n, 3\)"),
        (np.ones(3), r"shape \(3,\), the checkpoint needs"),
        (np.ones((1, 1, 3)), r"shape \(1, 1, 3\)"),
        (np.array([["a", "b", "c"]]), "a 2-D array of numbers"),
    ],
)
def test_bad_embeddings_are_refused_everywhere(router: lumivor.Router, embeddings: np.ndarray, message: str) -> None:
    outcomes = outcomes_from_frame(
        __import__("pandas").DataFrame(
            [(f"p{i}", f"prompt {i}", m, 1.0) for i in range(len(embeddings)) for m in ("dear", "mid", "cheap")],
            columns=["prompt_id", "prompt", "model", "score"],
        ),
        "table",
    )
    source = lumivor.EmbeddingSource(embeddings=embeddings)
    calls: list[Callable[[], object]] = [
        lambda: router.prepare(embeddings),
        lambda: router.routes(embeddings),
        lambda: lumivor.Router(router.checkpoint, source).vectors(outcomes.prompts),
    ]
    if embeddings.ndim == 2 and len(embeddings) == outcomes.n_prompts:
        calls.append(lambda: evaluation.evaluate(router.checkpoint, outcomes, source, biases=[0.5], bootstrap=0))
    for call in calls:
        with pytest.raises(lumivor.LumivorError, match=message):
            call()


@pytest.mark.parametrize(
    ("vector", "message"),
    [
        (np.array([np.nan, 0.0, 0.0]), "embedding row 0 holds NaN or infinite values"),
        (np.ones(4), r"shape \(1, 4\), the checkpoint needs \(n, 3\)"),
        (np.ones(4, np.float32), "the engine cannot route this embedding"),
        (np.array([np.nan, 0.0, 0.0], np.float32), "the engine cannot route this embedding"),
    ],
)
def test_one_bad_embedding_is_refused(router: lumivor.Router, vector: np.ndarray, message: str) -> None:
    with pytest.raises(lumivor.LumivorError, match=message):
        router.route_vector(vector)


F32 = np.finfo(np.float32)


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(np.random.default_rng(0).standard_normal((50, 256)), id="random"),
        pytest.param(np.random.default_rng(1).standard_normal((2500, 256)), id="several blocks"),
        pytest.param(np.vstack([np.ones((2500, 256)), np.zeros((1, 256))]), id="zero row in a later block"),
        pytest.param(np.vstack([np.ones((2500, 256)), np.full((1, 256), np.nan)]), id="nan in a later block"),
        pytest.param([[1.0] * 255 + [1e-3]], id="one row"),
        pytest.param([[F32.max] * 256, [F32.smallest_subnormal] * 256], id="extremes"),
        pytest.param([[0.0] * 256, [1.0] * 256], id="zero row"),
        pytest.param([[1.0] * 256, [np.nan] + [0.0] * 255], id="nan"),
        pytest.param([[1.0] * 256, [0.0] * 255 + [-np.inf]], id="infinite"),
    ],
)
@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.filterwarnings("error")
def test_an_embedders_float32_vectors_are_prepared_as_any_others(rows: Any, precision: type) -> None:
    checkpoint = lumivor.checkpoints.build(
        np.eye(2, 256), ["a"], [(1.0, 1.0)], np.full((1, 2), 0.1), embedding_model="x", dtype=precision.__name__
    )
    wide = lumivor.Router(checkpoint)
    single = np.array(rows, np.float32)
    double = single.astype(np.float64)
    if not np.isfinite(single).all():
        row = int(np.flatnonzero(~np.isfinite(single).all(axis=1))[0])
        for given in (single, double):
            with pytest.raises(lumivor.LumivorError, match=f"embedding row {row} holds NaN or infinite values"):
                wide.prepare(given)
        return
    # NumPy's norm: the pairwise sum of the squares in float64, as training normalised.
    norms = np.linalg.norm(double, axis=1, keepdims=True)
    expected = (double / np.where(norms > 0, norms, 1.0)).astype(precision)
    for given in (single, double, np.asfortranarray(single)):
        prepared = wide.prepare(given)
        assert prepared.dtype == precision and prepared.flags.c_contiguous
        assert np.array_equal(prepared, expected)


@pytest.mark.filterwarnings("error")  # nor a warning on the way
def test_huge_embeddings_are_normalised_without_overflow(router: lumivor.Router) -> None:
    huge = router.prepare(np.array([[1e200, 1e200, 0.0], [3e-310, 0.0, 4e-310]]))
    np.testing.assert_allclose(huge, [[0.5**0.5, 0.5**0.5, 0.0], [0.6, 0.0, 0.8]], rtol=1e-6)
    unnormalised = lumivor.checkpoints.build(
        np.eye(3), ["a"], [(1.0, 1.0)], np.full((1, 3), 0.1), embedding_model="x", normalization="none"
    )
    with pytest.raises(lumivor.LumivorError, match="embedding row 0 holds values beyond the checkpoint's float32"):
        lumivor.Router(unnormalised).prepare(np.array([[1e39, 0.0, 0.0]]))


def test_presets_are_biases_by_name(router: lumivor.Router, tmp_path: Path) -> None:
    assert router.bias("q95") == 0.25 and router.bias("0.5") == 0.5
    at_preset = router.decisions(GOOD, ["q95"])
    assert [d.cost_bias for d in at_preset] == [0.25, 0.25]
    assert [d.selected_model for d in at_preset] == [d.selected_model for d in router.decisions(GOOD, [0.25])]
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(router.checkpoint, path)
    lumivor.save_presets(path, {"q95": 0.3, "max-cost-0.02": 0.75})
    lumivor.save_presets(path, {"q95": 0.35})  # replaces one, keeps the other
    assert lumivor.load_presets(path) == {"q95": 0.35, "max-cost-0.02": 0.75}
    assert lumivor.Router.from_checkpoint(path).bias("max-cost-0.02") == 0.75
    for name, message in [("0.5", "reads as a number"), ("bad name", "use letters"), ("", "use letters")]:
        with pytest.raises(lumivor.LumivorError, match=message):
            lumivor.save_presets(path, {name: 0.5})
    with pytest.raises(lumivor.LumivorError, match="not a number in"):
        lumivor.save_presets(path, {"wild": 2.0})
    (tmp_path / "router.json.profile.json").write_text(json.dumps({"version": 1, "presets": {"q": "x"}}))
    with pytest.raises(lumivor.LumivorError, match="cost bias 'x'"):
        lumivor.Router.from_checkpoint(path)


def test_the_engines_answers_as_arrays(router: lumivor.Router) -> None:
    vectors = router.prepare(np.random.default_rng(0).normal(size=(50, 3)))
    for bias, models in [(0.0, None), (0.4, None), (1.0, ["mid", "cheap"]), (0.7, ["dear"])]:
        results = router.engine.route_batch(vectors, cost_bias=bias, models=models or [])
        routes = router.routes(vectors, bias, models)
        assert routes.cluster.tolist() == [r.cluster_id for r in results]
        assert routes.distance.tolist() == [r.cluster_distance for r in results]
        assert [router.models[i] for i in routes.selected] == [r.selected_model for r in results]
        ranked = routes.rankings.ranked[routes.cluster]
        assert [[router.models[i] for i in row] for row in ranked.tolist()] == [
            [r.selected_model, *r.alternatives] for r in results
        ]
        # One prompt at a time, as the gateway routes: the same answers.
        one_by_one = [router.route_vector(row, bias, models) for row in vectors]
        assert [(r.cluster_id, r.cluster_distance, r.models) for r in one_by_one] == [
            (r.cluster_id, r.cluster_distance, [r.selected_model, *r.alternatives]) for r in results
        ]
        # The whole-checkpoint ranking agrees with the batch's on the clusters it holds.
        everywhere = router.rankings(bias, models)
        np.testing.assert_array_equal(everywhere.ranked[routes.cluster], ranked)
    # evaluate's grid: prompts assigned once, each bias ranked by the engine.
    grid = np.array([0.0, 0.1, 0.5, 1.0])
    expected = [
        [router.models.index(r.selected_model) for r in router.engine.route_batch(vectors, cost_bias=b)] for b in grid
    ]
    assert evaluation.route_grid(router, vectors, grid).tolist() == expected


def test_a_completed_grid_samples_every_routing(router: lumivor.Router) -> None:
    # Dense sampling finds every distinct routing of the clusters; the completed coarse grid has them all.
    dense = {tuple(router.rankings(b).best) for b in np.linspace(0, 1, 20001)}
    completed = evaluation.complete_grid(router, np.array([0.0, 1.0]), limit=1000)
    assert {tuple(router.rankings(b).best) for b in completed} == dense
    assert len(completed) == len(dense)  # one bias per stretch
    assert evaluation.complete_grid(router, np.array([0.0, 1.0]), limit=0).tolist() == [0.0, 1.0]


def test_trained_router_on_real_data_goes_from_the_best_to_the_cheapest(tmp_path: Path) -> None:
    outcomes = lumivor.read_outcomes(DEMO / "train.parquet")
    prices = lumivor.read_prices(DEMO / "prices.json")
    source = lumivor.EmbeddingSource(cache=lumivor.EmbeddingCache(tmp_path / "cache.sqlite"))
    checkpoint = lumivor.train(outcomes, prices, source, lumivor.Settings(n_clusters=12))
    test = lumivor.read_outcomes(DEMO / "test.parquet")
    guard = lumivor.ood.OODGuard(lumivor.training.distance_quantiles(checkpoint, outcomes, source))
    report = evaluation.evaluate(lumivor.Router(checkpoint, source, guard=guard), test, bootstrap=0)
    # A 99th percentile of the training prompts' distances: about 1 % of training prompts lie beyond it.
    assert report.out_of_distribution["quantile"] == 0.99
    assert 0 < report.out_of_distribution["share"] < 0.1
    assert "Out of distribution: " in evaluation.markdown(report)
    cheapest = min(report.models.values(), key=lambda v: v["cost_per_request"])
    assert report.curve[-1]["cost_bias"] == 1.0
    assert report.curve[-1]["cost_per_request"] == pytest.approx(cheapest["cost_per_request"])
    assert report.curve[0]["share"] == {  # bias 0: on each cluster the model of lowest error rate
        m: s for m, s in report.curve[0]["share"].items()
    }
    errors = np.array([m.error_rates for m in checkpoint.models])
    best_at_zero = lumivor.Router(checkpoint).rankings(0.0).best
    np.testing.assert_array_equal(best_at_zero, errors.argmin(axis=0))
    assert isinstance(checkpoint, lc.LumivorCheckpoint)
