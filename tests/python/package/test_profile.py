"""The profile beside a checkpoint: one object, read once, written whole, its file format kept."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

import lumivor
from lumivor import ood
from lumivor.evidence import Evidence
from lumivor.presets import TradeCurve
from lumivor.profile import Profile, profile_path

CURVE = TradeCurve(
    biases=(0.0, 0.5, 1.0),
    quality=(0.8, None, 0.5),
    cost_per_request=(0.02, 0.01, 0.001),
    best_quality=0.8,
    best_model="dear",
    method={"method": "cross-validation", "folds": 5, "seed": 0, "n_prompts": 40},
)


@pytest.fixture
def checkpoint(tmp_path: Path) -> tuple[Path, lumivor.Router]:
    built = lumivor.checkpoints.build(
        np.eye(2), ["dear", "cheap"], [(4.0, 4.0), (0.1, 0.1)], np.array([[0.1, 0.2], [0.5, 0.3]]), embedding_model="x"
    )
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(built, path)
    return path, lumivor.Router(built)


def _every_section(router: lumivor.Router) -> Profile:
    quantiles = ood.distance_quantiles(router.checkpoint, [0, 0, 0], [0.1, 0.2, 0.4])  # cluster 1 empty: nulls
    return Profile(
        presets={"q95": 0.5, "q90": 1.0},
        trade_curve=CURVE,
        distance_quantiles=quantiles,
        output_tokens={"dear": 250.0, "cheap": 120.5},
        model_selection={"method": "cross-validation", "n_clusters": 2, "prior_strength": 10.0},
        evidence=Evidence.of_arrays(["dear", "cheap"], np.array([[3.0, 0.5], [1.0, 0.0]]), np.eye(2) * 4, 10.0),
    )


def test_a_saved_profile_reads_back_equal_and_writes_the_same_bytes(checkpoint: tuple[Path, lumivor.Router]) -> None:
    path, router = checkpoint
    profile = _every_section(router)
    written = profile.save(path)
    assert written == profile_path(path) == path.with_name("router.json.profile.json")
    text = written.read_text()
    # The file format: indented, sorted keys, a version, nulls for what was not measured.
    document = json.loads(text)
    assert list(document) == sorted(document) and document["version"] == 1 and text.endswith("}\n")
    assert document["distance_quantiles"]["values"][1] == [None] * len(ood.DEFAULT_QUANTILES)
    assert document["trade_curve"]["points"][1] == {"cost_bias": 0.5, "quality": None, "cost_per_request": 0.01}
    assert document["trade_curve"]["folds"] == 5 and document["output_tokens"] == {"cheap": 120.5, "dear": 250.0}
    loaded = Profile.load(path)
    assert loaded.trade_curve == CURVE and loaded.presets == profile.presets
    assert loaded.output_lengths == profile.output_tokens and loaded.model_selection == profile.model_selection
    assert loaded.evidence == profile.evidence
    loaded.save(path)
    assert written.read_text() == text
    assert sorted(p.name for p in path.parent.iterdir()) == ["router.json", "router.json.profile.json"]


def test_sections_of_other_versions_are_kept_and_absent_ones_stay_absent(
    checkpoint: tuple[Path, lumivor.Router],
) -> None:
    path, router = checkpoint
    newer = {"version": 1, "feedback": {"events": 3, "weights": [0.5, 0.25]}, "presets": {"q95": 0.25}}
    profile_path(path).write_text(json.dumps(newer))
    lumivor.save_presets(path, {"cheap-enough": 0.75})
    document = json.loads(profile_path(path).read_text())
    assert document == {**newer, "presets": {"q95": 0.25, "cheap-enough": 0.75}}
    assert Profile.load(path).extra == {"feedback": newer["feedback"]}
    assert Profile().to_dict() == {"version": 1}
    assert lumivor.load_curve(path) is None and Profile.load(path.with_name("none.json")) == Profile()


def test_the_router_takes_a_profile_it_is_given_instead_of_the_file(checkpoint: tuple[Path, lumivor.Router]) -> None:
    path, router = checkpoint
    _every_section(router).save(path)
    given = Profile(presets={"q95": 0.125})
    routed = lumivor.Router.from_checkpoint(path, profile=given)
    assert routed.profile is given and routed.bias("q95") == 0.125
    assert routed.guard is None and routed.curve is None  # nothing read from the file
    from_file = lumivor.Router.from_checkpoint(path)
    assert from_file.bias("q95") == 0.5 and from_file.curve == CURVE and from_file.guard is not None
    assert from_file.profile.output_lengths == {"dear": 250.0, "cheap": 120.5}


@pytest.mark.parametrize(
    ("document", "message"),
    [
        ({"presets": ["q95"]}, "presets are not a mapping"),
        ({"presets": {"q95": 3}}, "cost bias 3.0 is not a number in"),
        ({"trade_curve": [1]}, "trade_curve is not a mapping; train the checkpoint again"),
        ({"output_tokens": {"dear": "many"}}, "'output_tokens' is not a map of model to tokens"),
        ({"output_tokens": {"dear": True}}, "'output_tokens' is not a map of model to tokens"),
        ({"model_selection": 4}, "model_selection is not a mapping"),
        ({"distance_quantiles": {"quantiles": [0.5]}}, "'distance_quantiles' is malformed"),
        ({"evidence": {"models": {}}}, "'evidence' is malformed"),
        ({"evidence": {"prior_strength": 1, "models": {"dear": {"sums": [1], "counts": [1, 2]}}}}, "other lengths"),
        ({"evidence": {"prior_strength": 1, "models": {"dear": {"sums": [-1], "counts": [1]}}}}, "negative values"),
    ],
)
def test_malformed_sections_are_refused_naming_the_file(
    checkpoint: tuple[Path, lumivor.Router], document: dict, message: str
) -> None:
    path, _ = checkpoint
    profile_path(path).write_text(json.dumps({"version": 1, **document}))
    with pytest.raises(lumivor.LumivorError, match=f"router.json.profile.json: .*{message}"):
        Profile.load(path)


def test_a_profile_that_cannot_be_written_leaves_no_temporary_file(tmp_path: Path) -> None:
    folder = tmp_path / "gone"
    with pytest.raises(lumivor.LumivorError, match="cannot write the checkpoint's profile"):
        Profile(presets={"q95": 0.5}).save(folder / "router.json")
    target = tmp_path / "router.json"
    profile_path(target).mkdir()  # a folder where the file goes: the rename fails
    with pytest.raises(lumivor.LumivorError, match="cannot write the checkpoint's profile"):
        Profile(presets={"q95": 0.5}).save(target)
    assert [p.name for p in tmp_path.iterdir()] == ["router.json.profile.json"]


def test_evidence_follows_the_models_by_name() -> None:
    evidence = Evidence.of_arrays(
        ["dear", "cheap"], np.array([[3.0, 0.5], [1.0, 0.0]]), np.array([[4.0, 1], [2, 0]]), 5
    )
    sums, counts = evidence.arrays(["cheap", "new", "dear"])
    np.testing.assert_array_equal(sums, [[1.0, 0.0], [0.0, 0.0], [3.0, 0.5]])
    np.testing.assert_array_equal(counts, [[2, 0], [0, 0], [4, 1]])
    assert evidence.keeping(["cheap"]).arrays(["dear"])[1].tolist() == [[0.0, 0.0]]
    evidence.check(2, "here")
    with pytest.raises(lumivor.LumivorError, match="here: the evidence covers 2 clusters, the checkpoint 3"):
        evidence.check(3, "here")
