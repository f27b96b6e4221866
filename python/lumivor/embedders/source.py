"""Where a run's embeddings come from: an embedder with its cache and progress, or given vectors."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..errors import LumivorError
from .batching import embed_texts
from .cache import EmbeddingCache
from .make import make_embedder
from .naming import Embedder


@dataclass
class EmbeddingSource:
    """How texts become vectors for training, routing and evaluation.

    Parameters
    ----------
    embedder : an embedder, or the string naming one; None means the one a checkpoint
        records (or, for training, the default).
    cache : where embeddings are kept between runs, or None.
    progress : called with counts of texts done, for a progress bar.
    embeddings : vectors made elsewhere, one row per prompt, used instead of embedding text.
    allow_remote_code : let a model that asks for it run code that comes with it.
    base_url, api_key : for an OpenAI-compatible embeddings endpoint (`openai:` embedders).
    deadline : the longest a remote embedder may take for one call, retries included (None: its default).
    """

    embedder: Embedder | str | None = None
    cache: EmbeddingCache | None = None
    progress: Callable[[int], Any] | None = None
    embeddings: np.ndarray | None = field(default=None, repr=False)
    allow_remote_code: bool = False
    base_url: str | None = None
    api_key: str | None = field(default=None, repr=False)
    deadline: float | None = None
    _built: Embedder | None = field(default=None, init=False, repr=False)

    def embedder_for(self, spec: str, *, trust_remote_code: bool = False) -> Embedder:
        """The embedder to use where `spec` is the one recorded: this source's own, else `spec`'s,
        built once."""
        if self.embedder is not None and not isinstance(self.embedder, str):
            return self.embedder
        if self._built is None:
            wanted = self.embedder if isinstance(self.embedder, str) else spec
            try:
                self._built = make_embedder(
                    wanted,
                    trust_remote_code=trust_remote_code,
                    allow_remote_code=self.allow_remote_code,
                    base_url=self.base_url,
                    api_key=self.api_key,
                    deadline=self.deadline,
                )
            except LumivorError as error:
                raise type(error)(f"cannot load the embedder: {error}") from None
        return self._built

    def embed(self, embedder: Embedder, texts: Sequence[str]) -> np.ndarray:
        """Embed texts with `embedder` through this source's cache and progress."""
        return embed_texts(embedder, texts, cache=self.cache, progress=self.progress)

    def embed_unit(self, embedder: Embedder, texts: Sequence[str], dtype: type[np.floating[Any]]) -> np.ndarray | None:
        """One text's unit row in `dtype` straight from an embedder that makes it (`embed_unit`:
        the static kind, in the engine), when there is no cache to consult; None otherwise."""
        make = getattr(embedder, "embed_unit", None)
        if make is None or self.cache is not None or len(texts) != 1:
            return None
        unit: np.ndarray | None = make(texts, dtype)
        if unit is not None and self.progress is not None:
            self.progress(1)
        return unit
