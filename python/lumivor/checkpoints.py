"""Checkpoints: loading, saving, building, editing and summarising, all through the engine.

Checkpoints are built and edited in memory by the engine (`lumivor._native`), which validates
every result; files are read and written by the engine's own readers and writers.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Union

import numpy as np

import lumivor_core_ext as lc

from . import _native
from .errors import LumivorError, shown
from .outputs import remove_leftovers

Engine = Union[lc.Lumivor32, lc.Lumivor64]
# What the engine's readers supply for a setting a checkpoint leaves out; training uses the same.
DEFAULTS: dict[str, Any] = dict(_native.defaults)
FORMAT_VERSION: str = DEFAULTS["version"]
# Versions of the format whose checkpoints the package reads.
KNOWN_VERSIONS = (FORMAT_VERSION,)
MSGPACK_SUFFIXES = (".msgpack", ".bin")


def load(path: str | Path) -> lc.LumivorCheckpoint:
    """Read a checkpoint file (MessagePack for .msgpack/.bin, else JSON), validate it and check it
    for settings that would route nonsensically (`check`)."""
    path = Path(path)
    if path.is_dir():
        raise LumivorError(f"{path}: is a folder, not a checkpoint file")
    if not path.is_file():
        raise LumivorError(f"{path}: no such checkpoint file")
    try:
        checkpoint = lc.load_checkpoint(str(path))
        checkpoint.validate()
    except (RuntimeError, ValueError, IndexError, OverflowError, MemoryError) as error:
        reason = str(error)
        if " " not in reason.strip():  # a bare library exception name, such as std::bad_cast
            kind = "MessagePack" if path.suffix in MSGPACK_SUFFIXES else "JSON"
            reason = f"the {kind} data does not hold a checkpoint ({reason})"
        raise LumivorError(f"{path}: not a valid checkpoint: {shown(reason)}") from None
    check(checkpoint, str(path))
    return checkpoint


def check(checkpoint: lc.LumivorCheckpoint, source: str = "checkpoint") -> None:
    """Refuse what the engine's validation lets through but no sound checkpoint holds: a cost-bias
    range that is not finite, ends below zero or runs backwards (bias 1 would mean the dearest
    models), and model ids that are empty, repeated or hold control characters. A format version
    the package does not know is only warned about."""
    low, high = checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max
    if not (math.isfinite(low) and math.isfinite(high) and 0.0 <= low <= high):
        raise LumivorError(
            f"{source}: cost-bias range {low:g} to {high:g} is not 0 <= min <= max; "
            "train again, or set a range with checkpoints.with_cost_bias_range"
        )
    seen: set[str] = set()
    for model in model_ids(checkpoint):
        if not model or not model.isprintable():
            raise LumivorError(f"{source}: model id '{shown(model)}' is empty or holds control characters")
        if model in seen:
            raise LumivorError(f"{source}: model id '{shown(model)}' appears twice")
        seen.add(model)
    if checkpoint.version not in KNOWN_VERSIONS:
        warnings.warn(
            f"{source}: checkpoint format version '{shown(checkpoint.version)}' is not one this package "
            f"knows ({', '.join(KNOWN_VERSIONS)}); reading it as {FORMAT_VERSION}",
            stacklevel=2,
        )


def save(checkpoint: lc.LumivorCheckpoint, path: str | Path) -> None:
    """Validate, then write by the file's extension: MessagePack for .msgpack/.bin, else JSON.

    The engine's writers replace the target only once the new file is complete.
    """
    path = Path(path)
    try:
        checkpoint.validate()
    except ValueError as error:
        raise LumivorError(f"refusing to write an invalid checkpoint to {path}: {error}") from None
    if not path.parent.is_dir():
        raise LumivorError(f"{path}: the folder {path.parent} does not exist")
    remove_leftovers(path.parent)  # temporary files of writers killed there before
    try:
        if path.suffix in MSGPACK_SUFFIXES:
            checkpoint.to_msgpack_file(str(path))
        else:
            checkpoint.to_json_file(str(path))
    except (RuntimeError, ValueError, OverflowError) as error:
        raise LumivorError(f"{path}: cannot write the checkpoint: {error}") from None


def engine(checkpoint: lc.LumivorCheckpoint) -> Engine:
    """The routing engine of the checkpoint's precision."""
    cls = lc.Lumivor64 if checkpoint.dtype == "float64" else lc.Lumivor32
    return cls.from_checkpoint(checkpoint)


