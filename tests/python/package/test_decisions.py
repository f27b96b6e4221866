"""The JSON lines of decisions: byte for byte what json.dumps writes of each decision."""

from __future__ import annotations

import json

import numpy as np
import pytest

import lumivor
from lumivor.decisions import Candidate, Decision, json_lines


def dumped(decisions: list[Decision]) -> str:
    return "".join(json.dumps(d.to_dict()) + "\n" for d in decisions)


SHARED = [Candidate("m-a", 0.1, 0.5, 0.3), Candidate("m-b", float("nan"), 0.0, -0.0)]


@pytest.mark.parametrize(
    "own",
    [
        {"prompt_id": "p1", "cluster_distance": 0.25, "ood": None},
        {"prompt_id": 'é "quoted" \n\u2028 \udc80', "cluster_distance": 1e-300, "ood": True},
        {"prompt_id": "p", "cluster_distance": float("nan"), "ood": False},
        {"prompt_id": "p", "cluster_distance": float("-inf"), "ood": np.bool_(True)},
        {"prompt_id": "p", "cluster_distance": np.float64(0.1), "ood": 1},
        {"prompt_id": 7, "cluster_distance": 3, "ood": None},
        {"prompt_id": "\x00lumivor-slot\x00", "cluster_distance": -0.0, "ood": None},
    ],
)
def test_own_fields_are_written_as_json_writes_them(own: dict[str, object]) -> None:
    first = Decision(prompt_id="p0", cost_bias=0.3, selected_model="m-a", alternatives=["m-b"], cluster_id=4,
                     cluster_distance=0.5, candidates=SHARED, ood=None)  # fmt: skip
    decisions = [first, Decision(**{**vars(first), **own}), first]  # type: ignore[arg-type]
    if isinstance(own["ood"], np.bool_):  # json refuses NumPy's booleans, and so must the lines
        with pytest.raises(TypeError):
            dumped(decisions)
        with pytest.raises(TypeError):
            json_lines(decisions)
        return
    assert json_lines(decisions) == dumped(decisions)


@pytest.mark.parametrize(
    "shared",
    [
        {"cost_bias": -0.0},  # equal to 0.0, written differently
        {"cost_bias": 1},
        {"cluster_id": 300},  # a new int object for each decision
        {"cluster_id": True},
        {"selected_model": "\x00lumivor-slot\x00"},  # the text that marks a decision's own fields
        {"alternatives": []},
        {"candidates": []},
    ],
)
def test_fields_shared_by_a_cluster_are_told_apart_by_value(shared: dict[str, object]) -> None:
    base = Decision("p0", 0.0, "m-a", ["m-b"], 1, 0.5, SHARED, None)
    other = Decision(**{**vars(base), **shared, "prompt_id": "p1"})  # type: ignore[arg-type]
    decisions = [base, other, base, other]
    assert json_lines(decisions) == dumped(decisions)


def test_a_routers_decisions_are_written_as_json_writes_them() -> None:
    rng = np.random.default_rng(0)
    centres = np.eye(6, 16)
    checkpoint = lumivor.checkpoints.build(
        centres, ["a", "b", "c"], [(3.0, 3.0), (1.0, 1.0), (0.1, 0.1)], rng.uniform(0, 1, (3, 6)),
        embedding_model="precomputed",
    )  # fmt: skip
    router = lumivor.Router(checkpoint)
    near = centres[rng.integers(0, 6, 200)] + rng.normal(0, 0.1, (200, 16))
    vectors = router.prepare(near.astype(np.float32))
    decisions = router.decisions(vectors, [0.0, 0.4, 1.0], prompt_ids=[f"p{i}" for i in range(200)], models=["a", "c"])
    assert len({d.cluster_id for d in decisions}) > 1
    assert json_lines(decisions) == dumped(decisions)
