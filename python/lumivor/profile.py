"""What a checkpoint's file format has no room for, kept beside it: `<checkpoint>.profile.json`.

A JSON object of named sections (cost-bias presets, distance quantiles of the training prompts,
...), read by the package only; readers of the checkpoint itself never see it.
"""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path
from typing import Any

from .errors import LumivorError

PROFILE_SUFFIX = ".profile.json"
PROFILE_VERSION = 1


def profile_path(checkpoint: str | Path) -> Path:
    """The profile file of a checkpoint file."""
    checkpoint = Path(checkpoint)
    return checkpoint.with_name(checkpoint.name + PROFILE_SUFFIX)


def read_profile(checkpoint: str | Path) -> dict[str, Any]:
    """The sections of a checkpoint's profile; empty when it has none."""
    path = profile_path(checkpoint)
    if not path.exists():
        return {}
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        raise LumivorError(f"{path}: cannot read the checkpoint's profile: {error}") from None
    if not isinstance(document, dict) or document.get("version") != PROFILE_VERSION:
        raise LumivorError(f"{path}: not a profile of version {PROFILE_VERSION}; remove it or train again")
    return {key: value for key, value in document.items() if key != "version"}


def update_profile(checkpoint: str | Path, *, fresh: bool = False, **sections: Any) -> Path:
    """Replace the given sections of a checkpoint's profile atomically; the others are kept, or
    with `fresh` (for a newly trained checkpoint) dropped."""
    path = profile_path(checkpoint)
    document = {"version": PROFILE_VERSION, **({} if fresh else read_profile(checkpoint)), **sections}
    text = json.dumps(document, indent=2, sort_keys=True, allow_nan=False) + "\n"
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
