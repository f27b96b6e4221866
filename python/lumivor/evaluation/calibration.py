"""Calibration: the cost bias that meets a target in the user's terms (a quality, a relative
quality, a cost cap, caps on models' shares), and checkpoints and presets made from it."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from .. import checkpoints
from ..data import Outcomes
from ..embedders import EmbeddingSource
from ..errors import LumivorError
from ..presets import check_bias
from ..profile import save_presets
from ..routing import Router
from .curves import TOLERANCE, pick
from .report import Report
from .run import DEFAULT_BIASES, REFINE_LIMIT, evaluate


@dataclass(frozen=True)
class Calibration:
    """The calibrated cost bias and what it gives on the evaluation data (cost in USD per request)."""

    cost_bias: float
    quality: float | None
    cost_per_request: float
    share: dict[str, float]
    target: dict[str, Any]

    def to_dict(self) -> dict[str, Any]:
        result = asdict(self)
        result["cost_per_1000_requests"] = self.cost_per_request * 1000.0
        return result


@dataclass(frozen=True)
class Target:
    """What a calibration must meet, checked when made (before any prompt is routed): a quality,
    a quality relative to the best single model's, a cost cap in USD per 1,000 requests, and caps
    on models' shares of calls."""

    quality: float | None = None
    relative_quality: float | None = None
    max_cost: float | None = None
    max_share: Mapping[str, float] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if self.quality is not None and self.relative_quality is not None:
            raise LumivorError("give a target quality or a relative quality, not both")
        if self.quality is None and self.relative_quality is None and self.max_cost is None and not self.max_share:
            raise LumivorError("give a target: a quality, a relative quality, a maximum cost or a maximum share")
        if self.relative_quality is not None and not (
            math.isfinite(self.relative_quality) and self.relative_quality > 0
        ):
            raise LumivorError(
                f"relative quality must be a positive fraction such as 0.95, got {self.relative_quality}"
            )
        if self.quality is not None and not (0.0 <= self.quality <= 1.0):
            raise LumivorError(f"target quality must be in [0, 1], got {self.quality}")
        if self.max_cost is not None and not (math.isfinite(self.max_cost) and self.max_cost >= 0):
            raise LumivorError(
                f"maximum cost must be a non-negative number of USD per 1,000 requests, got {self.max_cost}"
            )
        for model, fraction in self.max_share.items():
            if not (0.0 <= fraction <= 1.0):
                raise LumivorError(f"share cap of '{model}': the share must be a fraction in [0, 1], got {fraction}")


def calibrate(
    report: Report,
    *,
    target_quality: float | None = None,
    relative_quality: float | None = None,
    max_cost: float | None = None,
    max_share: Mapping[str, float] | None = None,
) -> Calibration:
    """The cost bias of the report's grid that meets every target given.

    With a quality target (absolute, or `relative_quality` times the best single model's) it is
    the cheapest such bias; with caps only (`max_cost` in USD per 1,000 requests, `max_share`
    {model: largest fraction of calls}) the one of highest quality. Among biases that give the same
    quality and cost, the middle one. An unreachable target is an error naming the nearest point.
    """
    goal = Target(target_quality, relative_quality, max_cost, dict(max_share or {}))
    caps = goal.max_share
    target: dict[str, Any] = {}
    quality_floor = None
    if relative_quality is not None:
        best = report.summary["best_quality"]["value"]
        quality_floor = relative_quality * best
        target.update(relative_quality=relative_quality, best_quality=best)
    if target_quality is not None:
        quality_floor = target_quality
    if quality_floor is not None:
        target["quality"] = quality_floor
    if max_cost is not None:
        target["max_cost_per_1000_requests"] = max_cost
    for model in caps:
        if model not in report.models:
            raise LumivorError(
                f"share cap: model '{model}' is not routed to; the models are: {', '.join(report.models)}"
            )
    if caps:
        target["max_share"] = caps

    quality = np.array([p["quality"] if p["quality"] is not None else np.nan for p in report.curve])
    cost = np.array([p["cost_per_request"] for p in report.curve]) * 1000.0
    shortfalls = []  # per constraint, how far each point misses it (0 when met), relative where it can be
    if quality_floor is not None:
        shortfalls.append(
            np.where(np.isnan(quality), np.inf, np.maximum(0.0, quality_floor - quality) / max(quality_floor, 1e-300))
        )
    if max_cost is not None:
        shortfalls.append(np.maximum(0.0, cost - max_cost) / max(max_cost, 1e-300))
    for model, fraction in caps.items():
        share = np.array([p["share"].get(model, 0.0) for p in report.curve])
        shortfalls.append(np.maximum(0.0, share - fraction))
    miss = np.max(shortfalls, axis=0) if shortfalls else np.zeros(len(report.curve))
    feasible = np.flatnonzero(miss <= TOLERANCE)
    if feasible.size == 0:
        nearest = report.curve[int(np.argmin(miss))]
        raise LumivorError(
            f"no cost bias reaches {_describe_target(target)} on {report.source}; the nearest is "
            f"{_describe_point(nearest, list(caps))}"
        )
    chosen = report.curve[pick(quality, cost, feasible, cheapest=quality_floor is not None)]
    return Calibration(
        cost_bias=chosen["cost_bias"],
        quality=chosen["quality"],
        cost_per_request=chosen["cost_per_request"],
        share=chosen["share"],
        target=target,
    )


