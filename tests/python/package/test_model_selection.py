"""Clusters and prior strength chosen by cross-validation: on groups whose best model differs, the
choice separates the groups; the choice is recorded; bad input gets a clear error."""

from __future__ import annotations

import json
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.cli import main
from lumivor.model_selection import PRIOR_GRID, Selection, cluster_grid, select, train_selected
from lumivor.profile import Profile
from lumivor.estimates import Settings, prepare

CHEAP, DEAR = lumivor.Price(0.1, 0.1), lumivor.Price(5.0, 5.0)


def specialists(n_groups: int, per_group: int = 60, seed: int = 0) -> tuple[lumivor.Outcomes, dict[str, lumivor.Price]]:
    """Well-separated groups of prompts; a cheap specialist per group that is right on 95 % of its
    group's prompts and 10 % of the others', and a dear generalist right on 70 % everywhere.

    Only a router that tells every group apart sends each group to its specialist.
    """
    rng = np.random.default_rng(seed)
    groups = np.repeat(np.arange(n_groups), per_group)
    points = 10 * np.eye(16)[groups] + rng.normal(size=(len(groups), 16))
    chance = np.where(groups[:, None] == np.arange(n_groups), 0.95, 0.1)
    chance = np.hstack([chance, np.full((len(groups), 1), 0.7)])
    scores = (rng.random(chance.shape) < chance).astype(float)
    models = [f"specialist-{g}" for g in range(n_groups)] + ["generalist"]
    unknown = np.full(scores.shape, np.nan)
    outcomes = lumivor.Outcomes(
        prompt_ids=[f"p{i}" for i in range(len(groups))],
        prompts=[f"prompt {i}" for i in range(len(groups))],
        models=models,
        scores=scores,
        cost=unknown,
        input_tokens=unknown,
        output_tokens=unknown,
        embeddings=points,
    )
    return outcomes, {m: CHEAP for m in models[:-1]} | {"generalist": DEAR}


@pytest.mark.parametrize("n_groups", [3, 6])
def test_cross_validation_tells_the_groups_apart(n_groups: int) -> None:
    outcomes, prices = specialists(n_groups)
    checkpoint, selection = train_selected(outcomes, prices)
    assert selection.n_clusters >= n_groups
    assert checkpoint.n_clusters == selection.n_clusters
    # Every K of the grid was tried with every prior strength, and the best mean won.
    grid = cluster_grid(outcomes.n_prompts)
    assert [(c.n_clusters, c.prior_strength) for c in selection.candidates] == [
        (k, p) for k in grid for p in sorted(PRIOR_GRID, reverse=True)
    ]
    means = {(c.n_clusters, c.prior_strength): c.mean for c in selection.candidates}
    assert means[(selection.n_clusters, selection.prior_strength)] == max(m for m in means.values() if m is not None)
    # Fewer clusters than groups merge a group into another's cluster and lose quality.
    assert all(means[(k, p)] < means[(selection.n_clusters, p)] for k in grid if k < n_groups for p in PRIOR_GRID)
    # train with n_clusters="auto" trains the same checkpoint.
    again = lumivor.train(outcomes, prices, settings=lumivor.Settings(n_clusters="auto"))
    assert again.n_clusters == checkpoint.n_clusters
    assert [m.error_rates for m in again.models] == [m.error_rates for m in checkpoint.models]


@pytest.mark.filterwarnings("ignore:Number of distinct clusters")
def test_a_given_prior_strength_is_kept_and_impossible_clusters_are_not_candidates() -> None:
    # Four distinct prompts, each repeated: eight clusters cannot be formed and are no candidate.
    outcomes, prices = specialists(4, per_group=30)
    prepared = prepare(outcomes, prices, None, Settings())
    repeated = replace(prepared, points=10 * np.eye(16)[np.repeat(np.arange(4), 30)])
    selection = select(repeated, clusters=[2, 4, 8], priors=[5.0])
    assert [(c.n_clusters, c.prior_strength) for c in selection.candidates] == [(2, 5.0), (4, 5.0), (8, 5.0)]
    assert [c.mean is None for c in selection.candidates] == [False, False, True]
    assert (selection.n_clusters, selection.prior_strength) == (4, 5.0)


