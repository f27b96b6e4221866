"""Engines and results at the Python boundary: array conversion, arguments, results."""

from __future__ import annotations

import gc
from typing import Any

import numpy as np
import pytest

import lumivor_core_ext as lc
from documents import checkpoint_of, make_document

ENGINES = [(lc.Lumivor32, np.float32, "float32"), (lc.Lumivor64, np.float64, "float64")]


def engine_for(engine_class: Any, dtype: str) -> Any:
    return engine_class.from_checkpoint(checkpoint_of(make_document(dtype)))


@pytest.mark.parametrize(("engine_class", "scalar", "dtype"), ENGINES)
def test_engine_properties(engine_class: Any, scalar: Any, dtype: str) -> None:
    engine = engine_for(engine_class, dtype)
    assert (engine.n_clusters, engine.embedding_dim, engine.dtype) == (2, 3, dtype)
    models = engine.get_supported_models()
    assert models == ["openai/gpt-4", "anthropic/claude", "meta/llama"]
    models.clear()
    assert len(engine.get_supported_models()) == 3


@pytest.mark.parametrize(("engine_class", "scalar", "dtype"), ENGINES)
def test_route_result(engine_class: Any, scalar: Any, dtype: str) -> None:
    engine = engine_for(engine_class, dtype)
    result = engine.route(np.array([7.0, 4.0, 0.0], dtype=scalar), 0.0)
    assert result.cluster_id == 1
    assert result.cluster_distance == 5.0
    assert result.selected_model == "openai/gpt-4"
    assert result.alternatives == ["anthropic/claude", "meta/llama"]
    result.alternatives.append("x")
    assert len(result.alternatives) == 2
    name = "RouteResult32" if dtype == "float32" else "RouteResult64"
    assert type(result).__name__ == name
    assert repr(result) == f"<{name} model='openai/gpt-4' cluster=1>"


@pytest.mark.parametrize(("engine_class", "scalar", "dtype"), ENGINES)
def test_cost_bias_help_matches_the_ranking(engine_class: Any, scalar: Any, dtype: str) -> None:
    # help() must say what the engine does: 0.0 picks the most accurate model, 1.0 the cheapest.
    engine = engine_for(engine_class, dtype)
    embedding = np.array([9.0, 0.0, 0.0], dtype=scalar)
    assert engine.route(embedding, 0.0).selected_model == "openai/gpt-4"
    assert engine.route_batch(embedding[None], 1.0)[0].selected_model == "meta/llama"
    for method in (engine_class.route, engine_class.route_batch):
        assert "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n" in (method.__doc__)


def test_engine_outlives_its_checkpoint() -> None:
    checkpoint = checkpoint_of(make_document())
    engine = lc.Lumivor32.from_checkpoint(checkpoint)
    del checkpoint
    gc.collect()
    assert engine.route(np.zeros(3, dtype=np.float32)).cluster_id == 0


@pytest.mark.parametrize(("engine_class", "scalar", "dtype"), ENGINES)
def test_results_outlive_their_engine(engine_class: Any, scalar: Any, dtype: str) -> None:
    # Results read their model ids from the engine's list when asked, so they keep it alive.
    engine = engine_for(engine_class, dtype)
    embeddings = np.array([[7.0, 4.0, 0.0], [1.0, 0.0, 0.0], [9.0, 0.0, 0.0]], dtype=scalar)
    results = [engine.route(embeddings[0], 0.0), *engine.route_batch(embeddings, 0.0)]
    del engine
    gc.collect()
    assert [(r.cluster_id, r.selected_model, r.alternatives) for r in results] == [
        (1, "openai/gpt-4", ["anthropic/claude", "meta/llama"]),
        (1, "openai/gpt-4", ["anthropic/claude", "meta/llama"]),
        (0, "openai/gpt-4", ["anthropic/claude", "meta/llama"]),
        (1, "openai/gpt-4", ["anthropic/claude", "meta/llama"]),
    ]


def test_defaults_and_argument_forms(engine32: lc.Lumivor32) -> None:
    embedding = np.array([9.0, 0.0, 0.0], dtype=np.float32)
    expected = engine32.route(embedding, 0.5, [])
    for result in [
        engine32.route(embedding),
        engine32.route(embedding=embedding),
        engine32.route(embedding, cost_bias=np.float64(0.5), models=()),
    ]:
        assert (result.selected_model, result.alternatives) == (expected.selected_model, expected.alternatives)
    assert engine32.route(embedding, 1).selected_model == "meta/llama"
    assert engine32.route(embedding, 0.0, ("meta/llama", "anthropic/claude")).selected_model == ("anthropic/claude")
    empty = engine32.route(embedding, 0.5, ["nobody/none"])
    assert (empty.selected_model, empty.alternatives, empty.cluster_id) == ("", [], 1)


