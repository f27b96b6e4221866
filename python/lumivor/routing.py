"""Routing prompt text: embed as training did, normalise, check, and ask the engine.

`Router` is the one place where input to the engine is checked: cost biases must be numbers in
[0, 1] (or the names of presets), embeddings finite rows of the checkpoint's width, model
filters ids the checkpoint has. The engine's answers come back as arrays (`Routes`, `Rankings`): each
row's cluster and distance, and each cluster's ranking with every candidate's error rate,
normalised price and score, exactly as the engine computed them.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Union

import numpy as np

import lumivor_core_ext as lc

from . import _native, checkpoints
from .decisions import Candidate, Decision
from .embedders import Embedder, EmbeddingSource
from .errors import LumivorError, shown
from .ood import DEFAULT_QUANTILE, OODGuard
from .presets import TradeCurve, check_bias, no_curve_remedy, quality_share
from .profile import Profile, profile_path

__all__ = ["Bias", "Candidate", "Decision", "Rankings", "Route", "Router", "Routes", "check_bias", "normalize"]

NORMALIZATIONS = ("l2", "none")
# Rows of a batch normalised at a time: their float64 copies stay in the processor's cache.
_BLOCK = 1024
# A cost bias as a caller gives it: a number in [0, 1], the name of a preset, or a quality target ("q0.93").
Bias = Union[float, str]


def normalize(embeddings: np.ndarray, normalization: str) -> np.ndarray:
    """Apply the checkpoint's `clustering.normalization` ("l2": unit length; "none")."""
    if normalization == "none":
        return embeddings
    if normalization != "l2":
        raise LumivorError(f"unknown normalization '{shown(normalization)}'; known: {', '.join(NORMALIZATIONS)}")
    norms = _row_norms(embeddings)
    if _finite_and_nonzero(norms):  # the usual case
        unit: np.ndarray = embeddings / norms
        return unit
    # A row whose norm overflows or underflows is scaled by its largest magnitude first.
    unsafe = ~np.isfinite(norms[:, 0]) | ((norms[:, 0] == 0) & (embeddings != 0).any(axis=1))
    if unsafe.any():
        embeddings = embeddings.copy()
        rows = embeddings[unsafe]
        rows = rows / np.abs(rows).max(axis=1, keepdims=True)
        embeddings[unsafe] = rows
        norms[unsafe] = _row_norms(rows)
    return embeddings / np.where(norms > 0, norms, 1.0)


def _row_norms(matrix: np.ndarray) -> np.ndarray:
    # What np.linalg.norm(matrix, axis=1, keepdims=True) computes for real rows, without its
    # dispatch, which costs more than the sum itself for one prompt.
    if matrix.dtype.kind != "f":
        matrix = matrix.astype(float)
    with np.errstate(over="ignore"):  # a norm that overflows is the caller's to handle
        return _norms(matrix)


def _norms(matrix: np.ndarray) -> np.ndarray:
    # The one summation of the squares (NumPy's pairwise one), which every checkpoint's vectors
    # were normalised with: another order would change the last bit of some of them.
    norms: np.ndarray = np.sqrt(np.add.reduce(matrix * matrix, axis=1, keepdims=True))
    return norms


def _unit_rows(vectors: np.ndarray, dtype: type[np.floating[Any]]) -> np.ndarray | None:
    """Float32 rows normalised in float64 as `normalize` does, in `dtype`; None when a row is not
    finite or is all zeros (which `normalize` and the checks treat on their own)."""
    # Their squares cannot overflow in float64, so the sum of a row's squares is finite only when
    # all its values are: one check serves for both.
    if len(vectors) <= _BLOCK:
        rows = vectors.astype(np.float64, order="C")
        norms = _norms(rows)
        return (rows / norms).astype(dtype, copy=False) if _finite_and_nonzero(norms) else None
    unit = np.empty(vectors.shape, dtype)
    for start in range(0, len(vectors), _BLOCK):
        rows = vectors[start : start + _BLOCK].astype(np.float64, order="C")
        norms = _norms(rows)
        if not _finite_and_nonzero(norms):
            return None
        unit[start : start + _BLOCK] = np.divide(rows, norms, out=rows)
    return unit


def _finite_and_nonzero(norms: np.ndarray) -> bool:
    if norms.size == 1:  # one prompt: a Python comparison costs less than two array checks
        return bool(0.0 < norms.item() < math.inf)
    return bool(np.isfinite(norms).all() and norms.all())


