"""LumivorCheckpoint and load_checkpoint at the Python boundary."""

from __future__ import annotations

import gc
import json
import pathlib
from typing import Any, Callable

import numpy as np
import pytest

import lumivor_core_ext as lc
from documents import SAMPLE_DIR, checkpoint_of, make_document


def summary(checkpoint: lc.LumivorCheckpoint) -> tuple[Any, ...]:
    return (
        checkpoint.version,
        checkpoint.n_clusters,
        checkpoint.feature_dim,
        checkpoint.dtype,
        [m.model_id for m in checkpoint.models],
        checkpoint.cluster_centers.tolist(),
    )


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_cluster_centers_are_new_arrays(dtype: str) -> None:
    checkpoint = checkpoint_of(make_document(dtype))
    first = checkpoint.cluster_centers
    second = checkpoint.cluster_centers
    assert first.dtype == np.dtype(dtype)
    assert first.shape == (checkpoint.n_clusters, checkpoint.feature_dim)
    assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
    assert first is not second
    first[1, 0] = -1.0
    assert second[1, 0] == 10.0
    assert checkpoint.cluster_centers[1, 0] == 10.0
    del checkpoint
    gc.collect()
    assert second[1, 0] == 10.0


def test_derived_properties(checkpoint32: lc.LumivorCheckpoint) -> None:
    assert checkpoint32.embedding_model == "test-embedder"
    assert checkpoint32.random_state == 42
    assert checkpoint32.allow_trust_remote_code is False
    assert checkpoint32.silhouette_score == -1.0
    assert checkpoint32.metrics.silhouette_score is None
    assert checkpoint32.validate() is None


def test_records_keep_their_checkpoint_alive() -> None:
    checkpoint = checkpoint_of(make_document())
    embedding = checkpoint.embedding
    models = checkpoint.models
    del checkpoint
    gc.collect()
    assert embedding.model == "test-embedder"
    assert models[2].model_id == "meta/llama"


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_encodings_round_trip(dtype: str, tmp_path: pathlib.Path) -> None:
    checkpoint = checkpoint_of(make_document(dtype))
    data = checkpoint.to_msgpack_bytes()
    assert isinstance(data, bytes)
    text = checkpoint.to_json_string()
    assert isinstance(text, str)
    assert summary(lc.LumivorCheckpoint.from_msgpack_bytes(data)) == summary(checkpoint)
    assert summary(lc.LumivorCheckpoint.from_json_string(text)) == summary(checkpoint)

    class Subclass(bytes):
        pass

    assert summary(lc.LumivorCheckpoint.from_msgpack_bytes(Subclass(data))) == summary(checkpoint)

    checkpoint.to_msgpack_file(str(tmp_path / "c.msgpack"))
    checkpoint.to_json_file(str(tmp_path / "c.json"))
    assert (tmp_path / "c.msgpack").read_bytes() == data
    for name in ["c.msgpack", "c.json"]:
        assert summary(lc.load_checkpoint(str(tmp_path / name))) == summary(checkpoint)
    assert summary(lc.LumivorCheckpoint.from_msgpack_file(str(tmp_path / "c.msgpack"))) == summary(checkpoint)
    assert summary(lc.LumivorCheckpoint.from_json_file(str(tmp_path / "c.json"))) == summary(checkpoint)


def test_bundled_sample_encodings_match() -> None:
    from_json = lc.load_checkpoint(str(SAMPLE_DIR / "sample_checkpoint.json"))
    from_msgpack = lc.load_checkpoint(str(SAMPLE_DIR / "sample_checkpoint.msgpack"))
    assert from_json.to_msgpack_bytes() == from_msgpack.to_msgpack_bytes()
    from_msgpack.validate()


