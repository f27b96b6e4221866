"""What a checkpoint's file format has no room for, kept beside it: `<checkpoint>.profile.json`.

A JSON object of named sections, read by the package only (readers of the checkpoint itself never
see it), held in memory as one `Profile`:

- "presets": names for cost biases (`lumivor.presets`), from training and `lumivor calibrate`;
- "trade_curve": cost bias -> (quality, cost) on held-out folds (`lumivor.presets.TradeCurve`);
- "distance_quantiles": how far training prompts lay from their centres (`lumivor.ood`);
- "output_tokens": each model's mean output tokens, for budgets (`lumivor.budget`);
- "model_selection": the choice of clusters by cross-validation (`lumivor.model_selection`);
- "unobserved": the models added without outcomes, whose error rates are the clusters' priors;
- "evidence": the score sums and counts per model and cluster behind the error rates
  (`lumivor.evidence`): training's, plus feedback once `lumivor learn` has folded it in;
- "learning": the evidence before feedback and the lineage of checkpoints with these centres
  (`lumivor.evidence.Learning`).

A section this package does not know (one a newer version wrote) is kept as it is and written
back, so that reading and saving a newer file does not damage it.
"""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import lumivor_core_ext as lc

from .errors import LumivorError
from .evidence import Evidence, Learning
from .ood import DistanceQuantiles
from .presets import TradeCurve, check_bias, check_name

PROFILE_SUFFIX = ".profile.json"
PROFILE_VERSION = 1
_KNOWN = (
    "presets",
    "trade_curve",
    "distance_quantiles",
    "output_tokens",
    "model_selection",
    "unobserved",
    "evidence",
    "learning",
)


def profile_path(checkpoint: str | Path) -> Path:
    """The profile file of a checkpoint file."""
    checkpoint = Path(checkpoint)
    return checkpoint.with_name(checkpoint.name + PROFILE_SUFFIX)


