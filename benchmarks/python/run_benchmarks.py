"""Times lumivor_core_ext against general-purpose nearest-centre tools, checks that they agree,
and writes the results.

    bash scripts/benchmark.sh                  # installs the pinned tools, pins CPU 0, runs this
    .venv/bin/python benchmarks/python/run_benchmarks.py --help

Measures microseconds per embedding for routing one embedding per call and a batch of 1024
rows per call, at several checkpoint sizes (clusters x dimensions):

  - lumivor_core_ext: Lumivor32 / Lumivor64 `route` and `route_batch`, called from Python;
  - NumPy: squared distances to every centre, argmin, then the same model ranking as the engine;
  - FAISS IndexFlatL2, USearch exact search and scikit-learn KMeans.predict, each followed by
    that same NumPy ranking;

and the time `load_checkpoint` takes for MessagePack and JSON files. Every competitor's cluster
and model ranking is compared with the engine's on the same random embeddings.

Whatever `lumivor_core_ext` is installed is measured, so rerunning after a change of the module
regenerates every number. Timings use adaptive repetition counts: each measurement runs for
about --seconds in --rounds rounds (at least three rounds and one call each) after a warm-up
call, and reports the median round. Everything runs on one thread.
"""

from __future__ import annotations

import os

# One thread everywhere; these must be set before NumPy, SciPy or FAISS load their libraries.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import argparse
import datetime
import gc
import hashlib
import importlib.metadata
import itertools
import json
import math
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import msgpack
import numpy as np
import threadpoolctl

import lumivor_core_ext as lc

ROOT = Path(__file__).resolve().parents[2]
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


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def size_label(size: tuple[int, int]) -> str:
    return f"{size[0]} x {size[1]}"


# --------------------------------------------------------------------------------------------
# Timing


def cpu0_times() -> tuple[float, float] | None:
    """Busy and stolen seconds of CPU 0 since boot, from /proc/stat; None where unreadable."""
    try:
        with open("/proc/stat") as stat:
            for line in stat:
                if line.startswith("cpu0 "):
                    ticks = [int(value) for value in line.split()[1:]]
                    hertz = os.sysconf("SC_CLK_TCK")
                    busy = sum(ticks[:8]) - ticks[3] - ticks[4] - ticks[7]  # less idle, iowait, steal
                    return busy / hertz, ticks[7] / hertz
    except (OSError, ValueError, IndexError):
        pass
    return None


class Contention:
    """Share of CPU 0's time over a stretch that went to other processes or to the hypervisor
    (steal): a sign that a measurement was disturbed. Needs this process pinned to CPU 0."""

    def __init__(self) -> None:
        self.start = cpu0_times()
        self.own = sum(os.times()[:2])
        self.wall = time.perf_counter()

    def shares(self) -> dict[str, float] | None:
        end = cpu0_times()
        if self.start is None or end is None:
            return None
        wall = time.perf_counter() - self.wall
        own = sum(os.times()[:2]) - self.own
        others = max(0.0, (end[0] - self.start[0]) - own) / wall
        return {"others": min(others, 1.0), "steal": (end[1] - self.start[1]) / wall}


DISTURBED = 0.10  # share of CPU 0 taken by others above which a measurement counts as disturbed
RETRY_UNDER_SECONDS = 5.0  # disturbed measurements shorter than this are run once more


# Which clock the reported figures come from: "cpu" (this process's CPU time) or "wall".
CLOCKS = {"cpu": "process CPU time", "wall": "wall-clock time"}
reported_clock = "cpu"


@dataclass
class Timing:
    """Wall-clock and process CPU seconds per item of each round; the median round of the
    reported clock is the figure. Every tool runs one thread here, so on an idle core the two
    agree; when other processes share the core, wall-clock time also counts the time they took,
    and CPU time stays close to the idle figure."""

    per_item: list[float]
    cpu_per_item: list[float]
    calls_per_round: int
    items_per_call: int
    first_call_seconds: float
    cpu0: dict[str, float] | None = None
    attempts: int = 1

    @property
    def reported(self) -> list[float]:
        return self.cpu_per_item if reported_clock == "cpu" else self.per_item

    @property
    def median_us(self) -> float:
        return statistics.median(self.reported) * 1e6

    @property
    def others(self) -> float:
        return 0.0 if self.cpu0 is None else self.cpu0["others"]

    def as_dict(self) -> dict[str, Any]:
        return {
            "median_us": self.median_us,
            "min_us": min(self.reported) * 1e6,
            "max_us": max(self.reported) * 1e6,
            "clock": reported_clock,
            "wall_median_us": statistics.median(self.per_item) * 1e6,
            "cpu_median_us": statistics.median(self.cpu_per_item) * 1e6,
            "wall_rounds_us": [value * 1e6 for value in self.per_item],
            "cpu_rounds_us": [value * 1e6 for value in self.cpu_per_item],
            "calls_per_round": self.calls_per_round,
            "items_per_call": self.items_per_call,
            "first_call_s": self.first_call_seconds,
            "cpu0_share_others": None if self.cpu0 is None else self.cpu0["others"],
            "cpu0_share_steal": None if self.cpu0 is None else self.cpu0["steal"],
            "attempts": self.attempts,
        }


