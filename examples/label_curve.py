"""How many prompts to label? Labelling simulated on the bundled real data, no model called.

    .venv/bin/python examples/label_curve.py [--budgets 5 10 20 40 100] [--seeds 3]

For each budget (a share of the 1,500 training prompts of examples/data/llmrouter_dc) and seed, a
sample of the training prompts is "labelled": their rows of train.parquet, which hold real scores
of real models, are taken as the labels a `lumivor label` run would have gathered. Two samples:
`random` (uniform, without replacement) and `spread` (`lumivor label --sample`: one prompt per
k-means cluster of every training prompt). Each is trained twice: on the labelled prompts alone
(`lumivor train`) and with the centres fitted on every training prompt (`lumivor train --prompts`).
Each router is evaluated on the held-out test.parquet: APGR (the area under its cost-quality curve,
0 at the cheapest model and 1 at the best), the quality at cost bias 0 (routing for quality alone)
and the share of the best model's cost it saves at 95 % of that model's quality (blank: not reached).
Prints a Markdown table of means (and the spread, min to max, of APGR) over the seeds.
"""

from __future__ import annotations

import argparse
import tempfile
from collections.abc import Sequence
from pathlib import Path

import numpy as np

import lumivor_core_ext as lc
from lumivor.data import Outcomes, read_outcomes, read_prices
from lumivor.embedders import EmbeddingCache, EmbeddingSource
from lumivor.evaluation import evaluate
from lumivor.labelling.sampling import sample_prompts
from lumivor.training import train

DEMO = Path(__file__).resolve().parent / "data" / "llmrouter_dc"
SAMPLERS = ("random", "spread")


def chosen(training: Outcomes, sampler: str, n: int, seed: int, source: EmbeddingSource) -> np.ndarray:
    """Positions of the `n` training prompts that a labelling run with this sampler would label."""
    if n >= training.n_prompts:
        return np.arange(training.n_prompts)
    if sampler == "random":
        return np.sort(np.random.default_rng(seed).choice(training.n_prompts, n, replace=False))
    return np.array(sample_prompts(training.prompts, n, seed, source, "train.parquet"))


def measured(
    checkpoint: lc.LumivorCheckpoint, held_out: Outcomes, source: EmbeddingSource
) -> tuple[float, float, float | None]:
    """(APGR, quality at cost bias 0, saving at 95 % of the best model's quality) on the held-out prompts."""
    report = evaluate(checkpoint, held_out, source, bootstrap=0)
    summary = {key: entry["value"] for key, entry in report.summary.items()}
    assert report.curve[0]["cost_bias"] == 0.0
    return summary["apgr"], report.curve[0]["quality"], summary["saving_at_95"]


def mean(values: Sequence[float | None]) -> str:
    known = [v for v in values if v is not None]
    return f"{np.mean(known):.3f}" + ("" if len(known) == len(values) else f" ({len(known)}/{len(values)})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--budgets", type=float, nargs="+", default=[5, 10, 20, 40, 100], help="percent of prompts")
    parser.add_argument("--seeds", type=int, default=3)
    options = parser.parse_args()
    training = read_outcomes(DEMO / "train.parquet")
    held_out = read_outcomes(DEMO / "test.parquet")
    prices = read_prices(DEMO / "prices.json")
    with tempfile.TemporaryDirectory() as folder:
        # Every prompt is embedded once; each training run reads the embeddings back from the cache.
        source = EmbeddingSource(cache=EmbeddingCache(Path(folder) / "cache.sqlite"))
        print(f"{training.n_prompts} training prompts, {held_out.n_prompts} held-out; means over {options.seeds} seeds")
        print(
            "| labelled | sample | centres from | clusters | APGR | APGR min-max | quality at bias 0 | saving at 95 % |"
        )
        print("|---:|---|---|---:|---:|---:|---:|---:|")
        for percent in options.budgets:
            n = max(2, round(training.n_prompts * percent / 100))
            for sampler in SAMPLERS if n < training.n_prompts else ("all",):
                for fitted_on in ("labelled", "all prompts"):
                    rows: list[tuple[float, float, float | None]] = []
                    clusters = []
                    for seed in range(options.seeds if n < training.n_prompts else 1):
                        labelled = training.subset(chosen(training, sampler, n, seed, source))
                        pool = training.prompts if fitted_on == "all prompts" else ()
                        checkpoint = train(labelled, prices, source, prompts=pool)
                        clusters.append(checkpoint.n_clusters)
                        rows.append(measured(checkpoint, held_out, source))
                    apgr = [r[0] for r in rows]
                    print(
                        f"| {percent:g} % ({n}) | {sampler} | {fitted_on} | {int(np.median(clusters))} | {mean(apgr)} "
                        f"| {min(apgr):.3f}-{max(apgr):.3f} | {mean([r[1] for r in rows])} | {mean([r[2] for r in rows])} |",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
