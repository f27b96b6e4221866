"""A model added with no outcomes: each cluster's prior for its error rates, marked in the profile."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.cli import main
from lumivor.data import outcomes_from_frame
from lumivor.estimates import error_rates
from lumivor.presets import TradeCurve
from lumivor.profile import Profile

# Three clusters; the prior of each is the mean of its column: 0.2, 0.4, 0.6.
ERRORS = [[0.1, 0.3, 0.9], [0.3, 0.5, 0.3]]
PRIOR = [0.2, 0.4, 0.6]


def run(*args: str | Path) -> tuple[int, str]:
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    return result.exit_code, result.output


@pytest.fixture
def router_file(tmp_path: Path) -> Path:
    """A checkpoint of 'dear' and 'cheap' on three unit centres, with a profile of several sections."""
    built = lumivor.checkpoints.build(
        np.eye(3), ["dear", "cheap"], [(4.0, 8.0), (0.5, 1.0)], np.array(ERRORS), embedding_model="precomputed"
    )
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(built, path)
    curve = TradeCurve(
        biases=(0.0, 1.0),
        quality=(0.8, 0.6),
        cost_per_request=(0.01, 0.001),
        best_quality=0.8,
        best_model="dear",
        method={"method": "cross-validation", "folds": 5, "seed": 0, "n_prompts": 40},
    )
    Profile(presets={"q95": 0.25}, trade_curve=curve, output_tokens={"dear": 300.0, "cheap": 100.0}).save(path)
    return path


def test_the_error_rates_are_each_clusters_prior_and_routing_ranks_the_model() -> None:
    checkpoint = lumivor.checkpoints.build(
        np.eye(3), ["dear", "cheap"], [(4.0, 8.0), (0.5, 1.0)], np.array(ERRORS), embedding_model="precomputed"
    )
    added = lumivor.add_model(checkpoint, None, "new", lumivor.Price(0.1, 0.1))
    assert [m.model_id for m in added.models] == ["dear", "cheap", "new"]
    np.testing.assert_allclose(added.models[-1].error_rates, PRIOR)
    assert [m.error_rates for m in added.models[:2]] == [m.error_rates for m in checkpoint.models]
    # The cheapest model, as good as the average: quality alone leaves cluster 0 to dear; at the
    # top of the cost-bias range it wins where the average is close to cheap's error, not on
    # cluster 2, where cheap's 0.3 beats its 0.6.
    router = lumivor.Router(added)
    at_quality = router.decisions(added.cluster_centers, [0.0])
    at_price = router.decisions(added.cluster_centers, [1.0])
    assert at_quality[0].selected_model == "dear"
    assert [d.selected_model for d in at_price] == ["new", "new", "cheap"]
    with pytest.raises(lumivor.LumivorError, match="already in the checkpoint"):
        lumivor.add_model(added, None, "new", lumivor.Price(0.1, 0.1))


def test_the_command_marks_the_model_unobserved_and_inspect_says_so(router_file: Path) -> None:
    first, second = router_file.with_name("one.json"), router_file.with_name("two.json")
    code, output = run(
        "add-model", router_file, "--model", "new", "--input-price", "1", "--output-price", "2", "-o", first
    )
    assert code == 0, output
    added = lumivor.load_checkpoint(first)
    np.testing.assert_allclose(added.models[-1].error_rates, PRIOR)
    profile = Profile.load(first)
    # Sections about the clusters and the models stay; the curve was measured without the new model.
    assert profile.unobserved == ["new"] and profile.trade_curve is None
    assert profile.presets == {"q95": 0.25} and profile.output_tokens == {"dear": 300.0, "cheap": 100.0}
    assert Profile.load(router_file).unobserved is None  # the source is left alone

    code, output = run(
        "add-model", first, "--model", "alpha", "--input-price", "1", "--output-price", "1", "-o", second
    )
    assert code == 0, output
    assert Profile.load(second).unobserved == ["alpha", "new"]
    # The mark survives a round trip through the file, and other edits of the profile.
    lumivor.save_presets(second, {"cheap-enough": 0.75})
    assert Profile.load(second).unobserved == ["alpha", "new"]

    code, output = run("inspect", second)
    assert code == 0 and "unobserved (error rates are the cluster priors; no outcomes yet): alpha, new" in output
    code, output = run("inspect", router_file)
    assert code == 0 and "unobserved" not in output


def test_embeddings_without_outcomes_are_refused(router_file: Path, tmp_path: Path) -> None:
    vectors = tmp_path / "v.npy"
    np.save(vectors, np.eye(3))
    code, output = run(
        "add-model", router_file, "--model", "new", "--input-price", "1", "--output-price", "1",
        "-o", tmp_path / "x.json", "--embeddings", vectors,
    )  # fmt: skip
    assert code == 1 and "embeddings go with OUTCOMES" in output
    assert not (tmp_path / "x.json").exists()


def test_a_profile_with_a_bad_unobserved_section_is_refused(router_file: Path) -> None:
    with pytest.raises(lumivor.LumivorError, match="'unobserved' is not a list of model names"):
        Profile.from_dict({"version": 1, "unobserved": "new"})


def test_with_outcomes_the_command_writes_the_scored_rates(tmp_path: Path) -> None:
    # Two prompts per cluster; 'late' is right on both of cluster 0, wrong on one of cluster 1.
    checkpoint = lumivor.checkpoints.build(
        np.eye(3), ["dear", "cheap"], [(4.0, 8.0), (0.5, 1.0)], np.array(ERRORS), embedding_model="precomputed"
    )
    source = tmp_path / "router.json"
    lumivor.save_checkpoint(checkpoint, source)
    scores = [1.0, 1.0, 0.0, 1.0]
    rows = [(f"p{i}", f"prompt {i}", "late", s) for i, s in enumerate(scores)]
    table = tmp_path / "late.csv"
    pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"]).to_csv(table, index=False)
    vectors = tmp_path / "late.npy"
    labels = np.array([0, 0, 1, 1])
    np.save(vectors, np.eye(3)[labels])
    output = tmp_path / "with.json"
    code, text = run(
        "add-model", source, table, "--model", "late", "--input-price", "1", "--output-price", "2",
        "-o", output, "--embeddings", vectors,
    )  # fmt: skip
    assert code == 0, text
    expected = lumivor.checkpoints.with_model(
        checkpoint, "late", (1.0, 2.0), error_rates(np.array([scores]).T, labels, 3)[0]
    )
    reference = tmp_path / "expected.json"
    lumivor.save_checkpoint(expected, reference)
    assert output.read_bytes() == reference.read_bytes()
    # The source had no profile: the output's has nothing to carry over, no evidence to add to.
    assert Profile.load(output) == Profile()
    table_outcomes = outcomes_from_frame(pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"]), "t")
    library = lumivor.add_model(
        checkpoint, table_outcomes, "late", lumivor.Price(1, 2), lumivor.EmbeddingSource(embeddings=np.eye(3)[labels])
    )
    assert library.to_msgpack_bytes() == expected.to_msgpack_bytes()
