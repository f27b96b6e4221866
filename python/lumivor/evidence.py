"""The outcomes behind a checkpoint's error rates: per model and cluster, the sum of the scores it
was trained on and how many there were, with the prior strength that shrank them.

Training keeps them in the checkpoint's profile, so that the rates can be learnt again later from
the same outcomes plus new feedback, and so that exploration knows how sure each rate is (a rate
from three prompts is less sure than one from three hundred). Models are named, so that adding,
removing or repricing a model keeps the others' evidence; a model without evidence (one added
without outcomes) has zero counts.

`Learning` is what `lumivor learn` keeps beside it: the evidence before any feedback, from which
every learn starts again, and the checkpoints whose decisions count (`lumivor.learning`).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .errors import LumivorError


@dataclass(frozen=True)
class Evidence:
    """`sums[model][c]` is the sum of the model's scores (in [0, 1], 1 best) on cluster c and
    `counts[model][c]` how many scores that is; `prior_strength` the pseudo-prompts of the prior."""

    prior_strength: float
    sums: dict[str, tuple[float, ...]]
    counts: dict[str, tuple[float, ...]]

    @classmethod
    def of_arrays(cls, models: Sequence[str], sums: np.ndarray, counts: np.ndarray, prior_strength: float) -> Evidence:
        """The evidence of (models x clusters) sums and counts, rows in the order of `models`."""
        sums, counts = np.asarray(sums, dtype=np.float64), np.asarray(counts, dtype=np.float64)
        if sums.shape != counts.shape or sums.shape[0] != len(models):
            raise LumivorError(f"evidence of {len(models)} models needs sums and counts of one row each")
        return cls(
            float(prior_strength),
            {m: tuple(row) for m, row in zip(models, sums.tolist(), strict=True)},
            {m: tuple(row) for m, row in zip(models, counts.tolist(), strict=True)},
        )

    @property
    def n_clusters(self) -> int:
        """The clusters the evidence was gathered on."""
        return len(next(iter(self.counts.values()), ()))

    def arrays(self, models: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
        """(sums, counts), (models x clusters), rows in the order of `models`; zeros for a model
        the evidence does not know."""
        zeros = (0.0,) * self.n_clusters
        sums = np.array([self.sums.get(m, zeros) for m in models], dtype=np.float64).reshape(len(models), -1)
        counts = np.array([self.counts.get(m, zeros) for m in models], dtype=np.float64).reshape(len(models), -1)
        return sums, counts

    def adding(self, other: Evidence) -> Evidence:
        """A copy with `other`'s models added (or replaced), this evidence's prior strength kept."""
        other.check(self.n_clusters, "the added evidence")
        return Evidence(self.prior_strength, {**self.sums, **other.sums}, {**self.counts, **other.counts})

    def keeping(self, models: Sequence[str]) -> Evidence:
        """A copy with only the given models' evidence."""
        return Evidence(
            self.prior_strength,
            {m: v for m, v in self.sums.items() if m in models},
            {m: v for m, v in self.counts.items() if m in models},
        )

    def to_dict(self) -> dict[str, Any]:
        """The evidence as the checkpoint's profile keeps it."""
        return {
            "prior_strength": self.prior_strength,
            "models": {m: {"sums": list(self.sums[m]), "counts": list(self.counts[m])} for m in sorted(self.sums)},
        }

    @classmethod
    def from_dict(cls, section: Any, source: str) -> Evidence:
        """Read the "evidence" section of a profile; `source` names the file in errors."""
        try:
            prior = float(section["prior_strength"])
            models = section["models"]
            sums = {str(m): tuple(float(v) for v in row["sums"]) for m, row in models.items()}
            counts = {str(m): tuple(float(v) for v in row["counts"]) for m, row in models.items()}
        except (KeyError, TypeError, ValueError, AttributeError):
            raise LumivorError(f"{source}: 'evidence' is malformed; train the checkpoint again") from None
        lengths = {len(row) for row in (*sums.values(), *counts.values())}
        values = [v for row in (*sums.values(), *counts.values()) for v in row]
        if len(lengths) > 1 or not all(math.isfinite(v) and v >= 0 for v in (*values, prior)):
            raise LumivorError(f"{source}: 'evidence' holds rows of other lengths or negative values")
        return cls(prior, sums, counts)

    def check(self, n_clusters: int, source: str) -> None:
        """Refuse evidence gathered on another number of clusters than the checkpoint's."""
        if self.counts and self.n_clusters != n_clusters:
            raise LumivorError(
                f"{source}: the evidence covers {self.n_clusters} clusters, the checkpoint {n_clusters}; "
                "train the checkpoint again"
            )


@dataclass(frozen=True)
class Learning:
    """What learning from feedback keeps in the profile (its "learning" section).

    `base` is the evidence before any feedback (training's, edited with the models), from which
    every learn starts again, so that feedback is never counted twice; `lineage` holds the SHA-256
    of the earlier checkpoint files with the same centres, whose logged decisions count too. The
    rest says what the last learn folded in, for people to read.
    """

    base: Evidence
    lineage: tuple[str, ...] = ()
    metric: str | None = None
    half_life_days: float | None = None
    feedback: int = 0
    time: str | None = None

    def to_dict(self) -> dict[str, Any]:
        """The section as the profile keeps it."""
        return {
            "base": self.base.to_dict(),
            "lineage": list(self.lineage),
            "metric": self.metric,
            "half_life_days": self.half_life_days,
            "feedback": self.feedback,
            "time": self.time,
        }

    @classmethod
    def from_dict(cls, section: Any, source: str) -> Learning:
        """Read the "learning" section of a profile; `source` names the file in errors."""
        try:
            base = Evidence.from_dict(section["base"], source)
            lineage = tuple(str(sha) for sha in section["lineage"])
            half_life = section.get("half_life_days")
            learnt = cls(
                base,
                lineage,
                None if section.get("metric") is None else str(section["metric"]),
                None if half_life is None else float(half_life),
                int(section.get("feedback", 0)),
                None if section.get("time") is None else str(section["time"]),
            )
        except (KeyError, TypeError, ValueError, AttributeError):
            raise LumivorError(
                f"{source}: 'learning' is malformed; learn from the training's checkpoint again"
            ) from None
        return learnt
