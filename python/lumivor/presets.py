"""Cost biases in the user's terms: named presets, and quality targets read off a measured curve.

A preset is a name for a cost bias ("q95": the cheapest point reaching 95 % of the best single
model's quality), saved in the checkpoint's profile by `train` and `calibrate` and accepted by
name wherever a bias is. `train` also saves the curve those presets come from: cost bias ->
(quality, cost) measured on held-out folds of the training outcomes (`TradeCurve`). A target
such as "q0.93" reads that curve: the bias where it reaches 93 % of the best model's quality,
interpolated between the measured biases.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .errors import LumivorError, shown

# Where a gateway routes by default: the cheapest bias reaching 95 % of the best model's quality.
DEFAULT_TARGET = "q95"
# The shares of the best model's quality that training saves as presets ("q99", "q95", "q90").
TRAINED_SHARES = (0.99, 0.95, 0.90)
_TARGET = re.compile(r"q(\d+(?:\.\d*)?|\.\d+)")
# Figures equal up to rounding count as meeting a target.
TOLERANCE = 1e-12


def check_bias(bias: float) -> float:
    """The cost bias as a float; it must be a number in [0, 1]."""
    try:
        value = float(bias)
    except (TypeError, ValueError):
        raise LumivorError(f"cost bias {bias!r} is not a number in [0, 1]") from None
    if not (math.isfinite(value) and 0.0 <= value <= 1.0):
        raise LumivorError(f"cost bias {value!r} is not a number in [0, 1] (0 = best quality, 1 = cheapest)")
    return value


def pick(quality: np.ndarray, cost: np.ndarray, among: np.ndarray, *, cheapest: bool) -> int:
    """The index among `among` of lowest cost then highest quality (or highest quality then lowest cost).

    Biases that give the same quality and cost tie; the middle one of them stays clear of the
    edges where the routing changes.
    """
    ranked = np.nan_to_num(quality[among], nan=-np.inf)
    keys = (-ranked, cost[among]) if cheapest else (cost[among], -ranked)
    top = np.lexsort(keys)[0]
    tied = among[(np.abs(cost[among] - cost[among[top]]) <= TOLERANCE) & (np.abs(ranked - ranked[top]) <= TOLERANCE)]
    return int(tied[len(tied) // 2])


def check_name(name: str) -> str:
    """A preset name: letters, digits, '-', '_' and '.', not a number (numbers are biases)."""
    allowed = name.replace("-", "").replace("_", "").replace(".", "")
    if not name or not allowed.isascii() or not allowed.isalnum():
        raise LumivorError(f"preset name {name!r}: use letters, digits, '-', '_' and '.'")
    try:
        float(name)
    except ValueError:
        return name
    raise LumivorError(f"preset name {name!r} reads as a number; numbers are cost biases")


def share_name(share: float) -> str:
    """The preset name of a share of the best model's quality: 0.95 -> "q95"."""
    return f"q{share * 100:g}"


def quality_share(text: str) -> float | None:
    """The share of the best model's quality that a target asks for: "q0.93" (a fraction) or
    "q93" (a percentage) -> 0.93; None for text of another form."""
    match = _TARGET.fullmatch(text)
    if match is None:
        return None
    value = float(match.group(1))
    share = value if value <= 1.0 else value / 100.0
    if not 0.0 < share <= 1.0:
        raise LumivorError(
            f"quality target '{shown(text)}': give a share of the best model's quality in (0, 1] "
            "such as q0.93, or a percentage up to 100 such as q95"
        )
    return share