def measure(call: Callable[[Any], Any], inputs: list[Any], items_per_call: int, seconds: float,
            rounds: int) -> tuple[Timing, Any]:
    """Times call(x) with x cycling through `inputs`. Returns the timing and the first result.

    The first call is a warm-up whose time sets the number of calls per round, so that all
    rounds together take about `seconds`; slow calls get one call per round and three rounds.
    The garbage collector is off while a round runs, as in timeit. When other processes took
    over 10% of CPU 0 meanwhile, a measurement of under 5 s is run once more and the less
    disturbed attempt kept.
    """
    source = itertools.cycle(inputs)
    start = time.perf_counter()
    first_result = call(next(source))
    first = time.perf_counter() - start
    # A calibrating pass for calls too fast for one call to say much.
    calls = 1
    estimate = first
    while estimate * calls < min(0.02, seconds / 4):
        calls *= 4
        start = time.perf_counter()
        for value in itertools.islice(source, calls):
            call(value)
        estimate = (time.perf_counter() - start) / calls
    per_round = seconds / rounds
    calls = max(1, int(per_round / max(estimate, 1e-9)))
    count = rounds if estimate <= per_round else 3

    def attempt() -> Timing:
        per_item, cpu_per_item = [], []
        gc.collect()
        enabled = gc.isenabled()
        gc.disable()
        contention = Contention()
        try:
            for _ in range(count):
                chunk = list(itertools.islice(source, calls))
                cpu_start = time.process_time()
                start = time.perf_counter()
                for value in chunk:
                    call(value)
                wall = time.perf_counter() - start
                cpu = time.process_time() - cpu_start
                per_item.append(wall / (calls * items_per_call))
                cpu_per_item.append(cpu / (calls * items_per_call))
        finally:
            if enabled:
                gc.enable()
        return Timing(per_item, cpu_per_item, calls, items_per_call, first, contention.shares())

    timing = attempt()
    if timing.others > DISTURBED and sum(timing.per_item) * calls * items_per_call \
            < RETRY_UNDER_SECONDS:
        again = attempt()
        timing = min(timing, again, key=lambda t: t.others)
        timing.attempts = 2
    return timing, first_result


# --------------------------------------------------------------------------------------------
# Checkpoints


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
        "embedding": {"model": "benchmark/random-unit-vectors", "dtype": dtype,
                      "trust_remote_code": False},
        "clustering": {"n_clusters": problem.n_clusters, "random_state": SEED, "max_iter": 300,
                       "n_init": 1, "algorithm": "lloyd", "normalization": "l2"},
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": [
            {"model_id": model_id,
             "cost_per_1m_input_tokens": float(problem.input_prices[m]),
             "cost_per_1m_output_tokens": float(problem.output_prices[m]),
             "error_rates": problem.error_rates[m].tolist()}
            for m, model_id in enumerate(problem.model_ids)
        ],
        "metrics": {},
        "cluster_centers": {"rows": problem.n_clusters, "cols": problem.dim,
                            "data": centres.tobytes()},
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
    problem.msgpack32 = msgpack.packb(checkpoint_document(problem, "float32"),
                                      use_bin_type=True, use_single_float=True)
    problem.msgpack64 = msgpack.packb(checkpoint_document(problem, "float64"),
                                      use_bin_type=True, use_single_float=True)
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
        self.normalised = ((price - low) / span if span > 0 else np.zeros_like(price))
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
    return Routed(np.array([r.cluster_id for r in results], dtype=np.int64),
                  np.array([r.cluster_distance for r in results], dtype=np.float64),
                  [[r.selected_model, *r.alternatives] for r in results])


def routed_from_tool(results: list[tuple[int, float, list[str]]]) -> Routed:
    return Routed(np.array([r[0] for r in results], dtype=np.int64),
                  np.array([r[1] for r in results], dtype=np.float64),
                  [list(r[2]) for r in results])


def routed_from_tool_batch(result: tuple[np.ndarray, np.ndarray, np.ndarray]) -> Routed:
    clusters, distances, rankings = result
    return Routed(np.asarray(clusters, dtype=np.int64), np.asarray(distances, dtype=np.float64),
                  [list(row) for row in rankings])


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
    return (Tool(NUMPY, version, single_difference, batch_norms, "((C - e)**2).sum(1)"),
            Tool(NUMPY, version, single_norms, batch_norms, "|c|^2 - 2 C.e"))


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
        return clusters, np.sqrt(np.maximum(squared[:, 0], 0.0)), ranking.many(clusters,
                                                                               COST_BIAS)

    return Tool(FAISS, faiss.__version__, single, batch)


