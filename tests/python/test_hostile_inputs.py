"""Checkpoint files that other jobs wrote, truncated, corrupted or made up to do harm: every one
ends in the documented Python exception, none crashes the interpreter, and reading a MessagePack
file takes memory in proportion to its size."""

from __future__ import annotations

import json
import math
import pathlib
import struct
import subprocess
import sys
import textwrap
from typing import Any, Callable

import numpy as np
import pytest

import lumivor_core_ext as lc
from documents import SAMPLE_DIR, make_document
from packing import INF32, NAN32, NEG_INF32, SIGNALLING_NAN32, Bin, F32, Map, Raw, msgpack_document, pack

SAMPLE_JSON = (SAMPLE_DIR / "sample_checkpoint.json").read_text()
SAMPLE_MSGPACK = (SAMPLE_DIR / "sample_checkpoint.msgpack").read_bytes()
SMALL_JSON = json.dumps(make_document())
SMALL_MSGPACK = pack(msgpack_document(make_document()))

# The exception types a loader may raise, by the module's translation table.
DOCUMENTED = (RuntimeError, ValueError, IndexError, OverflowError, MemoryError)


def load_msgpack(data: bytes) -> lc.LumivorCheckpoint:
    return lc.LumivorCheckpoint.from_msgpack_bytes(data)


def load_json(text: str) -> lc.LumivorCheckpoint:
    return lc.LumivorCheckpoint.from_json_string(text)


def raises(kind: type[BaseException], fragment: str | tuple[str, ...], call: Callable[[], object]) -> None:
    """Expects exactly `kind`, with a message holding the fragment (or one of them)."""
    with pytest.raises(DOCUMENTED) as raised:
        call()
    assert type(raised.value) is kind, f"{type(raised.value).__name__}: {raised.value}"
    fragments = (fragment,) if isinstance(fragment, str) else fragment
    assert any(f in str(raised.value) for f in fragments), str(raised.value)


# A document cut short ends before its last object is complete, wherever the cut falls; a
# header claiming more elements than the whole document could hold is refused on reading it.
CUT_SHORT = "insufficient bytes"


# --- Truncated files ------------------------------------------------------------------------


