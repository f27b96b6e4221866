"""Routing prompt text: embed as training did, normalise, and ask the engine."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import lumivor_core_ext as lc

from . import checkpoints
from .embedders import Embedder, EmbeddingCache, embed_texts, make_embedder
from .errors import LumivorError

NORMALIZATIONS = ("l2", "none")


def normalize(embeddings: np.ndarray, normalization: str) -> np.ndarray:
    """Apply the checkpoint's `clustering.normalization` ("l2": unit length; "none")."""
    if normalization == "none":
        return embeddings
    if normalization != "l2":
        raise LumivorError(f"unknown normalization '{normalization}'; known: {', '.join(NORMALIZATIONS)}")
    norms = np.linalg.norm(embeddings, axis=1, keepdims=True)
    return embeddings / np.where(norms > 0, norms, 1.0)


@dataclass(frozen=True)
class Candidate:
    """One model's terms in a routing decision (lower score is better)."""

    model: str
    error_rate: float
    normalized_cost: float
    score: float


@dataclass(frozen=True)
class Decision:
    """The route of one prompt at one cost bias, with the engine's ranking and its terms."""

    prompt_id: str
    cost_bias: float
    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float
    candidates: list[Candidate]

    def to_dict(self) -> dict[str, Any]:
        return {
            "prompt_id": self.prompt_id,
            "cost_bias": self.cost_bias,
            "selected_model": self.selected_model,
            "alternatives": self.alternatives,
            "cluster_id": self.cluster_id,
            "cluster_distance": self.cluster_distance,
            "candidates": [vars(c) for c in self.candidates],
        }


