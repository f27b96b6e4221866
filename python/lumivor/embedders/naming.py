"""What names an embedder (the name string a checkpoint records) and what every embedder gives:
one finite float32 row per text, checked before it is used or cached."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol
from urllib.parse import parse_qsl, urlencode

import numpy as np

from ..errors import LumivorError
from .registry import EMBEDDER_KINDS

# What training embeds with when no embedder is named.
DEFAULT_EMBEDDER = "wordllama:l2_supercat_256?max_tokens=256&keep=end"


class Embedder(Protocol):
    """Anything that embeds texts; `spec` names it in a checkpoint."""

    spec: str
    trust_remote_code: bool

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        """One float32 row per text."""
        ...


@dataclass(frozen=True)
class EmbedderSpec:
    """A parsed embedder name: kind, model name and truncation options."""

    kind: str
    name: str
    max_tokens: int | None = None
    keep: str = "start"

    @classmethod
    def parse(cls, spec: str) -> EmbedderSpec:
        """Parse "kind:name?max_tokens=N&keep=start|end".

        A bare model id such as "sentence-transformers/all-MiniLM-L6-v2", as checkpoints made
        elsewhere record it, names a sentence-transformers model.
        """
        base, _, query = spec.partition("?")
        kind, colon, name = base.partition(":")
        kind = kind.strip().lower()
        if not colon and "/" in base:
            kind, name = "sentence-transformers", base
        if kind not in EMBEDDER_KINDS:
            choices = [k.form for k in EMBEDDER_KINDS.values()]
            raise LumivorError(f"unknown embedder '{spec}'; use {', '.join(choices[:-1])} or {choices[-1]}")
        if EMBEDDER_KINDS[kind].needs_name and not name:
            raise LumivorError(f"embedder '{spec}' needs a model name after '{kind}:'")
        options = dict(parse_qsl(query, keep_blank_values=True))
        unknown = set(options) - {"max_tokens", "keep"}
        if unknown:
            raise LumivorError(f"embedder '{spec}': unknown option '{sorted(unknown)[0]}'")
        keep = options.get("keep", "start")
        if keep not in ("start", "end"):
            raise LumivorError(f"embedder '{spec}': keep must be 'start' or 'end', got '{keep}'")
        max_tokens = None
        if "max_tokens" in options:
            try:
                max_tokens = int(options["max_tokens"])
            except ValueError:
                max_tokens = 0
            if max_tokens <= 0:
                raise LumivorError(f"embedder '{spec}': max_tokens must be a positive integer")
        return cls(kind, name, max_tokens, keep)

    def __str__(self) -> str:
        options = {}
        if self.max_tokens is not None:
            options["max_tokens"] = str(self.max_tokens)
        if self.keep != "start":
            options["keep"] = self.keep
        base = f"{self.kind}:{self.name}" if EMBEDDER_KINDS[self.kind].needs_name else self.kind
        return f"{base}?{urlencode(options)}" if options else base


def checked_vectors(vectors: Any, count: int, source: str) -> np.ndarray:
    """`vectors` as a (count, width) float32 matrix of finite numbers, else a one-line error naming `source`."""
    try:
        matrix = np.asarray(vectors)
    except (TypeError, ValueError):  # ragged rows, for one
        raise LumivorError(f"{source} returned vectors of different lengths or that are not numbers") from None
    if matrix.dtype.kind not in "fiu":
        raise LumivorError(f"{source} returned vectors that are not numbers")
    if matrix.ndim != 2 or len(matrix) != count or matrix.shape[1] == 0:
        raise LumivorError(
            f"{source} returned an array of shape {matrix.shape} for {count} texts; expected one vector each"
        )
    # Values beyond single precision become infinite here and are refused with the others.
    if matrix.dtype != np.float32 or not matrix.flags.c_contiguous:
        with np.errstate(over="ignore"):
            matrix = np.ascontiguousarray(matrix, dtype=np.float32)
    if not np.isfinite(matrix).all():  # one check for the usual case, which costs more per row
        row = int(np.argmin(np.isfinite(matrix).all(axis=1)))
        raise LumivorError(
            f"{source} returned a vector with NaN, infinite or out-of-range values (text {row + 1} of {count})"
        )
    return matrix
