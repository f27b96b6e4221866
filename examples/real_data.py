"""Turns the public outcome sets into Lumivor's long-form outcome tables and price files.

    python examples/real_data.py SOURCE_DIR OUT_DIR [--sets mmlu_pro,llmrouter_dc,simple_evals_ru] [--sample N]

SOURCE_DIR holds the sets as published (see examples/data/llmrouter_dc/SOURCE.md for the one
bundled here). For each set, OUT_DIR/NAME/ gets `outcomes.parquet` (prompt_id, prompt, model,
score, and cost or token counts where the source has them) and `prices.json`.

- mmlu_pro: 12,032 MMLU-Pro questions x 29 models, 5-shot chain of thought; score 1 when the
  extracted answer is right, blank when the model gave no output. The source has no prices:
  `prices.json` puts each open model in the price tier of its size (per 1M tokens: up to 10B
  $0.20, 13B $0.30, 34-35B $0.80, Mixtral 8x7B $0.60, 70-72B $0.90, 110B and up $1.20-2.00),
  and the two Gemini models at their list prices. Output tokens are the output's characters / 4.
- llmrouter_dc: 6,108 queries over 14 tasks x 9 open models with graded scores in [0, 1] and
  the source's own prices; input tokens are estimated as characters / 4.
- simple_evals_ru: 1,429 items of 8 Russian benchmarks x up to 29 models, with the observed
  cost of every call (roubles for the gigachat and yandexgpt models, converted at 100 per USD
  as the source's totals do) and token counts; prices are fitted to those costs per model
  (where a model's calls have no token counts, with the other models' median counts per prompt).
"""

from __future__ import annotations

import argparse
import ast
import json
import math
from pathlib import Path

import numpy as np
import pandas as pd

SIZE_TIERS = {  # USD per 1M tokens, input = output, by parameter count
    "DeepSeek-Coder-V2": 1.20,
    "Llama-2-13b-hf": 0.30,
    "Llama-2-70b-hf": 0.90,
    "Llama-2-7b-hf": 0.20,
    "Meta-Llama-3-70B": 0.90,
    "Meta-Llama-3-8B": 0.20,
    "Meta-Llama-3_1-70B-Instruct": 0.90,
    "Meta-Llama-3_1-70B": 0.90,
    "Meta-Llama-3_1-8B-Instruct": 0.20,
    "Meta-Llama-3_1-8B": 0.20,
    "Mistral-7B-Instruct-v0.1": 0.20,
    "Mistral-7B-Instruct-v0.2": 0.20,
    "Mistral-7B-v0.1": 0.20,
    "Mistral-7B-v0.2-hf": 0.20,
    "Mixtral-8x7B-Instruct-v0.1": 0.60,
    "Mixtral-8x7B-v0.1": 0.60,
    "Phi-3-mini-4k-instruct": 0.10,
    "Qwen1.5-110B": 1.80,
    "Qwen1.5-72B-Chat": 0.90,
    "Qwen1.5-7B-Chat": 0.20,
    "Yi-34B": 0.80,
    "Yi-6B": 0.20,
    "Yi-6b-Chat": 0.20,
    "c4ai-command-r-v01": 0.80,
    "gemma-7b": 0.20,
    "jamba-1.5-large": 2.00,
    "mathstral-7B": 0.20,
}
LIST_PRICES = {"gemini-1.5-flash-002": (0.075, 0.30), "gemini-1.5-pro-002": (1.25, 5.00)}
ROUBLE_MODELS = ("gigachat", "yandexgpt")


def mmlu_pro(source: Path) -> tuple[pd.DataFrame, dict[str, dict[str, float]]]:
    questions = pd.read_json(source / "questions.jsonl", lines=True, dtype={"question_id": str})
    letters = "ABCDEFGHIJ"
    questions["prompt"] = [
        f"Question: {q}\nOptions:\n" + "\n".join(f"{letters[i]}. {o}" for i, o in enumerate(opts))
        for q, opts in zip(questions["question"], questions["options"])
    ]
    correct = pd.read_csv(source / "correctness_matrix.csv", dtype={"question_id": str})
    chars = pd.read_csv(source / "output_chars_matrix.csv", dtype={"question_id": str})
    models = [c for c in correct.columns if c.endswith("_5shots")]
    long = correct.melt(id_vars="question_id", value_vars=models, var_name="model", value_name="score")
    out = chars.melt(id_vars="question_id", value_vars=models, var_name="model", value_name="chars")
    long = long.merge(out, on=["question_id", "model"], how="left")
    long["model"] = long["model"].str.removesuffix("_5shots")
    long["output_tokens"] = np.ceil(long["chars"] / 4)
    long = long.merge(questions[["question_id", "prompt"]], on="question_id")
    long["input_tokens"] = np.ceil(long["prompt"].str.len() / 4)
    frame = long.rename(columns={"question_id": "prompt_id"})[
        ["prompt_id", "prompt", "model", "score", "input_tokens", "output_tokens"]
    ]
    prices = {m: {"input": p, "output": p} for m, p in SIZE_TIERS.items()}
    prices.update({m: {"input": i, "output": o} for m, (i, o) in LIST_PRICES.items()})
    return frame, prices


