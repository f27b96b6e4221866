"""Error rates learnt again: the training's evidence plus feedback, decayed by age, shrunk by the
training's rule.

Each feedback score counts for the model that answered, on the decision's cluster, with weight
0.5 ** (age in days / half-life) (1 without a half-life). Per (model, cluster):

    sums = training's sum of scores + sum of weight * score
    counts = training's count + sum of weights
    error = 1 - (sums + prior_strength * overall mean) / (counts + prior_strength)

with the overall mean of the model's own sums and counts, as training shrinks
(`lumivor.estimates`). A model with no training evidence (added without outcomes) has no overall
mean of its own: it shrinks toward each cluster's mean quality of the models that have evidence,

    error = 1 - (sums + prior_strength * (1 - mean error of the others there)) / (counts + prior_strength)

which is the cluster's mean error rate where it has no feedback (`unobserved_error_rates`), and
moves toward its own feedback there as feedback comes in.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

import lumivor_core_ext as lc

from .. import checkpoints
from ..errors import LumivorError
from ..estimates import error_rates_of_sums, shrunk_error_rates
from ..evidence import Evidence
from .traffic import Traffic


def decay(age_days: np.ndarray, half_life_days: float | None) -> np.ndarray:
    """Each score's weight: 0.5 ** (age / half-life), or 1 without a half-life."""
    ages = np.asarray(age_days, dtype=np.float64)
    if half_life_days is None:
        return np.ones_like(ages)
    if not half_life_days > 0 or not np.isfinite(half_life_days):
        raise LumivorError(f"the half-life must be a positive number of days, got {half_life_days}")
    weights: np.ndarray = np.exp2(-ages / half_life_days)
    return weights


def with_feedback(base: Evidence, models: Sequence[str], traffic: Traffic, weights: np.ndarray) -> Evidence:
    """The base evidence of `models` plus each weighted score for the model that answered, on its
    decision's cluster; answers of other models (or none) add nothing."""
    sums, counts = base.arrays(models)
    if sums.shape[1] == 0:
        raise LumivorError("the checkpoint's evidence holds no model; train it again")
    index = {m: i for i, m in enumerate(models)}
    rows = np.array([index.get(m, -1) if m is not None else -1 for m in traffic.answered], dtype=np.intp)
    used = rows >= 0
    np.add.at(sums, (rows[used], traffic.cluster[used]), (weights * traffic.score)[used])
    np.add.at(counts, (rows[used], traffic.cluster[used]), weights[used])
    return Evidence.of_arrays(models, sums, counts, base.prior_strength)


def learnt_checkpoint(checkpoint: lc.LumivorCheckpoint, base: Evidence, evidence: Evidence) -> lc.LumivorCheckpoint:
    """The checkpoint with the error rates of `evidence`; the models without `base` evidence shrink
    toward the others' mean on each cluster (the module's rule)."""
    models = checkpoints.model_ids(checkpoint)
    base_counts = base.arrays(models)[1]
    sums, counts = evidence.arrays(models)
    observed = base_counts.sum(axis=1) > 0
    if not observed.any():
        raise LumivorError("no model of the checkpoint has training evidence to learn from; train it again")
    rates = np.array([m.error_rates for m in checkpoint.models], dtype=np.float64)
    rates[observed] = error_rates_of_sums(sums[observed], counts[observed], evidence.prior_strength)
    if observed.all():
        return checkpoints.with_error_rates(checkpoint, rates)
    # The others' mean as the engine keeps their rates, so that without feedback the result is
    # exactly what adding the model without outcomes gave.
    kept = checkpoints.with_error_rates(checkpoint, rates)
    others = np.array([m.error_rates for m in kept.models], dtype=np.float64)[observed].mean(axis=0)
    unobserved = ~observed
    shrunk = shrunk_error_rates(sums[unobserved], counts[unobserved], evidence.prior_strength, 1.0 - others)
    rates[unobserved] = np.where(counts[unobserved] > 0, shrunk, others)
    return checkpoints.with_error_rates(checkpoint, rates)
