"""Embedding many texts: in batches, each distinct text once, through the cache, checked."""

from __future__ import annotations

import hashlib
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..errors import LumivorError
from .cache import EmbeddingCache
from .naming import Embedder, checked_vectors

_BATCH = 256


def embed_texts(
    embedder: Embedder,
    texts: Sequence[str],
    *,
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
    batch_size: int = _BATCH,
) -> np.ndarray:
    """Embed texts in batches, each distinct text once, reusing and filling the cache.

    Every batch is checked (one vector per text, one width throughout, finite values) before it
    is used or cached; a fault is a one-line `LumivorError` naming the embedder. Cached vectors
    of another width than the embedder now gives are embedded again.

    `progress`, when given, is called with counts of texts done that add up to len(texts):
    first those found in the cache or repeated, then each batch as it is embedded.
    """
    if cache is None and len(texts) == 1:  # a gateway's one prompt: nothing to look up or share
        single = checked_vectors(embedder.embed(texts), 1, f"embedder '{embedder.spec}'")
        if progress is not None:
            progress(1)
        return single
    # Without a cache a text is its own key: hashing it only for the cache's lookup costs more.
    digests = None if cache is None else [hashlib.sha256(t.encode("utf-8", "surrogatepass")).digest() for t in texts]
    keys: Sequence[str | bytes] = texts if digests is None else digests
    first: dict[str | bytes, int] = {}
    for position, key in enumerate(keys):
        first.setdefault(key, position)
    vectors: dict[str | bytes, np.ndarray] = {}
    if cache is not None and digests is not None:
        vectors.update(cache.get(embedder.spec, [digests[p] for p in first.values()]).items())
    cached_widths = {len(v) for v in vectors.values()}
    if len(cached_widths) > 1:
        vectors = {}
    todo = [position for key, position in first.items() if key not in vectors]
    all_fresh = len(todo) == len(texts)  # distinct texts, none cached
    if progress is not None and len(texts) > len(todo):
        progress(len(texts) - len(todo))
    width: int | None = None
    again: set[int] = set()
    batches: list[np.ndarray] = []
    start = 0
    while start < len(todo):
        batch = todo[start : start + batch_size]
        start += len(batch)
        embedded = checked_vectors(embedder.embed([texts[p] for p in batch]), len(batch), f"embedder '{embedder.spec}'")
        if width is None:
            width = embedded.shape[1]
            if cached_widths and cached_widths != {width}:
                # The model behind the name changed; its old vectors cannot be mixed with new ones.
                again = {first[key] for key in vectors}
                todo.extend(sorted(again))
                vectors = {}
        elif embedded.shape[1] != width:
            raise LumivorError(
                f"embedder '{embedder.spec}' returned vectors of width {embedded.shape[1]} after vectors of width {width}"
            )
        if all_fresh:
            batches.append(embedded)
        if not all_fresh:
            vectors.update((keys[p], embedded[i]) for i, p in enumerate(batch))
        if cache is not None and digests is not None:
            cache.put(embedder.spec, [(digests[p], embedded[i]) for i, p in enumerate(batch)])
        if progress is not None:
            progress(sum(p not in again for p in batch))
    if not texts:
        return np.zeros((0, 0), np.float32)
    if all_fresh:  # the batches hold every text, in order
        return batches[0] if len(batches) == 1 else np.concatenate(batches)
    return np.vstack([vectors[k] for k in keys]).astype(np.float32, copy=False)
