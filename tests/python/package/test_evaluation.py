"""Evaluation and calibration: the metric arithmetic on hand-computed tables, routing through the
engine on a two-cluster checkpoint, and the command line's bad-input table."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import matplotlib
import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
import lumivor_core_ext as lc
from lumivor import evaluation
from lumivor.cli import main
from lumivor.data import Price, outcomes_from_frame

nan = np.nan

# --- a hand-computed table -----------------------------------------------------------------------
#
# Models a, b, c, d cost 1, 2, 4, 3 per request on every prompt. Scores:
#        a    b    c    d
#   p0   1    1    1    1
#   p1   0    1    1    1
#   p2   0    0    1    0
#   p3   0    0    0   NaN
# Qualities: a 1/4, b 1/2, c 3/4, d 2/3. d is scored on 3 prompts of 4, under 90 % of the others'
# 4: no baseline, although it lies above the chord from b to c. The hull is a (1, .25) -> b (2, .5)
# -> c (4, .75).
#
# The router at three biases:
#   0    c c c c   quality 3/4, cost 4
#   0.5  a b c a   quality 3/4, cost 2     shares a .5, b .25, c .25
#   1    a a a d   quality 1/3 (p3 unscored), cost 1.5
MODELS = ["a", "b", "c", "d"]
SCORES = np.array([[1, 1, 1, 1], [0, 1, 1, 1], [0, 0, 1, 0], [0, 0, 0, nan]], dtype=float)
COSTS = np.tile([1.0, 2.0, 4.0, 3.0], (4, 1))
BIASES = np.array([0.0, 0.5, 1.0])
SELECTED = np.array([[2, 2, 2, 2], [0, 1, 2, 0], [0, 0, 0, 3]])


@pytest.fixture
def report() -> evaluation.Report:
    return evaluation.measure(SCORES, COSTS, SELECTED, BIASES, MODELS, bootstrap=0, source="table")


def test_curve_points_single_models_and_oracle(report: evaluation.Report) -> None:
    assert [(p["quality"], p["cost_per_request"], p["unscored"]) for p in report.curve] == [
        (0.75, 4.0, 0),
        (0.75, 2.0, 0),
        (pytest.approx(1 / 3), 1.5, 1),
    ]
    assert report.curve[1]["share"] == {"a": 0.5, "b": 0.25, "c": 0.25}
    # A random router with the same shares: .5 * 1/4 + .25 * 1/2 + .25 * 3/4.
    assert report.curve[1]["random_quality"] == pytest.approx(0.5 / 4 + 0.25 / 2 + 0.25 * 0.75)
    assert report.models["d"] == {"quality": pytest.approx(2 / 3), "cost_per_request": 3.0, "n": 3, "baseline": False}
    assert report.models["b"]["baseline"]
    assert [v["model"] for v in report.hull] == ["a", "b", "c"]
    # Oracle: p0 -> a (all tie, a cheapest), p1 -> b (cheaper than c, d), p2 -> c, p3 -> a (all 0; d unscored).
    assert report.oracle == {
        "quality": 0.75,
        "cost_per_request": 2.0,
        "n": 4,
        "share": {"a": 0.5, "b": 0.25, "c": 0.25},
    }
    assert report.largest_step == {"from_bias": 0.0, "to_bias": 0.5, "cost_share": pytest.approx(2 / 2.5)}


def test_summary_figures(report: evaluation.Report) -> None:
    figures = {key: entry["value"] for key, entry in report.summary.items()}
    # Router frontier over [1, 4]: (1, .25) [mix with the cheapest model], (1.5, 1/3), (2, .75), flat to 4.
    router_area = (0.25 + 1 / 3) / 2 * 0.5 + (1 / 3 + 0.75) / 2 * 0.5 + 0.75 * 2
    hull_area = (0.25 + 0.5) / 2 * 1 + (0.5 + 0.75) / 2 * 2
    assert figures["auc_router"] == pytest.approx(router_area / 3)
    assert figures["auc_hull"] == pytest.approx(hull_area / 3)
    assert figures["apgr"] == pytest.approx((router_area / 3 - 0.25) / 0.5)
    assert figures["apgr_hull"] == pytest.approx((hull_area / 3 - 0.25) / 0.5)
    # 95 % and 100 % of the best quality (.75) are both first reached at bias .5, half c's cost.
    for key in ("95", "99", "100"):
        assert (figures[f"bias_at_{key}"], figures[f"cost_at_{key}"], figures[f"saving_at_{key}"]) == (0.5, 2.0, 0.5)
    assert figures["quality_at_cheapest_cost"] is None  # no bias costs as little as a
    assert (figures["best_quality"], figures["best_cost"], figures["cheapest_quality"]) == (0.75, 4.0, 0.25)
    # At bias .5: the hull gives 1/2 at the router's cost 2 and needs cost 4 for its quality .75.
    assert figures["quality_at_bias"] == 0.75
    assert figures["hull_quality_at_bias"] == pytest.approx(0.5)
    assert figures["hull_cost_at_bias"] == pytest.approx(4.0)


def test_figures_when_the_cheapest_model_is_also_the_best() -> None:
    out = evaluation.figures(
        np.array([0.9, 0.5]), np.array([1.0, 2.0]), np.array([0.9]), np.array([1.0]), np.array([0.5])
    )
    assert out["auc_router"] is None and out["apgr"] is None
    assert (out["cost_at_100"], out["saving_at_100"], out["quality_at_cheapest_cost"]) == (1.0, 0.0, 0.9)


@pytest.mark.parametrize(
    ("costs", "qualities", "hull"),
    [
        ([1, 2, 4, 3], [0.25, 0.5, 0.75, 2 / 3], [0, 1, 3, 2]),  # the table above, were d a baseline
        ([1, 2, 3], [0.1, 0.2, 0.3], [0, 2]),  # a point on the chord is not a vertex
        ([1, 1, 2], [0.1, 0.4, 0.5], [1, 2]),  # equal costs: the better point
        ([1, 2, 3], [0.5, 0.9, 0.7], [0, 1]),  # dearer than the best: dominated
        ([2, 1, 3], [0.4, 0.8, 0.6], [1]),  # the cheapest is also the best
        ([1, 2, 3], [0.2, nan, 0.6], [0, 2]),  # unscored models play no part
        ([1, 2], [0.5, 0.5], [0]),  # equal quality at a higher cost: dominated, never "best"
    ],
)
def test_upper_hull(costs: list[float], qualities: list[float], hull: list[int]) -> None:
    assert evaluation.upper_hull(np.array(costs, float), np.array(qualities)).tolist() == hull


def test_a_dearer_twin_of_the_best_model_saves_nothing() -> None:
    # x and y score alike; y costs twice as much. A router that always picks x saves nothing against
    # the best single model, which is x.
    scores = np.tile([0.5, 0.5], (4, 1))
    costs = np.tile([1.0, 2.0], (4, 1))
    report = evaluation.measure(scores, costs, np.zeros((1, 4), np.intp), np.array([0.5]), ["x", "y"], bootstrap=0)
    assert [v["model"] for v in report.hull] == ["x"]
    assert (report.summary["best_cost"]["value"], report.summary["saving_at_95"]["value"]) == (1.0, 0.0)


def test_quality_targets_land_on_their_own_grid_points() -> None:
    # Best single model: quality 1 at cost 4; the curve reaches 100 %, 99 % and 95 % of it at
    # successively cheaper biases.
    out = evaluation.figures(
        np.array([1.0, 0.5]),
        np.array([4.0, 1.0]),
        np.array([1.0, 0.995, 0.96, 0.9, 0.5]),
        np.array([4.0, 3.0, 2.0, 1.5, 1.0]),
        np.array([0.0, 0.25, 0.5, 0.75, 1.0]),
    )
    assert [(out[f"bias_at_{k}"], out[f"cost_at_{k}"], out[f"saving_at_{k}"]) for k in ("100", "99", "95")] == [
        (0.0, 4.0, 0.0),
        (0.25, 3.0, 0.25),
        (0.5, 2.0, 0.5),
    ]


def test_bootstrap_intervals_have_95_percent_coverage_width() -> None:
    # 200 prompts, the best model right on exactly half: its quality's standard error is
    # sqrt(.25 / 200) = .035, so a 95 % interval spans about 2 x 1.96 x .035 = .139 (an 80 % one .091).
    scores = np.column_stack([np.tile([1.0, 0.0], 100), np.full(200, 0.2)])
    costs = np.tile([2.0, 1.0], (200, 1))
    report = evaluation.measure(scores, costs, np.zeros((1, 200), np.intp), np.array([0.0]), ["x", "y"], seed=5)
    entry = report.summary["best_quality"]
    assert report.bootstrap["confidence"] == 0.95
    assert 0.12 < entry["high"] - entry["low"] < 0.16


def test_bootstrap_of_identical_prompts_has_no_spread() -> None:
    # Every resample of identical prompts is the table itself: intervals collapse onto the value.
    scores = np.tile([0.2, 0.6, 0.9], (5, 1))
    costs = np.tile([1.0, 2.0, 4.0], (5, 1))
    selected = np.array([[2] * 5, [1] * 5, [0] * 5])
    report = evaluation.measure(scores, costs, selected, BIASES, ["x", "y", "z"], bootstrap=50, seed=3)
    for key in ("apgr", "auc_hull", "cost_at_95", "quality_at_bias"):
        entry = report.summary[key]
        assert entry["low"] == pytest.approx(entry["value"]) and entry["high"] == pytest.approx(entry["value"])
        assert entry["replicates"] == 50


def test_bootstrap_intervals_bracket_the_figures_of_a_varied_table() -> None:
    rng = np.random.default_rng(0)
    scores = rng.integers(0, 2, (200, 3)).astype(float)
    costs = np.tile([1.0, 2.0, 4.0], (200, 1))
    selected = rng.integers(0, 3, (3, 200))
    report = evaluation.measure(scores, costs, selected, BIASES, ["x", "y", "z"], bootstrap=200, seed=1)
    for key in ("best_quality", "quality_at_bias", "cost_at_bias"):
        entry = report.summary[key]
        assert entry["low"] < entry["value"] < entry["high"]


# --- costs per request ---------------------------------------------------------------------------


def test_request_costs_fall_back_in_order_and_are_counted() -> None:
    # Prices per 1M tokens: m1 in 1 / out 3, m2 in 2 / out 2, m3 in 10 / out 30 (no known cost anywhere).
    prices = [Price(1.0, 3.0), Price(2.0, 2.0), Price(10.0, 30.0)]
    outcomes = lumivor.Outcomes(
        prompt_ids=["p", "q"],
        prompts=["p", "q"],
        models=["m1", "m2", "m3"],
        scores=np.ones((2, 3)),
        cost=np.array([[0.5, nan, nan], [nan, nan, nan]]),
        input_tokens=np.array([[1e6, 1e6, nan], [1e6, nan, nan]]),
        output_tokens=np.array([[nan, 1e6, nan], [nan, nan, nan]]),
    )
    costs, sources = evaluation.request_costs(outcomes, prices)
    # p/m1 observed (its tokens would price it at 1); p/m2 from 1M in + 1M out; q/m1 from input tokens
    # only; q/m2 m2's mean (4); m3: mean price (10 + 30) / 2 per 1M times the table's mean tokens per
    # request ((1M + 2M + 1M) / 3).
    m3 = 20.0 * 4 / 3
    np.testing.assert_allclose(costs, [[0.5, 4.0, m3], [1.0, 4.0, m3]])
    assert sources == {"observed": 1, "tokens": 2, "model_average": 1, "list_price": 2}


# --- calibration ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("targets", "bias"),
    [
        ({"target_quality": 0.7}, 0.5),  # 0 and .5 reach it; .5 is cheaper
        ({"relative_quality": 0.95}, 0.5),
        ({"relative_quality": 0.4}, 1.0),  # .4 * .75 = .3: even the cheapest bias (1/3) does
        ({"max_cost": 1500.0}, 1.0),  # USD per 1,000 requests: only bias 1 (1.5 per request)
        ({"max_cost": 4000.0}, 0.5),  # all fit; .5 ties 0 on quality at half the cost
        ({"max_share": {"c": 0.3}}, 0.5),
        ({"max_share": {"a": 0.0}}, 0.0),
        ({"target_quality": 0.7, "max_share": {"c": 0.5}}, 0.5),
    ],
)
def test_calibration_pick(report: evaluation.Report, targets: dict[str, Any], bias: float) -> None:
    assert evaluation.calibrate(report, **targets).cost_bias == bias


@pytest.mark.parametrize(
    ("targets", "message"),
    [
        ({"target_quality": 0.9}, r"no cost bias reaches quality 0.9 .*nearest is cost bias 0: quality 0.7500"),
        ({"max_cost": 1000.0}, r"at most \$1000 per 1,000 requests .*nearest is cost bias 1: .*\$1500 per"),
        ({"target_quality": 0.7, "max_share": {"c": 0.2}}, r"nearest .*25.0% of calls to 'c'"),
        ({}, "give a target"),
        ({"target_quality": 0.5, "relative_quality": 0.9}, "not both"),
        ({"max_share": {"zz": 0.5}}, "'zz' is not routed to"),
        ({"max_share": {"a": 1.5}}, "a fraction in"),
    ],
)
def test_calibration_errors(report: evaluation.Report, targets: dict[str, Any], message: str) -> None:
    with pytest.raises(lumivor.LumivorError, match=message):
        evaluation.calibrate(report, **targets)


# --- through the engine: a two-cluster checkpoint ---------------------------------------------------
#
# Clusters at x = 0 and x = 10 (no normalisation). "cheap" costs 0, "dear" 1 per 1M tokens, so the
# price weight is the cost bias. Error rates: cluster 0 dear .1, cheap .5 (dear wins while bias < .4);
# cluster 1 dear .1, cheap .3 (dear wins while bias < .2).


def _document() -> dict[str, Any]:
    return {
        "version": "2.0",
        "embedding": {"model": "precomputed", "dtype": "float32", "trust_remote_code": False},
        "clustering": {"n_clusters": 2, "normalization": "none"},
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": [
            {
                "model_id": "cheap",
                "cost_per_1m_input_tokens": 0.0,
                "cost_per_1m_output_tokens": 0.0,
                "error_rates": [0.5, 0.3],
            },
            {
                "model_id": "dear",
                "cost_per_1m_input_tokens": 1.0,
                "cost_per_1m_output_tokens": 1.0,
                "error_rates": [0.1, 0.1],
            },
        ],
        "cluster_centers": [[0.0, 0.0], [10.0, 0.0]],
    }


def _frame(models: tuple[str, ...] = ("cheap", "dear")) -> pd.DataFrame:
    """Eight prompts, four near each centre; cheap is right in cluster 1 only, dear everywhere."""
    rows = []
    for i in range(8):
        x = 0.0 if i < 4 else 10.0
        for model in models:
            score = 1.0 if model != "cheap" or x > 0 else 0.0
            rows.append(
                {
                    "prompt_id": f"p{i}",
                    "prompt": f"prompt {i}",
                    "model": model,
                    "score": score,
                    "input_tokens": 500_000.0,
                    "embedding": json.dumps([x + 0.01 * i, 0.0]),
                }
            )
    return pd.DataFrame(rows)


@pytest.fixture
def checkpoint() -> lc.LumivorCheckpoint:
    return lc.LumivorCheckpoint.from_json_string(json.dumps(_document()))


@pytest.fixture
def outcomes() -> lumivor.Outcomes:
    return outcomes_from_frame(_frame(), "table", embedding_column="embedding")


def test_evaluate_routes_every_prompt_at_each_bias(
    checkpoint: lc.LumivorCheckpoint, outcomes: lumivor.Outcomes
) -> None:
    report = evaluation.evaluate(checkpoint, outcomes, biases="0:0.9:4", bootstrap=0)
    # dear costs 1 USD/1M x 500k input tokens = .5 per request; cheap nothing.
    assert [(p["cost_bias"], p["quality"], p["cost_per_request"]) for p in report.curve] == [
        (0.0, 1.0, 0.5),
        (pytest.approx(0.3), 1.0, 0.25),
        (pytest.approx(0.6), 0.5, 0.0),
        (0.9, 0.5, 0.0),
    ]
    assert report.cost_sources == {"observed": 0, "tokens": 16, "model_average": 0, "list_price": 0}


def test_models_that_do_not_match(checkpoint: lc.LumivorCheckpoint) -> None:
    extra = outcomes_from_frame(_frame(("cheap", "dear", "other")), "table", embedding_column="embedding")
    assert evaluation.evaluate(checkpoint, extra, biases=[0.5], bootstrap=0).ignored_models == ["other"]
    lacking = outcomes_from_frame(_frame(("cheap",)), "table", embedding_column="embedding")
    with pytest.raises(lumivor.LumivorError, match="table: no outcomes for the checkpoint's model.*'dear'"):
        evaluation.evaluate(checkpoint, lacking, bootstrap=0)


def test_calibration_refines_between_grid_points(checkpoint: lc.LumivorCheckpoint, outcomes: lumivor.Outcomes) -> None:
    # Full quality costs .5 per request below bias .2 and .25 between .2 and .4; the grid {0, 1}
    # only sees bias 0. Refinement routes 20 more biases between 0 and 1 and finds the cheaper stretch.
    coarse = evaluation.calibrate_router(checkpoint, outcomes, biases=[0.0, 1.0], refine=0, target_quality=1.0)
    fine = evaluation.calibrate_router(checkpoint, outcomes, biases=[0.0, 1.0], target_quality=1.0)
    assert (coarse.cost_bias, coarse.cost_per_request) == (0.0, 0.5)
    assert 0.2 < fine.cost_bias < 0.4 and (fine.quality, fine.cost_per_request) == (1.0, 0.25)


@pytest.mark.parametrize("bias", [0.1, 0.3, 0.5, 0.9])
def test_calibrated_checkpoint_routes_at_one_half_as_the_calibrated_bias(
    checkpoint: lc.LumivorCheckpoint, outcomes: lumivor.Outcomes, bias: float
) -> None:
    calibrated = evaluation.calibrated_checkpoint(checkpoint, bias)
    assert (calibrated.routing.cost_bias_min, calibrated.routing.cost_bias_max) == (0.0, pytest.approx(2 * bias))
    old, new = lumivor.Router(checkpoint), lumivor.Router(calibrated)
    vectors = old.prepare(outcomes.embeddings)
    assert (
        evaluation.route_grid(new, vectors, np.array([0.0, 0.5])).tolist()
        == evaluation.route_grid(old, vectors, np.array([0.0, bias])).tolist()
    )


def test_plot_leaves_the_global_backend_alone(tmp_path: Path, report: evaluation.Report) -> None:
    backend = matplotlib.get_backend()
    evaluation.plot(report, tmp_path / "curve.png")
    assert (tmp_path / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert matplotlib.get_backend() == backend


@pytest.mark.parametrize("text", ["1:0:5", "0:2:5", "0:1:1", "0:1", "a:b:c", "0:1:5,", "-0.5:1:3"])
def test_bias_grids_that_are_not_ranges(text: str) -> None:
    with pytest.raises(lumivor.LumivorError, match="give a range START:STOP:COUNT"):
        evaluation.parse_biases(text)


def test_bias_grid_ranges_join() -> None:
    assert evaluation.parse_biases("0:0.1:3,0.1:1:2").tolist() == [0.0, 0.05, 0.1, 1.0]


# --- the command line -------------------------------------------------------------------------------


@pytest.fixture
def files(tmp_path: Path, checkpoint: lc.LumivorCheckpoint) -> dict[str, Path]:
    paths = {
        "checkpoint": tmp_path / "router.json",
        "outcomes": tmp_path / "outcomes.csv",
        "extra": tmp_path / "extra.csv",
        "lacking": tmp_path / "lacking.csv",
        "empty": tmp_path / "empty.csv",
    }
    lumivor.save_checkpoint(checkpoint, paths["checkpoint"])
    _frame().to_csv(paths["outcomes"], index=False)
    _frame(("cheap", "dear", "other")).to_csv(paths["extra"], index=False)
    _frame(("cheap",)).to_csv(paths["lacking"], index=False)
    _frame().iloc[:0].to_csv(paths["empty"], index=False)
    return paths


def _run(files: dict[str, Path], *args: str) -> Any:
    resolved = [str(files[a[1:]]) if a.startswith("@") else a for a in args]
    return CliRunner().invoke(main, resolved, catch_exceptions=False)


def test_evaluate_writes_the_report(files: dict[str, Path], tmp_path: Path) -> None:
    result = _run(
        files,
        "evaluate",
        "@checkpoint",
        "@extra",
        "-o",
        str(tmp_path / "out"),
        "--embeddings-column",
        "embedding",
        "--bootstrap",
        "20",
        "--biases",
        "0:1:11",
    )
    assert result.exit_code == 0, result.output
    assert "left out models the checkpoint does not have: other" in result.output
    report = json.loads((tmp_path / "out" / "report.json").read_text())
    assert set(report) >= {"models", "curve", "hull", "oracle", "summary"}
    assert len(report["curve"]) == 11 and report["ignored_models"] == ["other"]
    assert report["summary"]["apgr"]["replicates"] == 20
    assert "| APGR" in (tmp_path / "out" / "report.md").read_text()
    assert (tmp_path / "out" / "curve.png").stat().st_size > 0
    # Ordinary files as the umask makes them (readable by others under the usual 022), no leftovers.
    umask = os.umask(0)
    os.umask(umask)
    assert {f.name: f.stat().st_mode & 0o777 for f in (tmp_path / "out").iterdir()} == {
        name: 0o666 & ~umask for name in ("report.json", "report.md", "curve.png")
    }


def test_calibrate_prints_json_and_writes_the_checkpoint(files: dict[str, Path], tmp_path: Path) -> None:
    result = _run(
        files,
        "calibrate",
        "@checkpoint",
        "@outcomes",
        "--embeddings-column",
        "embedding",
        "--max-cost",
        "300",
        "-o",
        str(tmp_path / "calibrated.json"),
    )
    assert result.exit_code == 0, result.output
    chosen = json.loads(result.stdout)
    assert chosen["cost_per_1000_requests"] == 250.0 and chosen["quality"] == 1.0
    assert 0.2 < chosen["cost_bias"] < 0.4
    written = lumivor.load_checkpoint(tmp_path / "calibrated.json")
    assert written.routing.cost_bias_max == pytest.approx(2 * chosen["cost_bias"])
    # The preset, named after the target, goes beside the copy, where the calibrated point is 0.5.
    assert chosen["preset"]["name"] == "max-cost-300"
    assert lumivor.load_presets(tmp_path / "calibrated.json") == {"max-cost-300": 0.5}

    # Without -o beside the checkpoint itself, under a given name; route takes it by name.
    result = _run(
        files,
        "calibrate",
        "@checkpoint",
        "@outcomes",
        "--embeddings-column",
        "embedding",
        "--max-cost",
        "300",
        "--preset",
        "cheap-enough",
    )
    assert result.exit_code == 0, result.output
    bias = json.loads(result.stdout)["cost_bias"]
    assert lumivor.load_presets(files["checkpoint"]) == {"cheap-enough": bias}
    by_name = lumivor.Router.from_checkpoint(files["checkpoint"]).bias("cheap-enough")
    assert by_name == bias


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["evaluate", "@checkpoint", "@lacking"], "no outcomes for the checkpoint's model(s) 'dear'"),
        (["evaluate", "@checkpoint", "@empty"], "has no rows"),
        (["evaluate", "@checkpoint", "@outcomes", "--biases", "1:0:11"], "give a range START:STOP:COUNT"),
        (["evaluate", "@checkpoint", "@outcomes", "--biases", "0.5"], "give a range START:STOP:COUNT"),
        (["calibrate", "@checkpoint", "@outcomes", "--target-quality", "1.5"], "target quality must be in [0, 1]"),
        (
            ["calibrate", "@checkpoint", "@outcomes", "--target-quality", "1", "--max-share", "dear=0"],
            "no cost bias reaches quality 1 and at most 0.0% of calls to 'dear' on",
        ),
        (["calibrate", "@checkpoint", "@outcomes"], "give a target"),
        (["calibrate", "@checkpoint", "@outcomes", "--max-share", "dear"], "write MODEL=FRACTION"),
        (["calibrate", "@checkpoint", "@outcomes", "--max-share", "dear=lots"], "write MODEL=FRACTION"),
        (["calibrate", "@checkpoint", "@lacking", "--max-cost", "1"], "'dear'"),
    ],
)
def test_bad_input(files: dict[str, Path], tmp_path: Path, args: list[str], message: str) -> None:
    out = tmp_path / "out"
    extra = ["--embeddings-column", "embedding"] + (["-o", str(out)] if args[0] == "evaluate" else [])
    result = _run(files, *args, *extra)
    assert result.exit_code == 1
    assert message in result.output
    assert not out.exists() or not any(out.iterdir())  # no partial report