def usearch_tool(problem: Problem, ranking: Ranking) -> Tool:
    import usearch
    from usearch.index import MetricKind, search

    centres = problem.centres

    def single(embedding: np.ndarray):
        matches = search(centres, embedding, 1, MetricKind.L2sq, exact=True, threads=1)
        cluster = int(matches.keys[0])
        return (cluster, math.sqrt(max(float(matches.distances[0]), 0.0)),
                ranking.one(cluster, COST_BIAS))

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
    model = KMeans(n_clusters=problem.n_clusters, init=centres, n_init=1, max_iter=1,
                   random_state=0)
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


def agreement(ours: Routed, theirs: Routed, centres: np.ndarray,
              embeddings: np.ndarray) -> dict[str, Any]:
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
    distance_error = (np.abs(ours.distances[both] - theirs.distances[both]) / ours.distances[both])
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
    gaps = [p["disagreement_max_relative_gap"] for p in parts
            if p["disagreement_max_relative_gap"] is not None]
    dists = [p["max_relative_distance_difference"] for p in parts
             if p["max_relative_distance_difference"] is not None]
    return {"rows": rows, "same_cluster": same_cluster, "same_ranking": same_ranking,
            "cluster_agreement": same_cluster / rows, "ranking_agreement": same_ranking / rows,
            "disagreement_max_relative_gap": max(gaps) if gaps else None,
            "max_relative_distance_difference": max(dists) if dists else None,
            "parts": {"single": parts[0], "batch": parts[1]}}


# --------------------------------------------------------------------------------------------
# One size


def bench_size(size: tuple[int, int], seconds: float, rounds: int,
               results: dict[str, Any]) -> None:
    n_clusters, dim = size
    label = size_label(size)
    log(f"\n[{label}] building checkpoint ({n_clusters * dim * 4 / 1e6:.1f} MB of float32 "
        "centres) and engines")
    problem = make_problem(n_clusters, dim)
    engine32 = lc.Lumivor32.from_checkpoint(lc.LumivorCheckpoint.from_msgpack_bytes(
        problem.msgpack32))
    engine64 = lc.Lumivor64.from_checkpoint(lc.LumivorCheckpoint.from_msgpack_bytes(
        problem.msgpack64))
    assert engine32.n_clusters == n_clusters and engine32.embedding_dim == dim
    ranking = Ranking(problem)
    pool32 = problem.pool
    pool64 = [row.astype(np.float64) for row in pool32]
    batch32 = problem.batch
    batch64 = batch32.astype(np.float64)
    check_rows = np.stack(pool32[:SINGLE_CHECK_ROWS])

    entry: dict[str, Any] = {"n_clusters": n_clusters, "dim": dim,
                             "centres_mb_float32": n_clusters * dim * 4 / 1e6,
                             "single": {}, "batch": {}, "agreement": {}, "notes": {}}
    results["sizes"][label] = entry

    def record(kind: str, name: str, timing: Timing, note: str = "") -> None:
        entry[kind][name] = timing.as_dict() | ({"form": note} if note else {})
        busy = ("" if timing.cpu0 is None else
                f"; CPU 0 to others {100 * timing.cpu0['others']:.0f}%, "
                f"steal {100 * timing.cpu0['steal']:.0f}%")
        log(f"  {name:24} {kind:6} {timing.median_us:12.2f} us/embedding "
            f"({len(timing.per_item)} rounds of {timing.calls_per_round} calls{busy})")

    # The engine, both precisions.
    timing, _ = measure(lambda e: engine32.route(e, COST_BIAS), pool32, 1, seconds, rounds)
    record("single", OURS32, timing)
    timing, _ = measure(lambda e: engine64.route(e, COST_BIAS), pool64, 1, seconds, rounds)
    record("single", OURS64, timing)
    timing, ours_batch = measure(lambda b: engine32.route_batch(b, COST_BIAS), [batch32],
                                 BATCH_ROWS, seconds, rounds)
    record("batch", OURS32, timing)
    timing, ours64_batch = measure(lambda b: engine64.route_batch(b, COST_BIAS), [batch64],
                                   BATCH_ROWS, seconds, rounds)
    record("batch", OURS64, timing)

    ours = {
        "single": routed_from_ours([engine32.route(e, COST_BIAS) for e in check_rows]),
        "batch": routed_from_ours(ours_batch),
    }
    ours64 = {
        "single": routed_from_ours([engine64.route(e.astype(np.float64), COST_BIAS)
                                    for e in check_rows]),
        "batch": routed_from_ours(ours64_batch),
    }
    entry["agreement"][OURS64] = merge_agreement([
        agreement(ours["single"], ours64["single"], problem.centres, check_rows),
        agreement(ours["batch"], ours64["batch"], problem.centres, batch32)])

    # Competitors.
    tools: list[Tool] = []
    difference, norms = numpy_tools(problem, ranking)
    for make in (faiss_tool, usearch_tool, sklearn_tool):
        try:
            tools.append(make(problem, ranking))
        except Exception as error:  # a missing or broken tool skips its column, not the run
            log(f"  {make.__name__}: unavailable ({type(error).__name__}: {error})")
            results["errors"].append(f"{label} {make.__name__}: {type(error).__name__}: {error}")

    # NumPy for one embedding: both forms are timed, the faster one is reported.
    forms = {}
    for tool in (difference, norms):
        timing, _ = measure(tool.single, pool32, 1, seconds, rounds)
        forms[tool.note] = timing
    best_form = min(forms, key=lambda name: forms[name].median_us)
    entry["notes"]["numpy_single_forms_us"] = {name: t.median_us for name, t in forms.items()}
    record("single", NUMPY, forms[best_form], best_form)
    numpy_single = difference if best_form == difference.note else norms
    timing, numpy_batch = measure(norms.batch, [batch32], BATCH_ROWS, seconds, rounds)
    record("batch", NUMPY, timing, norms.note)
    checks = {NUMPY: (numpy_single, numpy_batch)}

    for tool in tools:
        timing, _ = measure(tool.single, pool32, 1, seconds, rounds)
        record("single", tool.name, timing)
        timing, first = measure(tool.batch, [batch32], BATCH_ROWS, seconds, rounds)
        record("batch", tool.name, timing)
        checks[tool.name] = (tool, first)

    for name, (tool, first_batch) in checks.items():
        single = routed_from_tool([tool.single(e) for e in check_rows])
        entry["agreement"][name] = merge_agreement([
            agreement(ours["single"], single, problem.centres, check_rows),
            agreement(ours["batch"], routed_from_tool_batch(first_batch), problem.centres,
                      batch32)])
    for name, found in entry["agreement"].items():
        log(f"  agreement with {OURS32}: {name:24} clusters {found['same_cluster']}/"
            f"{found['rows']}, rankings {found['same_ranking']}/{found['rows']}")
    results["versions"].update({tool.name: tool.version for tool in tools})


