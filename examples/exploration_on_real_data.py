"""Which sampling should the gateway explore with? A simulation on the bundled real outcomes.

    .venv/bin/python examples/exploration_on_real_data.py [--requests N] [--rates 0.05,0.2]

Trains on examples/data/llmrouter_dc/train.parquet without two of its models, adds them back
without outcomes (each cluster's mean error rate, as `lumivor add-model` does without scores),
then sends N requests drawn from the held-out prompts (test.parquet) through each policy of
`lumivor.exploration` at each rate, as the gateway would: the explored share drawn from the
policy's probability vector, the rest greedy. The feedback on each answer is the table's real
score of the model chosen; it updates that model's Beta posterior on the prompt's cluster, and
every `--update` requests the checkpoint is rebuilt with the posterior means as error rates, so
that the engine ranks with what was learnt (a running update, not the learning command).

Reported per policy and rate: the quality and cost lost per request against the greedy choice
of the moment (paired, on the same request), the smallest probability logged for a choice,
how far the two added models' per-cluster quality estimates are from their real mean on the
held-out prompts (weighted by traffic) at the start and after N requests, and the quality and
cost of greedy routing with the learnt checkpoint on the held-out prompts.
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from lumivor import checkpoints, evaluation
from lumivor.data import Outcomes, read_outcomes, read_prices
from lumivor.estimates import DEFAULT_PRIOR_STRENGTH, score_sums
from lumivor.evidence import Evidence
from lumivor.exploration import POLICIES, ExplorationPolicy, Posteriors
from lumivor.profile import Profile
from lumivor.routing import Router
from lumivor.training import Settings, add_model, train

DEMO = Path(__file__).resolve().parent / "data" / "llmrouter_dc"
ADDED = ("llama-3.1-nemotron-51b-instruct", "gemma-2-9b-it")  # the best model, and a good cheap one


@dataclass
class Run:
    """What one policy at one rate did over the traffic."""

    quality_lost: float
    cost_added: float
    least_probability: float
    explored: float
    estimate_error: float
    final_quality: float
    final_cost: float


def without(outcomes: Outcomes, models: tuple[str, ...]) -> Outcomes:
    """The outcome table without some models' columns."""
    keep = [i for i, m in enumerate(outcomes.models) if m not in models]
    return Outcomes(
        prompt_ids=outcomes.prompt_ids,
        prompts=outcomes.prompts,
        models=[outcomes.models[i] for i in keep],
        scores=outcomes.scores[:, keep],
        cost=outcomes.cost[:, keep],
        input_tokens=outcomes.input_tokens[:, keep],
        output_tokens=outcomes.output_tokens[:, keep],
        source=outcomes.source,
    )