@dataclass(frozen=True)
class TradeCurve:
    """Cost bias -> (mean quality, mean cost in USD per request) of a router, measured on held-out
    outcomes, by rising bias; `best_quality` is the best single model's there, which quality
    targets are shares of. `method` says how it was measured (folds, seed, prompts).

    A quality is None where no routed prompt was scored."""

    biases: tuple[float, ...]
    quality: tuple[float | None, ...]
    cost_per_request: tuple[float, ...]
    best_quality: float
    best_model: str
    method: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not (len(self.biases) == len(self.quality) == len(self.cost_per_request) > 0):
            raise LumivorError("a trade curve needs one quality and one cost for each of its biases")
        if list(self.biases) != sorted(set(self.biases)):
            raise LumivorError("a trade curve's biases must rise")
        for bias in self.biases:
            check_bias(bias)
        if not (math.isfinite(self.best_quality) and self.best_quality > 0):
            raise LumivorError(f"a trade curve's best quality must be positive, got {self.best_quality}")

    def reached(self, share: float) -> int:
        """The index of the cheapest measured point whose quality reaches `share` of the best model's,
        as `lumivor calibrate --relative-quality` picks it (see `pick`); an unreachable share is an
        error naming the most reached."""
        floor = share * self.best_quality
        quality = np.array([np.nan if q is None else q for q in self.quality])
        shortfall = np.where(np.isnan(quality), np.inf, (floor - quality) / max(floor, 1e-300))
        reaching = np.flatnonzero(shortfall <= TOLERANCE)
        if reaching.size == 0:
            top = int(np.argmax(np.nan_to_num(quality, nan=-np.inf)))
            most = self.quality[top]
            reached = "no scored point" if most is None else f"at most {most / self.best_quality:.1%}"
            raise LumivorError(
                f"no cost bias reaches {share:.1%} of the best model's quality ({shown(self.best_model)}: "
                f"{self.best_quality:.4g}) on the held-out curve: it reaches {reached} "
                f"(at cost bias {self.biases[top]:.3g}); ask for a lower share"
            )
        return pick(quality, np.array(self.cost_per_request), reaching, cheapest=True)

    def bias_for(self, share: float) -> float:
        """The cost bias where the curve reaches `share` of the best model's quality: from the
        cheapest measured point that reaches it (`reached`), interpolated toward the next bias
        where the measured quality falls below it."""
        at = self.reached(share)
        floor = share * self.best_quality
        if at + 1 == len(self.biases):
            return self.biases[at]
        low, high = self.quality[at], self.quality[at + 1]
        if low is None or high is None or not high < floor < low:
            return self.biases[at]
        step = (low - floor) / (low - high)
        return self.biases[at] + step * (self.biases[at + 1] - self.biases[at])

    def to_dict(self) -> dict[str, Any]:
        """The curve as the checkpoint's profile keeps it."""
        return {
            **self.method,
            "best_model": self.best_model,
            "best_quality": self.best_quality,
            "points": [
                {"cost_bias": b, "quality": q, "cost_per_request": c}
                for b, q, c in zip(self.biases, self.quality, self.cost_per_request)
            ],
        }

    @classmethod
    def from_dict(cls, document: Mapping[str, Any], where: str = "the profile") -> TradeCurve:
        """The curve of `to_dict`; a malformed one is an error that says to train again."""
        try:
            points = document["points"]
            method = {k: v for k, v in document.items() if k not in ("points", "best_model", "best_quality")}
            return cls(
                biases=tuple(float(p["cost_bias"]) for p in points),
                quality=tuple(None if p["quality"] is None else float(p["quality"]) for p in points),
                cost_per_request=tuple(float(p["cost_per_request"]) for p in points),
                best_quality=float(document["best_quality"]),
                best_model=str(document["best_model"]),
                method=method,
            )
        except (KeyError, TypeError, ValueError) as error:
            detail = str(error) if isinstance(error, LumivorError) else f"{type(error).__name__}: {error}"
            raise LumivorError(
                f"{where}: the trade curve is malformed ({detail}); train the checkpoint again"
            ) from None

    def describe(self, presets: Mapping[str, float] | None = None) -> str:
        """A table to read: each distinct measured point (bias, quality, its share of the best
        model's, USD per 1,000 requests), with the presets that name a bias beside it."""
        names: dict[float, list[str]] = {}
        for name, bias in (presets or {}).items():
            names.setdefault(bias, []).append(name)
        folds = self.method.get("folds")
        lines = [
            f"cost bias -> quality and cost on held-out folds of the training prompts"
            f"{f' ({folds}-fold cross-validation)' if folds else ''}; best single model "
            f"{shown(self.best_model)} at {self.best_quality:.4f}",
            f"{'bias':>9}  {'quality':>7}  {'share':>6}  {'$/1k req':>9}  preset",
        ]
        rows: list[tuple[float, str]] = []
        shown_point: tuple[float | None, float] | None = None
        for bias, quality, cost in zip(self.biases, self.quality, self.cost_per_request):
            here = sorted(names.pop(bias, []))
            if (quality, cost) == shown_point and not here:
                continue  # the same routing as the row above
            shown_point = (quality, cost)
            q = "n/a" if quality is None else f"{quality:.4f}"
            share = "n/a" if quality is None else f"{quality / self.best_quality:.1%}"
            rows.append((bias, f"{bias:9.3g}  {q:>7}  {share:>6}  {cost * 1000:9.4g}  {', '.join(map(shown, here))}"))
        # Presets between the measured biases (`lumivor calibrate` saves any bias) take their place in order.
        rows += [(bias, f"{bias:9.3g}  {'':28}{', '.join(map(shown, sorted(left)))}") for bias, left in names.items()]
        lines += [text.rstrip() for _, text in sorted(rows, key=lambda row: row[0])]
        return "\n".join(lines)


def no_curve_remedy(target: str, share: float) -> str:
    """What to do when a quality target meets a checkpoint without a trade curve."""
    return (
        f"cost bias '{shown(target)}' asks for {share:.1%} of the best model's quality, but the checkpoint "
        "has no trade curve to read it from (it was trained before training measured one, or on too few "
        "prompts to fold): train it again with `lumivor train`, or save this target as a preset with "
        f"`lumivor calibrate CHECKPOINT HELD_OUT_OUTCOMES --relative-quality {share:g} --preset {shown(target)}`"
    )