def cut_points(size: int, count: int) -> list[int]:
    """Every cut of a short document; `count` cuts spread over a long one, both ends included."""
    if size <= count:
        return list(range(size))
    return sorted({0, 1, size - 1, *(size * i // count for i in range(count))})


MSGPACK_DOCUMENTS = {"small": SMALL_MSGPACK, "sample": SAMPLE_MSGPACK}
JSON_DOCUMENTS = {"small": SMALL_JSON, "sample": SAMPLE_JSON.rstrip()}


@pytest.mark.parametrize("name", MSGPACK_DOCUMENTS)
def test_truncated_msgpack_bytes(name: str) -> None:
    document = MSGPACK_DOCUMENTS[name]
    for cut in cut_points(len(document), 400):
        raises(RuntimeError, CUT_SHORT, lambda: load_msgpack(document[:cut]))


@pytest.mark.parametrize("name", JSON_DOCUMENTS)
def test_truncated_json_strings(name: str) -> None:
    document = JSON_DOCUMENTS[name]
    for cut in cut_points(len(document), 200):
        raises(RuntimeError, "parse_error", lambda: load_json(document[:cut]))


@pytest.mark.parametrize(
    ("suffix", "document", "message"),
    [
        (".msgpack", SAMPLE_MSGPACK, CUT_SHORT),
        (".bin", SMALL_MSGPACK, CUT_SHORT),
        (".json", SAMPLE_JSON.rstrip().encode(), "parse_error"),
    ],
)
def test_truncated_files(suffix: str, document: bytes, message: str, tmp_path: pathlib.Path) -> None:
    path = tmp_path / f"checkpoint{suffix}"
    reader = lc.LumivorCheckpoint.from_json_file if suffix == ".json" else lc.LumivorCheckpoint.from_msgpack_file
    for cut in cut_points(len(document), 40):
        path.write_bytes(document[:cut])
        raises(RuntimeError, message, lambda: lc.load_checkpoint(str(path)))
        raises(RuntimeError, message, lambda: reader(str(path)))


# --- Empty files and things that are not files -----------------------------------------------


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("empty.msgpack", "insufficient bytes"),
        ("empty.bin", "insufficient bytes"),
        ("empty.json", "attempting to parse an empty input"),
        ("empty", "attempting to parse an empty input"),
    ],
)
def test_empty_files(name: str, message: str, tmp_path: pathlib.Path) -> None:
    path = tmp_path / name
    path.write_bytes(b"")
    raises(RuntimeError, message, lambda: lc.load_checkpoint(str(path)))


def test_empty_strings_and_bytes() -> None:
    raises(RuntimeError, "insufficient bytes", lambda: load_msgpack(b""))
    raises(RuntimeError, "attempting to parse an empty input", lambda: load_json(""))


@pytest.mark.parametrize(
    ("name", "call", "message"),
    [
        ("d.msgpack", lc.load_checkpoint, "Failed to open msgpack file: "),
        ("d.bin", lc.load_checkpoint, "Failed to open msgpack file: "),
        ("d.json", lc.load_checkpoint, "Failed to open checkpoint file: "),
        ("d", lc.LumivorCheckpoint.from_json_file, "Failed to open checkpoint file: "),
        ("d", lc.LumivorCheckpoint.from_msgpack_file, "Failed to open msgpack file: "),
    ],
)
def test_directories_as_paths(name: str, call: Callable[[str], object], message: str, tmp_path: pathlib.Path) -> None:
    path = tmp_path / name
    path.mkdir()
    raises(RuntimeError, message + str(path), lambda: call(str(path)))


@pytest.mark.parametrize(
    ("name", "method", "message"),
    [
        ("d.json", "to_json_file", "Failed to open checkpoint file for writing: "),
        ("d.msgpack", "to_msgpack_file", "Failed to open msgpack file for writing: "),
    ],
)
def test_writing_over_a_directory_fails_and_keeps_it(
    name: str, method: str, message: str, tmp_path: pathlib.Path
) -> None:
    path = tmp_path / name
    (path / "inside").mkdir(parents=True)
    checkpoint = load_json(SMALL_JSON)
    raises(RuntimeError, message + str(path), lambda: getattr(checkpoint, method)(str(path)))
    assert (path / "inside").is_dir()
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


# --- Lengths that the bytes cannot back ------------------------------------------------------


def copied(value: Any) -> Any:
    """A deep copy of a document; the byte and float markers are immutable and shared."""
    if isinstance(value, dict):
        return {k: copied(v) for k, v in value.items()}
    if isinstance(value, list) and not isinstance(value, Map):
        return [copied(v) for v in value]
    return value


def with_value(document: dict[str, Any], path: list[Any], value: Any) -> dict[str, Any]:
    """A copy of the document with the value at `path` replaced (or added)."""
    copy = copied(document)
    node: Any = copy
    for step in path[:-1]:
        node = node[step]
    node[path[-1]] = value
    return copy


SMALL = msgpack_document(make_document())

HUGE_LENGTHS = [
    ("array of 2^32-1 elements", Raw(b"\xdd\xff\xff\xff\xff"), CUT_SHORT),
    ("map of 2^32-1 entries", Raw(b"\xdf\xff\xff\xff\xff"), CUT_SHORT),
    ("array16 longer than the document", Raw(b"\xdc\xff\xff"), CUT_SHORT),
    ("map16 longer than the document", Raw(b"\xde\xff\xff"), CUT_SHORT),
    ("str of 2^32-1 bytes", Raw(b"\xdb\xff\xff\xff\xff"), "insufficient bytes"),
    ("bin of 2^32-1 bytes", Raw(b"\xc6\xff\xff\xff\xff"), "insufficient bytes"),
    ("ext of 2^32-1 bytes", Raw(b"\xc9\xff\xff\xff\xff\x01"), "insufficient bytes"),
]


@pytest.mark.parametrize(("name", "header", "message"), HUGE_LENGTHS, ids=[case[0] for case in HUGE_LENGTHS])
@pytest.mark.parametrize(
    "where",
    [
        [],
        ["models"],
        ["models", 0, "error_rates"],
        ["embedding", "model"],
        ["cluster_centers", "data"],
        ["metrics", "cluster_sizes"],
    ],
    ids=lambda where: "/".join(map(str, where)) or "root",
)
def test_huge_declared_lengths(where: list[Any], name: str, header: Raw, message: str) -> None:
    data = pack(header) if not where else pack(with_value(SMALL, where, header))
    assert len(data) < 1000
    raises(RuntimeError, message, lambda: load_msgpack(data))


def test_centre_dimensions_the_data_cannot_back() -> None:
    document = with_value(SMALL, ["cluster_centers", "rows"], 2000000000)
    document = with_value(document, ["cluster_centers", "cols"], 2000000000)
    document = with_value(document, ["clustering", "n_clusters"], 2000000000)
    raises(ValueError, "expected 16000000000000000000 bytes, got 24", lambda: load_msgpack(pack(document)))
    document = with_value(document, ["embedding", "dtype"], "float64")
    raises(ValueError, "dimensions too large", lambda: load_msgpack(pack(document)))


# --- Deep nesting -----------------------------------------------------------------------------

DEPTH = 200_000  # far deeper than a recursive reader's stack would survive


@pytest.mark.parametrize(
    ("where", "kind", "message"),
    [
        ([], RuntimeError, "cannot use value() with array"),
        (["models"], RuntimeError, "cannot use at() with array"),
        (["cluster_centers"], ValueError, "cluster_centers has 1 rows but n_clusters is 2"),
        (["metrics"], None, ""),
        (["extra"], None, ""),
    ],
)
def test_deeply_nested_json(where: list[str], kind: type[BaseException] | None, message: str) -> None:
    nested = "[" * DEPTH + "]" * DEPTH
    if not where:
        text = nested
    else:
        document = make_document()
        document[where[0]] = "NESTED"
        text = json.dumps(document).replace('"NESTED"', nested)
    if kind is None:
        assert load_json(text).n_clusters == 2
    else:
        raises(kind, message, lambda: load_json(text))


@pytest.mark.parametrize(("levels", "opener"), [(1_000_000, b"\x91"), (1_000_000, b"\x81"), (1_001, b"\x91")])
def test_deeply_nested_msgpack(levels: int, opener: bytes) -> None:
    raises(RuntimeError, "depth size overflow", lambda: load_msgpack(opener * levels + b"\xc0"))


def test_msgpack_nesting_limit() -> None:
    # The root map is the first of the 1000 levels a document may use.
    within = with_value(SMALL, ["extra"], Raw(b"\x91" * 999 + b"\xc0"))
    assert load_msgpack(pack(within)).n_clusters == 2
    beyond = with_value(SMALL, ["extra"], Raw(b"\x91" * 1000 + b"\xc0"))
    raises(RuntimeError, "depth size overflow", lambda: load_msgpack(pack(beyond)))


# --- Wrong types at every level ---------------------------------------------------------------

# What each JSON field holds, and the values of other types tried in its place.
JSON_FIELDS: list[tuple[list[Any], str]] = [
    ([], "root"),
    (["version"], "string"),
    (["embedding"], "section"),
    (["embedding", "model"], "string"),
    (["embedding", "dtype"], "string"),
    (["embedding", "trust_remote_code"], "boolean"),
    (["clustering"], "section"),
    (["clustering", "n_clusters"], "number"),
    (["clustering", "random_state"], "number"),
    (["clustering", "max_iter"], "number"),
    (["clustering", "n_init"], "number"),
    (["clustering", "algorithm"], "string"),
    (["clustering", "normalization"], "string"),
    (["routing"], "optional section"),
    (["routing", "cost_bias_min"], "number"),
    (["routing", "cost_bias_max"], "number"),
    (["models"], "array"),
    (["models", 1], "section"),
    (["models", 1, "model_id"], "string"),
    (["models", 1, "cost_per_1m_input_tokens"], "number"),
    (["models", 1, "cost_per_1m_output_tokens"], "number"),
    (["models", 1, "error_rates"], "array"),
    (["models", 1, "error_rates", 0], "number"),
    (["metrics"], "ignored"),
    (["metrics", "n_samples"], "metric number"),
    (["metrics", "cluster_sizes"], "metric array"),
    (["metrics", "cluster_sizes", 1], "number"),
    (["metrics", "inertia"], "metric number"),
    (["cluster_centers"], "centres"),
    (["cluster_centers", 0], "first row"),
    (["cluster_centers", 1], "row"),
    (["cluster_centers", 1, 2], "number"),
]

OTHER_JSON_VALUES: dict[str, list[Any]] = {
    "root": [None, 1, "x", []],
    "string": [None, 1, True, [], {}],
    "boolean": [None, 1, "true", [], {}],
    "number": [None, "1", [], {}],
    "metric number": ["1", [], {}],  # null stands for an absent metric
    "array": [None, 1, "x", {}],
    "metric array": [1, "x", {}],
    "section": [None, 1, "x", []],
    "optional section": [None, 1, "x", []],
    "ignored": [None, 1, "x", []],
    "centres": [None, 1, "x", {}],
    "first row": [None, 1, "x", {}],
    "row": [None, 1, "x", {}],
}

JSON_OUTCOMES: dict[str, tuple[type[BaseException] | None, str]] = {
    "root": (RuntimeError, "type_error.306"),
    "string": (RuntimeError, "type must be string"),
    "boolean": (RuntimeError, "type must be boolean"),
    "number": (RuntimeError, "type must be number"),
    "metric number": (RuntimeError, "type must be number"),
    "array": (RuntimeError, "type must be array"),
    "metric array": (RuntimeError, "type must be array"),
    "section": (RuntimeError, "type_error.304"),
    "optional section": (RuntimeError, "type_error.306"),
    "ignored": (None, ""),
    "centres": (ValueError, "cluster_centers must be a non-empty array"),
    "first row": (ValueError, "cluster_centers[0] must be a non-empty array"),
    "row": (ValueError, "cluster_centers[1] is not an array"),
}


def json_with(path: list[Any], value: Any) -> str:
    document: Any = make_document()
    if not path:
        return json.dumps(value)
    node = document
    for step in path[:-1]:
        node = node[step]
    node[path[-1]] = value
    return json.dumps(document)


JSON_TYPE_CASES = [(path, kind, value) for path, kind in JSON_FIELDS for value in OTHER_JSON_VALUES[kind]]


@pytest.mark.parametrize(
    ("path", "kind", "value"),
    JSON_TYPE_CASES,
    ids=[f"{'/'.join(map(str, p)) or 'root'}={json.dumps(v)}" for p, _, v in JSON_TYPE_CASES],
)
def test_json_wrong_types(path: list[Any], kind: str, value: Any) -> None:
    text = json_with(path, value)
    expected, message = JSON_OUTCOMES[kind]
    if expected is None:
        assert load_json(text).n_clusters == 2
    else:
        raises(expected, message, lambda: load_json(text))


# MessagePack: what each field holds and the values of other kinds tried in its place; every
# refusal is msgpack-cxx's type error, except where the reader checks the centre block itself.
MSGPACK_FIELDS: list[tuple[list[Any], str]] = [
    ([], "map"),
    (["version"], "string"),
    (["embedding"], "map"),
    (["embedding", "model"], "string"),
    (["embedding", "dtype"], "string"),
    (["embedding", "trust_remote_code"], "bool"),
    (["clustering"], "map"),
    (["clustering", "n_clusters"], "int"),
    (["clustering", "random_state"], "int"),
    (["clustering", "max_iter"], "int"),
    (["clustering", "n_init"], "int"),
    (["clustering", "algorithm"], "string"),
    (["clustering", "normalization"], "string"),
    (["routing"], "map"),
    (["routing", "cost_bias_min"], "float"),
    (["routing", "cost_bias_max"], "float"),
    (["models"], "array"),
    (["models", 2], "map"),
    (["models", 2, "model_id"], "string"),
    (["models", 2, "cost_per_1m_input_tokens"], "float"),
    (["models", 2, "cost_per_1m_output_tokens"], "float"),
    (["models", 2, "error_rates"], "array"),
    (["models", 2, "error_rates", 1], "float"),
    (["metrics"], "map"),
    (["metrics", "n_samples"], "int"),
    (["metrics", "cluster_sizes"], "array"),
    (["metrics", "cluster_sizes", 0], "int"),
    (["metrics", "inertia"], "float"),
    (["cluster_centers"], "map"),
    (["cluster_centers", "rows"], "int"),
    (["cluster_centers", "cols"], "int"),
    (["cluster_centers", "data"], "data"),
]

MSGPACK_VALUES: dict[str, Any] = {
    "nil": None,
    "bool": True,
    "int": 7,
    "big int": 2**40,
    "float 32": F32(1.5),
    "float 64": 1.5,
    "str": "x",
    "bin": Bin(b"x"),
    "array": [],
    "map": {},
    "ext": Raw(b"\xd4\x01\x00"),
}
ACCEPTED_KINDS = {
    "map": {"map"},
    "string": {"str", "bin"},
    "bool": {"bool"},
    "int": {"int"},
    "float": {"int", "big int", "float 32", "float 64"},
    "array": {"array"},
    "data": {"bin"},
}

MSGPACK_TYPE_CASES = [
    (path, kind, name) for path, kind in MSGPACK_FIELDS for name in MSGPACK_VALUES if name not in ACCEPTED_KINDS[kind]
]


@pytest.mark.parametrize(
    ("path", "kind", "name"),
    MSGPACK_TYPE_CASES,
    ids=[f"{'/'.join(map(str, p)) or 'root'}={n}" for p, _, n in MSGPACK_TYPE_CASES],
)
def test_msgpack_wrong_types(path: list[Any], kind: str, name: str) -> None:
    value = MSGPACK_VALUES[name]
    data = pack(value) if not path else pack(with_value(SMALL, path, value))
    if kind == "data":
        raises(ValueError, "cluster_centers data must be BIN type", lambda: load_msgpack(data))
    else:
        raises(RuntimeError, "bad_cast", lambda: load_msgpack(data))


# --- NaN and infinity in every numeric field --------------------------------------------------

NON_FINITE = {"nan": NAN32, "signalling nan": SIGNALLING_NAN32, "inf": INF32, "-inf": NEG_INF32}
NON_FINITE_CENTRE_BITS = {"nan": 0x7FC00000, "signalling nan": 0x7F800001, "inf": 0x7F800000, "-inf": 0xFF800000}

# The field, and how the JSON writer names it when it refuses the value.
NUMERIC_FIELDS: list[tuple[list[Any], str]] = [
    (["routing", "cost_bias_min"], "routing.cost_bias_min"),
    (["routing", "cost_bias_max"], "routing.cost_bias_max"),
    (["models", 1, "cost_per_1m_input_tokens"], "models[1].cost_per_1m_input_tokens"),
    (["models", 1, "cost_per_1m_output_tokens"], "models[1].cost_per_1m_output_tokens"),
    (["models", 1, "error_rates", 1], "models[1].error_rates[1]"),
    (["metrics", "silhouette_score"], "metrics.silhouette_score"),
    (["metrics", "inertia"], "metrics.inertia"),
    (["cluster_centers", "data"], "cluster_centers[1][2]"),
]


def with_non_finite(path: list[Any], name: str) -> bytes:
    if path == ["cluster_centers", "data"]:
        centres = np.array(make_document()["cluster_centers"], dtype=np.float32)
        centres.view(np.uint32)[1, 2] = NON_FINITE_CENTRE_BITS[name]
        return pack(with_value(SMALL, path, Bin(centres.tobytes())))
    return pack(with_value(SMALL, path, NON_FINITE[name]))


@pytest.mark.parametrize("name", NON_FINITE)
@pytest.mark.parametrize(("path", "label"), NUMERIC_FIELDS, ids=[f[1] for f in NUMERIC_FIELDS])
def test_non_finite_values(path: list[Any], label: str, name: str) -> None:
    checkpoint = load_msgpack(with_non_finite(path, name))
    raises(ValueError, f"Cannot write non-finite value to JSON: {label}", checkpoint.to_json_string)
    assert load_msgpack(checkpoint.to_msgpack_bytes()).to_msgpack_bytes() == checkpoint.to_msgpack_bytes()

    # Routing still answers with every model, and the result of a batch is that of each row.
    engine = lc.Lumivor32.from_checkpoint(checkpoint)
    embeddings = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [9.0, 0.5, 0.0]], dtype=np.float32)
    results = [engine.route(e, cost_bias=0.5) for e in embeddings]
    for result in results:
        assert sorted([result.selected_model, *result.alternatives]) == sorted(engine.get_supported_models())
        assert math.isfinite(result.cluster_distance)
    batch = engine.route_batch(embeddings, cost_bias=0.5)
    assert [(r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance) for r in batch] == [
        (r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance) for r in results
    ]
    if path == ["cluster_centers", "data"]:
        # A centre that holds a non-finite value is never the nearest.
        assert [r.cluster_id for r in results] == [0, 0, 0]
    if path == ["models", 1, "error_rates", 1]:
        # On cluster 1 the model scores -inf, +inf or NaN: first, or after every other.
        ranked = [results[1].selected_model, *results[1].alternatives]
        assert ranked.index("anthropic/claude") == (0 if name == "-inf" else 2)
        raises(ValueError, "Model 1 error_rate[1]", checkpoint.validate)