def rebuilt(template: Router, quality: np.ndarray, profile: Profile) -> Router:
    """The template's checkpoint with error rates 1 - `quality` (models x clusters), as a router."""
    checkpoint = template.checkpoint
    models = checkpoint.models
    updated = checkpoints.build(
        np.asarray(checkpoint.cluster_centers),
        template.models,
        [(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in models],
        1.0 - quality,
        embedding_model=checkpoint.embedding.model,
        dtype=checkpoint.dtype,
        normalization=checkpoint.clustering.normalization,
        cost_bias_range=(checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max),
    )
    return Router(updated, template.source, profile=profile)


def simulate(
    start: Router,
    posteriors: Posteriors,
    policy: str,
    rate: float,
    traffic: np.ndarray,
    clusters: np.ndarray,
    scores: np.ndarray,
    costs: np.ndarray,
    truth: np.ndarray,
    bias: float,
    every: int,
    seed: int,
) -> Run:
    """Send the traffic (rows of the held-out table) through one policy at one rate."""
    rng = np.random.default_rng([seed, 1])  # the draws' own stream, apart from the traffic's
    alpha, beta = posteriors.alpha.copy(), posteriors.beta.copy()
    router, explorer = start, ExplorationPolicy(start, policy, posteriors)
    ranked = router.rankings(bias)
    lost = added = explored = 0.0
    least = 1.0
    for n, row in enumerate(traffic.tolist()):
        if n and n % every == 0:
            learnt = Posteriors(posteriors.models, alpha.copy(), beta.copy())
            router = rebuilt(start, alpha / (alpha + beta), start.profile)
            explorer, ranked = ExplorationPolicy(router, policy, learnt), router.rankings(bias)
        cluster = int(clusters[row])
        candidates = [router.models[int(p)] for p in ranked.ranked[cluster].tolist()]
        greedy = router.models.index(candidates[0])
        index = 0
        p = explorer.probabilities(cluster, candidates, bias) if rate > 0 else np.ones(1)
        if rate > 0 and rng.random() < rate:
            index = int(rng.choice(len(candidates), p=p))
        chosen = router.models.index(candidates[index])
        least = min(least, (1 - rate) * (index == 0) + rate * float(p[index]) if rate > 0 else 1.0)
        explored += chosen != greedy
        lost += scores[row, greedy] - scores[row, chosen]
        added += costs[row, chosen] - costs[row, greedy]
        alpha[chosen, cluster] += scores[row, chosen]
        beta[chosen, cluster] += 1.0 - scores[row, chosen]
    share = np.bincount(clusters[traffic], minlength=truth.shape[1]) / len(traffic)
    rows = [router.models.index(m) for m in ADDED]
    error = float(np.mean([share @ np.abs(alpha[r] / (alpha[r] + beta[r]) - truth[r]) for r in rows]))
    final = rebuilt(start, alpha / (alpha + beta), start.profile)
    picks = final.rankings(bias).best[clusters]
    everyone = np.arange(len(clusters))
    count = len(traffic)
    return Run(
        lost / count,
        added / count,
        least,
        explored / count,
        error,
        float(scores[everyone, picks].mean()),
        float(costs[everyone, picks].mean()),
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--rates", default="0.05,0.2")
    parser.add_argument("--update", type=int, default=100, help="requests between rebuilds of the checkpoint")
    parser.add_argument("--cost-bias", type=float, default=0.05)
    parser.add_argument("--clusters", type=int, default=None)
    parser.add_argument("--seeds", type=int, default=5, help="traffic and draws of this many seeds, averaged")
    options = parser.parse_args()
    began = time.perf_counter()
    training, held_out = read_outcomes(DEMO / "train.parquet"), read_outcomes(DEMO / "test.parquet")
    prices = read_prices(DEMO / "prices.json")
    checkpoint = train(without(training, ADDED), prices, settings=Settings(n_clusters=options.clusters, seed=0))
    for model in ADDED:
        checkpoint = add_model(checkpoint, None, model, prices[model])
    plain = Router(checkpoint)
    k = checkpoint.n_clusters
    # The training's evidence, as the profile keeps it: the added models have none.
    reduced = without(training, ADDED)
    sums, counts = score_sums(reduced.scores, plain.clusters(plain.embed(training.prompts)), k)
    evidence = Evidence.of_arrays(reduced.models, sums, counts, DEFAULT_PRIOR_STRENGTH)
    start = Router(checkpoint, plain.source, profile=Profile(evidence=evidence, unobserved=sorted(ADDED)))
    posteriors = Posteriors.of(start)

    table = evaluation.run.outcome_table(start, held_out)
    scores, costs = np.nan_to_num(table.scores), table.costs
    clusters = start.clusters(start.embed(held_out.prompts))
    truth = np.zeros((len(start.models), k))
    for m in range(len(start.models)):
        sums_m = np.bincount(clusters, weights=scores[:, m], minlength=k)
        seen = np.bincount(clusters, minlength=k)
        truth[m] = np.where(seen > 0, sums_m / np.maximum(seen, 1), 0.0)
    full = Router(train(training, prices, settings=Settings(n_clusters=k, seed=0)), plain.source)
    full_picks = full.rankings(options.cost_bias).best[full.clusters(full.embed(held_out.prompts))]
    everyone = np.arange(held_out.n_prompts)
    full_picks = np.array([start.models.index(full.models[p]) for p in full_picks.tolist()])

    print(
        f"{held_out.n_prompts} held-out prompts, {k} clusters, {options.requests} requests at cost bias "
        f"{options.cost_bias:g}, rebuilt every {options.update}, {options.seeds} seeds; "
        f"added without outcomes: {', '.join(ADDED)}"
    )
    print(
        f"trained with every model, greedy on the held-out prompts: quality {scores[everyone, full_picks].mean():.4f}, "
        f"USD per 1k requests {1000 * costs[everyone, full_picks].mean():.4f}"
    )
    print(
        "| policy | rate | explored | quality lost / request | USD added / 1k requests | smallest probability "
        "| added models' estimate error | greedy after: quality | greedy after: USD / 1k |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    settings = [("greedy", 0.0), *((p, float(r)) for p in POLICIES for r in options.rates.split(","))]
    for policy, rate in settings:
        runs = []
        for seed in range(options.seeds):
            traffic = np.random.default_rng(seed).integers(0, held_out.n_prompts, options.requests)
            runs.append(simulate(start, posteriors, "uniform" if rate == 0 else policy, rate, traffic, clusters,
                                 scores, costs, truth, options.cost_bias, options.update, seed))  # fmt: skip
        run = Run(*(float(np.mean([getattr(r, f) for r in runs])) for f in Run.__dataclass_fields__))
        run.least_probability = min(r.least_probability for r in runs)
        print(
            f"| {policy} | {rate:g} | {run.explored:.3f} | {run.quality_lost:.4f} | {1000 * run.cost_added:.4f} "
            f"| {run.least_probability:.2e} | {run.estimate_error:.4f} | {run.final_quality:.4f} "
            f"| {1000 * run.final_cost:.4f} |"
        )
    print(f"({time.perf_counter() - began:.0f} s)")


if __name__ == "__main__":
    main()
