"""A prompt's routing decision, and the JSON lines that `lumivor route` writes of many."""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from dataclasses import dataclass
from json.encoder import encode_basestring_ascii
from typing import Any

__all__ = ["Candidate", "Decision", "json_lines"]

# Stands for a decision's own fields in the JSON of the fields it shares with its cluster's others.
_SLOT = "\x00lumivor-slot\x00"
_SLOT_JSON = json.dumps(_SLOT)
_OWN_FIELDS = ("prompt_id", "cluster_distance", "ood")


@dataclass(frozen=True)
class Candidate:
    """One model's terms in a routing decision (lower score is better)."""

    model: str
    error_rate: float
    normalized_cost: float
    score: float


@dataclass(frozen=True)
class Decision:
    """The route of one prompt at one cost bias, with the engine's ranking and its terms."""

    prompt_id: str
    cost_bias: float
    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float
    candidates: list[Candidate]
    # Farther from the cluster's centre than the training prompts mostly were (None: not checked).
    ood: bool | None = None

    def to_dict(self) -> dict[str, Any]:
        """The decision as the JSON object `lumivor route` writes."""
        return {
            "prompt_id": self.prompt_id,
            "cost_bias": self.cost_bias,
            "selected_model": self.selected_model,
            "alternatives": self.alternatives,
            "cluster_id": self.cluster_id,
            "cluster_distance": self.cluster_distance,
            "ood": self.ood,
            "candidates": [vars(c) for c in self.candidates],
        }


def json_lines(decisions: Sequence[Decision]) -> str:
    """The decisions as JSON lines: `json.dumps(decision.to_dict())` of each, byte for byte."""
    # The decisions of one cluster at one bias differ only in their own fields (Router.decisions
    # gives them the same lists), and encoding the rest once per cluster, not once per prompt,
    # makes the output several times faster to write. Templates are found by the identity of the
    # shared objects, which they hold, so that no identity is reused while they are kept.
    templates: dict[tuple[int, ...], tuple[list[str] | None, tuple[object, ...]]] = {}
    lines = []
    for d in decisions:
        shared = (d.alternatives, d.candidates, d.cost_bias, d.selected_model, d.cluster_id)
        key = tuple(map(id, shared))
        found = templates.get(key)
        if found is None:
            found = templates[key] = (_template(d), shared)
        pieces = found[0]
        if pieces is None:
            lines.append(json.dumps(d.to_dict()) + "\n")
            continue
        lines.append(
            pieces[0]
            + _string(d.prompt_id)
            + pieces[1]
            + _number(d.cluster_distance)
            + pieces[2]
            + _constant(d.ood)
            + pieces[3]
        )
    return "".join(lines)


def _template(decision: Decision) -> list[str] | None:
    """The decision's JSON line cut where its own fields go; None if a shared field holds the slot text."""
    text = json.dumps({**decision.to_dict(), **dict.fromkeys(_OWN_FIELDS, _SLOT)})
    pieces = (text + "\n").split(_SLOT_JSON)
    return pieces if len(pieces) == len(_OWN_FIELDS) + 1 else None


def _string(value: object) -> str:
    return encode_basestring_ascii(value) if type(value) is str else json.dumps(value)


def _number(value: object) -> str:
    # json writes a finite float as its repr, and the others as NaN, Infinity and -Infinity.
    return repr(value) if type(value) is float and math.isfinite(value) else json.dumps(value)


def _constant(value: object) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    return json.dumps(value)
