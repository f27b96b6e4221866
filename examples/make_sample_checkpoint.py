"""Regenerates the bundled sample checkpoint in both encodings.

    .venv/bin/python examples/make_sample_checkpoint.py

The centres are random unit vectors and the error rates are synthetic (drawn with a fixed
seed around a per-model quality level); the prices are public list prices in US dollars per
million tokens. The same content is written as data/sample_checkpoint.json and
data/sample_checkpoint.msgpack.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np

import lumivor_core_ext as lc

N_CLUSTERS = 24
DIM = 384
SEED = 20261216

# model id, input price, output price (USD per 1M tokens), typical error rate
MODELS = [
    ("openai/gpt-4o", 2.50, 10.00, 0.14),
    ("openai/gpt-4o-mini", 0.15, 0.60, 0.27),
    ("anthropic/claude-3.5-sonnet", 3.00, 15.00, 0.12),
    ("anthropic/claude-3.5-haiku", 0.80, 4.00, 0.24),
    ("google/gemini-1.5-pro", 1.25, 5.00, 0.17),
    ("google/gemini-1.5-flash", 0.075, 0.30, 0.30),
    ("mistralai/mistral-large", 2.00, 6.00, 0.20),
]


def f32(value: float) -> float:
    """The value as the nearest single-precision number, so both encodings hold the same."""
    return float(np.float32(value))


def build_document(rng: np.random.Generator) -> dict:
    centres = rng.standard_normal((N_CLUSTERS, DIM)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    # Some clusters (say, code or maths) are harder for every model than others.
    difficulty = rng.uniform(-0.06, 0.10, N_CLUSTERS)
    models = []
    for model_id, input_price, output_price, typical in MODELS:
        spread = rng.normal(0.0, 0.04, N_CLUSTERS)
        rates = np.clip(typical + difficulty + spread, 0.02, 0.65)
        models.append(
            {
                "model_id": model_id,
                "cost_per_1m_input_tokens": f32(input_price),
                "cost_per_1m_output_tokens": f32(output_price),
                "error_rates": [f32(round(rate, 4)) for rate in rates],
            }
        )
    sizes = rng.integers(200, 900, N_CLUSTERS)
    return {
        "version": "2.0",
        "embedding": {
            "model": "sentence-transformers/all-MiniLM-L12-v2",
            "dtype": "float32",
            "trust_remote_code": False,
        },
        "clustering": {
            "n_clusters": N_CLUSTERS,
            "random_state": 42,
            "max_iter": 300,
            "n_init": 10,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": models,
        "metrics": {
            "n_samples": int(sizes.sum()),
            "cluster_sizes": [int(s) for s in sizes],
            "silhouette_score": f32(0.0731),
            "inertia": f32(8123.5),
        },
        "cluster_centers": [[float(x) for x in row] for row in centres],
    }


def main() -> None:
    data = Path(__file__).resolve().parent / "data"
    data.mkdir(exist_ok=True)
    document = build_document(np.random.default_rng(SEED))
    checkpoint = lc.LumivorCheckpoint.from_json_string(json.dumps(document))
    checkpoint.to_json_file(str(data / "sample_checkpoint.json"))
    checkpoint.to_msgpack_file(str(data / "sample_checkpoint.msgpack"))
    print(
        f"wrote {checkpoint.n_clusters} clusters x {checkpoint.feature_dim} dims, "
        f"{len(checkpoint.models)} models to {data}"
    )


if __name__ == "__main__":
    main()