def price_weight(checkpoint: lc.LumivorCheckpoint, cost_bias: float) -> float:
    """The engine's price weight at a cost bias (in [0, 1]) of the checkpoint."""
    return float(_native.price_weight(engine(checkpoint), cost_bias))


def model_ids(checkpoint: lc.LumivorCheckpoint) -> list[str]:
    """The checkpoint's model ids, in its order."""
    return [m.model_id for m in checkpoint.models]


def _edited(edit: Any, *args: Any) -> lc.LumivorCheckpoint:
    try:
        result: lc.LumivorCheckpoint = edit(*args)
    except (ValueError, OverflowError) as error:
        raise LumivorError(f"the checkpoint would be invalid: {error}") from None
    return result


def _require_model(checkpoint: lc.LumivorCheckpoint, model: str) -> None:
    if model not in model_ids(checkpoint):
        raise LumivorError(
            f"model '{shown(model)}' is not in the checkpoint; it has: {shown(', '.join(model_ids(checkpoint)))}"
        )


def build(
    centers: np.ndarray,
    models: Sequence[str],
    prices: Sequence[tuple[float, float]],
    error_rates: np.ndarray,
    *,
    embedding_model: str,
    dtype: str = DEFAULTS["dtype"],
    trust_remote_code: bool = False,
    random_state: int = DEFAULTS["random_state"],
    max_iter: int = DEFAULTS["max_iter"],
    n_init: int = DEFAULTS["n_init"],
    algorithm: str = DEFAULTS["algorithm"],
    normalization: str = DEFAULTS["normalization"],
    cost_bias_range: tuple[float, float] = (DEFAULTS["cost_bias_min"], DEFAULTS["cost_bias_max"]),
    n_samples: int | None = None,
    cluster_sizes: Sequence[int] | None = None,
    silhouette_score: float | None = None,
    inertia: float | None = None,
) -> lc.LumivorCheckpoint:
    """A validated checkpoint: (clusters x dim) centres, each model's (input, output) price per 1M
    tokens and its (models x clusters) error rates, and the settings that produced them."""
    return _edited(
        lambda: _native.build_checkpoint(
            centers=np.ascontiguousarray(centers, np.float64),
            dtype=dtype,
            model_ids=list(models),
            input_prices=[float(p[0]) for p in prices],
            output_prices=[float(p[1]) for p in prices],
            error_rates=np.ascontiguousarray(error_rates, np.float64),
            embedding_model=embedding_model,
            trust_remote_code=trust_remote_code,
            random_state=random_state,
            max_iter=max_iter,
            n_init=n_init,
            algorithm=algorithm,
            normalization=normalization,
            cost_bias_min=cost_bias_range[0],
            cost_bias_max=cost_bias_range[1],
            n_samples=n_samples,
            cluster_sizes=None if cluster_sizes is None else [int(s) for s in cluster_sizes],
            silhouette_score=silhouette_score,
            inertia=inertia,
        )
    )


def with_model(
    checkpoint: lc.LumivorCheckpoint, model: str, price: tuple[float, float], error_rates: np.ndarray
) -> lc.LumivorCheckpoint:
    """A copy with one more model (last), its per-cluster error rates and (input, output) price."""
    if model in model_ids(checkpoint):
        raise LumivorError(f"model '{model}' is already in the checkpoint; use reprice, or remove-model first")
    rates = np.ascontiguousarray(error_rates, np.float64)
    return _edited(_native.with_model, checkpoint, model, float(price[0]), float(price[1]), rates)


def without_model(checkpoint: lc.LumivorCheckpoint, model: str) -> lc.LumivorCheckpoint:
    """A copy without one model."""
    _require_model(checkpoint, model)
    if len(checkpoint.models) == 1:
        raise LumivorError(f"'{model}' is the checkpoint's only model; a checkpoint needs at least one")
    return _edited(_native.without_model, checkpoint, model)


def with_prices(checkpoint: lc.LumivorCheckpoint, model: str, price: tuple[float, float]) -> lc.LumivorCheckpoint:
    """A copy with one model's (input, output) price per 1M tokens changed."""
    _require_model(checkpoint, model)
    return _edited(_native.with_prices, checkpoint, model, float(price[0]), float(price[1]))


