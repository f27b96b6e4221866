"""Where one prompt's time goes from text to decision: each step alone, the fastest of many rounds.

    taskset -c 0 .venv/bin/python benchmarks/python/decision_steps.py [--checkpoint router.json] [--rounds 150]

Each step runs on 100 different prompts of 400 characters (the bundled prompts, as in
embedding_benchmark.py) per round; rounds of the steps alternate, and the fastest round of each
gives its microseconds per call, the least disturbed by other work on a shared machine. Run it
at two checkouts (PYTHONPATH) to compare them.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import lumivor
from lumivor.embedders.batching import embed_texts
from lumivor.embedders.naming import checked_vectors

from embedding_benchmark import DEMO, real_prompts, texts_of_length


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--checkpoint", type=Path, help="a checkpoint of the default embedder (default: train one)")
    parser.add_argument("--rounds", type=int, default=150)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = args.checkpoint
        if path is None:
            outcomes = lumivor.read_outcomes(DEMO / "train.parquet")
            trained = lumivor.train(outcomes, lumivor.read_prices(DEMO / "prices.json"), lumivor.EmbeddingSource())
            path = Path(folder) / "router.json"
            lumivor.save_checkpoint(trained, path)
        router = lumivor.Router(lumivor.load_checkpoint(path))
    texts = texts_of_length(real_prompts(), 400, 100)
    embedder = router.embedder
    raw = embedder.embed(texts[:1])
    vector = router.vectors(texts[:1])[0]
    steps: dict[str, Callable[[str], Any]] = {
        "the embedder's embed": lambda t: embedder.embed([t]),
        "embed_texts (the embedding checked)": lambda t: embed_texts(embedder, [t]),
        "Router.embed (embedded, checked, normalised)": lambda t: router.embed([t]),
        "Router.vectors": lambda t: router.vectors([t]),
        "text to decision": lambda t: router.route_vector(router.vectors([t])[0], 0.3),
        "checked_vectors of one vector, warm": lambda t: checked_vectors(raw, 1, "embedder"),
        "Router.prepare of one vector, warm": lambda t: router.prepare(raw),
        "route_vector of a prepared vector": lambda t: router.route_vector(vector, 0.3),
    }
    fastest = dict.fromkeys(steps, float("inf"))
    for _ in range(args.rounds):
        for name, step in steps.items():
            start = time.perf_counter_ns()
            for text in texts:
                step(text)
            fastest[name] = min(fastest[name], (time.perf_counter_ns() - start) / len(texts) / 1e3)
    print("| step | µs per call |\n|---|---:|")
    for name, microseconds in fastest.items():
        print(f"| {name} | {microseconds:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