# --------------------------------------------------------------------------------------------
# Checkpoint loading


def bench_loading(sizes: list[tuple[int, int]], seconds: float, rounds: int,
                  results: dict[str, Any]) -> None:
    """load_checkpoint of MessagePack and JSON files, and from_msgpack_bytes of the same bytes
    already in memory, which separates reading the file from decoding it."""
    log("\n[loading] load_checkpoint from files in the page cache, from_msgpack_bytes")
    loads = results["loading"]
    largest = max(sizes, key=lambda s: s[0] * s[1])
    with tempfile.TemporaryDirectory(prefix="lumivor-bench-") as folder:
        for size in sizes:
            problem = make_problem(*size)
            encodings: list[tuple[str, str, bytes | None]] = [
                ("msgpack", "float32", problem.msgpack32)]
            if size == largest:
                encodings.append(("msgpack", "float64", problem.msgpack64))
            if size[0] * size[1] <= JSON_MAX_VALUES:
                encodings.append(("json", "float32", None))
            for encoding, dtype, data in encodings:
                path = Path(folder) / f"checkpoint-{size[0]}x{size[1]}-{dtype}.{encoding}"
                if data is not None:
                    path.write_bytes(data)
                else:  # JSON as the library writes it
                    lc.LumivorCheckpoint.from_msgpack_bytes(problem.msgpack32).to_json_file(
                        str(path))
                cases: list[tuple[str, Callable[[Any], Any], Any]] = [
                    (f"{encoding} file", lc.load_checkpoint, str(path))]
                if data is not None:
                    cases.append(("msgpack bytes", lc.LumivorCheckpoint.from_msgpack_bytes, data))
                megabytes = path.stat().st_size / 1e6
                for source, load, argument in cases:
                    timing, checkpoint = measure(load, [argument], 1, seconds, rounds)
                    assert checkpoint.n_clusters == size[0] and checkpoint.feature_dim == size[1]
                    del checkpoint
                    milliseconds = timing.median_us / 1000
                    loads.append({"size": size_label(size), "source": source,
                                  "encoding": encoding, "dtype": dtype, "file_mb": megabytes,
                                  "median_ms": milliseconds,
                                  "mb_per_s": megabytes / (milliseconds / 1000),
                                  "timing": timing.as_dict()})
                    log(f"  {size_label(size):12} {source:14} {dtype}: {megabytes:8.2f} MB "
                        f"{milliseconds:10.2f} ms {megabytes / (milliseconds / 1000):9.1f} MB/s"
                        f" (CPU 0 to others {100 * timing.others:.0f}%)")
                path.unlink()


# --------------------------------------------------------------------------------------------
# Machine and versions