class Router:
    """A checkpoint, its engine and its embedder: routes text or embeddings.

    Build it with `Router.from_checkpoint(path)`; the embedder is the one the checkpoint
    records, unless one is passed.
    """

    def __init__(
        self,
        checkpoint: lc.LumivorCheckpoint,
        *,
        embedder: Embedder | None = None,
        cache: EmbeddingCache | None = None,
        allow_remote_code: bool = False,
        base_url: str | None = None,
        api_key: str | None = None,
    ) -> None:
        self.checkpoint = checkpoint
        self.engine = checkpoints.engine(checkpoint)
        self.models = checkpoints.model_ids(checkpoint)
        self.normalization = checkpoint.clustering.normalization
        normalize(np.zeros((0, 1)), self.normalization)  # unknown names fail now, not mid-run
        self.cache = cache
        self._embedder = embedder
        self._allow_remote_code = allow_remote_code
        self._base_url = base_url
        self._api_key = api_key
        self._dtype = np.float64 if checkpoint.dtype == "float64" else np.float32
        # The scorer's terms, in its single-precision arithmetic, for the decision trace.
        self._errors = np.array([m.error_rates for m in checkpoint.models], np.float32).T
        mean_price = np.array([m.cost_per_1m_tokens() for m in checkpoint.models], np.float32)
        finite = mean_price[np.isfinite(mean_price)]  # the engine's price scale ignores NaN and infinite prices
        low, high = (finite.min(), finite.max()) if finite.size else (np.float32(0), np.float32(0))
        span = np.float32(high - low)
        self._normalized_cost = ((mean_price - low) / span if span > 0 else np.zeros_like(mean_price)).astype(
            np.float32
        )
        self._bias_range = (np.float32(checkpoint.routing.cost_bias_min), np.float32(checkpoint.routing.cost_bias_max))
        self._index = {m: i for i, m in enumerate(self.models)}

    @classmethod
    def from_checkpoint(cls, path: str | Path, **options: Any) -> Router:
        """Load a checkpoint file and build its router (options as for `Router`)."""
        return cls(checkpoints.load(path), **options)

    @property
    def embedder(self) -> Embedder:
        """The checkpoint's embedder, loaded on first use."""
        if self._embedder is None:
            config = self.checkpoint.embedding
            try:
                self._embedder = make_embedder(
                    config.model,
                    trust_remote_code=config.trust_remote_code,
                    allow_remote_code=self._allow_remote_code,
                    base_url=self._base_url,
                    api_key=self._api_key,
                )
            except LumivorError as error:
                raise LumivorError(f"cannot load the checkpoint's embedder: {error}") from None
        return self._embedder

    def embed(self, texts: Sequence[str], *, progress: Any = None) -> np.ndarray:
        """Embed and normalise texts as the checkpoint's training run did."""
        vectors = embed_texts(self.embedder, texts, cache=self.cache, progress=progress)
        return self.prepare(vectors)

    def vectors(
        self, texts: Sequence[str], embeddings: np.ndarray | None = None, *, progress: Any = None
    ) -> np.ndarray:
        """The engine's input for texts: the given embeddings (one row per text) prepared, else the texts embedded."""
        if embeddings is None:
            return self.embed(texts, progress=progress)
        if len(embeddings) != len(texts):
            raise LumivorError(f"{len(embeddings)} embeddings for {len(texts)} prompts; give one row per prompt")
        return self.prepare(embeddings)

    def prepare(self, embeddings: np.ndarray) -> np.ndarray:
        """Check and normalise precomputed embeddings, in the engine's precision."""
        embeddings = np.asarray(embeddings)
        if embeddings.ndim != 2 or embeddings.shape[1] != self.engine.embedding_dim:
            raise LumivorError(
                f"embeddings have shape {embeddings.shape}, the checkpoint needs "
                f"(n, {self.engine.embedding_dim}): was it trained with another embedder?"
            )
        return np.ascontiguousarray(normalize(embeddings.astype(np.float64), self.normalization), self._dtype)

    def check_models(self, models: Sequence[str] | None) -> list[str]:
        """The model filter, refusing ids the checkpoint does not have."""
        models = list(models or [])
        unknown = [m for m in models if m not in self._index]
        if unknown:
            raise LumivorError(f"model '{unknown[0]}' is not in the checkpoint; it has: {', '.join(self.models)}")
        return models

    def route_embeddings(
        self, embeddings: np.ndarray, cost_bias: float = 0.5, models: Sequence[str] | None = None
    ) -> list[Any]:
        """The engine's results for prepared embeddings (one `route_batch` call)."""
        return list(self.engine.route_batch(embeddings, cost_bias=cost_bias, models=self.check_models(models)))

    def clusters(self, embeddings: np.ndarray) -> np.ndarray:
        """The nearest cluster of each prepared embedding, as the engine finds it."""
        return np.array([r.cluster_id for r in self.route_embeddings(embeddings)], dtype=np.intp)

    def decisions(
        self,
        embeddings: np.ndarray,
        cost_biases: Sequence[float] = (0.5,),
        *,
        prompt_ids: Sequence[str] | None = None,
        models: Sequence[str] | None = None,
    ) -> list[Decision]:
        """Route prepared embeddings at each cost bias: one `route_batch` per bias.

        Decisions come prompt by prompt, and for each prompt bias by bias.
        """
        ids = list(prompt_ids) if prompt_ids is not None else [str(i) for i in range(len(embeddings))]
        per_bias = [self.route_embeddings(embeddings, b, models) for b in cost_biases]
        # Every candidate's terms per (cluster, model), computed once per bias as the engine does.
        errors = self._errors.tolist()
        costs = self._normalized_cost.tolist()
        scores = [self._scores(b).tolist() for b in cost_biases]
        index = self._index
        decisions = []
        for row in range(len(embeddings)):
            for bias, results, table in zip(cost_biases, per_bias, scores):
                result = results[row]
                c = result.cluster_id
                ranked = [result.selected_model, *result.alternatives]
                decisions.append(
                    Decision(
                        prompt_id=ids[row],
                        cost_bias=float(bias),
                        selected_model=ranked[0],
                        alternatives=ranked[1:],
                        cluster_id=c,
                        cluster_distance=result.cluster_distance,
                        candidates=[
                            Candidate(m, errors[c][j], costs[j], table[c][j]) for m in ranked for j in (index[m],)
                        ],
                    )
                )
        return decisions

    def _scores(self, bias: float) -> np.ndarray:
        """(clusters x models) scores at a cost bias, in the engine's single-precision arithmetic."""
        low, high = self._bias_range
        weight = np.float32(low + np.float32(bias) * np.float32(high - low))
        with np.errstate(invalid="ignore"):  # 0 x an infinite price is NaN, and ranks last, as in the engine
            return (self._errors + weight * self._normalized_cost).astype(np.float32)

    def route(self, text: str, cost_bias: float = 0.5, models: Sequence[str] | None = None) -> Decision:
        """Route one prompt's text."""
        return self.route_many([text], [cost_bias], models=models)[0]

    def route_many(
        self,
        texts: Sequence[str],
        cost_biases: Sequence[float] = (0.5,),
        *,
        prompt_ids: Sequence[str] | None = None,
        models: Sequence[str] | None = None,
    ) -> list[Decision]:
        """Route many prompts' texts at each cost bias (see `decisions`)."""
        return self.decisions(self.embed(texts), cost_biases, prompt_ids=prompt_ids, models=models)
