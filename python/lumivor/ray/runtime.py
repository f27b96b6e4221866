"""Ray for the length of a run, and its errors as the package's one-line `LumivorError`.

Ray raises a failed batch's error wrapped in its own; `clear_errors` turns it back into the
package's error (the functions that run a dataset themselves use it).
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator

import ray
import ray.data

from ..errors import LumivorError


@contextlib.contextmanager
def session(address: str | None = None, *, num_cpus: int | None = None) -> Iterator[None]:
    """Ray for the length of a run: the cluster at `address`, else a local Ray on this machine with
    `num_cpus` CPUs (default: all), quiet, without a dashboard and listening on the loopback
    interface only; an already running Ray is used as it is. Errors of the run come out as
    `LumivorError` (see `clear_errors`)."""
    started = not ray.is_initialized()
    if started:
        try:
            ray.init(
                address=address,
                num_cpus=None if address else num_cpus,
                include_dashboard=False,
                logging_level=logging.WARNING,
                log_to_driver=False,
            )
        except Exception as error:  # Ray raises several types for an address it cannot reach
            where = f" at {address}" if address else ""
            raise LumivorError(f"cannot start or reach Ray{where}: {first_line(error)}") from None
    try:
        with clear_errors():
            yield
    finally:
        if started:
            ray.shutdown()


def first_line(error: BaseException) -> str:
    """The first line of an error's message, or its type's name when it has none."""
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def root_error(error: BaseException) -> BaseException:
    """The error a Ray task raised, under Ray's wrappers."""
    seen = set()
    while id(error) not in seen:
        seen.add(id(error))
        cause = getattr(error, "cause", None) or error.__cause__
        if not isinstance(cause, BaseException):
            break
        error = cause
    return error


def _from_ray(error: BaseException) -> bool:
    return isinstance(error, OSError) or type(error).__module__.split(".")[0] in ("ray", "pyarrow")


@contextlib.contextmanager
def clear_errors() -> Iterator[None]:
    """Raise the package's one-line `LumivorError` for an error of a Ray run (a batch's, or Ray's own)."""
    try:
        yield
    except Exception as error:
        if type(error) is LumivorError:
            raise
        root = root_error(error)
        if isinstance(root, LumivorError):
            raise LumivorError(first_line(root)) from None
        if _from_ray(error) or _from_ray(root):
            raise LumivorError(f"the Ray run failed: {type(root).__name__}: {first_line(root)}") from None
        raise


def ours(ds: ray.data.Dataset, *, ordered: bool = False) -> ray.data.Dataset:
    """The dataset, set to raise a batch's own error (not Ray's "UDF failed") and, if `ordered`, to keep
    the order of its rows."""
    ds.context.raise_original_map_exception = True
    if ordered:
        ds.context.execution_options.preserve_order = True
    return ds
