"""Today's rule for the number of clusters against the cross-validated choice, on held-out prompts.

    python examples/cluster_choice.py SOURCE_DIR [--sets mmlu_pro,llmrouter_dc,simple_evals_ru] [--seeds 0,1,2] [--json OUT]

SOURCE_DIR holds the published sets (see examples/real_data.py, which reads and prices them).
llmrouter_dc keeps its own train/test split; the others hold out 20 % of their prompts, once for
each seed of `--seeds`.
Each set is trained twice with the default embedder: K = sqrt(n / 4) with prior strength 10, and
K and the prior chosen by 3-fold cross-validation (`lumivor.model_selection`). Both routers are
evaluated on the held-out prompts (1,000 bootstrap resamples) and the script prints a markdown
table: APGR, cost at 95 % of the best model's quality (USD per 1,000 requests) and the area under
the curve (mean quality over the cost range), with 95 % intervals, and the training time.
Embeddings are cached in $LUMIVOR_CACHE_DIR (see `lumivor.embedders.default_cache_dir`).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import Any

import real_data

import lumivor
from lumivor.data import Outcomes, outcomes_from_frame, parse_prices
from lumivor.embedders import EmbeddingCache
from lumivor.model_selection import train_selected

SETS = ("mmlu_pro", "llmrouter_dc", "simple_evals_ru")
TEST_FRACTION = 0.2
FIXED_SPLIT = "llmrouter_dc"


def split(name: str, source: Path, outcomes: Outcomes, seed: int) -> tuple[Outcomes, Outcomes]:
    """(train, test): llmrouter_dc's own split (real_data numbers its train prompts first), else seeded."""
    if name != FIXED_SPLIT:
        return outcomes.split(TEST_FRACTION, seed=seed)
    n_train = len(json.loads((source / name / "train.json").read_text()))
    in_test = [int(prompt_id[1:]) >= n_train for prompt_id in outcomes.prompt_ids]
    return (
        outcomes.subset([i for i, t in enumerate(in_test) if not t]),
        outcomes.subset([i for i, t in enumerate(in_test) if t]),
    )


def figures(report: lumivor.Report) -> dict[str, Any]:
    return {key: report.summary[key] for key in ("apgr", "cost_at_95", "auc_router")}


def run(
    name: str,
    seed: int,
    outcomes: Outcomes,
    prices: dict[str, lumivor.Price],
    source: Path,
    embeddings: lumivor.EmbeddingSource,
) -> dict[str, Any]:
    train, test = split(name, source, outcomes, seed)
    result: dict[str, Any] = {
        "set": name,
        "split": "published" if name == FIXED_SPLIT else f"seed {seed}",
        "train": train.n_prompts,
        "test": test.n_prompts,
        "models": len(train.models),
    }
    for label in ("rule", "cv"):
        start, wall = time.process_time(), time.perf_counter()
        if label == "rule":
            checkpoint = lumivor.train(train, prices, embeddings)
            chosen = {"n_clusters": checkpoint.n_clusters, "prior_strength": lumivor.estimates.DEFAULT_PRIOR_STRENGTH}
        else:
            checkpoint, selection = train_selected(train, prices, embeddings)
            chosen = selection.to_dict()
        seconds, wall = time.process_time() - start, time.perf_counter() - wall
        report = lumivor.evaluate(checkpoint, test, embeddings)
        result[label] = {"choice": chosen, "cpu_seconds": seconds, "wall_seconds": wall, **figures(report)}
        print(
            f"{name} {result['split']} {label}: K {checkpoint.n_clusters}, {seconds:.0f} s CPU, {wall:.0f} s",
            file=sys.stderr,
        )
    return result


def interval(entry: dict[str, Any], scale: float = 1.0, form: str = ".3f") -> str:
    if entry["value"] is None:
        return "n/a"
    text = f"{entry['value'] * scale:{form}}"
    if entry["low"] is not None:
        text += f" [{entry['low'] * scale:{form}}, {entry['high'] * scale:{form}}]"
    return text


def table(results: list[dict[str, Any]]) -> str:
    lines = [
        "| set (train / held-out prompts x models), split | K, prior | APGR | cost at 95 % ($/1,000) | AUC | training CPU s |",
        "|---|---|---|---|---|---|",
    ]
    for r in results:
        for label, title in (("rule", "rule sqrt(n/4)"), ("cv", "cross-validated")):
            entry = r[label]
            lines.append(
                f"| {r['set']} ({r['train']} / {r['test']} x {r['models']}), {r['split']}, {title} | "
                f"{entry['choice']['n_clusters']}, {entry['choice']['prior_strength']:g} | "
                f"{interval(entry['apgr'], form='.2f')} | {interval(entry['cost_at_95'], 1000, '.3g')} | "
                f"{interval(entry['auc_router'])} | {entry['cpu_seconds']:.0f} |"
            )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=Path, help="folder holding the published sets")
    parser.add_argument("--sets", default=",".join(SETS), help="comma-separated set names")
    parser.add_argument("--seeds", default="0", help="comma-separated seeds of the held-out draws (not llmrouter_dc)")
    parser.add_argument("--json", type=Path, default=None, help="also write every figure and choice here")
    args = parser.parse_args()
    embeddings = lumivor.EmbeddingSource(cache=EmbeddingCache.in_folder())
    results = []
    for name in args.sets.split(","):
        frame, price_table = real_data.SETS[name](args.source / name)
        outcomes, prices = outcomes_from_frame(frame, name), parse_prices(price_table, f"{name} prices")
        seeds = [0] if name == FIXED_SPLIT else [int(s) for s in args.seeds.split(",")]
        results += [run(name, seed, outcomes, prices, args.source, embeddings) for seed in seeds]
    if args.json is not None:
        args.json.write_text(json.dumps(results, indent=2) + "\n")
    print(table(results))


if __name__ == "__main__":
    main()
