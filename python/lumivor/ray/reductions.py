"""Sums over a dataset's batches: each batch gives a part (a number, an array, an object with `+`,
or a tuple of them), and the driver adds the parts up. Only the parts travel, never the rows."""

from __future__ import annotations

import pickle
from collections.abc import Callable, Mapping
from typing import Any

import pyarrow as pa
import ray.data

from ..errors import LumivorError
from .runtime import clear_errors
from .stages import DEFAULT_BATCH_SIZE, apply

_PART = "__lumivor_part"


def summed(
    ds: ray.data.Dataset,
    part: type | Callable[..., Any],
    settings: Mapping[str, Any],
    *,
    what: str,
    batch_size: int = DEFAULT_BATCH_SIZE,
    workers: int | None = None,
) -> Any:
    """The sum over the dataset's batches of each one's part: `part(**settings)(batch)` for a class
    (built once per actor, as `stages.apply` builds it), `part(batch, **settings)` for a function.
    Tuples add up element by element; a dataset without rows is an error naming `what`."""
    if isinstance(part, type):
        parts = apply(ds, _Parts, {"stage": part, "settings": dict(settings)}, batch_size=batch_size, workers=workers)
    else:
        parts = apply(ds, _part_of, {"part": part, "settings": dict(settings)}, batch_size=batch_size)
    with clear_errors():
        rows = parts.take_all()
    if not rows:
        raise LumivorError(f"{what}: the dataset has no rows")
    result = pickle.loads(rows[0][_PART])
    for row in rows[1:]:
        result = _add(result, pickle.loads(row[_PART]))
    return result


def _add(first: Any, second: Any) -> Any:
    if isinstance(first, tuple):
        return tuple(_add(a, b) for a, b in zip(first, second, strict=True))
    return first + second


def _table(part: Any) -> pa.Table:
    return pa.table({_PART: pa.array([pickle.dumps(part)], pa.binary())})


def _part_of(batch: pa.Table, part: Callable[..., Any], settings: Mapping[str, Any]) -> pa.Table:
    return _table(part(batch, **settings))


class _Parts:
    """An actor's stage whose result for each batch is a part."""

    def __init__(self, stage: type, settings: Mapping[str, Any]) -> None:
        self.stage = stage(**settings)

    def __call__(self, batch: pa.Table) -> pa.Table:
        return _table(self.stage(batch))
