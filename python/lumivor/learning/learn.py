"""`learn`: a checkpoint's error rates learnt again from the feedback in a store, and the new router
judged off-policy on the logged traffic before it is promoted.

Every learn starts from the evidence before feedback (the profile's "learning" base, else its
"evidence"), never from an earlier learn's, and folds in all the feedback that counts, decayed
from the time of learning: feedback is never counted twice, and a score replaced in the store
counts as replaced.

The off-policy estimate uses the rows with feedback and an embedding, cross-fitted: the rows are
split in two halves at random (seeded), and each half is judged with the rates learnt from the
other half's feedback alone. A router judged on the very scores it was learnt from looks better
than it is: it leaves a model where that model's scores dipped by chance, and those same low
scores are what it is compared with. The judged router's choice on a row is its greedy route of
the row's embedding at the row's cost bias among the row's ranking. A row whose answer came
from a fallback counts as the logged choice (its chosen model, with its probability) and the
reward it got: a failed upstream is part of what choosing that model gave. The DR reward model
is the judged rates' per-cluster quality, 1 - error rate.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, replace
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

import lumivor_core_ext as lc

from .. import checkpoints
from ..errors import LumivorError
from ..evidence import Evidence, Learning
from ..profile import Profile
from ..routing import Router
from ..store import Store, checkpoint_sha256
from ..store.feedback import DEFAULT_METRIC
from .off_policy import DEFAULT_RESAMPLES, OffPolicy, estimate
from .rates import decay, learnt_checkpoint, with_feedback
from .traffic import Traffic, read_traffic

MIN_PROMOTION_ROWS = 100
"""Rows judged below which no router is promoted: a bootstrap of a handful of rows gives an
interval as narrow as it is meaningless (one row gives a single point)."""
# The halves of the cross-fitted estimate, and the random stream that splits the rows into them
# (apart from the bootstrap's, which `seed` alone seeds).
_FOLDS = 2
_FOLD_STREAM = 1


@dataclass(frozen=True)
class Learnt:
    """A learn's result: the new checkpoint and its profile, what was read, and the off-policy
    estimate (None when no row had an embedding to route)."""

    checkpoint: lc.LumivorCheckpoint
    profile: Profile
    metric: str
    half_life_days: float | None
    folded: dict[str, int]
    """Feedback scores folded into the rates, by the model that answered."""
    skipped: dict[str, int]
    """Decisions with feedback left out, by reason."""
    off_policy: OffPolicy | None

    @property
    def promoted(self) -> bool:
        """Whether the new router is better than the served one: judged on at least
        `MIN_PROMOTION_ROWS` rows, the lower end of the DR gain's 95 % interval is above zero."""
        estimate = self.off_policy
        return estimate is not None and estimate.rows >= MIN_PROMOTION_ROWS and estimate.dr_gain.low > 0

    @property
    def verdict(self) -> str:
        """One line on the promotion, and why."""
        estimate = self.off_policy
        if estimate is None:
            return "not promoted: no logged row with feedback has an embedding to judge the new router on"
        gain = estimate.dr_gain
        span = f"DR gain {gain.value:+.4f}, 95% interval [{gain.low:+.4f}, {gain.high:+.4f}] on {estimate.rows} rows"
        if estimate.rows < MIN_PROMOTION_ROWS:
            return f"not promoted: {span}, fewer than the {MIN_PROMOTION_ROWS} a promotion needs"
        return f"promoted: {span}" if self.promoted else f"not promoted: {span} reaches zero"


def learn(
    path: str | Path,
    store: Store,
    *,
    metric: str = DEFAULT_METRIC,
    half_life_days: float | None = None,
    seed: int = 0,
    resamples: int = DEFAULT_RESAMPLES,
    now: datetime | None = None,
) -> Learnt:
    """Learn the checkpoint file's error rates again from the feedback in `store`, and estimate
    the new router against the served traffic (see the module)."""
    now = now or datetime.now(timezone.utc)
    checkpoint = checkpoints.load(path)
    profile = Profile.load(path)
    if profile.evidence is None:
        raise LumivorError(
            f"{path}: its profile keeps no evidence (score sums and counts) to learn from; train it with this version"
        )
    models = checkpoints.model_ids(checkpoint)
    base = profile.evidence if profile.learning is None else profile.learning.base
    base.check(checkpoint.n_clusters, str(path))
    unknown = [m for m in models if m not in base.counts]
    if unknown:
        raise LumivorError(f"{path}: its profile keeps no evidence for model '{unknown[0]}'; add it with add-model")
    sha = checkpoint_sha256(path)
    lineage = () if profile.learning is None else profile.learning.lineage
    traffic = read_traffic(store, {*lineage, sha}, checkpoint.n_clusters, now, metric)
    weights = decay(traffic.age_days, half_life_days)
    folded = Counter(m for m in traffic.answered if m in models)
    if not folded:
        raise LumivorError(
            f"{store.location}: no decision with feedback on '{metric}' counts for {path} "
            f"(left out: {_reasons(traffic.skipped)}); nothing to learn"
        )
    evidence = with_feedback(base, models, traffic, weights)
    learnt = learnt_checkpoint(checkpoint, base, evidence)
    learning = Learning(
        base.keeping(models),
        lineage if sha in lineage else (*lineage, sha),
        metric,
        half_life_days,
        sum(folded.values()),
        now.isoformat(),
    )
    unobserved = sorted(m for m, row in evidence.counts.items() if not any(row)) or None
    # The parent's trade curve stays, so that quality targets such as q0.93 keep resolving after a
    # hot swap; it was measured on the rates before learning, and `lumivor calibrate` renews it.
    new_profile = replace(profile, evidence=evidence, learning=learning, unobserved=unobserved)
    judged = _off_policy(checkpoint, base, models, traffic, weights, seed, resamples)
    return Learnt(learnt, new_profile, metric, half_life_days, dict(folded), traffic.skipped, judged)


