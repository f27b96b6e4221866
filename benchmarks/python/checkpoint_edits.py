"""Times the package's checkpoint edits (reprice, add and remove a model, change the cost-bias
range) on a large checkpoint, against a round trip through the checkpoint's JSON text.

    .venv/bin/python benchmarks/python/checkpoint_edits.py [--clusters 1000] [--dim 1536] [--models 10]

Prints milliseconds per edit (median of --rounds rounds) and the CPU.
"""

from __future__ import annotations

import argparse
import json
import platform
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import lumivor_core_ext as lc
from lumivor import checkpoints


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def median_ms(call: Callable[[], Any], rounds: int) -> float:
    call()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def through_json(checkpoint: lc.LumivorCheckpoint, model: str) -> lc.LumivorCheckpoint:
    """A reprice as a JSON document edit: the way checkpoints were edited before."""
    document = json.loads(checkpoint.to_json_string())
    for entry in document["models"]:
        if entry["model_id"] == model:
            entry["cost_per_1m_input_tokens"] = 3.0
            entry["cost_per_1m_output_tokens"] = 4.0
    return lc.LumivorCheckpoint.from_json_string(json.dumps(document))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--models", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    models = [f"model-{j}" for j in range(args.models)]
    checkpoint = checkpoints.build(
        rng.normal(size=(args.clusters, args.dim)),
        models,
        [(float(j + 1), float(j + 2)) for j in range(args.models)],
        rng.uniform(size=(args.models, args.clusters)),
        embedding_model="precomputed",
    )
    rates = rng.uniform(size=args.clusters)
    edits: dict[str, Callable[[], Any]] = {
        "reprice": lambda: checkpoints.with_prices(checkpoint, models[0], (3.0, 4.0)),
        "add a model": lambda: checkpoints.with_model(checkpoint, "new", (1.0, 1.0), rates),
        "remove a model": lambda: checkpoints.without_model(checkpoint, models[0]),
        "cost-bias range": lambda: checkpoints.with_cost_bias_range(checkpoint, 0.0, 2.0),
        "reprice through JSON text": lambda: through_json(checkpoint, models[0]),
    }
    print(f"{args.clusters} clusters x {args.dim} dims, {args.models} models, on {cpu_name()}")
    for name, edit in edits.items():
        print(f"{name:28} {median_ms(edit, args.rounds):9.2f} ms")


if __name__ == "__main__":
    main()