def test_non_finite_cost_bias_still_ranks_every_model() -> None:
    engine = lc.Lumivor32.from_checkpoint(load_json(SMALL_JSON))
    for cost_bias in [math.nan, math.inf, -math.inf]:
        result = engine.route(np.zeros(3, dtype=np.float32), cost_bias=cost_bias)
        assert sorted([result.selected_model, *result.alternatives]) == sorted(engine.get_supported_models())


def test_embedding_without_a_comparable_centre() -> None:
    engine = lc.Lumivor32.from_checkpoint(load_json(SMALL_JSON))
    for value in [math.nan, math.inf]:
        raises(RuntimeError, "no valid cluster", lambda: engine.route(np.array([value, 0, 0], dtype=np.float32)))
        raises(
            RuntimeError,
            "no valid cluster",
            lambda: engine.route_batch(np.array([[0, 0, 0], [value, 0, 0]], dtype=np.float32)),
        )


# --- Strings that are not UTF-8 --------------------------------------------------------------

NOT_UTF8 = Bin(b"openai/\xff\xfe")

# MessagePack strings are read as bytes, unchecked; Python sees them only through str, so
# reading one raises UnicodeDecodeError, which is a ValueError.
STRING_FIELDS: list[tuple[list[Any], Callable[[lc.LumivorCheckpoint], object]]] = [
    (["version"], lambda c: c.version),
    (["embedding", "model"], lambda c: c.embedding_model),
    (["clustering", "algorithm"], lambda c: c.clustering.algorithm),
    (["clustering", "normalization"], lambda c: c.clustering.normalization),
    (["models", 0, "model_id"], lambda c: c.models[0].model_name()),
    (
        ["models", 0, "model_id"],
        lambda c: lc.Lumivor32.from_checkpoint(c).route(np.zeros(3, dtype=np.float32), cost_bias=0.0).selected_model,
    ),
    (["models", 0, "model_id"], lambda c: lc.Lumivor32.from_checkpoint(c).get_supported_models()),
    (
        ["models", 1, "model_id"],
        lambda c: lc.Lumivor32.from_checkpoint(c)
        .route_batch(np.zeros((2, 3), dtype=np.float32), cost_bias=0.0)[1]
        .alternatives,
    ),
]