def calibrate_router(
    router: Router | lc.LumivorCheckpoint | str | Path,
    outcomes: Outcomes,
    source: EmbeddingSource | None = None,
    *,
    biases: Sequence[float] | np.ndarray | str = DEFAULT_BIASES,
    refine: int = REFINE_LIMIT,
    target_quality: float | None = None,
    relative_quality: float | None = None,
    max_cost: float | None = None,
    max_share: Mapping[str, float] | None = None,
) -> Calibration:
    """Route the outcomes over the grid and pick the bias that meets the targets (see `calibrate`).

    Up to `refine` more biases sample the stretches of routing that the grid misses (see
    `complete_grid`): the price weight grows linearly with the bias while the models' prices may
    span decades, so a coarse grid can step over the point where a dear model gives way.
    """
    report = evaluate(router, outcomes, source, biases=biases, bootstrap=0, refine=refine)
    return calibrate(
        report,
        target_quality=target_quality,
        relative_quality=relative_quality,
        max_cost=max_cost,
        max_share=max_share,
    )


def _describe_target(target: Mapping[str, Any]) -> str:
    parts = []
    if "quality" in target:
        parts.append(f"quality {target['quality']:.4g}")
    if "max_cost_per_1000_requests" in target:
        parts.append(f"a cost of at most ${target['max_cost_per_1000_requests']:.4g} per 1,000 requests")
    for model, fraction in target.get("max_share", {}).items():
        parts.append(f"at most {fraction:.1%} of calls to '{model}'")
    return " and ".join(parts)


def _describe_point(point: Mapping[str, Any], models: Sequence[str]) -> str:
    quality = "n/a" if point["quality"] is None else f"{point['quality']:.4f}"
    text = (
        f"cost bias {point['cost_bias']:.3g}: quality {quality}, "
        f"${point['cost_per_request'] * 1000:.4g} per 1,000 requests"
    )
    for model in models:
        text += f", {point['share'].get(model, 0.0):.1%} of calls to '{model}'"
    return text


def calibrated_checkpoint(checkpoint: lc.LumivorCheckpoint, cost_bias: float) -> lc.LumivorCheckpoint:
    """A copy whose cost bias 0.5 routes as `cost_bias` does in `checkpoint`; 0 keeps its meaning.

    The engine's price weight is linear in the bias, so the range becomes [low, 2 w - low] with w
    the weight at `cost_bias`: 0 is unchanged (quality only, as trained), 0.5 is the calibrated
    point, 1 is twice as price-minded as it (which may fall short of the old 1 when the calibrated
    bias was under 0.5, or go past it).
    """
    weight = checkpoints.price_weight(checkpoint, check_bias(cost_bias))
    low = checkpoint.routing.cost_bias_min
    return checkpoints.with_cost_bias_range(checkpoint, low, 2.0 * weight - low)


def preset_name(calibration: Calibration) -> str:
    """A name for the calibrated bias in the target's terms: "q95" (95 % of the best model's
    quality), "quality-0.8", "max-cost-0.02" (USD per 1,000 requests), "share-MODEL-0.2", joined
    by "+" when there are several."""
    target = calibration.target
    parts = []
    if "relative_quality" in target:
        parts.append(f"q{target['relative_quality'] * 100:g}")
    elif "quality" in target:
        parts.append(f"quality-{target['quality']:g}")
    if "max_cost_per_1000_requests" in target:
        parts.append(f"max-cost-{target['max_cost_per_1000_requests']:g}")
    for model, fraction in target.get("max_share", {}).items():
        safe = "".join(c if c.isascii() and (c.isalnum() or c in "-_.") else "_" for c in model)
        parts.append(f"share-{safe}-{fraction:g}")
    return "+".join(parts)


def save_calibration(
    calibration: Calibration,
    checkpoint: lc.LumivorCheckpoint,
    checkpoint_path: str | Path,
    *,
    output: str | Path | None = None,
    preset: str | None = None,
    save_preset: bool = True,
) -> dict[str, Any]:
    """Keep a calibration: with `output`, a copy of the checkpoint whose bias 0.5 is the
    calibrated point; and, unless `save_preset` is false, a preset (named `preset`, or by
    `preset_name`) beside the checkpoint it applies to. Returns the calibration as a document
    naming what was written."""
    document = calibration.to_dict()
    target, bias = (checkpoint_path, calibration.cost_bias) if output is None else (output, 0.5)
    if output is not None:
        checkpoints.save(calibrated_checkpoint(checkpoint, calibration.cost_bias), output)
        document["checkpoint"] = str(output)
    if save_preset:
        name = preset or preset_name(calibration)
        document["preset"] = {"name": name, "cost_bias": bias, "file": str(save_presets(target, {name: bias}))}
    return document