BASE = np.array([[9.0, 0.0, 0.0, 5.0], [1.0, 0.0, 0.0, 5.0]])

# Arrays route() accepts, converted when their element type or order differs.
ACCEPTED = {
    "float32": BASE[0, :3].astype(np.float32),
    "float64 converted": BASE[0, :3],
    "int64 converted": BASE[0, :3].astype(np.int64),
    "strided slice": np.ascontiguousarray(BASE[0].astype(np.float32).repeat(2))[::2][:3],
}


@pytest.mark.parametrize("embedding", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_route_accepts_arrays(engine32: lc.Lumivor32, embedding: np.ndarray) -> None:
    result = engine32.route(embedding)
    assert (result.cluster_id, result.cluster_distance) == (1, 1.0)


REFUSED = {
    "list": [9.0, 0.0, 0.0],
    "2-D": BASE[:1, :3].astype(np.float32),
    "0-D": np.float32(1.0),
    "strings": np.array(["a", "b", "c"]),
    "None": None,
    # The array types are declared writable, so read-only arrays are refused, not copied.
    "read-only": np.frombuffer(BASE[0, :3].astype(np.float32).tobytes(), dtype=np.float32),
}


@pytest.mark.parametrize("embedding", REFUSED.values(), ids=REFUSED.keys())
def test_route_refuses_non_vectors(engine32: lc.Lumivor32, embedding: Any) -> None:
    with pytest.raises(TypeError):
        engine32.route(embedding)


def test_route_converts_float64_like_a_cast(engine32: lc.Lumivor32) -> None:
    embedding = np.random.default_rng(1).normal(5.0, 3.0, 3)
    converted = engine32.route(embedding)
    cast = engine32.route(embedding.astype(np.float32))
    assert (converted.cluster_id, converted.cluster_distance) == (cast.cluster_id, cast.cluster_distance)


@pytest.mark.parametrize(
    ("cost_bias", "models"),
    [("high", []), (None, []), (0.5, None), (0.5, "openai/gpt-4"), (0.5, [1, 2]), (0.5, b"ab")],
)
def test_route_refuses_bad_arguments(engine32: lc.Lumivor32, cost_bias: Any, models: Any) -> None:
    with pytest.raises(TypeError):
        engine32.route(np.zeros(3, dtype=np.float32), cost_bias, models)


def test_dimension_and_cluster_errors(engine32: lc.Lumivor32) -> None:
    with pytest.raises(ValueError, match=r"^dimension mismatch: 3 vs 4$"):
        engine32.route(np.zeros(4, dtype=np.float32))
    with pytest.raises(RuntimeError, match=r"^no valid cluster$"):
        engine32.route(np.array([np.nan, 0, 0], dtype=np.float32))
    with pytest.raises(TypeError):
        lc.Lumivor32.from_checkpoint(None)


@pytest.mark.parametrize(("engine_class", "scalar", "dtype"), ENGINES)
def test_route_batch_equals_route(engine_class: Any, scalar: Any, dtype: str) -> None:
    engine = engine_for(engine_class, dtype)
    rows = np.random.default_rng(3).normal(5.0, 6.0, (50, 3)).astype(scalar)
    batch = engine.route_batch(rows, 0.7, ["meta/llama", "openai/gpt-4"])
    assert isinstance(batch, list) and len(batch) == 50
    for result, row in zip(batch, rows):
        single = engine.route(row, 0.7, ["meta/llama", "openai/gpt-4"])
        assert (result.selected_model, result.alternatives, result.cluster_id, result.cluster_distance) == (
            single.selected_model,
            single.alternatives,
            single.cluster_id,
            single.cluster_distance,
        )
    # Fortran order and another element type are converted, giving the same answers.
    converted = engine.route_batch(np.asfortranarray(rows.astype(np.float16)), 0.7)
    assert [r.cluster_id for r in converted] == [
        engine.route(row.astype(np.float16).astype(scalar), 0.7).cluster_id for row in rows
    ]


def test_route_batch_edges(engine32: lc.Lumivor32) -> None:
    assert engine32.route_batch(np.zeros((0, 7), dtype=np.float32)) == []
    with pytest.raises(ValueError, match=r"^dimension mismatch: 3 vs 0$"):
        engine32.route_batch(np.zeros((2, 0), dtype=np.float32))
    with pytest.raises(TypeError):
        engine32.route_batch(np.zeros(3, dtype=np.float32))
    rows = np.zeros((3, 3), dtype=np.float32)
    rows[2, 1] = np.nan
    with pytest.raises(RuntimeError, match="no valid cluster"):
        engine32.route_batch(rows)
