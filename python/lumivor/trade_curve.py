"""A router's own trade curve, measured on held-out folds of its training outcomes.

The prompts are split into seeded folds. For each fold, k-means clusters the other folds'
prompts with the checkpoint's settings (K, seed, iterations; one start) and the error rates come from
their scores as training makes them; the engine then routes the held-out fold at every cost
bias of a grid. The fold checkpoints weigh price as the trained checkpoint does (its cost-bias
range), so a bias on the curve means what it means when the trained checkpoint routes. The
held-out sums of every fold add up to one report (`lumivor.evaluation`), whose curve gives
quality and cost per bias, and whose best single model the quality targets are shares of.

The embeddings are computed (or read) once and reused across folds; the engine routes each fold
at every bias of the grid from one assignment of its prompts to clusters.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

import lumivor_core_ext as lc

from .data import Outcomes, Price
from .embedders import EmbeddingSource
from .errors import LumivorError
from .estimates import DEFAULT_PRIOR_STRENGTH, Settings, cluster, score_sums, trained_checkpoint
from .evaluation import Report, calibrate
from .evaluation.report import Sums, measure_sums
from .evaluation.run import OutcomeTable, check_biases, outcome_table, route_grid
from .presets import TRAINED_SHARES, TradeCurve, share_name
from .routing import Router

CURVE_FOLDS = 5
# The price weight grows linearly with the bias up to where the cheapest model wins everywhere,
# which lies decades beyond where dear models give way: the trade sits in a sliver near 0, so
# the grid is 0 and 16 biases a decade from 1e-5 to 1.
CURVE_BIASES = np.concatenate([[0.0], np.logspace(-5.0, 0.0, 81)])
# k-means starts per fold. The curve measures how routing by clusters trained this way carries to
# unseen prompts; the best of several starts (by inertia) moves it far less than the folds' own
# noise, and k-means is nearly all of the curve's cost.
FOLD_STARTS = 1


def fold_rows(n_prompts: int, folds: int, seed: int) -> list[np.ndarray]:
    """The held-out rows of each fold: a seeded shuffle of the prompts cut into `folds` near-equal parts."""
    if folds < 2:
        raise LumivorError(f"a trade curve needs at least 2 folds, got {folds}")
    if n_prompts < folds:
        raise LumivorError(f"{n_prompts} prompts are too few to fold {folds} ways")
    order = np.random.default_rng(seed).permutation(n_prompts)
    return [np.sort(part) for part in np.array_split(order, folds)]


def held_out_report(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes,
    source: EmbeddingSource | None = None,
    *,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    folds: int = CURVE_FOLDS,
    biases: Sequence[float] | np.ndarray = CURVE_BIASES,
) -> Report:
    """The report (no bootstrap) of routing each fold of the training `outcomes` with a checkpoint
    trained as `checkpoint` was on the other folds, over the grid of `biases`.

    `prior_strength` must be the one `checkpoint` was trained with (checkpoints do not record it);
    embeddings come as `Router.vectors` gives them (given ones have one row per prompt).
    """
    grid = check_biases(biases)
    router = Router(checkpoint, source)
    table = outcome_table(router, outcomes)
    points = router.vectors(outcomes.prompts, outcomes.embeddings)
    k = checkpoint.n_clusters
    settings = Settings(
        n_clusters=k,
        prior_strength=prior_strength,
        seed=checkpoint.random_state,
        max_iter=checkpoint.clustering.max_iter,
        n_init=min(FOLD_STARTS, checkpoint.clustering.n_init),
        normalization=checkpoint.clustering.normalization,
        dtype=checkpoint.dtype,
    )
    held_parts = fold_rows(outcomes.n_prompts, folds, settings.seed)
    if outcomes.n_prompts - len(held_parts[0]) < k:
        raise LumivorError(
            f"{outcomes.source}: {outcomes.n_prompts} prompts are too few for {folds} folds of {k} clusters "
            f"(each fold trains on {outcomes.n_prompts - len(held_parts[0])})"
        )
    parts = [_fold_sums(checkpoint, table, points, held, settings, grid) for held in held_parts]
    total = parts[0]
    for part in parts[1:]:
        total = total + part
    return measure_sums(total, grid, table.models, source=outcomes.source, cost_sources=table.sources)


def _fold_sums(
    checkpoint: lc.LumivorCheckpoint,
    table: OutcomeTable,
    points: np.ndarray,
    held: np.ndarray,
    settings: Settings,
    grid: np.ndarray,
) -> Sums:
    """The sums of routing the `held` rows over the grid with a checkpoint trained on the others."""
    fit = np.setdiff1d(np.arange(len(points)), held, assume_unique=True)
    scores = table.scores[fit]
    unscored = (~np.isnan(scores)).sum(axis=0) == 0
    if unscored.any():
        model = table.models[int(np.argmax(unscored))]
        raise LumivorError(f"model '{model}' is scored on too few prompts to be trained on every fold")
    k = checkpoint.n_clusters
    clustering = cluster(points[fit].astype(np.float64), k, settings)
    fold = trained_checkpoint(
        clustering.centers,
        table.models,
        [Price(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in checkpoint.models],
        *score_sums(scores, clustering.labels, k),
        settings,
        embedder=checkpoint.embedding_model,
        # Price weighs as in the trained checkpoint, so that a bias means the same in both.
        price_weights=(checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max),
    )
    selected = route_grid(Router(fold), points[held], grid)
    return Sums.of(table.scores[held], table.costs[held], selected)


def curve_of(report: Report, folds: int, seed: int) -> tuple[TradeCurve, dict[str, float]]:
    """The trade curve of a held-out report, and the presets read off it: for each share of
    `TRAINED_SHARES` that some bias reaches, "q99"-style, the bias `calibrate` picks for it."""
    best = report.summary["best_quality"]["value"]
    curve = TradeCurve(
        biases=tuple(p["cost_bias"] for p in report.curve),
        quality=tuple(p["quality"] for p in report.curve),
        cost_per_request=tuple(p["cost_per_request"] for p in report.curve),
        best_quality=float(best),
        best_model=str(report.hull[-1]["model"]),
        method={"method": "cross-validation", "folds": folds, "seed": seed, "n_prompts": report.n_prompts},
    )
    presets = {}
    for share in TRAINED_SHARES:
        try:
            presets[share_name(share)] = calibrate(report, relative_quality=share).cost_bias
        except LumivorError:  # no bias reaches it: the curve says how far it gets
            continue
    return curve, presets


def measure_curve(
    checkpoint: lc.LumivorCheckpoint,
    outcomes: Outcomes,
    source: EmbeddingSource | None = None,
    *,
    prior_strength: float = DEFAULT_PRIOR_STRENGTH,
    folds: int = CURVE_FOLDS,
) -> tuple[TradeCurve, dict[str, float]]:
    """The checkpoint's trade curve on held-out folds of its training `outcomes` (see
    `held_out_report`), and the "q99", "q95", "q90" presets read off it; save both with
    `lumivor.presets.save_curve`. Too few prompts to fold is an error that says so."""
    report = held_out_report(checkpoint, outcomes, source, prior_strength=prior_strength, folds=folds)
    return curve_of(report, folds, checkpoint.random_state)
