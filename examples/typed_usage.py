"""The short usage of the engine in docs/guide.md ("The engine from Python"), type-checked against
the module's stubs in the tests."""

from __future__ import annotations

import numpy as np

import lumivor_core_ext as lc


def choose(path: str, embedding: np.ndarray, cost_bias: float = 0.5) -> tuple[str, list[str]]:
    checkpoint: lc.LumivorCheckpoint = lc.load_checkpoint(path)
    engine = lc.Lumivor32.from_checkpoint(checkpoint)
    result: lc.RouteResult32 = engine.route(embedding.astype(np.float32), cost_bias=cost_bias)
    return result.selected_model, result.alternatives


def choose_many(engine: lc.Lumivor64, embeddings: np.ndarray, allowed: list[str]) -> list[int]:
    results = engine.route_batch(embeddings, cost_bias=0.0, models=allowed)
    return [result.cluster_id for result in results]


def describe(checkpoint: lc.LumivorCheckpoint) -> str:
    prices = {m.model_id: m.cost_per_1m_tokens() for m in checkpoint.models}
    sizes = checkpoint.metrics.cluster_sizes or []
    return f"{checkpoint.n_clusters} clusters, {len(prices)} models, {sum(sizes)} samples"