def llmrouter_dc(source: Path) -> tuple[pd.DataFrame, dict[str, dict[str, float]]]:
    rows = []
    items = [item for split in ("train", "test") for item in json.loads((source / f"{split}.json").read_text())]
    for number, item in enumerate(items):
        scores = ast.literal_eval(item["scores"]) if isinstance(item["scores"], str) else item["scores"]
        for model, score in scores.items():
            rows.append((f"q{number:05d}", item["question"], model, score))
    frame = pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"])
    frame["input_tokens"] = np.ceil(frame["prompt"].str.len() / 4)
    listed = json.loads((source / "default_llm.json").read_text())
    prices = {
        name: {"input": entry["input_price"], "output": entry["output_price"]}
        for name, entry in listed.items()
        if name in set(frame["model"])
    }
    return frame, prices


def simple_evals_ru(source: Path) -> tuple[pd.DataFrame, dict[str, dict[str, float]]]:
    outcomes = pd.read_csv(source / "outcomes_long.csv")
    benches = pd.read_json(source / "benches.jsonl", lines=True, dtype={"id": str})
    # Each benchmark keeps its text in a field of its own.
    text = benches["prompt"]
    for column in ("input", "question", "problem"):
        text = text.where(text.notna(), benches[column])
    options = benches["options"].map(lambda o: "\n".join(map(str, o)) if isinstance(o, list) else "")
    benches["prompt"] = (text.astype(str) + "\n" + options).str.strip()
    benches = benches[["bench", "id", "prompt"]]
    frame = outcomes.merge(benches, on=["bench", "id"], how="inner")
    score = frame["score"].where(
        frame["score"].notna(), frame["is_correct"].map({True: 1.0, False: 0.0, "True": 1.0, "False": 0.0})
    )
    roubles = frame["model"].str.contains("|".join(ROUBLE_MODELS))
    cost = frame["model_cost"].where(~roubles, frame["model_cost"] / 100.0)
    result = pd.DataFrame(
        {
            "prompt_id": frame["bench"] + "/" + frame["id"].astype(str),
            "prompt": frame["prompt"],
            "model": frame["model"],
            "score": score,
            "cost": cost,
            "input_tokens": frame["prompt_tokens"],
            "output_tokens": frame["completion_tokens"],
        }
    )
    # Some models' calls carry a cost but no token counts: price those with the median counts
    # of the other models on the same prompt.
    tokens = result.copy()
    for column in ("input_tokens", "output_tokens"):
        median = tokens.groupby("prompt_id")[column].transform("median")
        tokens[column] = tokens[column].fillna(median)
    prices = {}
    for model, group in tokens.dropna(subset=["cost", "input_tokens", "output_tokens"]).groupby("model"):
        tokens = group[["input_tokens", "output_tokens"]].to_numpy(float) / 1e6
        fitted, *_ = np.linalg.lstsq(tokens, group["cost"].to_numpy(float), rcond=None)
        if (fitted < 0).any() or not np.isfinite(fitted).all():
            blended = group["cost"].sum() / tokens.sum() if tokens.sum() > 0 else 0.0
            fitted = np.array([blended, blended])
        prices[model] = {"input": round(float(fitted[0]), 4), "output": round(float(fitted[1]), 4)}
    for model in set(result["model"]) - set(prices):
        prices[model] = {"input": 0.0, "output": 0.0}
    return result, prices


SETS = {"mmlu_pro": mmlu_pro, "llmrouter_dc": llmrouter_dc, "simple_evals_ru": simple_evals_ru}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=Path, help="folder holding the published sets")
    parser.add_argument("out", type=Path, help="folder to write NAME/outcomes.parquet and NAME/prices.json into")
    parser.add_argument("--sets", default=",".join(SETS), help="comma-separated set names")
    parser.add_argument("--sample", type=int, default=None, help="keep this many prompts, drawn at random (seed 0)")
    parser.add_argument(
        "--split",
        type=float,
        default=None,
        metavar="FRACTION",
        help="write train.parquet and test.parquet (this fraction of the prompts, seed 0) instead of outcomes.parquet",
    )
    args = parser.parse_args()
    for name in args.sets.split(","):
        frame, prices = SETS[name](args.source / name)
        if args.sample is not None:
            ids = frame["prompt_id"].drop_duplicates().sample(n=args.sample, random_state=0)
            frame = frame[frame["prompt_id"].isin(set(ids))]
        target = args.out / name
        target.mkdir(parents=True, exist_ok=True)
        if args.split is None:
            frame.to_parquet(target / "outcomes.parquet", index=False)
        else:
            ids = frame["prompt_id"].drop_duplicates()
            test = set(ids.sample(frac=args.split, random_state=0))
            in_test = frame["prompt_id"].isin(test)
            frame[~in_test].to_parquet(target / "train.parquet", index=False)
            frame[in_test].to_parquet(target / "test.parquet", index=False)
        (target / "prices.json").write_text(json.dumps(prices, indent=2) + "\n")
        scored = frame["score"].notna().sum()
        print(
            f"{name}: {frame['prompt_id'].nunique()} prompts, {frame['model'].nunique()} models, "
            f"{scored} scored rows -> {target}"
        )
        assert not any(math.isnan(p["input"]) for p in prices.values())


if __name__ == "__main__":
    main()
