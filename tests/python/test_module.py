"""The module as a whole: attributes, classes, conventions shared by every binding."""

from __future__ import annotations

import importlib.metadata

import pytest

import lumivor_core_ext as lc
from documents import checkpoint_of, make_document

CLASSES = [
    "TrainingMetrics",
    "EmbeddingConfig",
    "ClusteringConfig",
    "RoutingConfig",
    "ModelFeatures",
    "RouteResult32",
    "RouteResult64",
    "LumivorCheckpoint",
    "Lumivor32",
    "Lumivor64",
]


def test_module_attributes() -> None:
    assert lc.__version__ == importlib.metadata.version("lumivor-core")
    assert lc.__doc__ == "Lumivor Core - High-performance routing engine"
    public = [name for name in vars(lc) if not name.startswith("_")]
    assert public == CLASSES + ["load_checkpoint"]


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_can_be_instantiated(name: str) -> None:
    with pytest.raises(TypeError):
        getattr(lc, name)()


def test_properties_are_read_only(checkpoint32: lc.LumivorCheckpoint) -> None:
    clustering = checkpoint32.clustering
    targets = [
        (clustering, "n_clusters"),
        (clustering, "unlisted"),
        (checkpoint32, "cluster_centers"),
        (checkpoint32, "models"),
        (checkpoint32.models[0], "error_rates"),
        (checkpoint32.metrics, "inertia"),
    ]
    for obj, attribute in targets:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, 1)
    assert checkpoint32.clustering.n_clusters == 2


def test_record_values(checkpoint32: lc.LumivorCheckpoint) -> None:
    embedding = checkpoint32.embedding
    assert (embedding.model, embedding.dtype, embedding.trust_remote_code) == ("test-embedder", "float32", False)
    clustering = checkpoint32.clustering
    assert (
        clustering.n_clusters,
        clustering.random_state,
        clustering.max_iter,
        clustering.n_init,
        clustering.algorithm,
        clustering.normalization,
    ) == (2, 42, 300, 10, "lloyd", "l2")
    metrics = checkpoint32.metrics
    assert (metrics.n_samples, metrics.cluster_sizes, metrics.silhouette_score, metrics.inertia) == (
        100,
        [50, 50],
        None,
        1.5,
    )
    model = checkpoint32.models[0]
    assert model.error_rates == [pytest.approx(0.1)] * 2
    # Single-precision values arrive as the exact double of the stored float.
    assert model.error_rates[0] == 0.10000000149011612


def test_lists_are_fresh_copies(checkpoint32: lc.LumivorCheckpoint) -> None:
    model = checkpoint32.models[0]
    model.error_rates.append(0.9)
    checkpoint32.metrics.cluster_sizes.append(7)
    assert len(model.error_rates) == 2
    assert checkpoint32.metrics.cluster_sizes == [50, 50]
    assert checkpoint32.models is not checkpoint32.models


@pytest.mark.parametrize(
    ("model_id", "provider", "name"),
    [("openai/gpt-4", "openai", "gpt-4"), ("gpt-4", "", "gpt-4"), ("a/b/c", "a", "b/c"), ("/x", "", "x")],
)
def test_model_id_split(model_id: str, provider: str, name: str) -> None:
    document = make_document()
    document["models"][0]["model_id"] = model_id
    model = checkpoint_of(document).models[0]
    assert (model.provider(), model.model_name()) == (provider, name)


def test_model_methods_are_methods(checkpoint32: lc.LumivorCheckpoint) -> None:
    model = checkpoint32.models[2]
    assert callable(model.provider)
    assert model.cost_per_1m_tokens() == pytest.approx(0.2)
    assert checkpoint32.models[1].cost_per_1m_tokens() == 9.0
