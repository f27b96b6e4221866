"""Loading, building, editing and saving checkpoints through the engine's own readers and writers."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Union

import lumivor_core_ext as lc

from .errors import LumivorError

Engine = Union[lc.Lumivor32, lc.Lumivor64]
FORMAT_VERSION = "2.0"
MSGPACK_SUFFIXES = (".msgpack", ".bin")


def load(path: str | Path) -> lc.LumivorCheckpoint:
    """Read a checkpoint file (MessagePack for .msgpack/.bin, else JSON) and validate it."""
    path = Path(path)
    if not path.is_file():
        raise LumivorError(f"{path}: no such checkpoint file")
    try:
        checkpoint = lc.load_checkpoint(str(path))
        checkpoint.validate()
    except (RuntimeError, ValueError, IndexError, OverflowError) as error:
        raise LumivorError(f"{path}: not a valid checkpoint: {error}") from None
    return checkpoint


def save(checkpoint: lc.LumivorCheckpoint, path: str | Path) -> None:
    """Validate, then write by the file's extension: MessagePack for .msgpack/.bin, else JSON.

    The engine's writers replace the target only once the new file is complete.
    """
    path = Path(path)
    try:
        checkpoint.validate()
    except ValueError as error:
        raise LumivorError(f"refusing to write an invalid checkpoint to {path}: {error}") from None
    if not path.parent.is_dir():
        raise LumivorError(f"{path}: the folder {path.parent} does not exist")
    try:
        if path.suffix in MSGPACK_SUFFIXES:
            checkpoint.to_msgpack_file(str(path))
        else:
            checkpoint.to_json_file(str(path))
    except (RuntimeError, ValueError, OverflowError) as error:
        raise LumivorError(f"{path}: cannot write the checkpoint: {error}") from None


def to_document(checkpoint: lc.LumivorCheckpoint) -> dict[str, Any]:
    """The checkpoint as the JSON document its JSON writer produces."""
    try:
        document: dict[str, Any] = json.loads(checkpoint.to_json_string())
    except ValueError as error:
        raise LumivorError(f"cannot edit this checkpoint: {error}") from None
    return document


def from_document(document: dict[str, Any]) -> lc.LumivorCheckpoint:
    """Read a JSON checkpoint document; the engine's reader checks and validates it."""
    try:
        return lc.LumivorCheckpoint.from_json_string(json.dumps(document, allow_nan=False))
    except (RuntimeError, ValueError) as error:
        raise LumivorError(f"the checkpoint would be invalid: {error}") from None


def engine(checkpoint: lc.LumivorCheckpoint) -> Engine:
    """The routing engine of the checkpoint's precision."""
    cls = lc.Lumivor64 if checkpoint.dtype == "float64" else lc.Lumivor32
    return cls.from_checkpoint(checkpoint)


def model_ids(checkpoint: lc.LumivorCheckpoint) -> list[str]:
    """The checkpoint's model ids, in its order."""
    return [m.model_id for m in checkpoint.models]
