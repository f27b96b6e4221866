"""The distance profile of a checkpoint's clusters and the guard that flags prompts beyond it."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

import lumivor
import lumivor_core_ext as lc
from lumivor import ood
from lumivor.profile import Profile, profile_path


@pytest.fixture
def checkpoint(checkpoint_path: Path, tmp_path: Path) -> tuple[Path, lumivor.Router]:
    """A copy of the two-cluster checkpoint, without a profile."""
    copy = tmp_path / "router.json"
    copy.write_bytes(checkpoint_path.read_bytes())
    return copy, lumivor.Router.from_checkpoint(copy)


def test_quantiles_per_cluster(checkpoint: tuple[Path, lumivor.Router]) -> None:
    _, router = checkpoint
    profile = ood.distance_quantiles(router.checkpoint, [0, 0, 0, 0, 0], [1.0, 2.0, 3.0, 4.0, 5.0], (0.5, 0.75, 1.0))
    np.testing.assert_allclose(profile.values[0], [3.0, 4.0, 5.0])
    assert np.isnan(profile.values[1]).all() and profile.counts == (5, 0)


@pytest.mark.parametrize(
    ("ids", "distances", "quantiles", "message"),
    [
        ([0, 1], [1.0], (0.5,), "2 cluster ids for 1 distances"),
        ([0, 2], [1.0, 1.0], (0.5,), r"cluster ids must lie in \[0, 2\)"),
        ([0], [1.0], (1.5,), "quantiles must lie in"),
    ],
)
def test_bad_input(
    checkpoint: tuple[Path, lumivor.Router],
    ids: list[int],
    distances: list[float],
    quantiles: tuple[float, ...],
    message: str,
) -> None:
    with pytest.raises(lumivor.LumivorError, match=message):
        ood.distance_quantiles(checkpoint[1].checkpoint, ids, distances, quantiles)


def test_the_quantiles_round_trip_through_the_profile_and_guard_the_router(
    checkpoint: tuple[Path, lumivor.Router],
) -> None:
    path, router = checkpoint
    assert router.guard is None and Profile.load(path).quantiles_for(router.checkpoint) is None  # no profile
    profile = ood.distance_quantiles(router.checkpoint, [0, 0, 1], [0.5, 0.7, 0.2])
    Profile(distance_quantiles=profile).save(path)
    loaded = Profile.load(path).quantiles_for(router.checkpoint)
    assert loaded is not None and loaded.quantiles == ood.DEFAULT_QUANTILES
    np.testing.assert_array_equal(loaded.values, profile.values)
    assert loaded.counts == (2, 1) and loaded.centres_sha256 == profile.centres_sha256
    guard = lumivor.Router.from_checkpoint(path).guard
    assert guard is not None and guard.flag(0, 0.71) and not guard.flag(0, 0.69)


def test_a_profile_of_other_centres_is_refused(checkpoint: tuple[Path, lumivor.Router], tmp_path: Path) -> None:
    path, router = checkpoint
    Profile(distance_quantiles=ood.distance_quantiles(router.checkpoint, [0, 1], [0.5, 0.5])).save(path)
    document = json.loads(router.checkpoint.to_json_string())
    document["cluster_centers"][0][0] += 0.5
    moved = lc.LumivorCheckpoint.from_json_string(json.dumps(document))
    with pytest.raises(lumivor.LumivorError, match="measured on other cluster centres"):
        Profile.load(path).quantiles_for(moved)
    lumivor.save_checkpoint(moved, path)
    with pytest.raises(lumivor.LumivorError, match="router.json.profile.json: measured on other cluster centres"):
        lumivor.Router.from_checkpoint(path)
    # Other prices, the same centres: the profile still holds.
    repriced = lumivor.reprice(router.checkpoint, "alpha", lumivor.Price(1.0, 1.0))
    assert Profile.load(path).quantiles_for(repriced) is not None


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("{", "cannot read the checkpoint's profile"),
        ('{"version": 7}', "not a profile of version 1"),
        ('{"version": 1, "distance_quantiles": {"quantiles": [0.5]}}', "malformed"),
    ],
)
def test_broken_profiles(checkpoint: tuple[Path, lumivor.Router], text: str, message: str) -> None:
    path, router = checkpoint
    profile_path(path).write_text(text)
    with pytest.raises(lumivor.LumivorError, match=message):
        lumivor.Router.from_checkpoint(path)


def test_the_guard_flags_beyond_the_chosen_quantile(checkpoint: tuple[Path, lumivor.Router]) -> None:
    router = checkpoint[1].checkpoint
    profile = ood.distance_quantiles(router, [0] * 100, np.linspace(0.0, 0.99, 100))  # cluster 1 has no prompt
    guard = ood.OODGuard(profile)  # the 99th percentile of cluster 0: 0.9801
    assert guard.quantile == 0.99 and math.isclose(guard.thresholds[0], 0.9801)
    assert list(guard.flags([0, 0, 1], [0.98, 0.99, 100.0])) == [False, True, False]
    assert (guard.flag(0, 0.98), guard.flag(0, 0.99), guard.flag(1, 100.0)) == (False, True, False)
    assert ood.OODGuard(profile, 0.5).flag(0, 0.6)
    # At the threshold itself a prompt is as far as the training prompts at that quantile: in.
    limit = float(guard.thresholds[0])
    assert (guard.flag(0, limit), guard.flag(0, math.nextafter(limit, math.inf))) == (False, True)
    assert list(guard.flags([0, 0], [limit, math.nextafter(limit, math.inf)])) == [False, True]
    with pytest.raises(lumivor.LumivorError, match="no 0.97 quantile of distances; it has 0.5, 0.9, 0.95, 0.99, 0.999"):
        ood.OODGuard(profile, 0.97)