@pytest.mark.parametrize(
    ("path", "getter"), STRING_FIELDS, ids=[f"{'/'.join(map(str, p))}-{i}" for i, (p, _) in enumerate(STRING_FIELDS)]
)
def test_strings_that_are_not_utf8(path: list[Any], getter: Callable[[lc.LumivorCheckpoint], object]) -> None:
    data = pack(with_value(SMALL, path, NOT_UTF8))
    checkpoint = load_msgpack(data)
    with pytest.raises(ValueError):
        getter(checkpoint)
    checkpoint.validate()
    written = checkpoint.to_msgpack_bytes()
    assert NOT_UTF8 in written and load_msgpack(written).to_msgpack_bytes() == written
    raises(RuntimeError, "invalid UTF-8 byte", checkpoint.to_json_string)


def test_dtype_that_is_not_utf8() -> None:
    checkpoint = load_msgpack(pack(with_value(SMALL, ["embedding", "dtype"], NOT_UTF8)))
    with pytest.raises(ValueError):
        checkpoint.dtype
    raises(ValueError, r"got 'openai/\xff\xfe'", checkpoint.validate)
    raises(ValueError, r"checkpoint dtype is openai/\xff\xfe", lambda: lc.Lumivor32.from_checkpoint(checkpoint))


# --- Memory while reading hostile MessagePack files -------------------------------------------

