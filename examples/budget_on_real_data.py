"""Routing within a budget on the bundled real data: does the spend stay within it, and how does the
quality compare with a fixed mix of single models that spends the same?

    .venv/bin/python examples/budget_on_real_data.py [--clusters K]

Trains on examples/data/llmrouter_dc/train.parquet (default embedder), then for budgets spread
between the least and the most the router can spend on the held-out prompts (test.parquet) it
chooses the cost bias (`lumivor.budget`) from the prompts alone, routes, and measures on the table:
the realised cost (the table's costs of the chosen models) against the budget, the realised mean
score, and the mean score of the best fixed random mix of single models at that realised cost
(the upper hull of the single models' cost and quality on the same prompts).
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from lumivor import evaluation
from lumivor.budget import choose_bias, cluster_costs, output_lengths
from lumivor.data import read_outcomes, read_prices
from lumivor.routing import Router
from lumivor.training import Settings, train

DEMO = Path(__file__).resolve().parent / "data" / "llmrouter_dc"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clusters", type=int, default=None)
    options = parser.parse_args()
    training = read_outcomes(DEMO / "train.parquet")
    held_out = read_outcomes(DEMO / "test.parquet")
    router = Router(train(training, read_prices(DEMO / "prices.json"), settings=Settings(n_clusters=options.clusters)))
    lengths = output_lengths(training)  # empty here: the table has no output tokens

    vectors = router.embed(held_out.prompts)
    sums = cluster_costs(router, vectors, held_out.prompts, lengths)
    table = evaluation.run.outcome_table(router, held_out)
    scored = ~np.isnan(table.scores)
    model_quality = np.where(scored, table.scores, 0).sum(axis=0) / scored.sum(axis=0)
    model_cost = table.costs.mean(axis=0)
    hull = evaluation.upper_hull(model_cost, model_quality)

    clusters = np.arange(len(sums.cost))
    least = float(sums.cost[clusters, router.rankings(1.0).best].sum())
    most = float(sums.cost[clusters, router.rankings(0.0).best].sum())
    print(f"{held_out.n_prompts} held-out prompts; expected spend from {least:.6f} to {most:.6f} USD")
    print(
        "| budget USD | cost bias | expected USD | realised USD | realised / budget | quality | fixed mix at that spend |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for budget in np.linspace(least, most, 6)[1:]:
        choice = choose_bias(router, sums, float(budget))
        selected = evaluation.route_grid(router, vectors, np.array([choice.cost_bias]))[0]
        rows = np.arange(held_out.n_prompts)
        realised = float(table.costs[rows, selected].sum())
        chosen_scored = scored[rows, selected]
        quality = float(table.scores[rows, selected][chosen_scored].mean())
        mix = float(np.interp(realised / held_out.n_prompts, model_cost[hull], model_quality[hull]))
        print(
            f"| {budget:.6f} | {choice.cost_bias:.4f} | {choice.expected_cost:.6f} | {realised:.6f} | "
            f"{realised / budget:.3f} | {quality:.3f} | {mix:.3f} |"
        )


if __name__ == "__main__":
    main()
