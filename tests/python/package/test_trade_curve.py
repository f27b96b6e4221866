"""The trade curve: measured on held-out folds, read by quality targets, kept in the profile."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

import lumivor
import lumivor_core_ext as lc
from lumivor import EmbeddingCache, EmbeddingSource
from lumivor.data import read_outcomes, read_prices
from lumivor.presets import TRAINED_SHARES, quality_share, share_name
from lumivor.trade_curve import fold_rows, held_out_report, measure_curve

DEMO = Path(__file__).resolve().parents[3] / "examples" / "data" / "llmrouter_dc"

# Best single model 0.8: 95 % of it is 0.76, 90 % is 0.72.
CURVE = lumivor.TradeCurve(
    biases=(0.0, 0.001, 0.01, 0.02, 0.05, 0.1, 0.5, 1.0),
    quality=(0.84, 0.80, 0.78, 0.78, 0.74, None, 0.70, 0.60),
    cost_per_request=(5e-3, 4e-3, 2e-3, 2e-3, 1e-3, 1e-3, 5e-4, 1e-4),
    best_quality=0.8,
    best_model="dear",
)


@pytest.mark.parametrize(
    ("share", "bias"),
    [
        (1.0, 0.001),  # a measured point reaches it exactly; the next falls short by more than rounding
        (1.05, 0.0),  # beyond the best model: only bias 0 reaches it
        # 0.78 at 0.01 and 0.02 (same cost): from the middle of the tie (as calibrate picks), halfway to 0.74.
        (0.95, 0.035),
        (0.9, 0.05),  # the next point has no score: nothing to interpolate toward
        (0.7, 1.0),  # the cheapest point reaches it: nothing beyond
    ],
)
def test_a_share_of_the_best_quality_reads_the_cheapest_point_and_interpolates_on(share: float, bias: float) -> None:
    assert CURVE.bias_for(share) == pytest.approx(bias)
    reached = CURVE.quality[CURVE.reached(share)]
    assert reached is not None and reached >= share * CURVE.best_quality - 1e-12


def test_a_share_no_bias_reaches_names_the_most_the_curve_gets() -> None:
    with pytest.raises(lumivor.LumivorError, match=r"no cost bias reaches 110.0%.*at most 105.0% \(at cost bias 0\)"):
        CURVE.bias_for(1.1)


@pytest.mark.parametrize(
    ("text", "share"),
    [("q0.93", 0.93), ("q93", 0.93), ("q99.5", 0.995), ("q.9", 0.9), ("q1", 1.0), ("q100", 1.0), ("Q95", None)],
)
def test_quality_targets_are_fractions_or_percentages(text: str, share: float | None) -> None:
    assert quality_share(text) == (None if share is None else pytest.approx(share))
    assert [share_name(s) for s in TRAINED_SHARES] == ["q99", "q95", "q90"]


def test_the_router_reads_presets_first_then_the_curve(tmp_path: Path) -> None:
    checkpoint = lumivor.checkpoints.build(
        np.eye(2),
        ["dear", "cheap"],
        [(4.0, 4.0), (0.1, 0.1)],
        np.array([[0.1, 0.2], [0.5, 0.3]]),
        embedding_model="precomputed",
    )
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(checkpoint, path)
    lumivor.save_curve(path, CURVE, {"q95": 0.03})
    assert lumivor.load_curve(path) == CURVE
    router = lumivor.Router.from_checkpoint(path)
    assert router.bias("q95") == 0.03  # the saved preset (calibrate may have replaced it)
    assert router.bias("q0.95") == router.bias("q95.0") == pytest.approx(CURVE.bias_for(0.95))
    assert router.route_vector(np.array([1.0, 0.0]), "q0.9").cost_bias == pytest.approx(CURVE.bias_for(0.9))
    assert router.bias(0.5) == 0.5  # numbers keep the engine's meaning

    text = json.loads((tmp_path / "router.json.profile.json").read_text())
    text["trade_curve"]["points"][0].pop("quality")
    (tmp_path / "router.json.profile.json").write_text(json.dumps(text))
    with pytest.raises(lumivor.LumivorError, match="the trade curve is malformed .*'quality'.*train the checkpoint"):
        lumivor.Router.from_checkpoint(path)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"biases": (0.5, 0.1)}, "biases must rise"),
        ({"biases": (0.0, 2.0)}, "cost bias 2.0 is not a number in"),
        ({"quality": (0.5,)}, "one quality and one cost for each"),
        ({"best_quality": 0.0}, "best quality must be positive"),
    ],
)
def test_a_curve_that_cannot_be_read_is_refused(change: dict[str, object], message: str) -> None:
    fields = {"biases": (0.0, 1.0), "quality": (0.5, 0.4), "cost_per_request": (2.0, 1.0), "best_quality": 0.5}
    with pytest.raises(lumivor.LumivorError, match=message):
        lumivor.TradeCurve(**{**fields, **change}, best_model="m")  # type: ignore[arg-type]


def test_folds_cover_every_prompt_once() -> None:
    parts = fold_rows(103, 5, seed=7)
    assert sorted(np.concatenate(parts).tolist()) == list(range(103))
    assert {len(p) for p in parts} == {20, 21}
    assert [p.tolist() for p in fold_rows(103, 5, seed=7)] == [p.tolist() for p in parts]
    for n, folds, message in [(4, 5, "4 prompts are too few to fold 5 ways"), (10, 1, "at least 2 folds")]:
        with pytest.raises(lumivor.LumivorError, match=message):
            fold_rows(n, folds, seed=0)


@pytest.fixture(scope="module")
def trained(tmp_path_factory: pytest.TempPathFactory) -> tuple[lumivor.Outcomes, EmbeddingSource, lc.LumivorCheckpoint]:
    """A router trained on the bundled real data, with 12 clusters."""
    outcomes = read_outcomes(DEMO / "train.parquet")
    cache = EmbeddingCache(tmp_path_factory.mktemp("cache") / "embeddings.sqlite")
    source = EmbeddingSource(cache=cache)
    return (
        outcomes,
        source,
        lumivor.train(outcomes, read_prices(DEMO / "prices.json"), source, lumivor.Settings(n_clusters=12)),
    )


def test_the_curve_is_held_out_and_its_presets_are_calibrates(
    trained: tuple[lumivor.Outcomes, EmbeddingSource, lc.LumivorCheckpoint],
) -> None:
    outcomes, source, checkpoint = trained
    grid = [0.0, 0.01, 0.05]
    held_out = held_out_report(checkpoint, outcomes, source, biases=grid)
    in_sample = lumivor.evaluate(checkpoint, outcomes, source, biases=grid, bootstrap=0, refine=0)
    # Routing the prompts a checkpoint was trained on flatters it; the folds never see their own.
    assert all(h["quality"] < s["quality"] for h, s in zip(held_out.curve, in_sample.curve))
    assert held_out.n_prompts == outcomes.n_prompts

    curve, presets = measure_curve(checkpoint, outcomes, source)
    assert set(presets) <= {"q99", "q95", "q90"} and "q95" in presets
    assert presets == {name: curve.biases[curve.reached(quality_share(name) or 0.0)] for name in presets}
    assert sorted(presets.values()) == [presets[n] for n in ("q99", "q95", "q90") if n in presets]
    for name, bias in presets.items():
        assert curve.bias_for(quality_share(name) or 0.0) >= bias  # interpolated on from the measured point
