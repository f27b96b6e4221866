"""The `sentence-transformers` kind: any sentence-transformers model, by name or local path."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from ..errors import LumivorError
from .registry import EmbedderOptions
from .naming import Embedder, EmbedderSpec


class SentenceTransformerEmbedder:
    """Any sentence-transformers model, on the CPU unless told otherwise."""

    def __init__(self, spec: EmbedderSpec, *, trust_remote_code: bool = False, device: str | None = None) -> None:
        from sentence_transformers import SentenceTransformer

        try:
            self._model = SentenceTransformer(spec.name, device=device or "cpu", trust_remote_code=trust_remote_code)
        except Exception as error:
            raise LumivorError(f"embedder '{spec}' cannot be loaded: {error}") from None
        if spec.max_tokens is not None:
            self._model.max_seq_length = spec.max_tokens
        if spec.keep == "end":
            self._model.tokenizer.truncation_side = "left"
        self.spec = str(spec)
        self.trust_remote_code = trust_remote_code

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        vectors = self._model.encode(list(texts), batch_size=32, show_progress_bar=False)
        return np.asarray(vectors, dtype=np.float32)


def build(spec: EmbedderSpec, options: EmbedderOptions) -> Embedder:
    """The sentence-transformers model `spec` names, running its own code only if `options` trust it."""
    return SentenceTransformerEmbedder(spec, trust_remote_code=options.trust_remote_code)
