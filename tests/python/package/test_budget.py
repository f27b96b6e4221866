"""Routing a whole set of prompts within a budget, on one machine: the output lengths learned at
training, the expected costs, the bisection's choice, and the command line."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.budget import (
    CHARS_PER_TOKEN,
    ClusterCosts,
    bias_for_budget,
    choose_bias,
    expected_costs,
    output_lengths,
)
from lumivor.cli import main
from lumivor.data import outcomes_from_frame
from lumivor.embedders import EmbeddingSource
from lumivor.profile import Profile
from lumivor.routing import Router

PRICES = {"cheap": {"input": 1.0, "output": 2.0}, "dear": {"input": 10.0, "output": 30.0}}


def _frame(n: int = 40) -> pd.DataFrame:
    """Two groups of prompts far apart: the dear model is right on both, the cheap one on the first only."""
    rng = np.random.default_rng(3)
    rows = []
    for p in range(n):
        group = p % 2
        vector = [10.0 * group + rng.normal(), 10.0 * (1 - group) + rng.normal()]
        text = "x" * (40 + 40 * group)
        for model in PRICES:
            right = model == "dear" or group == 0
            rows.append(
                {
                    "prompt_id": f"p{p}",
                    "prompt": text,
                    "model": model,
                    "score": float(right),
                    "vector": json.dumps(vector),
                    "output_tokens": {"cheap": 100.0, "dear": 300.0}[model] if p % 4 else None,
                }
            )
    return pd.DataFrame(rows)


def test_output_lengths_are_each_models_mean_over_known_cells_and_sit_in_the_profile(tmp_path: Path) -> None:
    outcomes = outcomes_from_frame(_frame(), "t", embedding_column="vector")
    assert output_lengths(outcomes) == {"cheap": 100.0, "dear": 300.0}
    no_tokens = outcomes_from_frame(_frame().drop(columns="output_tokens"), "t")
    assert output_lengths(no_tokens) == {}

    checkpoint = tmp_path / "router.json"
    Profile(output_tokens=output_lengths(outcomes)).save(checkpoint)
    assert Profile.load(checkpoint).output_lengths == {"cheap": 100.0, "dear": 300.0}
    assert Profile.load(tmp_path / "other.json").output_lengths == {}


@pytest.fixture
def trained(tmp_path: Path) -> Path:
    frame = _frame()
    frame.to_csv(tmp_path / "outcomes.csv", index=False)
    (tmp_path / "prices.json").write_text(json.dumps(PRICES))
    result = CliRunner().invoke(
        main,
        [
            "train",
            str(tmp_path / "outcomes.csv"),
            "--prices",
            str(tmp_path / "prices.json"),
            "-o",
            str(tmp_path / "router.json"),
            "--embeddings-column",
            "vector",
            "--clusters",
            "2",
        ],
    )
    assert result.exit_code == 0, result.output
    frame.drop_duplicates("prompt_id").to_csv(tmp_path / "prompts.csv", index=False)
    np.save(tmp_path / "vectors.npy", np.array([json.loads(v) for v in frame.drop_duplicates("prompt_id")["vector"]]))
    return tmp_path


def test_expected_costs_and_the_bias_chosen_for_each_budget(trained: Path) -> None:
    router = Router.from_checkpoint(trained / "router.json")
    lengths = router.profile.output_lengths
    assert lengths == {"cheap": 100.0, "dear": 300.0}  # recorded by `train`
    tokens = np.array([10.0, 20.0])
    # 10 tokens in at 1 and 10 USD per 1M, plus 100 and 300 tokens out at 2 and 30 USD per 1M.
    np.testing.assert_allclose(
        expected_costs(router, tokens, lengths),
        [
            [(10 * 1 + 100 * 2) / 1e6, (10 * 10 + 300 * 30) / 1e6],
            [(20 * 1 + 100 * 2) / 1e6, (20 * 10 + 300 * 30) / 1e6],
        ],
    )
    prompts = pd.read_csv(trained / "prompts.csv")
    vectors = router.prepare(np.load(trained / "vectors.npy"))
    sums = lumivor.budget.cluster_costs(router, vectors, list(prompts["prompt"]), lengths)
    assert sums.prompts.sum() == 40
    costs = expected_costs(router, np.array([len(t) / CHARS_PER_TOKEN for t in prompts["prompt"]]), lengths)
    # A hair more than each total: the sums per cluster add in another order.
    all_cheap, all_dear = costs[:, 0].sum() * (1 + 1e-12), costs[:, 1].sum() * (1 + 1e-12)
    group = np.arange(40) % 2
    mixed = costs[np.arange(40), group].sum() * (1 + 1e-12)  # cheap on the group where it is right
    # The cheap model is right on one group: the dear one there is worth nothing, on the other everything.
    for budget, share in [
        (all_dear, {"dear": 1.0}),
        (all_cheap, {"cheap": 1.0}),
        (mixed, None),
        (mixed * 0.99, {"cheap": 1.0}),
    ]:
        choice = choose_bias(router, sums, budget)
        assert choice.expected_cost <= budget
        if share is not None:
            assert choice.share == share
        else:
            assert choice.share == {"cheap": 0.5, "dear": 0.5}
            assert choice.expected_quality > choose_bias(router, sums, all_cheap).expected_quality
    with pytest.raises(lumivor.LumivorError, match="least the router can spend on these 40 prompts"):
        choose_bias(router, sums, all_cheap * 0.999)
    with pytest.raises(lumivor.LumivorError, match="non-negative number"):
        choose_bias(router, sums, float("nan"))
    assert (
        ClusterCosts.of(np.array([0, 1]), costs[:2], 2) + ClusterCosts.of(np.array([1]), costs[2:3], 2)
    ).prompts.tolist() == [1, 2]


def test_the_bias_for_a_budget_of_prompt_texts(trained: Path) -> None:
    router = Router.from_checkpoint(
        trained / "router.json", EmbeddingSource(embeddings=np.load(trained / "vectors.npy"))
    )
    texts = list(pd.read_csv(trained / "prompts.csv")["prompt"])
    vectors = router.vectors(texts)
    sums = lumivor.budget.cluster_costs(router, vectors, texts, router.profile.output_lengths)
    budget = choose_bias(router, sums, 1.0).expected_cost * 0.75  # between the cheapest and the best
    choice = bias_for_budget(router, texts, budget)
    assert choice == choose_bias(router, sums, budget) and 0 < choice.cost_bias < 1
    # Given output lengths replace the profile's: with none learned, only input tokens cost.
    assert bias_for_budget(router, texts, budget, vectors=vectors, output_lengths={}).cost_bias == 0.0
    assert bias_for_budget(router, texts, budget, models=["cheap"]).share == {"cheap": 1.0}
    for arguments, message in [
        ({"budget": -1.0}, "non-negative number of USD"),
        ({"budget": budget, "models": ["nope"]}, "model 'nope' is not in the checkpoint"),
    ]:
        with pytest.raises(lumivor.LumivorError, match=message):
            bias_for_budget(router, texts, **arguments)


def test_route_within_a_budget_from_the_command_line(trained: Path) -> None:
    common = [
        "route",
        str(trained / "router.json"),
        str(trained / "prompts.csv"),
        "--embeddings",
        str(trained / "vectors.npy"),
    ]
    result = CliRunner().invoke(main, [*common, "--budget", "0.2"])
    assert result.exit_code == 0, result.output
    lines = result.output.splitlines()
    report = json.loads(next(line for line in lines if line.startswith('{"budget"')))["budget"]
    decisions = [json.loads(line) for line in lines if line.startswith('{"prompt_id"')]
    assert report["expected_cost"] <= 0.2 and len(decisions) == 40
    assert {d["cost_bias"] for d in decisions} == {report["cost_bias"]}
    shares = pd.Series([d["selected_model"] for d in decisions]).value_counts(normalize=True).to_dict()
    assert shares == pytest.approx(report["share"])

    for options, message in [
        (["--budget", "0.0001"], "least the router can spend"),
        (["--budget", "1", "--cost-bias", "0.5"], "either a budget or cost biases"),
        (["--embeddings-column", "vector"], "--embeddings-column needs --ray"),
    ]:
        result = CliRunner().invoke(main, [*common, *options])
        assert result.exit_code == 1 and result.output.startswith("Error: ") and message in result.output, result.output