def machine_info() -> dict[str, Any]:
    info: dict[str, Any] = {
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "cpu_count": os.cpu_count(),
        "affinity": sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "load_average_at_start": list(os.getloadavg()),
        "thread_variables": {name: os.environ.get(name) for name in
                             ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                              "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")},
    }
    try:
        cpuinfo = Path("/proc/cpuinfo").read_text()
        for line in cpuinfo.splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
        flags = next((line.split(":", 1)[1].split() for line in cpuinfo.splitlines()
                      if line.startswith("flags")), [])
        info["cpu_simd_flags"] = [flag for flag in ("sse4_2", "avx", "avx2", "fma", "avx512f",
                                                    "avx512bw", "avx512_vnni") if flag in flags]
    except OSError:
        info["cpu"] = platform.processor()
    caches = {}
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            caches[f"L{level} {kind}"] = (index / "size").read_text().strip()
        except OSError:
            pass
    info["caches_cpu0"] = caches
    return info


def module_info() -> dict[str, Any]:
    path = Path(lc.__file__)
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    return {"version": getattr(lc, "__version__", "?"), "file": str(path),
            "sha256": digest, "modified": datetime.datetime.fromtimestamp(
                path.stat().st_mtime, datetime.timezone.utc).isoformat(timespec="seconds")}


def package_versions() -> dict[str, str]:
    versions = {}
    for name in ("numpy", "scipy", "faiss-cpu", "usearch", "numkong", "scikit-learn", "msgpack",
                 "matplotlib", "threadpoolctl", "lumivor-core"):
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = "not installed"
    return versions


def library_details() -> dict[str, Any]:
    details: dict[str, Any] = {}
    try:
        import faiss

        details["faiss_compile_options"] = faiss.get_compile_options().strip()
    except Exception as error:
        details["faiss_compile_options"] = f"unavailable: {error}"
    try:
        from usearch.index import Index, MetricKind

        details["usearch_kernel"] = Index(ndim=384, metric=MetricKind.L2sq,
                                          dtype="f32").hardware_acceleration
    except Exception as error:
        details["usearch_kernel"] = f"unavailable: {error}"
    details["threadpools"] = [
        {key: pool.get(key) for key in ("internal_api", "version", "num_threads", "architecture",
                                        "threading_layer")} | {"library": Path(
                                            pool["filepath"]).name}
        for pool in threadpoolctl.threadpool_info()]
    return details


def git_state() -> dict[str, Any]:
    def run(*args: str) -> str:
        try:
            return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True,
                                  timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""

    return {"commit": run("rev-parse", "HEAD"), "branch": run("rev-parse", "--abbrev-ref", "HEAD"),
            "dirty": bool(run("status", "--porcelain", "--untracked-files=no"))}


# --------------------------------------------------------------------------------------------
# Reports


def fmt_us(value: float | None) -> str:
    if value is None:
        return "-"
    if value >= 1000:
        return f"{value:,.0f}"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def mark(timing: dict[str, Any]) -> str:
    """A star for a measurement during which others took over 10% of CPU 0."""
    share = timing.get("cpu0_share_others")
    return "*" if share is not None and share > DISTURBED else ""


def timing_rows(results: dict[str, Any], kind: str) -> tuple[list[str], list[list[str]]]:
    labels = list(results["sizes"])
    header = ["tool"] + labels
    rows = []
    for tool in TOOLS:
        cells = [results["sizes"][label][kind].get(tool) for label in labels]
        if any(cell is not None for cell in cells):
            rows.append([tool] + ["-" if cell is None else fmt_us(cell["median_us"]) + mark(cell)
                                  for cell in cells])
    ratio = ["fastest other / lumivor f32 (>1: lumivor faster)"]
    for label in labels:
        data = results["sizes"][label][kind]
        others = [data[t]["median_us"] for t in COMPETITORS if t in data]
        ratio.append(f"{min(others) / data[OURS32]['median_us']:.2f}x" if others and OURS32 in data
                     else "-")
    rows.append(ratio)
    return header, rows


def agreement_rows(results: dict[str, Any]) -> tuple[list[str], list[list[str]]]:
    labels = list(results["sizes"])
    header = [f"vs {OURS32}"] + labels
    rows = []
    for tool in (OURS64, *COMPETITORS):
        cells = []
        present = False
        for label in labels:
            found = results["sizes"][label]["agreement"].get(tool)
            if found is None:
                cells.append("-")
                continue
            present = True
            cell = (f"{100 * found['cluster_agreement']:.2f}% / "
                    f"{100 * found['ranking_agreement']:.2f}%")
            if found["disagreement_max_relative_gap"] is not None:
                cell += f" (gap <= {found['disagreement_max_relative_gap']:.1e})"
            cells.append(cell)
        if present:
            rows.append([tool] + cells)
    return header, rows


def loading_rows(results: dict[str, Any]) -> tuple[list[str], list[list[str]]]:
    header = ["source", "centres", "dtype", "MB", "ms", "MB/s"]
    rows = [[load["source"], load["size"], load["dtype"], f"{load['file_mb']:.2f}",
             f"{load['median_ms']:.2f}" + mark(load["timing"]), f"{load['mb_per_s']:.0f}"]
            for load in results["loading"]]
    return header, rows


