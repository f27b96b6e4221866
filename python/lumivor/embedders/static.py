"""The `wordllama` kind: the mean of static token vectors, from the wordllama package's own files;
fast, offline, no PyTorch."""

from __future__ import annotations

import importlib.util
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from ..errors import LumivorError
from . import native
from .registry import EmbedderOptions
from .naming import Embedder, EmbedderSpec


class StaticEmbedder:
    """Mean of static token vectors (the wordllama models): fast, offline, no PyTorch."""

    # Tens of microseconds per text: a server may embed with it on its event loop (an embedder
    # without this attribute is taken to block, and embeds off it).
    blocking = False

    def __init__(self, spec: EmbedderSpec) -> None:
        found = importlib.util.find_spec("wordllama")
        if found is None or not found.submodule_search_locations:
            raise LumivorError(f"embedder '{spec}': the wordllama package has no data files")
        # Only the package's data files are used: importing it would configure logging globally.
        root = Path(next(iter(found.submodule_search_locations)))
        config, _, dim = spec.name.rpartition("_")
        weights = root / "weights" / f"{spec.name}.safetensors"
        tokenizer = root / "tokenizers" / f"{config}_tokenizer_config.json"
        if not (dim.isdigit() and weights.is_file() and tokenizer.is_file()):
            available = sorted(p.stem for p in (root / "weights").glob("*.safetensors"))
            raise LumivorError(f"embedder '{spec}': no such wordllama model; installed: {', '.join(available)}")
        self.spec = str(spec)
        self.trust_remote_code = False
        # The engine embeds where it reads the tokenizer's kind (its `threads` spread a batch);
        # the `tokenizers` library and NumPy otherwise, with the same results.
        self.native = native.load(tokenizer, weights, spec.max_tokens, spec.keep)
        if self.native is not None:
            return
        from safetensors.numpy import load_file
        from tokenizers import Tokenizer

        self._vectors = np.ascontiguousarray(load_file(str(weights))["embedding.weight"], np.float32)
        self._tokenizer = Tokenizer.from_file(str(tokenizer))
        self._tokenizer.no_padding()
        # Ids past the table (a tokenizer larger than its weights) are clamped to its last row.
        ids = self._tokenizer.get_vocab(with_added_tokens=True).values()
        self._clamp = max(ids, default=-1) >= len(self._vectors)
        if spec.max_tokens is not None:
            direction = "left" if spec.keep == "end" else "right"
            self._tokenizer.enable_truncation(spec.max_tokens, direction=direction)
        else:
            self._tokenizer.no_truncation()

    def embed_unit(self, texts: Sequence[str], dtype: type[np.floating[Any]]) -> np.ndarray | None:
        """`embed` with rows scaled to unit length as `Router.prepare` does (float64, then `dtype`),
        in one call to the engine; None without the engine, or when a row is zeros or not finite."""
        return None if self.native is None else self.native.embed_unit(texts, dtype)

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        if self.native is not None:
            return self.native.embed(texts)
        encodings = self._tokenizer.encode_batch(list(texts), add_special_tokens=False)
        out = np.zeros((len(encodings), self._vectors.shape[1]), np.float32)
        for row, encoding in enumerate(encodings):
            ids = np.asarray(encoding.ids, dtype=np.intp)
            if ids.size:
                if self._clamp:
                    np.minimum(ids, len(self._vectors) - 1, out=ids)
                out[row] = self._vectors[ids].mean(axis=0)
        return out


def build(spec: EmbedderSpec, options: EmbedderOptions) -> Embedder:
    """The static embedder `spec` names."""
    return StaticEmbedder(spec)
