"""Out-of-distribution guard: how far training prompts lay from their cluster centres, and new prompts beyond that.

Training records, per cluster, quantiles of its prompts' distances to the centre, as the engine
reports them (`cluster_distance`). A new prompt farther from its centre than a chosen quantile of
that cluster (by default the 99th) is flagged: the router has seen few prompts like it, so its
error rates say little about it.

The quantiles live in the checkpoint's profile (`<checkpoint>.profile.json`, see `lumivor.profile`),
in the section "distance_quantiles": `quantiles`, `values` (per cluster, one value per quantile;
null for a cluster without prompts), `counts` (prompts per cluster) and `centres_sha256`. The
fingerprint of the centres ties the quantiles to the clustering they were measured on: a
checkpoint with other centres refuses them, a repriced copy may reuse them.
"""

from __future__ import annotations

import hashlib
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import lumivor_core_ext as lc
import numpy as np

from .errors import LumivorError

DEFAULT_QUANTILES = (0.5, 0.9, 0.95, 0.99, 0.999)
DEFAULT_QUANTILE = 0.99


def centres_fingerprint(checkpoint: lc.LumivorCheckpoint) -> str:
    """SHA-256 of the checkpoint's centres (shape, precision and values): what the distances depend on."""
    centres = np.ascontiguousarray(np.asarray(checkpoint.cluster_centers))
    digest = hashlib.sha256(f"{centres.shape}{centres.dtype.str}{checkpoint.clustering.normalization}".encode())
    digest.update(centres.tobytes())
    return digest.hexdigest()


@dataclass(frozen=True)
class DistanceQuantiles:
    """Per-cluster quantiles of training prompts' distances to their centre.

    `values[c][i]` is quantile `quantiles[i]` of cluster c (NaN for a cluster without prompts);
    `counts[c]` the prompts it was measured on.
    """

    quantiles: tuple[float, ...]
    values: np.ndarray
    counts: tuple[int, ...]
    centres_sha256: str

    def to_dict(self) -> dict[str, Any]:
        """The quantiles as the checkpoint's profile keeps them."""
        return {
            "quantiles": list(self.quantiles),
            "values": [[None if math.isnan(v) else v for v in row] for row in self.values.tolist()],
            "counts": list(self.counts),
            "centres_sha256": self.centres_sha256,
        }

    @classmethod
    def from_dict(cls, section: Any, source: str) -> DistanceQuantiles:
        """Read the "distance_quantiles" section of a profile; `source` names the file in errors."""
        try:
            quantiles = tuple(float(q) for q in section["quantiles"])
            rows = [[math.nan if v is None else float(v) for v in row] for row in section["values"]]
            counts = tuple(int(c) for c in section["counts"])
            fingerprint = str(section["centres_sha256"])
        except (KeyError, TypeError, ValueError):
            raise LumivorError(f"{source}: 'distance_quantiles' is malformed; rebuild the profile") from None
        values = np.array(rows, dtype=np.float64).reshape(len(rows), len(quantiles))
        if len(counts) != len(rows) or any(len(row) != len(quantiles) for row in rows):
            raise LumivorError(f"{source}: 'distance_quantiles' rows do not match its quantiles and counts")
        return cls(quantiles, values, counts, fingerprint)

    def check(self, checkpoint: lc.LumivorCheckpoint, source: str) -> None:
        """Refuse quantiles measured on other centres than the checkpoint's (a repriced copy keeps them)."""
        if self.centres_sha256 != centres_fingerprint(checkpoint) or len(self.values) != checkpoint.n_clusters:
            raise LumivorError(f"{source}: measured on other cluster centres than the checkpoint's; rebuild it")


def distance_quantiles(
    checkpoint: lc.LumivorCheckpoint,
    cluster_ids: Sequence[int] | np.ndarray,
    distances: Sequence[float] | np.ndarray,
    quantiles: Sequence[float] = DEFAULT_QUANTILES,
) -> DistanceQuantiles:
    """Quantiles of each cluster's distances, from the engine's (cluster_id, cluster_distance) of training prompts."""
    ids = np.asarray(cluster_ids, dtype=np.intp)
    dist = np.asarray(distances, dtype=np.float64)
    n_clusters = checkpoint.n_clusters
    if ids.shape != dist.shape or ids.ndim != 1:
        raise LumivorError(f"{ids.size} cluster ids for {dist.size} distances; give one of each per prompt")
    if ids.size and (ids.min() < 0 or ids.max() >= n_clusters):
        raise LumivorError(f"cluster ids must lie in [0, {n_clusters}), the checkpoint's clusters")
    if not all(0.0 <= q <= 1.0 for q in quantiles) or not quantiles:
        raise LumivorError(f"quantiles must lie in [0, 1], got {list(quantiles)}")
    values = np.full((n_clusters, len(quantiles)), np.nan)
    counts = np.bincount(ids, minlength=n_clusters)
    for cluster in np.flatnonzero(counts):
        values[cluster] = np.quantile(dist[ids == cluster], quantiles)
    return DistanceQuantiles(
        tuple(float(q) for q in quantiles), values, tuple(int(c) for c in counts), centres_fingerprint(checkpoint)
    )


class OODGuard:
    """Flags prompts farther from their cluster's centre than a quantile of its training prompts.

    A cluster without training prompts flags nothing: there is nothing to compare with.
    """

    def __init__(self, quantiles: DistanceQuantiles, quantile: float = DEFAULT_QUANTILE) -> None:
        matches = [i for i, q in enumerate(quantiles.quantiles) if math.isclose(q, quantile, abs_tol=1e-12)]
        if not matches:
            known = ", ".join(f"{q:g}" for q in quantiles.quantiles)
            raise LumivorError(f"the profile has no {quantile:g} quantile of distances; it has {known}")
        self.quantile = quantile
        self.thresholds = quantiles.values[:, matches[0]]

    def flags(self, cluster_ids: Sequence[int] | np.ndarray, distances: Sequence[float] | np.ndarray) -> np.ndarray:
        """True where a (cluster id, distance) pair lies beyond the cluster's threshold."""
        limits = self.thresholds[np.asarray(cluster_ids, dtype=np.intp)]
        with np.errstate(invalid="ignore"):
            return np.asarray(distances, dtype=np.float64) > limits  # NaN thresholds compare False

    def flag(self, cluster_id: int, distance: float) -> bool:
        """Whether one (cluster id, distance) pair lies beyond the cluster's threshold."""
        return bool(distance > self.thresholds[cluster_id])  # per request: no array round trip