def disturbed(results: dict[str, Any]) -> tuple[int, int]:
    """How many measurements (of all) ran while others took over 10% of CPU 0."""
    timings = [timing for entry in results["sizes"].values() for kind in ("single", "batch")
               for timing in entry[kind].values()]
    timings += [load["timing"] for load in results["loading"]]
    return sum(1 for timing in timings if mark(timing)), len(timings)


def text_table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    line = lambda cells: "  ".join(  # noqa: E731
        str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(cells,
                                                                                      widths)))
    return "\n".join([line(header), "  ".join("-" * w for w in widths), *map(line, rows)])


def markdown_table(header: list[str], rows: list[list[str]]) -> str:
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|"]
    out += ["| " + " | ".join(cell.replace("*", "\\*") for cell in row) + " |" for row in rows]
    return "\n".join(out)


def terminal_report(results: dict[str, Any]) -> str:
    parts = [
        f"lumivor_core_ext {results['module']['version']} ({results['module']['file']}), "
        f"{results['machine'].get('cpu', '?')}, affinity {results['machine']['affinity']}",
        "",
        f"Single embedding per call, us per embedding (median round, "
        f"{CLOCKS[results['settings']['clock']]}):",
        text_table(*timing_rows(results, "single")),
        "",
        f"Batch of {BATCH_ROWS} per call, us per embedding (median round, "
        f"{CLOCKS[results['settings']['clock']]}):",
        text_table(*timing_rows(results, "batch")),
        "",
        "Checkpoint loading (load_checkpoint, file in the page cache):",
        text_table(*loading_rows(results)),
        "",
        "Agreement with lumivor f32 (same cluster / same full model ranking):",
        text_table(*agreement_rows(results)),
    ]
    count, total = disturbed(results)
    parts += ["", "* other processes took over 10% of CPU 0 during the measurement "
              f"({count} of {total} measurements)"]
    if results["errors"]:
        parts += ["", "Errors:", *results["errors"]]
    parts += ["", f"total run time {results['run_seconds']:.0f} s"]
    return "\n".join(parts)


def last_level_cache(machine: dict[str, Any]) -> str:
    caches = machine.get("caches_cpu0", {})
    return caches[max(caches)] if caches else "unknown size"


STAR_NOTE = "\\* measured while other processes took over 10% of CPU 0 (see Method)."


