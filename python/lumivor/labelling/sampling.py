"""Choosing which prompts to label: N spread over the topics of the whole log.

Every prompt is embedded (as `lumivor train` would embed it) and the embeddings are clustered
by k-means into N clusters; of each cluster, the prompt nearest its centre is chosen. So the
sample covers the log's topics as the router's own clusters will, with no topic labelled twice
over while another is missed.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from ..embedders import DEFAULT_EMBEDDER, EmbeddingSource
from ..errors import LumivorError
from ..routing import normalize
from ..estimates import Settings, cluster


def sample_prompts(texts: Sequence[str], n: int, seed: int, source: EmbeddingSource, name: str) -> list[int]:
    """Positions of `n` prompts, one per k-means cluster of their embeddings, in the log's order (all if fewer)."""
    if n < 1:
        raise LumivorError(f"a sample must hold at least 1 prompt, got {n}")
    if n >= len(texts):
        return list(range(len(texts)))
    embedder = source.embedder_for(DEFAULT_EMBEDDER)
    settings = Settings(n_clusters=n, seed=seed)
    points = normalize(np.asarray(source.embed(embedder, texts), dtype=np.float64), settings.normalization)
    clusters = cluster(points, n, settings, name)
    chosen = []
    for label, centre in enumerate(clusters.centers):
        members = np.flatnonzero(clusters.labels == label)
        distances = np.linalg.norm(points[members] - centre, axis=1)
        chosen.append(int(members[int(np.argmin(distances))]))
    return sorted(chosen)
