"""The logged traffic that learning reads: decisions on the checkpoint's centres with feedback.

A decision counts when it was made by a checkpoint with the same centres (its SHA-256 is the
checkpoint's own or one of its lineage, `lumivor.evidence.Learning`), landed in a cluster and was
not out of distribution, and has a score on the metric. Decisions of other checkpoints are left
out rather than re-clustered: their cluster numbers mean other centres.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Collection
from dataclasses import dataclass, field
from datetime import datetime

import numpy as np

from ..errors import LumivorError, shown
from ..store import DecisionRecord, Store, read_decisions
from ..store.feedback import feedback_metrics, read_scores

SECONDS_PER_DAY = 86_400.0


@dataclass(frozen=True)
class Traffic:
    """The decisions that count, one entry per decision, with their feedback scores.

    `age_days` is how long before the learning time each decision was made (never below zero);
    `cost_bias` is NaN and `embedding` None where the log has none; `skipped` counts the decisions
    with feedback that were left out, by reason.
    """

    request_ids: list[str]
    age_days: np.ndarray
    cluster: np.ndarray
    chosen: list[str]
    answered: list[str | None]
    probability: np.ndarray
    cost_bias: np.ndarray
    ranking: list[tuple[str, ...]]
    embedding: list[np.ndarray | None]
    score: np.ndarray
    skipped: dict[str, int] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.request_ids)


def read_traffic(store: Store, checkpoints: Collection[str], n_clusters: int, now: datetime, metric: str) -> Traffic:
    """The decisions of the checkpoints (by SHA-256) with a score on `metric`, as `Traffic`."""
    scores = read_scores(store, metric)
    if not scores:
        known = feedback_metrics(store)
        has = f"it has feedback on: {shown(', '.join(known))}" if known else "it has no feedback yet"
        raise LumivorError(f"{store.location}: no feedback on the metric '{shown(metric)}'; {has}")
    kept: list[tuple[DecisionRecord, float, float, float]] = []
    skipped: Counter[str] = Counter()
    for record in read_decisions(store):
        score = scores.get(record.request_id)
        if score is None:
            continue
        if record.checkpoint_sha256 not in checkpoints:
            skipped["decided on other centres"] += 1
        elif record.cluster is None or not 0 <= record.cluster < n_clusters:
            skipped["no cluster"] += 1
        elif record.ood:
            skipped["out of distribution"] += 1
        else:
            age = max((now - record.time).total_seconds(), 0.0) / SECONDS_PER_DAY
            bias = np.nan if record.cost_bias is None else record.cost_bias
            kept.append((record, age, bias, score))
    records = [row[0] for row in kept]
    return Traffic(
        request_ids=[r.request_id for r in records],
        age_days=np.array([row[1] for row in kept], dtype=np.float64),
        cluster=np.array([r.cluster for r in records], dtype=np.intp),
        chosen=[r.chosen_model for r in records],
        answered=[r.answered_model for r in records],
        probability=np.array([r.chosen_probability for r in records], dtype=np.float64),
        cost_bias=np.array([row[2] for row in kept], dtype=np.float64),
        ranking=[tuple(r.ranking) for r in records],
        embedding=[r.vector() for r in records],
        score=np.array([row[3] for row in kept], dtype=np.float64),
        skipped=dict(skipped),
    )
