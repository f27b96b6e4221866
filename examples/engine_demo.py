"""Routes a few embeddings with the bundled sample checkpoint and shows how the choice of
model moves with the cost bias.

    .venv/bin/python examples/engine_demo.py    # after scripts/install_module.sh

The sample's error rates are synthetic; its prices are public list prices per 1M tokens.
"""

from __future__ import annotations

import time
from pathlib import Path

import numpy as np

import lumivor_core_ext as lc

DATA = Path(__file__).resolve().parent / "data"
COST_BIASES = (0.0, 0.5, 1.0)


def sample_embeddings(checkpoint: lc.LumivorCheckpoint, count: int) -> tuple[np.ndarray, list[int]]:
    """Stand-ins for embedded prompts: points near randomly chosen cluster centres."""
    rng = np.random.default_rng(7)
    centres = checkpoint.cluster_centers
    near = [int(i) for i in rng.choice(len(centres), size=count, replace=False)]
    noise = rng.normal(0.0, 0.03, (count, centres.shape[1])).astype(np.float32)
    embeddings = centres[near] + noise
    embeddings /= np.linalg.norm(embeddings, axis=1, keepdims=True)
    return embeddings, near


def short(model_id: str) -> str:
    return model_id.split("/", 1)[-1]


def main() -> None:
    from_json = lc.load_checkpoint(str(DATA / "sample_checkpoint.json"))
    checkpoint = lc.load_checkpoint(str(DATA / "sample_checkpoint.msgpack"))
    checkpoint.validate()
    same = from_json.to_msgpack_bytes() == checkpoint.to_msgpack_bytes()

    print(f"lumivor_core_ext {lc.__version__}: {lc.__doc__}")
    print(
        f"sample checkpoint: {checkpoint.n_clusters} clusters x {checkpoint.feature_dim} dims, "
        f"{checkpoint.dtype}, {len(checkpoint.models)} models "
        f"(JSON and MessagePack files identical: {'yes' if same else 'NO'})"
    )
    print("error rates are synthetic; prices are list prices in USD per 1M tokens\n")

    print(f"{'model':32} {'input':>7} {'output':>7} {'mean error':>11}")
    for model in checkpoint.models:
        print(
            f"{model.model_id:32} {model.cost_per_1m_input_tokens:7.3f} "
            f"{model.cost_per_1m_output_tokens:7.3f} {np.mean(model.error_rates):11.3f}"
        )

    engine = lc.Lumivor32.from_checkpoint(checkpoint)
    embeddings, near = sample_embeddings(checkpoint, 6)

    print(f"\nrouting {len(embeddings)} embeddings one by one (cost_bias 0.0 = best quality ... 1.0 = cheapest)\n")
    header = f"{'#':>2} {'near':>4} {'cluster':>7} {'distance':>8}  " + "  ".join(
        f"{'cost_bias=' + str(bias):24}" for bias in COST_BIASES
    )
    print(header)
    print("-" * len(header))
    for row, embedding in enumerate(embeddings):
        results = [engine.route(embedding, cost_bias=bias) for bias in COST_BIASES]
        first = results[0]
        choices = "  ".join(f"{short(result.selected_model):24}" for result in results)
        print(f"{row:2} {near[row]:4} {first.cluster_id:7} {first.cluster_distance:8.4f}  {choices}")

    result = engine.route(embeddings[0], cost_bias=0.5)
    print(f"\nembedding 0 at cost_bias=0.5: {result!r}")
    print("  ranking: " + " > ".join(short(m) for m in [result.selected_model, *result.alternatives]))

    allowed = ["openai/gpt-4o-mini", "google/gemini-1.5-flash", "anthropic/claude-3.5-haiku"]
    restricted = engine.route(embeddings[0], cost_bias=0.0, models=allowed)
    print(f"  restricted to {', '.join(short(m) for m in allowed)}: {restricted.selected_model}")

    batch = engine.route_batch(embeddings, cost_bias=0.5)
    agree = all(
        b.selected_model == engine.route(e, 0.5).selected_model and b.cluster_id == engine.route(e, 0.5).cluster_id
        for b, e in zip(batch, embeddings)
    )
    print(f"\nroute_batch of {len(batch)} rows agrees with route row by row: {'yes' if agree else 'NO'}")

    many = np.repeat(embeddings, 200, axis=0)
    start = time.perf_counter()
    engine.route_batch(many, cost_bias=0.5)
    elapsed = time.perf_counter() - start
    print(f"route_batch of {len(many)} rows: {elapsed * 1e6 / len(many):.2f} us per embedding")


if __name__ == "__main__":
    main()