@dataclass(frozen=True)
class Rankings:
    """The engine's ranking of the candidates on each cluster at one cost bias.

    One row per cluster, one column per candidate, best first: `ranked` holds positions in the
    checkpoint's model list, the others each candidate's error rate, normalised price and score.
    Rows of clusters that were not ranked hold -1 and NaN.
    """

    ranked: np.ndarray
    error_rate: np.ndarray
    normalized_cost: np.ndarray
    score: np.ndarray

    @property
    def best(self) -> np.ndarray:
        """Each cluster's chosen model, as a position in the checkpoint's model list (-1: none)."""
        if self.ranked.shape[1] == 0:
            return np.full(len(self.ranked), -1, dtype=np.intp)
        chosen: np.ndarray = self.ranked[:, 0].astype(np.intp)
        return chosen


@dataclass(frozen=True)
class Routes:
    """The engine's routing of a batch at one cost bias: each row's cluster and distance, and the
    rankings of the clusters that rows landed in."""

    cluster: np.ndarray
    distance: np.ndarray
    rankings: Rankings

    @property
    def selected(self) -> np.ndarray:
        """Each row's chosen model, as a position in the checkpoint's model list (-1: none)."""
        chosen: np.ndarray = self.rankings.best[self.cluster]
        return chosen


@dataclass(frozen=True)
class Route:
    """The engine's route of one embedding: its cluster and distance, and the models best first
    (without each candidate's terms: `Router.decisions` gives those)."""

    cost_bias: float
    cluster_id: int
    cluster_distance: float
    models: list[str]