HOSTILE_SIZE = 8 << 20  # large enough that 32 bytes per byte dwarfs the interpreter's own use
MEMORY_SLACK = 64 << 20


def padded(document: bytes, size: int = HOSTILE_SIZE) -> bytes:
    """The document followed by bytes the reader ignores, to make the file `size` bytes."""
    return document + b"\x00" * (size - len(document))


def root_with(key: str, value_bytes: bytes) -> bytes:
    """The small document with `key` set to raw bytes that may be very long."""
    return pack(with_value(SMALL, [key], Raw(value_bytes)))


def many(count: int, element: bytes, array: bool = True) -> bytes:
    return (b"\xdd" if array else b"\xdf") + struct.pack(">I", count) + element * count


def large_checkpoint(data_size: int) -> bytes:
    """A checkpoint of two centres of HOSTILE_SIZE / 8 columns, with `data_size` bytes of data."""
    document = with_value(
        SMALL, ["cluster_centers"], {"rows": 2, "cols": HOSTILE_SIZE // 8, "data": Bin(bytes(data_size))}
    )
    return pack(document)


def hostile_files() -> dict[str, tuple[bytes, str]]:
    n = HOSTILE_SIZE // 2
    big = large_checkpoint(HOSTILE_SIZE)
    nested_level = b"\xdd" + struct.pack(">I", n)
    return {
        "array header of 2^32-1 elements": (b"\xdd\xff\xff\xff\xff", CUT_SHORT),
        "900 nested arrays each claiming half the file": (padded(nested_level * 900), "insufficient bytes"),
        "a million nested arrays": (b"\x91" * 1_000_000, "depth size overflow"),
        "models as millions of nils": (root_with("models", many(HOSTILE_SIZE - 200, b"\xc0")), "bad_cast"),
        "models as millions of empty maps": (
            root_with("models", many(HOSTILE_SIZE - 200, b"\x80")),
            "invalid map<K, T> key",
        ),
        "error rates as millions of nils": (
            pack(with_value(SMALL, ["models", 0, "error_rates"], Raw(many(HOSTILE_SIZE - 200, b"\xc0")))),
            "bad_cast",
        ),
        "cluster sizes of millions of integers": (
            root_with("metrics", b"\x81\xadcluster_sizes" + many(HOSTILE_SIZE - 200, b"\x07")),
            "",
        ),
        "map of millions of nil keys": (many(n - 10, b"\xc0\xc0", array=False), "bad_cast"),
        "root map of millions of distinct keys": (
            b"\xdf"
            + struct.pack(">I", HOSTILE_SIZE // 5)
            + b"".join(b"\xa3" + i.to_bytes(3, "big") + b"\xc0" for i in range(HOSTILE_SIZE // 5)),
            "invalid map<K, T> key",
        ),
        "large checkpoint cut short": (big[: len(big) // 2], "insufficient bytes"),
        "large checkpoint with a bin one byte short": (large_checkpoint(HOSTILE_SIZE - 1), "data size mismatch"),
    }


HOSTILE_FILES = hostile_files()

# Linux carries a process's peak resident size across exec, so a child forked straight from
# this (large) test process would report the test process's peak as its own. The child is
# therefore started by a small launcher, whose own peak is all it inherits.
LAUNCHER = textwrap.dedent("""
    import subprocess, sys
    child = subprocess.run([sys.executable, "-c", sys.argv[1], *sys.argv[2:]],
                           capture_output=True, text=True)
    sys.stdout.write(child.stdout)
    sys.stderr.write(child.stderr)
    sys.exit(child.returncode)
""")

CHILD = textwrap.dedent("""
    import json, resource, sys
    import lumivor_core_ext as lc

    path, allowance = sys.argv[1], int(sys.argv[2])
    # A safety net for the machine, not the measure: address space well beyond the allowance
    # is refused, so a reader that reserves absurd amounts fails with MemoryError here.
    with open("/proc/self/status") as status:
        size_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = size_kib * 1024 + 4 * allowance
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    before_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        lc.load_checkpoint(path)
        outcome = "read"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"outcome": outcome, "before_kib": before_kib, "peak_kib": peak_kib}))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and ru_maxrss in KiB")
@pytest.mark.parametrize("name", HOSTILE_FILES)
def test_memory_while_reading_hostile_msgpack(name: str, tmp_path: pathlib.Path) -> None:
    data, message = HOSTILE_FILES[name]
    path = tmp_path / "hostile.msgpack"
    path.write_bytes(data)
    allowance = 32 * len(data) + MEMORY_SLACK
    child = subprocess.run(
        [sys.executable, "-c", LAUNCHER, CHILD, str(path), str(allowance)], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    if message:
        assert report["outcome"].split(":")[0] in {"RuntimeError", "ValueError", "IndexError"}
        assert message in report["outcome"]
    else:
        assert report["outcome"] == "read"
    peak = report["peak_kib"] * 1024
    assert peak <= allowance, (
        f"{name}: {len(data)} bytes read with a peak of {peak >> 20} MiB, "
        f"over the {allowance >> 20} MiB allowed ({report['before_kib'] >> 10} MiB before "
        f"loading); outcome {report['outcome']}"
    )