@dataclass(frozen=True)
class Profile:
    """A checkpoint's profile: each section, None where the file has none.

    `model_selection` stays the mapping `lumivor.model_selection.Selection.to_dict` writes: the
    package only records it, for people to read. `extra` holds the sections of other versions.
    """

    presets: dict[str, float] | None = None
    trade_curve: TradeCurve | None = None
    distance_quantiles: DistanceQuantiles | None = None
    output_tokens: dict[str, float] | None = None
    model_selection: dict[str, Any] | None = None
    unobserved: list[str] | None = None
    """The models added without outcomes (`lumivor.training.unobserved_error_rates`), sorted."""
    evidence: Evidence | None = None
    learning: Learning | None = None
    extra: dict[str, Any] = field(default_factory=dict)

    @classmethod
    def load(cls, checkpoint: str | Path) -> Profile:
        """The profile beside a checkpoint file; an empty one when there is none."""
        path = profile_path(checkpoint)
        if not path.exists():
            return cls()
        try:
            document = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise LumivorError(f"{path}: cannot read the checkpoint's profile: {error}") from None
        if not isinstance(document, dict) or document.get("version") != PROFILE_VERSION:
            raise LumivorError(f"{path}: not a profile of version {PROFILE_VERSION}; remove it or train again")
        return cls.from_dict(document, str(path))

    @classmethod
    def from_dict(cls, document: Mapping[str, Any], where: str = "the profile") -> Profile:
        """The profile of a profile file's JSON object; `where` names it in errors."""
        presets = document.get("presets")
        if presets is not None:
            if not isinstance(presets, dict):
                raise LumivorError(f"{where}: the profile's presets are not a mapping of names to cost biases")
            try:
                presets = {str(name): check_bias(bias) for name, bias in presets.items()}
            except LumivorError as error:
                raise LumivorError(f"{where}: the profile's presets: {error}") from None
        curve = document.get("trade_curve")
        if curve is not None:
            if not isinstance(curve, dict):
                raise LumivorError(f"{where}: the profile's trade_curve is not a mapping; train the checkpoint again")
            curve = TradeCurve.from_dict(curve, where)
        quantiles = document.get("distance_quantiles")
        if quantiles is not None:
            quantiles = DistanceQuantiles.from_dict(quantiles, where)
        lengths = document.get("output_tokens")
        if lengths is not None:
            if not isinstance(lengths, dict) or not all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in lengths.values()
            ):
                raise LumivorError(f"{where}: the profile's 'output_tokens' is not a map of model to tokens")
            lengths = {str(m): float(v) for m, v in lengths.items()}
        selection = document.get("model_selection")
        if selection is not None and not isinstance(selection, dict):
            raise LumivorError(f"{where}: the profile's model_selection is not a mapping; train the checkpoint again")
        unobserved = document.get("unobserved")
        if unobserved is not None:
            if not isinstance(unobserved, list) or not all(isinstance(m, str) for m in unobserved):
                raise LumivorError(f"{where}: the profile's 'unobserved' is not a list of model names")
            unobserved = sorted(set(unobserved))
        evidence = document.get("evidence")
        if evidence is not None:
            evidence = Evidence.from_dict(evidence, where)
        learning = document.get("learning")
        if learning is not None:
            learning = Learning.from_dict(learning, where)
        extra = {key: value for key, value in document.items() if key not in (*_KNOWN, "version")}
        return cls(presets, curve, quantiles, lengths, selection, unobserved, evidence, learning, extra)

    def to_dict(self) -> dict[str, Any]:
        """The profile as its file holds it: the version and every section it has."""
        sections: dict[str, Any] = {
            "presets": self.presets,
            "trade_curve": None if self.trade_curve is None else self.trade_curve.to_dict(),
            "distance_quantiles": None if self.distance_quantiles is None else self.distance_quantiles.to_dict(),
            "output_tokens": self.output_tokens,
            "model_selection": self.model_selection,
            "unobserved": self.unobserved,
            "evidence": None if self.evidence is None else self.evidence.to_dict(),
            "learning": None if self.learning is None else self.learning.to_dict(),
        }
        return {"version": PROFILE_VERSION, **self.extra, **{k: v for k, v in sections.items() if v is not None}}

    def save(self, checkpoint: str | Path) -> Path:
        """Write the profile beside a checkpoint file, replacing the file whole (a reader sees the
        old profile or the new, never part of one); returns its path."""
        path = profile_path(checkpoint)
        text = json.dumps(self.to_dict(), indent=2, sort_keys=True, allow_nan=False) + "\n"
        try:
            handle, temporary = tempfile.mkstemp(prefix=".lumivor-", suffix=".tmp", dir=path.parent)
            try:
                with os.fdopen(handle, "w", encoding="utf-8") as stream:
                    stream.write(text)
                os.chmod(temporary, 0o644)
                os.replace(temporary, path)
            except BaseException:
                Path(temporary).unlink(missing_ok=True)
                raise
        except OSError as error:
            raise LumivorError(f"{path}: cannot write the checkpoint's profile: {error}") from None
        return path

    def with_presets(self, presets: Mapping[str, float]) -> Profile:
        """A copy with the given presets added or replaced (each name and bias checked), the others kept."""
        for name in presets:
            check_name(name)
        added = {name: check_bias(bias) for name, bias in presets.items()}
        return replace(self, presets={**(self.presets or {}), **added})

    def quantiles_for(self, checkpoint: lc.LumivorCheckpoint, where: str = "the profile") -> DistanceQuantiles | None:
        """The distance quantiles, refused when measured on other centres than the checkpoint's;
        None when the profile has none."""
        if self.distance_quantiles is not None:
            self.distance_quantiles.check(checkpoint, where)
        return self.distance_quantiles

    def with_unobserved(self, model: str) -> Profile:
        """A copy that marks one more model as added without outcomes."""
        return replace(self, unobserved=sorted({*(self.unobserved or []), model}))

    def edited(self, models: Sequence[str], parent_sha256: str, added: Evidence | None = None) -> Profile:
        """The profile of a checkpoint edited from this one's (same centres) to hold `models`.

        What was measured on the centres stays (the distance quantiles), and so do the presets;
        the trade curve and the choice of clusters, measured with other models or prices, go.
        Evidence is kept for `models`, with `added` (a new model's); the parent, whose logged
        decisions were made on the same centres, joins the lineage.
        """
        kept = [m for m in models if added is None or m not in added.sums]

        def edit(evidence: Evidence) -> Evidence:
            return evidence.keeping(kept) if added is None else evidence.keeping(kept).adding(added)

        evidence = None if self.evidence is None else edit(self.evidence)
        learning = self.learning
        if learning is not None:
            lineage = learning.lineage if parent_sha256 in learning.lineage else (*learning.lineage, parent_sha256)
            learning = replace(learning, base=edit(learning.base), lineage=lineage)
        elif evidence is not None:
            learning = Learning(evidence, (parent_sha256,))
        return replace(
            self,
            trade_curve=None,
            model_selection=None,
            output_tokens=None
            if self.output_tokens is None
            else {m: v for m, v in self.output_tokens.items() if m in models},
            unobserved=None if self.unobserved is None else [m for m in self.unobserved if m in models] or None,
            evidence=evidence,
            learning=learning,
        )

    @property
    def output_lengths(self) -> dict[str, float]:
        """Each model's mean output tokens learned at training; empty when none were."""
        return dict(self.output_tokens or {})


def load_presets(checkpoint: str | Path) -> dict[str, float]:
    """The presets saved beside a checkpoint file (name -> cost bias)."""
    return dict(Profile.load(checkpoint).presets or {})


def save_presets(checkpoint: str | Path, presets: Mapping[str, float]) -> Path:
    """Add or replace presets beside a checkpoint file, keeping the rest of its profile; returns
    the profile's path."""
    return Profile.load(checkpoint).with_presets(presets).save(checkpoint)


def load_curve(checkpoint: str | Path) -> TradeCurve | None:
    """The trade curve saved beside a checkpoint file; None when it has none."""
    return Profile.load(checkpoint).trade_curve


def save_curve(checkpoint: str | Path, curve: TradeCurve, presets: Mapping[str, float]) -> Path:
    """Record the curve beside a checkpoint file, and add or replace the given presets read off it;
    returns the profile's path."""
    return replace(Profile.load(checkpoint).with_presets(presets), trade_curve=curve).save(checkpoint)