def test_the_choice_is_recorded_as_json() -> None:
    selection = Selection(4, 10.0, 3, 42, [])
    document = selection.to_dict()
    assert json.loads(json.dumps(document, allow_nan=False)) == document
    assert (document["n_clusters"], document["prior_strength"], document["score"]) == (4, 10.0, "auc_router")


@pytest.mark.parametrize(
    ("prompts", "grid"),
    [
        (29, []),  # a fold's 19 training prompts cannot hold 2 clusters of 10
        (30, [2]),
        (100, [2, 4, 5]),  # 66 prompts a fold: up to 6 clusters; the rule gives 5
        (1500, [2, 4, 8, 16, 19, 32, 64]),
        (12000, [2, 4, 8, 16, 32, 55, 64]),
    ],
)
def test_the_grid_of_clusters_holds_the_rule_and_fits_the_folds(prompts: int, grid: list[int]) -> None:
    assert cluster_grid(prompts) == grid


def test_cross_validation_refuses_what_it_cannot_do() -> None:
    outcomes, prices = specialists(2, per_group=12)
    with pytest.raises(lumivor.LumivorError, match="24 prompts are too few to choose the clusters"):
        train_selected(outcomes, prices)
    outcomes, prices = specialists(3)
    with pytest.raises(lumivor.LumivorError, match="at least 2 folds"):
        train_selected(outcomes, prices, folds=1)
    # A model scored on one prompt only has no score in the folds that hold that prompt out.
    scores = outcomes.scores.copy()
    scores[1:, 0] = np.nan
    with pytest.raises(lumivor.LumivorError, match="'specialist-0' is scored on too few prompts"):
        train_selected(replace(outcomes, scores=scores), prices)
    with pytest.raises(lumivor.LumivorError, match="a whole number or 'auto', got 'many'"):
        lumivor.Settings(n_clusters="many")


def test_command_line_auto_clusters_write_the_choice_beside_the_checkpoint(tmp_path: Path) -> None:
    outcomes, prices = specialists(3)
    rows = [
        {"prompt_id": pid, "prompt": text, "model": model, "score": outcomes.scores[i, j]}
        for i, (pid, text) in enumerate(zip(outcomes.prompt_ids, outcomes.prompts))
        for j, model in enumerate(outcomes.models)
    ]
    table, price_file, embeddings = tmp_path / "outcomes.jsonl", tmp_path / "prices.json", tmp_path / "e.npy"
    table.write_text("".join(json.dumps(r) + "\n" for r in rows))
    price_file.write_text(json.dumps({m: {"input": p.input, "output": p.output} for m, p in prices.items()}))
    np.save(embeddings, outcomes.embeddings)
    target = tmp_path / "router.json"
    arguments = ["train", str(table), "--prices", str(price_file), "--embeddings", str(embeddings), "--no-cache"]

    result = CliRunner().invoke(main, [*arguments, "-o", str(target), "--clusters", "auto", "--prior-strength", "7"])
    assert result.exit_code == 0, result.output
    chosen = Profile.load(target).model_selection
    assert chosen is not None
    assert lumivor.load_checkpoint(target).n_clusters == chosen["n_clusters"] >= 3
    assert {c["prior_strength"] for c in chosen["candidates"]} == {7.0} == {chosen["prior_strength"]}
    assert f"chose {chosen['n_clusters']} clusters" in result.output

    for bad in ("0", "many"):
        result = CliRunner().invoke(main, [*arguments, "-o", str(tmp_path / "bad.json"), "--clusters", bad])
        assert result.exit_code == 2 and f"'{bad}' is neither a whole number of at least 1 nor 'auto'" in result.output
        assert not (tmp_path / "bad.json").exists()