def test_uppercase_ending_is_read_as_json(checkpoint32: lc.LumivorCheckpoint, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "model.MSGPACK"
    path.write_bytes(checkpoint32.to_msgpack_bytes())
    with pytest.raises(RuntimeError, match="parse error"):
        lc.load_checkpoint(str(path))


ROOT_MISSING_MODELS = (
    b"\x84\xa9embedding\x81\xa5model\xa1m\xaaclustering\x81\xaan_clusters\x01\xa7routing\x80\xafcluster_centers\x80"
)


# One real call per row of the exception translation table that a caller can reach.
TRANSLATIONS: list[tuple[str, Callable[[], object], type[BaseException], str]] = [
    (
        "binding value error",
        lambda: lc.Lumivor64.from_checkpoint(checkpoint_of(make_document())),
        ValueError,
        "Lumivor<double> requires float64 checkpoint, but checkpoint dtype is float32",
    ),
    (
        "invalid_argument from a reader",
        lambda: lc.LumivorCheckpoint.from_json_string(json.dumps({**make_document(), "cluster_centers": []})),
        ValueError,
        "cluster_centers must be a non-empty array",
    ),
    (
        "invalid_argument from validation",
        lambda: lc.LumivorCheckpoint.from_json_string(json.dumps({**make_document(), "models": []})),
        ValueError,
        "models array cannot be empty",
    ),
    (
        "out_of_range for a missing MessagePack key",
        lambda: lc.LumivorCheckpoint.from_msgpack_bytes(ROOT_MISSING_MODELS),
        IndexError,
        "invalid map<K, T> key",
    ),
    (
        "runtime_error for a missing file",
        lambda: lc.load_checkpoint("/nonexistent/model.json"),
        RuntimeError,
        "Failed to open checkpoint file: /nonexistent/model.json",
    ),
    ("JSON library error", lambda: lc.LumivorCheckpoint.from_json_string("{"), RuntimeError, "parse error"),
    (
        "MessagePack library error",
        lambda: lc.LumivorCheckpoint.from_msgpack_bytes(b""),
        RuntimeError,
        "insufficient bytes",
    ),
    (
        "non-finite value refused by the JSON writer",
        lambda: lc.LumivorCheckpoint.from_msgpack_bytes(
            lc.LumivorCheckpoint.from_json_string(json.dumps(make_document()))
            .to_msgpack_bytes()
            .replace(b"\xca\x3f\x80\x00\x00", b"\xca\x7f\xc0\x00\x00", 1)
        ).to_json_string(),
        ValueError,
        "non-finite",
    ),
]


@pytest.mark.parametrize(("name", "call", "kind", "message"), TRANSLATIONS, ids=[row[0] for row in TRANSLATIONS])
def test_exception_translation(name: str, call: Callable[[], object], kind: type[BaseException], message: str) -> None:
    with pytest.raises(kind) as raised:
        call()
    assert message in str(raised.value)
    assert type(raised.value) is kind


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        (lc.load_checkpoint, pathlib.Path("model.json")),
        (lc.LumivorCheckpoint.from_json_file, b"model.json"),
        (lc.LumivorCheckpoint.from_json_string, None),
        (lc.LumivorCheckpoint.from_msgpack_bytes, bytearray(b"\x80")),
        (lc.LumivorCheckpoint.from_msgpack_bytes, memoryview(b"\x80")),
        (lc.LumivorCheckpoint.from_msgpack_bytes, "text"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(call: Callable[[Any], object], argument: Any) -> None:
    with pytest.raises(TypeError):
        call(argument)


def test_undecodable_messages_keep_their_exception_type(
    checkpoint32: lc.LumivorCheckpoint, tmp_path: pathlib.Path
) -> None:
    # A JSON parse error quotes the bytes it last read: here part of a MessagePack document.
    path = tmp_path / "model.json"
    path.write_bytes(b'{"version": "\xff\xfe')
    with pytest.raises(RuntimeError, match=r"parse error.*\\xff"):
        lc.load_checkpoint(str(path))
    # A MessagePack dtype is not checked for UTF-8 and shows up in messages.
    data = checkpoint32.to_msgpack_bytes().replace(b"\xa7float32", b"\xa7float\xff\xfe", 1)
    odd = lc.LumivorCheckpoint.from_msgpack_bytes(data)
    with pytest.raises(ValueError, match=r"got 'float\\xff\\xfe'"):
        odd.validate()
    with pytest.raises(ValueError, match=r"dtype is float\\xff\\xfe$"):
        lc.Lumivor32.from_checkpoint(odd)
