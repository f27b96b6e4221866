"""Named cost biases: a working point in the user's terms ("q95": 95 % of the best model's quality),
saved in the checkpoint's profile by `calibrate` and accepted by name wherever a bias is."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

from .errors import LumivorError
from .profile import read_profile, update_profile
from .routing import check_bias


def load_presets(checkpoint: str | Path) -> dict[str, float]:
    """The presets saved beside a checkpoint file (name -> cost bias)."""
    stored = read_profile(checkpoint).get("presets", {})
    if not isinstance(stored, dict):
        raise LumivorError(f"{checkpoint}: the profile's presets are not a mapping of names to cost biases")
    return {str(name): check_bias(bias) for name, bias in stored.items()}


def save_presets(checkpoint: str | Path, presets: Mapping[str, float]) -> Path:
    """Add or replace presets beside a checkpoint file; returns the profile's path."""
    for name in presets:
        check_name(name)
    merged = {**load_presets(checkpoint), **{name: check_bias(bias) for name, bias in presets.items()}}
    return update_profile(checkpoint, presets=merged)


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
