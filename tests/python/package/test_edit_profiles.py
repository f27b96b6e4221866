"""Editing a checkpoint carries its profile over: what still holds, the evidence of the models kept
(and of a model added), and the source in the lineage of checkpoints with the same centres."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
from lumivor import ood
from lumivor.cli import main
from lumivor.estimates import error_rates
from lumivor.evidence import Evidence
from lumivor.presets import TradeCurve
from lumivor.profile import Profile
from lumivor.store import checkpoint_sha256

PRIOR = 3.0
EVIDENCE = Evidence.of_arrays(
    ["dear", "cheap"], np.array([[4.0, 1.0, 2.0], [1.0, 3.0, 0.5]]), np.array([[5.0, 2.0, 3.0], [2.0, 4.0, 1.0]]), PRIOR
)


def run(*args: str | Path) -> tuple[int, str]:
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    return result.exit_code, result.output


@pytest.fixture
def source(tmp_path: Path) -> Path:
    """A checkpoint on three unit centres with a profile of every section."""
    rates = lumivor.estimates.error_rates_of_sums(*EVIDENCE.arrays(["dear", "cheap"]), PRIOR)
    built = lumivor.checkpoints.build(
        np.eye(3), ["dear", "cheap"], [(4.0, 8.0), (0.5, 1.0)], rates, embedding_model="precomputed"
    )
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(built, path)
    curve = TradeCurve((0.0, 1.0), (0.8, 0.6), (0.01, 0.001), 0.8, "dear", {"method": "cross-validation", "folds": 3})
    Profile(
        presets={"q95": 0.25},
        trade_curve=curve,
        distance_quantiles=ood.distance_quantiles(built, [0, 1, 2], [0.1, 0.2, 0.3]),
        output_tokens={"dear": 300.0, "cheap": 100.0},
        model_selection={"method": "cross-validation", "n_clusters": 3},
        evidence=EVIDENCE,
    ).save(path)
    return path


def _late_outcomes(folder: Path) -> list[str]:
    """An outcome table of model 'late': right twice on cluster 0, once of twice on cluster 1."""
    rows = [(f"p{i}", f"prompt {i}", "late", s) for i, s in enumerate([1.0, 1.0, 0.0, 1.0])]
    pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"]).to_csv(folder / "late.csv", index=False)
    np.save(folder / "late.npy", np.eye(3)[[0, 0, 1, 1]])
    return [str(folder / "late.csv"), "--embeddings", str(folder / "late.npy")]


@pytest.mark.parametrize(
    ("edit", "models"),
    [
        (["remove-model", "--model", "cheap"], ["dear"]),
        (["reprice", "--model", "cheap", "--input-price", "1", "--output-price", "1"], ["cheap", "dear"]),
        (["add-model", "--model", "new", "--input-price", "1", "--output-price", "1"], ["cheap", "dear", "new"]),
        (["add-model", "--model", "late", "--input-price", "1", "--output-price", "1"], ["cheap", "dear", "late"]),
    ],
    ids=["remove", "reprice", "add-unobserved", "add-with-outcomes"],
)
def test_edits_carry_the_profile_over(source: Path, edit: list[str], models: list[str]) -> None:
    output = source.with_name("edited.json")
    outcomes = _late_outcomes(source.parent) if "late" in edit else []
    code, text = run(edit[0], source, *outcomes, *edit[1:], "-o", output)
    assert code == 0, text
    before, after = Profile.load(source), Profile.load(output)
    # Measured on the centres: still true. Measured with the old models or prices: gone.
    assert after.distance_quantiles is not None and before.distance_quantiles is not None
    assert after.distance_quantiles.to_dict() == before.distance_quantiles.to_dict()
    assert after.presets == before.presets
    assert after.trade_curve is None and after.model_selection is None
    assert after.output_tokens == {m: v for m, v in (before.output_tokens or {}).items() if m in models}
    assert after.evidence is not None and sorted(after.evidence.counts) == models
    for model in set(models) & {"dear", "cheap"}:
        assert after.evidence.sums[model] == EVIDENCE.sums[model]
    assert after.learning is not None and after.learning.base == after.evidence
    assert after.learning.lineage == (checkpoint_sha256(source),)
    assert after.unobserved == (["new"] if "new" in models else None)
    if "new" in models:
        assert after.evidence.counts["new"] == (0.0, 0.0, 0.0)


def test_a_model_added_with_outcomes_keeps_its_sums_and_the_checkpoints_prior(source: Path) -> None:
    output = source.with_name("with.json")
    outcomes = _late_outcomes(source.parent)
    price = ["--input-price", "1", "--output-price", "2"]
    code, text = run("add-model", source, *outcomes, "--model", "late", *price, "-o", output)
    assert code == 0, text
    evidence = Profile.load(output).evidence
    assert evidence is not None and evidence.prior_strength == PRIOR
    assert (evidence.sums["late"], evidence.counts["late"]) == ((2.0, 1.0, 0.0), (2.0, 2.0, 0.0))
    expected = error_rates(np.array([[1.0, 1.0, 0.0, 1.0]]).T, np.array([0, 0, 1, 1]), 3, PRIOR)[0]
    np.testing.assert_allclose(lumivor.load_checkpoint(output).models[-1].error_rates, expected, rtol=1e-6)

    code, text = run("add-model", source, *outcomes, "--model", "late", *price, "-o", output, "--prior-strength", "10")
    assert code == 1 and "shrunk with prior strength 3" in text and len(text.strip().splitlines()) == 1


def test_editing_an_edited_checkpoint_extends_its_lineage_once(source: Path) -> None:
    first, second = source.with_name("one.json"), source.with_name("two.json")
    assert run("reprice", source, "--model", "cheap", "--input-price", "1", "--output-price", "1", "-o", first)[0] == 0
    assert run("remove-model", first, "--model", "cheap", "-o", second)[0] == 0
    learning = Profile.load(second).learning
    assert learning is not None and learning.lineage == (checkpoint_sha256(source), checkpoint_sha256(first))
    assert sorted(learning.base.counts) == ["dear"]
