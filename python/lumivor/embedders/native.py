"""The static embedders' text-to-vector step in the engine: tokens and the mean of their vectors
in C++, with the GIL released, giving the ids of the `tokenizers` library and NumPy's mean.

The engine implements the tokenizer files of BPE with byte fallback (the wordllama models');
for a file of another kind `load` gives None and the caller tokenizes in Python.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .. import _native

TABLE = "embedding.weight"


class NativeStaticEmbedding:
    """A tokenizer file and a token table in the engine; `threads` spreads a batch over threads."""

    def __init__(self, engine: _native.StaticEmbedder, threads: int = 1) -> None:
        self.engine = engine
        self.threads = threads

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        """One float32 row per text: the mean of its tokens' vectors (zeros for no tokens)."""
        return self.engine.embed(texts, self.threads)

    def embed_unit(self, texts: Sequence[str], dtype: type[np.floating[Any]]) -> np.ndarray | None:
        """`embed` with each row scaled to unit length in float64, in `dtype` (float32 or float64),
        bit for bit as NumPy does it; None when a row is all zeros or not finite."""
        if dtype == np.float64:
            return self.engine.embed_unit_f64(texts, self.threads)
        return self.engine.embed_unit(texts, self.threads)


def load(tokenizer: Path, weights: Path, max_tokens: int | None, keep: str) -> NativeStaticEmbedding | None:
    """The engine's embedding for these files, truncated as `max_tokens` and `keep` say; None when
    the engine cannot read them (a tokenizer of another kind, above all): the Python path then
    embeds, and reports what is wrong with files that neither reads."""
    try:
        engine = _native.StaticEmbedder(
            str(tokenizer), str(weights), tensor=TABLE, max_tokens=max_tokens or 0, keep_end=keep == "end"
        )
    except (ValueError, RuntimeError):  # UnsupportedTokenizer is a ValueError
        return None
    return NativeStaticEmbedding(engine)