def markdown_report(results: dict[str, Any], plot_name: str | None) -> str:
    machine = results["machine"]
    numpy_forms = {label: entry["single"].get(NUMPY, {}).get("form", "-")
                   for label, entry in results["sizes"].items()}
    largest = max(e["n_clusters"] * e["dim"] for e in results["sizes"].values())
    count, total = disturbed(results)
    clock = results["settings"]["clock"]
    json_sizes = sorted({load["size"] for load in results["loading"] if load["encoding"] == "json"},
                        key=lambda s: int(s.split(" x ")[0]) * int(s.split(" x ")[1]))
    lines = [
        "# Benchmarks",
        "",
        f"Generated by `{results['settings']['command']}` on {results['started']} "
        f"(total run time {results['run_seconds']:.0f} s). Every number is also in "
        "[`results.json`](results.json).",
        "",
        f"- **Module**: `lumivor_core_ext` {results['module']['version']}, "
        f"`{Path(results['module']['file']).name}` built {results['module']['modified']} "
        f"(sha256 {results['module']['sha256'][:12]})",
        f"- **Machine**: {machine.get('cpu', '?')} ({', '.join(machine.get('cpu_simd_flags', []))}"
        f"), caches {', '.join(f'{k} {v}' for k, v in machine['caches_cpu0'].items())}, "
        f"{machine['platform']}, Python {machine['python']}",
        f"- **Pinned**: CPU {machine['affinity']}, one thread (OMP/OpenBLAS/MKL = 1, "
        "`faiss.omp_set_num_threads(1)`, USearch `threads=1`, threadpoolctl limit 1)",
        "- **Versions**: " + ", ".join(f"{k} {v}" for k, v in results["packages"].items()),
        f"- **Kernels**: FAISS `{results['libraries'].get('faiss_compile_options')}`, USearch "
        f"`{results['libraries'].get('usearch_kernel')}`",
        "- **BLAS** (the matrix products of NumPy and FAISS): " + ", ".join(
            f"{pool.get('internal_api')} {pool.get('version')} for "
            f"{pool.get('architecture') or 'its default'} (`{pool.get('library')}`)"
            for pool in results["libraries"].get("threadpools", [])
            if pool.get("internal_api") != "openmp"),
        "",
        "## Routing time, microseconds per embedding (lower is better)",
        "",
        f"Random unit-length centres and embeddings, {N_MODELS} models, cost bias {COST_BIAS}, "
        "float32 unless marked f64. Every tool ends with the engine's model ranking (error rate "
        "on the cluster + weight x normalised price, stable sort), done in Python and NumPy for "
        "the competitors, and returns the cluster, its distance and the ranked model ids. "
        f"Each figure is the median round of {CLOCKS[clock]} per embedding"
        + (" (see Method for why CPU time; wall-clock medians are in `results.json`)."
           if clock == "cpu" else "."),
        "",
        "### One embedding per call",
        "",
        f"Called from Python, cycling through {POOL_SIZE} distinct embeddings.",
        "",
        markdown_table(*timing_rows(results, "single")),
        "",
        STAR_NOTE,
        "",
        "NumPy form reported (the faster of `((C - e)**2).sum(1)` and `|c|^2 - 2 C.e` with "
        "`|c|^2` computed once): " + ", ".join(f"{k}: `{v}`" for k, v in numpy_forms.items()) +
        ".",
        "",
        f"### Batch of {BATCH_ROWS} embeddings per call",
        "",
        markdown_table(*timing_rows(results, "batch")),
        "",
        STAR_NOTE,
        "",
        "NumPy batch: `|c|^2 - 2 E C^T` (one matrix product), argmin per row.",
        "",
    ]
    if plot_name:
        lines += [f"![us per embedding, log scale]({plot_name})", ""]
    lines += [
        "## Checkpoint loading",
        "",
        "`load_checkpoint(path)` of a file already in the page cache (so this is parsing and "
        "copying, not disk speed), and `LumivorCheckpoint.from_msgpack_bytes(data)` of the same "
        "bytes in memory. MessagePack at every size, float64 too at the largest; " + (
            f"JSON only up to {JSON_MAX_VALUES:,} centre values ({', '.join(json_sizes) or 'none'}"
            f"): the largest checkpoint would hold {largest / 1e6:.1f} million numbers as text, "
            "and JSON loads at tens of MB/s, so it would take longer than the rest of the run."
            if largest > JSON_MAX_VALUES else "JSON at every size."),
        "",
        markdown_table(*loading_rows(results)),
        "",
        STAR_NOTE,
        "",
        "## Agreement with lumivor f32",
        "",
        f"Share of embeddings ({SINGLE_CHECK_ROWS} routed one by one plus the batch of "
        f"{BATCH_ROWS}) on which each tool picks the same cluster / the same full model ranking. "
        "Where clusters differ, *gap* is the largest relative difference between the exact "
        "(float64) distances to the two chosen centres: a gap near float32 rounding (1e-7 to "
        "1e-5) means a near-tie that either answer gets right.",
        "",
        markdown_table(*agreement_rows(results)),
        "",
        "## Method",
        "",
        "- Each measurement: one warm-up call, a calibration pass, then rounds whose call count "
        "makes all rounds together take about "
        f"{results['settings']['seconds']} s ({results['settings']['rounds']} rounds; calls "
        "slower than a round get three rounds of one call). The median round is reported; "
        "`results.json` has every round. The garbage collector is off during a round.",
        "- Clocks: every round is timed both in wall-clock time and in this process's CPU "
        "time; `--clock` picks the one reported (CPU time by default) and `results.json` has "
        "both. All tools run one thread pinned to CPU 0, so on an idle core the two agree "
        "(within a few per cent; compare the undisturbed entries of `results.json`); when "
        "other processes share the core, wall-clock time also counts the slices they take, "
        "while CPU time only suffers their effect on caches and memory bandwidth.",
        "- CPU 0's time taken by other processes or the hypervisor (steal) during each "
        "measurement is read from `/proc/stat` and kept in `results.json`. A measurement "
        "during which "
        "others took over 10% of CPU 0 is run once more if it takes under 5 s, and the less "
        f"disturbed attempt kept; cells marked \\* were still disturbed ({count} of {total} "
        "measurements). Load average at start "
        f"{results['machine']['load_average_at_start'][0]:.2f}, at end "
        f"{results['machine']['load_average_at_end'][0]:.2f} (both CPUs).",
        f"- Centres of the largest size take {largest * 4 / 1e6:.1f} MB in float32, against a "
        f"last-level cache of {last_level_cache(machine)}: "
        "over that size a route streams the centres from memory.",
        "- scikit-learn's KMeans is fitted on the centres with `init=centres, n_init=1, "
        "max_iter=1` (each centre stays its own cluster; checked), then `cluster_centers_` is "
        "set to the given centres exactly, undoing the fit's rounding; its distances come from "
        "one extra row difference per embedding.",
        "- The model ranking of the competitors keeps the price term per cost bias and sorts "
        "per call (Python's stable sort for one embedding, NumPy's for a batch).",
        "- FAISS `IndexFlatL2` has its centre norms cached (`sync_l2norms`); USearch uses "
        "`usearch.index.search(centres, queries, 1, MetricKind.L2sq, exact=True, threads=1)`.",
    ]
    if results["errors"]:
        lines += ["", "## Errors", "", *[f"- {error}" for error in results["errors"]]]
    return "\n".join(lines) + "\n"