def _reasons(skipped: dict[str, int]) -> str:
    return ", ".join(f"{count} {reason}" for reason, count in sorted(skipped.items())) or "none"


def _off_policy(
    checkpoint: lc.LumivorCheckpoint,
    base: Evidence,
    models: Sequence[str],
    traffic: Traffic,
    weights: np.ndarray,
    seed: int,
    resamples: int,
) -> OffPolicy | None:
    """The cross-fitted off-policy estimate (see the module) on the rows with an embedding, a cost
    bias and a logged choice among the checkpoint's models."""
    known = set(models)
    vectors = {
        i: v for i in range(len(traffic)) if (v := _routable(traffic, i, known, checkpoint.feature_dim)) is not None
    }
    rows = np.array(list(vectors), dtype=np.intp)
    if not len(rows):
        return None
    half = np.random.default_rng([seed, _FOLD_STREAM]).permutation(len(traffic)) % _FOLDS
    q_new, q_logged, same = np.empty(len(traffic)), np.empty(len(traffic)), np.zeros(len(traffic), dtype=bool)
    for fold in range(_FOLDS):
        judged = rows[half[rows] == fold]
        if not len(judged):
            continue
        others = with_feedback(base, models, traffic, np.where(half == fold, 0.0, weights))
        router = Router(learnt_checkpoint(checkpoint, base, others))
        new, logged = _choices(router, traffic, judged, vectors)
        same[judged] = new[0] == logged[0]
        q_new[judged], q_logged[judged] = new[1], logged[1]
    return estimate(
        traffic.score[rows],
        traffic.probability[rows],
        same[rows],
        q_new[rows],
        q_logged[rows],
        resamples=resamples,
        seed=seed,
    )


def _choices(
    router: Router, traffic: Traffic, rows: np.ndarray, vectors: dict[int, np.ndarray]
) -> tuple[tuple[np.ndarray, np.ndarray], tuple[np.ndarray, np.ndarray]]:
    """On each row, the router's greedy choice and the logged one (model indices, -1 for a model it
    lacks), each with the router's quality for it on the row's cluster."""
    quality = 1.0 - np.array([m.error_rates for m in router.checkpoint.models], dtype=np.float64)
    index = {m: j for j, m in enumerate(router.models)}
    chosen = np.empty(len(rows), dtype=np.intp)
    cluster = np.empty(len(rows), dtype=np.intp)
    # One engine batch per (cost bias, candidates) that rows share.
    groups: dict[tuple[float, tuple[str, ...]], list[int]] = {}
    for k, i in enumerate(rows.tolist()):
        candidates = tuple(m for m in traffic.ranking[i] if m in index)
        groups.setdefault((float(traffic.cost_bias[i]), candidates), []).append(k)
    for (bias, candidates), members in groups.items():
        batch = np.stack([vectors[int(rows[k])] for k in members])
        routes = router.routes(router.prepare(batch), bias, list(candidates))
        chosen[members] = routes.selected
        cluster[members] = routes.cluster
    logged = np.array([index.get(traffic.chosen[i], -1) for i in rows.tolist()], dtype=np.intp)
    q_logged = np.where(logged >= 0, quality[np.maximum(logged, 0), cluster], 0.0)
    return (chosen, quality[chosen, cluster]), (logged, q_logged)


def _routable(traffic: Traffic, row: int, models: set[str], width: int) -> np.ndarray | None:
    """The row's embedding, where the new router can route it: finite and of the checkpoint's
    width, with a cost bias in [0, 1], a probability above zero and a candidate it knows."""
    vector = traffic.embedding[row]
    if vector is None or len(vector) != width:
        return None
    values = vector.astype(np.float64)
    bias = traffic.cost_bias[row]
    if not (np.isfinite(values).all() and 0 <= bias <= 1 and traffic.probability[row] > 0):
        return None
    return values if any(m in models for m in traffic.ranking[row]) else None
