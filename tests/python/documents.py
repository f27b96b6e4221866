"""Small checkpoints for the tests, built as JSON documents."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import lumivor_core_ext as lc

SAMPLE_DIR = Path(__file__).resolve().parents[2] / "examples" / "data"


def make_document(dtype: str = "float32", n_clusters: int = 2, dim: int = 3) -> dict[str, Any]:
    """A small valid checkpoint: cluster i's centre is i * 10 on its first axis."""
    return {
        "version": "2.0",
        "embedding": {"model": "test-embedder", "dtype": dtype, "trust_remote_code": False},
        "clustering": {"n_clusters": n_clusters},
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": [
            {
                "model_id": "openai/gpt-4",
                "cost_per_1m_input_tokens": 30.0,
                "cost_per_1m_output_tokens": 60.0,
                "error_rates": [0.1] * n_clusters,
            },
            {
                "model_id": "anthropic/claude",
                "cost_per_1m_input_tokens": 3.0,
                "cost_per_1m_output_tokens": 15.0,
                "error_rates": [0.2] * n_clusters,
            },
            {
                "model_id": "meta/llama",
                "cost_per_1m_input_tokens": 0.2,
                "cost_per_1m_output_tokens": 0.2,
                "error_rates": [0.3] * n_clusters,
            },
        ],
        "metrics": {"n_samples": 100, "cluster_sizes": [50] * n_clusters, "inertia": 1.5},
        "cluster_centers": [[10.0 * i] + [0.0] * (dim - 1) for i in range(n_clusters)],
    }


def checkpoint_of(document: dict[str, Any]) -> lc.LumivorCheckpoint:
    return lc.LumivorCheckpoint.from_json_string(json.dumps(document))