def plot(results: dict[str, Any], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = list(results["sizes"])
    colours = {OURS32: "#1b5e20", OURS64: "#66bb6a", NUMPY: "#1565c0", FAISS: "#ef6c00",
               USEARCH: "#8e24aa", SKLEARN: "#757575"}
    figure, axes = plt.subplots(2, 1, figsize=(12, 10), dpi=110)
    for axis, kind, title in ((axes[0], "single", "One embedding per call (from Python)"),
                              (axes[1], "batch", f"Batch of {BATCH_ROWS} embeddings per call")):
        tools = [t for t in TOOLS if any(t in results["sizes"][l][kind] for l in labels)]
        width = 0.8 / len(tools)
        for position, tool in enumerate(tools):
            xs, ys = [], []
            for group, label in enumerate(labels):
                value = results["sizes"][label][kind].get(tool, {}).get("median_us")
                if value is not None:
                    xs.append(group - 0.4 + width * (position + 0.5))
                    ys.append(value)
            bars = axis.bar(xs, ys, width, label=tool, color=colours[tool],
                            edgecolor="black", linewidth=0.4)
            for bar, value in zip(bars, ys):
                axis.annotate(fmt_us(value), (bar.get_x() + bar.get_width() / 2, value),
                              xytext=(0, 2), textcoords="offset points", ha="center",
                              va="bottom", fontsize=7, rotation=90)
        axis.set_yscale("log")
        axis.set_ylabel("microseconds per embedding (log scale)")
        axis.set_title(title)
        axis.set_xticks(range(len(labels)))
        axis.set_xticklabels([
            f"{label}\n({results['sizes'][label]['centres_mb_float32']:.2f} MB centres)"
            for label in labels])
        axis.grid(axis="y", which="major", linestyle=":", alpha=0.6)
        low, high = axis.get_ylim()
        axis.set_ylim(low, high * 6)  # room for the value labels
        axis.legend(ncol=3, fontsize=8, loc="upper left")
    figure.suptitle(f"lumivor_core_ext {results['module']['version']} (sha256 "
                    f"{results['module']['sha256'][:12]}) vs NumPy, FAISS, USearch, scikit-learn\n"
                    f"{results['machine'].get('cpu', '?')}, one thread on CPU 0, median "
                    f"{CLOCKS[results['settings']['clock']]} per embedding; lower is better",
                    fontsize=11)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


# --------------------------------------------------------------------------------------------


def parse_size(text: str) -> tuple[int, int]:
    clusters, dim = text.lower().split("x")
    return int(clusters), int(dim)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default=",".join(f"{c}x{d}" for c, d in DEFAULT_SIZES),
                        help="comma-separated CLUSTERSxDIM (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="time per measurement, all rounds together (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per measurement")
    parser.add_argument("--output-dir", type=Path, default=ROOT / "docs" / "benchmarks",
                        help="where results.json, results.md and results.png go")
    parser.add_argument("--no-plot", action="store_true", help="skip the PNG")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="report process CPU time (default; steady when other processes "
                        "share the core) or wall-clock time; results.json has both")
    args = parser.parse_args()
    sizes = [parse_size(text) for text in args.sizes.split(",") if text]

    global reported_clock
    reported_clock = args.clock
    threadpoolctl.threadpool_limits(1)
    started = time.perf_counter()
    results: dict[str, Any] = {
        "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "settings": {"seconds": args.seconds, "rounds": args.rounds, "batch_rows": BATCH_ROWS,
                     "clock": args.clock, "pool_size": POOL_SIZE, "single_check_rows": SINGLE_CHECK_ROWS,
                     "n_models": N_MODELS, "cost_bias": COST_BIAS, "seed": SEED,
                     "sizes": [size_label(size) for size in sizes],
                     "command": " ".join(["bash scripts/benchmark.sh", *sys.argv[1:]])},
        "machine": machine_info(),
        "module": module_info(),
        "packages": package_versions(),
        "libraries": {},
        "git": git_state(),
        "versions": {},
        "sizes": {},
        "loading": [],
        "errors": [],
    }
    if results["machine"]["affinity"] not in ([0], None):
        log(f"note: running on CPUs {results['machine']['affinity']}; "
            "scripts/benchmark.sh pins CPU 0")
    for size in sizes:
        bench_size(size, args.seconds, args.rounds, results)
    bench_loading(sizes, args.seconds, args.rounds, results)
    results["libraries"] = library_details()
    results["machine"]["load_average_at_end"] = list(os.getloadavg())
    results["run_seconds"] = time.perf_counter() - started

    args.output_dir.mkdir(parents=True, exist_ok=True)
    plot_name = None
    if not args.no_plot:
        plot_name = "results.png"
        plot(results, args.output_dir / plot_name)
    (args.output_dir / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    (args.output_dir / "results.md").write_text(markdown_report(results, plot_name))
    print(terminal_report(results))
    print(f"\nwrote {args.output_dir / 'results.json'}, {args.output_dir / 'results.md'}"
          + (f", {args.output_dir / plot_name}" if plot_name else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
