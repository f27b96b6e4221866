"""The `precomputed` kind: vectors made elsewhere and passed in, so there is nothing to build."""

from __future__ import annotations

from ..errors import EmbeddingsRequired
from .registry import EmbedderOptions
from .naming import Embedder, EmbedderSpec


def build(spec: EmbedderSpec, options: EmbedderOptions) -> Embedder:
    """Refuse: texts cannot be embedded as a checkpoint trained on given vectors was."""
    raise EmbeddingsRequired(f"this checkpoint was trained on precomputed embeddings: {EmbeddingsRequired.remedy}")