def with_cost_bias_range(checkpoint: lc.LumivorCheckpoint, low: float, high: float) -> lc.LumivorCheckpoint:
    """A copy whose cost biases 0 and 1 weigh price by `low` and `high`."""
    return _edited(_native.with_cost_bias_range, checkpoint, float(low), float(high))


def describe(checkpoint: lc.LumivorCheckpoint) -> str:
    """A readable summary: settings, models with prices, mean error and clusters they are best on."""
    metrics = checkpoint.metrics
    lines = [
        f"checkpoint version {shown(checkpoint.version)}: {checkpoint.n_clusters} clusters x "
        f"{checkpoint.feature_dim} dims, {checkpoint.dtype}",
        f"embedder   {shown(checkpoint.embedding_model)}"
        + ("  (trust_remote_code)" if checkpoint.allow_trust_remote_code else ""),
        f"clustering {shown(checkpoint.clustering.algorithm)}, seed {checkpoint.random_state}, "
        f"max_iter {checkpoint.clustering.max_iter}, n_init {checkpoint.clustering.n_init}, "
        f"normalization {shown(checkpoint.clustering.normalization)}",
        f"cost bias  0 -> price weight {checkpoint.routing.cost_bias_min:.4g}, "
        f"1 -> {checkpoint.routing.cost_bias_max:.4g}",
    ]
    if metrics.n_samples is not None:
        lines.append(f"trained on {metrics.n_samples} prompts")
    if metrics.silhouette_score is not None or metrics.inertia is not None:
        silhouette = "n/a" if metrics.silhouette_score is None else f"{metrics.silhouette_score:.4}"
        inertia = "n/a" if metrics.inertia is None else f"{metrics.inertia:.6g}"
        lines.append(f"silhouette {silhouette}, inertia {inertia}")
    if metrics.cluster_sizes:
        sizes = np.asarray(metrics.cluster_sizes)
        lines.append(f"cluster sizes: min {sizes.min()}, median {int(np.median(sizes))}, max {sizes.max()}")
    names = [shown(m.model_id) for m in checkpoint.models]
    width = max(len("model"), *(len(n) for n in names))
    lines.append("")
    lines.append(f"{'model':{width}}  {'input $/1M':>10}  {'output $/1M':>11}  {'mean error':>10}  {'best on':>7}")
    errors = np.array([m.error_rates for m in checkpoint.models])
    best = np.bincount(errors.argmin(axis=0), minlength=len(errors))
    for j, (model, name) in enumerate(zip(checkpoint.models, names)):
        lines.append(
            f"{name:{width}}  {model.cost_per_1m_input_tokens:10.4g}  "
            f"{model.cost_per_1m_output_tokens:11.4g}  {errors[j].mean():10.3f}  {best[j]:7d}"
        )
    lines.append("('best on': clusters where the model has the lowest error rate)")
    return "\n".join(lines)


def with_error_rates(checkpoint: lc.LumivorCheckpoint, error_rates: np.ndarray) -> lc.LumivorCheckpoint:
    """A copy with new (models x clusters) error rates, rows in the checkpoint's model order;
    centres, prices, settings, metrics and the cost-bias range stay as they are."""
    rates = np.asarray(error_rates, dtype=np.float64)
    if rates.shape != (len(checkpoint.models), checkpoint.n_clusters):
        raise LumivorError(
            f"error rates of shape {rates.shape}; the checkpoint needs ({len(checkpoint.models)}, {checkpoint.n_clusters})"
        )
    metrics, clustering, routing = checkpoint.metrics, checkpoint.clustering, checkpoint.routing
    return build(
        np.asarray(checkpoint.cluster_centers, dtype=np.float64),
        model_ids(checkpoint),
        [(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in checkpoint.models],
        rates,
        embedding_model=checkpoint.embedding.model,
        dtype=checkpoint.dtype,
        trust_remote_code=checkpoint.embedding.trust_remote_code,
        random_state=checkpoint.random_state,
        max_iter=clustering.max_iter,
        n_init=clustering.n_init,
        algorithm=clustering.algorithm,
        normalization=clustering.normalization,
        cost_bias_range=(routing.cost_bias_min, routing.cost_bias_max),
        n_samples=metrics.n_samples,
        cluster_sizes=metrics.cluster_sizes,
        silhouette_score=metrics.silhouette_score,
        inertia=metrics.inertia,
    )