class Router:
    """A checkpoint, its engine and where its embeddings come from: routes text or embeddings.

    Build it with `Router.from_checkpoint(path)`. The embedder is the one the checkpoint records
    unless `source` names another; `profile` is what training recorded beside the checkpoint
    (`lumivor.profile`); `presets` maps names to cost biases, and `curve` turns quality targets
    such as "q0.93" into them (see `lumivor.presets`), both the profile's unless given; `guard`
    flags prompts far from their cluster's centre (see `lumivor.ood`).
    """

    def __init__(
        self,
        checkpoint: lc.LumivorCheckpoint,
        source: EmbeddingSource | None = None,
        *,
        profile: Profile | None = None,
        presets: Mapping[str, float] | None = None,
        guard: OODGuard | None = None,
        curve: TradeCurve | None = None,
    ) -> None:
        self.checkpoint = checkpoint
        self.engine = checkpoints.engine(checkpoint)
        self.models = checkpoints.model_ids(checkpoint)
        self.normalization = checkpoint.clustering.normalization
        normalize(np.zeros((0, 1)), self.normalization)  # unknown names fail now, not mid-run
        self.source = source or EmbeddingSource()
        self.profile = profile or Profile()
        presets = self.profile.presets if presets is None else presets
        self.presets = {name: check_bias(bias) for name, bias in (presets or {}).items()}
        self.guard = guard
        self.curve = self.profile.trade_curve if curve is None else curve
        # A gateway reads the same few targets on every request; the bound keeps odd ones from piling up.
        self._bias_for = None if self.curve is None else functools.lru_cache(maxsize=256)(self.curve.bias_for)
        self._dtype = np.float64 if checkpoint.dtype == "float64" else np.float32
        self._index = {m: i for i, m in enumerate(self.models)}

    @classmethod
    def from_checkpoint(
        cls,
        path: str | Path,
        source: EmbeddingSource | None = None,
        *,
        profile: Profile | None = None,
        presets: Mapping[str, float] | None = None,
        ood_quantile: float = DEFAULT_QUANTILE,
    ) -> Router:
        """Load a checkpoint file and build its router with its profile (read from beside it
        unless given): the presets (unless `presets` are given), the trade curve and the
        out-of-distribution guard (at `ood_quantile`), where it has them."""
        checkpoint = checkpoints.load(path)
        profile = Profile.load(path) if profile is None else profile
        quantiles = profile.quantiles_for(checkpoint, str(profile_path(path)))
        guard = None if quantiles is None else OODGuard(quantiles, ood_quantile)
        return cls(checkpoint, source, profile=profile, presets=presets, guard=guard)

    @property
    def embedder(self) -> Embedder:
        """The embedder: the source's, else the checkpoint's, loaded on first use."""
        config = self.checkpoint.embedding
        return self.source.embedder_for(config.model, trust_remote_code=config.trust_remote_code)

    def bias(self, bias: Bias) -> float:
        """A cost bias as a number: a number in [0, 1] as it is, a preset's name as its value, a
        quality target ("q0.93", "q95": that share of the best model's quality) as the bias where
        the trade curve reaches it."""
        if not isinstance(bias, str):
            return check_bias(bias)
        if bias in self.presets:
            return self.presets[bias]
        share = quality_share(bias)
        if share is not None:
            if self._bias_for is None:
                raise LumivorError(no_curve_remedy(bias, share))
            return check_bias(self._bias_for(share))
        try:
            number = float(bias)
        except ValueError:
            known = ", ".join(sorted(self.presets)) or "none; `lumivor train` and `lumivor calibrate` make them"
            raise LumivorError(
                f"cost bias '{shown(bias)}' is neither a number in [0, 1] nor a preset (presets: {known}), "
                "nor a quality target such as q0.93"
            ) from None
        return check_bias(number)

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        """Embed and normalise texts as the checkpoint's training run did."""
        if self.normalization == "l2":  # one prompt of the static embedder: normalised in the engine
            unit = self.source.embed_unit(self.embedder, texts, self._dtype)
            if unit is not None and unit.shape[1] == self.engine.embedding_dim:
                return unit
        return self.prepare(self.source.embed(self.embedder, texts))

    def vectors(self, texts: Sequence[str], embeddings: np.ndarray | None = None) -> np.ndarray:
        """The engine's input for texts: the source's given embeddings, else `embeddings` (a table's
        own; one row per text), prepared; else the texts embedded."""
        given = self.source.embeddings if self.source.embeddings is not None else embeddings
        if given is None:
            return self.embed(texts)
        if len(given) != len(texts):
            raise LumivorError(f"{len(given)} embeddings for {len(texts)} prompts; give one row per prompt")
        return self.prepare(given)

    def prepare(self, embeddings: np.ndarray) -> np.ndarray:
        """Check precomputed embeddings (rows of the checkpoint's width, finite) and normalise them,
        in the engine's precision."""
        dim = self.engine.embedding_dim
        if (
            self.normalization == "l2"
            and isinstance(embeddings, np.ndarray)
            and embeddings.dtype == np.float32
            and embeddings.ndim == 2
            and embeddings.shape[1] == dim
        ):  # an embedder's vectors, the usual case
            unit = _unit_rows(embeddings, self._dtype)
            if unit is not None:
                return unit
        try:
            array = np.asarray(embeddings, dtype=np.float64)
        except (TypeError, ValueError):
            raise LumivorError("embeddings must be a 2-D array of numbers") from None
        if array.ndim != 2 or array.shape[1] != dim:
            raise LumivorError(
                f"embeddings have shape {array.shape}, the checkpoint needs (n, {dim}): "
                "was it trained with another embedder?"
            )
        if not np.isfinite(array).all():
            row = int(np.argmin(np.isfinite(array).all(axis=1)))
            raise LumivorError(f"embedding row {row} holds NaN or infinite values")
        if self.normalization == "l2":  # unit rows fit any precision
            return np.ascontiguousarray(normalize(array, "l2"), self._dtype)
        with np.errstate(over="ignore"):  # too large for the engine's precision: refused below
            prepared = np.ascontiguousarray(normalize(array, self.normalization), self._dtype)
        if not np.isfinite(prepared).all():  # beyond single precision once narrowed
            row = int(np.argmin(np.isfinite(prepared).all(axis=1)))
            raise LumivorError(f"embedding row {row} holds values beyond the checkpoint's {self.checkpoint.dtype}")
        return prepared

    def check_models(self, models: Sequence[str] | None) -> list[str]:
        """The model filter, refusing ids the checkpoint does not have."""
        if isinstance(models, str):
            raise LumivorError("give the models to route among as a list of ids, not one string")
        if not models:  # routing among all, as most calls do
            return []
        models = list(models)
        unknown = [m for m in models if m not in self._index]
        if unknown:
            raise LumivorError(
                f"model '{shown(unknown[0])}' is not in the checkpoint; it has: {shown(', '.join(self.models))}"
            )
        return models

    def routes(self, vectors: np.ndarray, cost_bias: Bias = 0.5, models: Sequence[str] | None = None) -> Routes:
        """The engine's routing of prepared embeddings (`prepare`) at one cost bias, as arrays."""
        bias = self.bias(cost_bias)
        candidates = self.check_models(models)
        if not (isinstance(vectors, np.ndarray) and vectors.dtype == self._dtype and vectors.ndim == 2):
            vectors = self.prepare(vectors)
        try:
            cluster, distance, *tables = _native.route(self.engine, vectors, bias, candidates)
        except (RuntimeError, ValueError, IndexError) as error:
            raise LumivorError(f"the engine cannot route these embeddings: {error}") from None
        return Routes(cluster, distance, Rankings(*tables))

    def route_vector(self, vector: np.ndarray, cost_bias: Bias = 0.5, models: Sequence[str] | None = None) -> Route:
        """The engine's route of one prepared embedding (a row of `prepare`): the light path for
        one prompt at a time, as a gateway routes."""
        bias, candidates = self.bias(cost_bias), self.check_models(models)
        if not (isinstance(vector, np.ndarray) and vector.dtype == self._dtype and vector.ndim == 1):
            vector = self.prepare(np.reshape(vector, (1, -1)))[0]
        try:
            result = self.engine.route(vector, bias, candidates)
        except (RuntimeError, ValueError) as error:
            raise LumivorError(f"the engine cannot route this embedding: {error}") from None
        return Route(
            bias, result.cluster_id, float(result.cluster_distance), [result.selected_model, *result.alternatives]
        )

    def rankings(self, cost_bias: Bias = 0.5, models: Sequence[str] | None = None) -> Rankings:
        """The engine's ranking on every cluster at one cost bias, as arrays."""
        bias, candidates = self.bias(cost_bias), self.check_models(models)
        try:
            return rank_clusters(self.engine, bias, candidates)
        except (RuntimeError, ValueError, IndexError) as error:
            raise LumivorError(f"the engine cannot rank this checkpoint's models: {error}") from None

    def clusters(self, vectors: np.ndarray) -> np.ndarray:
        """The nearest cluster of each prepared embedding, as the engine finds it."""
        return self.routes(vectors).cluster.astype(np.intp)

    def decisions(
        self,
        vectors: np.ndarray,
        cost_biases: Sequence[Bias] = (0.5,),
        *,
        prompt_ids: Sequence[str] | None = None,
        models: Sequence[str] | None = None,
    ) -> list[Decision]:
        """Route prepared embeddings at each cost bias: one engine batch per bias.

        Decisions come prompt by prompt, and for each prompt bias by bias.
        """
        biases = [self.bias(b) for b in cost_biases]
        ids = list(prompt_ids) if prompt_ids is not None else [str(i) for i in range(len(vectors))]
        if len(ids) != len(vectors):
            raise LumivorError(f"{len(ids)} prompt ids for {len(vectors)} embeddings")
        per_bias = [self.routes(vectors, b, models) for b in biases]
        # Each cluster's terms once per bias, shared by the rows that land there (`json_lines`
        # encodes them once for all those rows).
        tables = [_candidates_by_cluster(routes, self.models) for routes in per_bias]
        flags = self.out_of_distribution(per_bias[0]) if per_bias else None
        ood = [None] * len(ids) if flags is None else [bool(flag) for flag in flags]
        columns = [(routes.cluster.tolist(), routes.distance.tolist()) for routes in per_bias]
        decisions = []
        for row in range(len(vectors)):
            for bias, (clusters, distances), table in zip(biases, columns, tables):
                cluster, selected, alternatives, candidates = table[clusters[row]]
                decisions.append(
                    Decision(ids[row], bias, selected, alternatives, cluster, distances[row], candidates, ood[row])
                )
        return decisions

    def out_of_distribution(self, routes: Routes) -> np.ndarray | None:
        """Which rows lie farther from their centre than the guard allows; None without a guard."""
        return None if self.guard is None else self.guard.flags(routes.cluster, routes.distance)

    def route(self, text: str, cost_bias: Bias = 0.5, models: Sequence[str] | None = None) -> Decision:
        """Route one prompt's text."""
        return self.decisions(self.embed([text]), [cost_bias], models=models)[0]


def rank_clusters(engine: checkpoints.Engine, weight: float, candidates: Sequence[str] = ()) -> Rankings:
    """The engine's ranking of the candidates (all models when none) on every cluster at a price weight."""
    return Rankings(*_native.rank_clusters(engine, weight, list(candidates)))


def _candidates_by_cluster(
    routes: Routes, models: Sequence[str]
) -> dict[int, tuple[int, str, list[str], list[Candidate]]]:
    """Each cluster that rows landed in: its id, selected model, alternatives and candidates."""
    table = {}
    r = routes.rankings
    for cluster in np.unique(routes.cluster).tolist():
        candidates = [
            Candidate(models[position], error, cost, score)
            for position, error, cost, score in zip(
                r.ranked[cluster].tolist(),
                r.error_rate[cluster].tolist(),
                r.normalized_cost[cluster].tolist(),
                r.score[cluster].tolist(),
            )
        ]
        selected = candidates[0].model if candidates else ""
        table[cluster] = (cluster, selected, [c.model for c in candidates[1:]], candidates)
    return table
