"""The problems (random checkpoints and embeddings of each size) and the peers: nearest centre by
NumPy, FAISS, USearch and scikit-learn, each followed by the engine's model ranking, and how
often each agrees with the engine."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable

import msgpack
import numpy as np

DEFAULT_SIZES = ((20, 384), (100, 1536), (1000, 1536), (4096, 3072))
JSON_MAX_VALUES = 2_000_000  # JSON files are timed only up to this many centre values
BATCH_ROWS = 1024
POOL_SIZE = 256  # distinct embeddings cycled through by the single-call measurements
SINGLE_CHECK_ROWS = 64  # pool rows also routed one by one for the agreement check
N_MODELS = 8
COST_BIAS = 0.5
SEED = 20240601

# Display names, in table and plot order.
OURS32 = "lumivor f32"
OURS64 = "lumivor f64"
NUMPY = "NumPy"
FAISS = "FAISS IndexFlatL2"
USEARCH = "USearch exact"
SKLEARN = "sklearn KMeans.predict"
TOOLS = (OURS32, OURS64, NUMPY, FAISS, USEARCH, SKLEARN)
COMPETITORS = (NUMPY, FAISS, USEARCH, SKLEARN)


def size_label(size: tuple[int, int]) -> str:
    return f"{size[0]} x {size[1]}"


@dataclass
class Problem:
    """One checkpoint size: centres, models, both encoded checkpoints and the embeddings."""

    n_clusters: int
    dim: int
    centres: np.ndarray  # float32, n_clusters x dim
    error_rates: np.ndarray  # float32, n_models x n_clusters
    input_prices: np.ndarray  # float32
    output_prices: np.ndarray  # float32
    model_ids: list[str]
    msgpack32: bytes
    msgpack64: bytes
    pool: list[np.ndarray] = field(default_factory=list)  # float32 single embeddings
    batch: np.ndarray = field(default_factory=lambda: np.empty((0, 0), np.float32))


def unit_rows(rng: np.random.Generator, rows: int, dim: int) -> np.ndarray:
    values = rng.standard_normal((rows, dim), dtype=np.float32)
    values /= np.linalg.norm(values, axis=1, keepdims=True)
    return values


def checkpoint_document(problem: Problem, dtype: str) -> dict[str, Any]:
    scalar = np.float32 if dtype == "float32" else np.float64
    centres = np.ascontiguousarray(problem.centres, dtype=np.dtype(scalar).newbyteorder("<"))
    return {
        "version": "1.0",
        "embedding": {"model": "benchmark/random-unit-vectors", "dtype": dtype, "trust_remote_code": False},
        "clustering": {
            "n_clusters": problem.n_clusters,
            "random_state": SEED,
            "max_iter": 300,
            "n_init": 1,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": [
            {
                "model_id": model_id,
                "cost_per_1m_input_tokens": float(problem.input_prices[m]),
                "cost_per_1m_output_tokens": float(problem.output_prices[m]),
                "error_rates": problem.error_rates[m].tolist(),
            }
            for m, model_id in enumerate(problem.model_ids)
        ],
        "metrics": {},
        "cluster_centers": {"rows": problem.n_clusters, "cols": problem.dim, "data": centres.tobytes()},
    }


def make_problem(n_clusters: int, dim: int) -> Problem:
    rng = np.random.default_rng([SEED, n_clusters, dim])
    problem = Problem(
        n_clusters=n_clusters,
        dim=dim,
        centres=unit_rows(rng, n_clusters, dim),
        error_rates=rng.uniform(0.05, 0.6, (N_MODELS, n_clusters)).astype(np.float32),
        input_prices=rng.uniform(0.1, 60.0, N_MODELS).astype(np.float32),
        output_prices=rng.uniform(0.1, 60.0, N_MODELS).astype(np.float32),
        model_ids=[f"provider-{m % 3}/model-{m}" for m in range(N_MODELS)],
        msgpack32=b"",
        msgpack64=b"",
    )
    # Floats as float32, as the library writes them; the centres as a little-endian bin.
    problem.msgpack32 = msgpack.packb(checkpoint_document(problem, "float32"), use_bin_type=True, use_single_float=True)
    problem.msgpack64 = msgpack.packb(checkpoint_document(problem, "float64"), use_bin_type=True, use_single_float=True)
    queries = unit_rows(rng, POOL_SIZE + BATCH_ROWS, dim)
    problem.pool = [np.ascontiguousarray(row) for row in queries[:POOL_SIZE]]
    problem.batch = np.ascontiguousarray(queries[POOL_SIZE:])
    return problem


# --------------------------------------------------------------------------------------------
# Competitors: nearest centre by each tool, then the engine's ranking done with NumPy


class Ranking:
    """The engine's model ranking after the nearest centre is known: score = error rate on the
    cluster + weight * normalised price, weight = cost_bias_min + cost_bias * (max - min),
    lower first, equal scores in checkpoint order. Computed in float32 like the engine.

    The price term depends only on the cost bias, so it is kept per cost bias; each call adds
    it to the cluster's error rates and sorts (a stable sort: Python's for one row, NumPy's
    for a batch, whichever is cheaper for the size)."""

    def __init__(self, problem: Problem, cost_bias_min: float = 0.0, cost_bias_max: float = 1.0):
        self.by_cluster = np.ascontiguousarray(problem.error_rates.T)  # n_clusters x n_models
        price = (problem.input_prices + problem.output_prices) * np.float32(0.5)
        low, high = price.min(), price.max()
        span = high - low
        self.normalised = (price - low) / span if span > 0 else np.zeros_like(price)
        self.bias_min = np.float32(cost_bias_min)
        self.bias_span = np.float32(cost_bias_max) - np.float32(cost_bias_min)
        self.ids = np.array(problem.model_ids, dtype=object)
        self.id_list = list(problem.model_ids)
        self.positions = range(len(self.id_list))
        self.price_terms: dict[float, np.ndarray] = {}

    def _price_term(self, cost_bias: float) -> np.ndarray:
        term = self.price_terms.get(cost_bias)
        if term is None:
            weight = self.bias_min + np.float32(cost_bias) * self.bias_span
            term = self.price_terms[cost_bias] = (weight * self.normalised).astype(np.float32)
        return term

    def one(self, cluster: int, cost_bias: float) -> list[str]:
        """Model ids best first for one cluster."""
        scores = (self.by_cluster[cluster] + self._price_term(cost_bias)).tolist()
        return [self.id_list[m] for m in sorted(self.positions, key=scores.__getitem__)]

    def many(self, clusters: np.ndarray, cost_bias: float) -> np.ndarray:
        """Model ids best first, one row per cluster of `clusters`."""
        scores = self.by_cluster[clusters] + self._price_term(cost_bias)
        return self.ids[np.argsort(scores, axis=1, kind="stable")]


@dataclass
class Routed:
    """Clusters, distances and rankings of a number of embeddings, from any tool."""

    clusters: np.ndarray
    distances: np.ndarray
    rankings: list[list[str]]


def routed_from_ours(results: list[Any]) -> Routed:
    return Routed(
        np.array([r.cluster_id for r in results], dtype=np.int64),
        np.array([r.cluster_distance for r in results], dtype=np.float64),
        [[r.selected_model, *r.alternatives] for r in results],
    )


def routed_from_tool(results: list[tuple[int, float, list[str]]]) -> Routed:
    return Routed(
        np.array([r[0] for r in results], dtype=np.int64),
        np.array([r[1] for r in results], dtype=np.float64),
        [list(r[2]) for r in results],
    )


def routed_from_tool_batch(result: tuple[np.ndarray, np.ndarray, np.ndarray]) -> Routed:
    clusters, distances, rankings = result
    return Routed(
        np.asarray(clusters, dtype=np.int64), np.asarray(distances, dtype=np.float64), [list(row) for row in rankings]
    )


@dataclass
class Tool:
    name: str
    version: str
    single: Callable[[np.ndarray], Any]
    batch: Callable[[np.ndarray], Any]
    note: str = ""


def numpy_tools(problem: Problem, ranking: Ranking) -> tuple[Tool, Tool]:
    """The two honest NumPy forms for one embedding: the difference form and the norm form."""
    centres = problem.centres
    norms = np.einsum("ij,ij->i", centres, centres)  # |c|^2, computed once like an index

    def single_difference(embedding: np.ndarray):
        squared = ((centres - embedding) ** 2).sum(1)
        cluster = int(squared.argmin())
        return cluster, math.sqrt(float(squared[cluster])), ranking.one(cluster, COST_BIAS)

    def single_norms(embedding: np.ndarray):
        squared = norms - 2.0 * (centres @ embedding)
        cluster = int(squared.argmin())
        distance = math.sqrt(max(float(squared[cluster]) + float(embedding @ embedding), 0.0))
        return cluster, distance, ranking.one(cluster, COST_BIAS)

    def batch_norms(embeddings: np.ndarray):
        # The difference form would need a rows x clusters x dim temporary; only this one scales.
        products = embeddings @ centres.T
        products *= -2.0
        products += norms
        clusters = products.argmin(axis=1)
        own = np.einsum("ij,ij->i", embeddings, embeddings)
        squared = products[np.arange(len(clusters)), clusters] + own
        distances = np.sqrt(np.maximum(squared, 0.0))
        return clusters, distances, ranking.many(clusters, COST_BIAS)

    version = np.__version__
    return (
        Tool(NUMPY, version, single_difference, batch_norms, "((C - e)**2).sum(1)"),
        Tool(NUMPY, version, single_norms, batch_norms, "|c|^2 - 2 C.e"),
    )


def faiss_tool(problem: Problem, ranking: Ranking) -> Tool:
    import faiss

    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatL2(problem.dim)
    index.add(problem.centres)
    if hasattr(index, "sync_l2norms"):
        index.sync_l2norms()  # caches |c|^2 for the BLAS path of large query batches

    def single(embedding: np.ndarray):
        squared, labels = index.search(embedding.reshape(1, -1), 1)
        cluster = int(labels[0, 0])
        return cluster, math.sqrt(max(float(squared[0, 0]), 0.0)), ranking.one(cluster, COST_BIAS)

    def batch(embeddings: np.ndarray):
        squared, labels = index.search(embeddings, 1)
        clusters = labels[:, 0]
        return clusters, np.sqrt(np.maximum(squared[:, 0], 0.0)), ranking.many(clusters, COST_BIAS)

    return Tool(FAISS, faiss.__version__, single, batch)


def usearch_tool(problem: Problem, ranking: Ranking) -> Tool:
    import usearch
    from usearch.index import MetricKind, search

    centres = problem.centres

    def single(embedding: np.ndarray):
        matches = search(centres, embedding, 1, MetricKind.L2sq, exact=True, threads=1)
        cluster = int(matches.keys[0])
        return (cluster, math.sqrt(max(float(matches.distances[0]), 0.0)), ranking.one(cluster, COST_BIAS))

    def batch(embeddings: np.ndarray):
        matches = search(centres, embeddings, 1, MetricKind.L2sq, exact=True, threads=1)
        clusters = np.asarray(matches.keys[:, 0], dtype=np.int64)
        distances = np.sqrt(np.maximum(matches.distances[:, 0], 0.0))
        return clusters, distances, ranking.many(clusters, COST_BIAS)

    return Tool(USEARCH, usearch.__version__, single, batch)


def sklearn_tool(problem: Problem, ranking: Ranking) -> Tool:
    import sklearn
    from sklearn.cluster import KMeans

    centres = problem.centres
    # Fitted on the centres themselves, starting from them: one Lloyd step keeps every centre.
    model = KMeans(n_clusters=problem.n_clusters, init=centres, n_init=1, max_iter=1, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(centres)
    # The fit subtracts the data's mean and adds it back, which rounds the centres by an ulp or
    # so; the given centres are put back exactly.
    assert np.array_equal(model.labels_, np.arange(problem.n_clusters))
    assert np.allclose(model.cluster_centers_, centres, rtol=0, atol=1e-5)
    model.cluster_centers_ = centres.copy()

    def single(embedding: np.ndarray):
        cluster = int(model.predict(embedding.reshape(1, -1))[0])
        offset = centres[cluster] - embedding
        return cluster, math.sqrt(float(offset @ offset)), ranking.one(cluster, COST_BIAS)

    def batch(embeddings: np.ndarray):
        clusters = model.predict(embeddings)
        offsets = centres[clusters] - embeddings
        distances = np.sqrt(np.einsum("ij,ij->i", offsets, offsets))
        return clusters, distances, ranking.many(clusters, COST_BIAS)

    return Tool(SKLEARN, sklearn.__version__, single, batch)


# --------------------------------------------------------------------------------------------
# Agreement


def agreement(ours: Routed, theirs: Routed, centres: np.ndarray, embeddings: np.ndarray) -> dict[str, Any]:
    """How often `theirs` picks our cluster and our full model ranking. For rows whose clusters
    differ, the gap between the exact (float64) distances to the two chosen centres shows
    whether it was a near-tie that rounding can break either way."""
    same_cluster = ours.clusters == theirs.clusters
    same_ranking = np.array([a == b for a, b in zip(ours.rankings, theirs.rankings)])
    rows = len(same_cluster)
    gaps = []
    for row in np.flatnonzero(~same_cluster):
        query = embeddings[row].astype(np.float64)
        a = float(np.linalg.norm(centres[ours.clusters[row]].astype(np.float64) - query))
        b = float(np.linalg.norm(centres[theirs.clusters[row]].astype(np.float64) - query))
        gaps.append(float(abs(a - b) / max(a, b, 1e-30)))
    both = same_cluster & (ours.distances > 0)
    distance_error = np.abs(ours.distances[both] - theirs.distances[both]) / ours.distances[both]
    return {
        "rows": rows,
        "same_cluster": int(same_cluster.sum()),
        "same_ranking": int(same_ranking.sum()),
        "cluster_agreement": float(same_cluster.mean()),
        "ranking_agreement": float(same_ranking.mean()),
        # Relative gap between the exact distances to our centre and theirs, where they differ.
        "disagreement_max_relative_gap": max(gaps) if gaps else None,
        "max_relative_distance_difference": float(distance_error.max()) if both.any() else None,
    }


def merge_agreement(parts: list[dict[str, Any]]) -> dict[str, Any]:
    rows = sum(p["rows"] for p in parts)
    same_cluster = sum(p["same_cluster"] for p in parts)
    same_ranking = sum(p["same_ranking"] for p in parts)
    gaps = [p["disagreement_max_relative_gap"] for p in parts if p["disagreement_max_relative_gap"] is not None]
    dists = [p["max_relative_distance_difference"] for p in parts if p["max_relative_distance_difference"] is not None]
    return {
        "rows": rows,
        "same_cluster": same_cluster,
        "same_ranking": same_ranking,
        "cluster_agreement": same_cluster / rows,
        "ranking_agreement": same_ranking / rows,
        "disagreement_max_relative_gap": max(gaps) if gaps else None,
        "max_relative_distance_difference": max(dists) if dists else None,
        "parts": {"single": parts[0], "batch": parts[1]},
    }
