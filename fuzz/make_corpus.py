"""Writes the seed corpora of the fuzz targets into fuzz/corpus/TARGET/.

    .venv/bin/python fuzz/make_corpus.py

The seeds are the edge cases of the two checkpoint encodings (what reads, what fails and how),
plus the bundled sample reduced to three clusters of eight dimensions, and texts for the
tokenizer. The output is the same
on every run; the files are committed, and this script only needs running again when a seed
is added or changed. Run from anywhere: paths are taken from this file's place.
"""

from __future__ import annotations

import json
import shutil
import struct
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from packing import (  # noqa: E402
    INF32,
    NAN32,
    SIGNALLING_NAN32,
    Bin,
    F32,
    Map,
    Raw,
    centre_bin,
    msgpack_document,
    pack,
)

CORPUS = ROOT / "fuzz" / "corpus"
SAMPLE = ROOT / "examples" / "data" / "sample_checkpoint.json"


# --- The reduced sample and small documents ------------------------------------------------


def reduced_sample(n_clusters: int = 3, dim: int = 8) -> dict[str, Any]:
    """The bundled sample cut down to its first clusters and dimensions (JSON form)."""
    sample = json.loads(SAMPLE.read_text())
    sample["clustering"]["n_clusters"] = n_clusters
    sample["cluster_centers"] = [row[:dim] for row in sample["cluster_centers"][:n_clusters]]
    for model in sample["models"]:
        model["error_rates"] = model["error_rates"][:n_clusters]
    sample["metrics"]["cluster_sizes"] = sample["metrics"]["cluster_sizes"][:n_clusters]
    return sample


def small_json(dtype: str = "float32") -> dict[str, Any]:
    return {
        "version": "2.0",
        "embedding": {"model": "test-embedder", "dtype": dtype, "trust_remote_code": False},
        "clustering": {
            "n_clusters": 2,
            "random_state": 7,
            "max_iter": 100,
            "n_init": 3,
            "algorithm": "elkan",
            "normalization": "none",
        },
        "routing": {"cost_bias_min": 0.25, "cost_bias_max": 0.75},
        "models": [
            {
                "model_id": "openai/gpt-4",
                "cost_per_1m_input_tokens": 30,
                "cost_per_1m_output_tokens": 60,
                "error_rates": [0.1, 0.2],
            },
            {
                "model_id": "meta/llama",
                "cost_per_1m_input_tokens": 0.2,
                "cost_per_1m_output_tokens": 0.2,
                "error_rates": [0.3, 0.05],
            },
        ],
        "metrics": {"n_samples": 1000, "cluster_sizes": [600, 400], "silhouette_score": 0.5, "inertia": 12.5},
        "cluster_centers": [[0.5, -1.0, 2.0], [2.0, 0.25, -0.5]],
    }


def many_centres_json(dtype: str = "float32", n_clusters: int = 40, dim: int = 24) -> dict[str, Any]:
    """Enough centres and dimensions for a batch's product pass, the centres close together
    (several nearly equidistant from any point between them)."""
    document = small_json(dtype)
    document["clustering"]["n_clusters"] = n_clusters
    document["cluster_centers"] = [
        [1.0 + ((c * 7 + k * 3) % 11 - 5) / 1024 for k in range(dim)] for c in range(n_clusters)
    ]
    for m, model in enumerate(document["models"]):
        model["error_rates"] = [((c + m) % 9) / 10 for c in range(n_clusters)]
    document["metrics"]["cluster_sizes"] = [25] * n_clusters
    return document


def _get(node: Any, key: Any) -> Any:
    for k, v in node:
        if k == key:
            return v
    raise KeyError(key)


def deep_copy(value: Any) -> Any:
    if isinstance(value, Map):
        return Map((deep_copy(k), deep_copy(v)) for k, v in value)
    if isinstance(value, dict):
        return Map((k, deep_copy(v)) for k, v in value.items())
    if isinstance(value, list):
        return [deep_copy(v) for v in value]
    return value


def edit(document: Any, path: list[Any], value: Any = None, delete: bool = False) -> Map:
    """A copy of `document` with the entry at `path` replaced, added or (`delete`) removed."""
    copy = deep_copy(document)
    node: Any = copy
    for step in path[:-1]:
        node = node[step] if isinstance(step, int) else _get(node, step)
    last = path[-1]
    if isinstance(last, int):
        node[last] = value
        return copy
    index = next((i for i, (k, _) in enumerate(node) if k == last), None)
    if delete:
        del node[index]
    elif index is None:
        node.append((last, value))
    else:
        node[index] = (last, value)
    return copy


def with_bin_keys(value: Any) -> Any:
    if isinstance(value, dict):
        value = deep_copy(value)
    if isinstance(value, Map):
        return Map((Bin(k.encode()), with_bin_keys(v)) for k, v in value)
    if isinstance(value, list):
        return [with_bin_keys(v) for v in value]
    return value


def json_seeds() -> dict[str, str]:
    valid = small_json()
    minimal = {
        "embedding": {"model": "e"},
        "clustering": {"n_clusters": 1},
        "routing": {},
        "models": [
            {"model_id": "a/b", "cost_per_1m_input_tokens": 1, "cost_per_1m_output_tokens": 2, "error_rates": [0.5]}
        ],
        "cluster_centers": [[0.25, -1]],
    }

    def changed(change: Any) -> str:
        document = json.loads(json.dumps(valid))
        change(document)
        return json.dumps(document)

    def set_in(path: list[Any], value: Any) -> Any:
        def change(document: Any) -> None:
            node = document
            for step in path[:-1]:
                node = node[step]
            node[path[-1]] = value

        return change

    def drop(*keys: str) -> Any:
        def change(document: Any) -> None:
            for key in keys:
                del document[key]

        return change

    return {
        "valid.json": json.dumps(valid, indent=2),
        "valid_float64.json": changed(set_in(["embedding", "dtype"], "float64")),
        "minimal.json": json.dumps(minimal),
        "reduced_sample.json": json.dumps(reduced_sample()),
        "leading_comment.json": "// checkpoint\n" + json.dumps(minimal),
        "trailing_text.json": json.dumps(minimal) + " x",
        "root_array.json": json.dumps([minimal]),
        "missing_embedding_and_centres.json": changed(drop("embedding", "cluster_centers")),
        "dtype_null.json": changed(set_in(["embedding", "dtype"], None)),
        "metrics_null_members.json": changed(
            set_in(["metrics"], {"n_samples": None, "cluster_sizes": None, "silhouette_score": None, "inertia": None})
        ),
        "metrics_a_number.json": changed(set_in(["metrics"], 5)),
        "n_clusters_fraction.json": changed(set_in(["clustering", "n_clusters"], 2.9)),
        "n_clusters_true.json": changed(set_in(["clustering", "n_clusters"], True)),
        "trust_remote_code_number.json": changed(set_in(["embedding", "trust_remote_code"], 1)),
        "models_empty.json": changed(set_in(["models"], [])),
        "centres_empty.json": changed(set_in(["cluster_centers"], [])),
        "centres_ragged.json": changed(set_in(["cluster_centers", 1], [1.0])),
        "centres_row_a_number.json": changed(set_in(["cluster_centers", 1], 3)),
        "n_clusters_zero.json": changed(set_in(["clustering", "n_clusters"], 0)),
        "centre_true_float64.json": changed(
            lambda d: (set_in(["embedding", "dtype"], "float64")(d), set_in(["cluster_centers", 0, 0], True)(d))
        ),
        "dtype_float16.json": changed(set_in(["embedding", "dtype"], "float16")),
        "error_rate_above_one.json": changed(set_in(["models", 0, "error_rates", 1], 1.5)),
        "centre_beyond_float32.json": changed(set_in(["cluster_centers", 0, 1], 1e300)),
        "integers_beyond_32_bits.json": changed(
            lambda d: (
                set_in(["clustering", "random_state"], 1e10)(d),
                set_in(["clustering", "max_iter"], 18446744073709551615)(d),
                set_in(["clustering", "n_init"], -4294967291)(d),
                set_in(["metrics", "cluster_sizes"], [4294967338.5, -1e30])(d),
            )
        ),
        "unicode_model_id.json": changed(set_in(["models", 0, "model_id"], "ü/模型\u0000x")),
        "deep_unknown_value.json": changed(set_in(["extra"], json.loads("[" * 60 + "]" * 60))),
    }


def msgpack_seeds() -> dict[str, bytes]:
    valid = msgpack_document(small_json())
    valid64 = msgpack_document(small_json("float64"))
    minimal = Map(
        [
            ("embedding", {"model": "m"}),
            ("clustering", {"n_clusters": 1}),
            ("routing", {}),
            ("models", []),
            ("cluster_centers", {"rows": 1, "cols": 2, "data": centre_bin([[1.0, 2.0]])}),
        ]
    )
    centres = ["cluster_centers"]
    document = pack(valid)
    return {
        "valid.msgpack": document,
        "valid_float64.msgpack": pack(valid64),
        "minimal.msgpack": pack(minimal),
        "reduced_sample.msgpack": pack(msgpack_document(reduced_sample())),
        "trailing_bytes.msgpack": document + b"\xc1\xff\x00",
        "bin_keys.msgpack": pack(with_bin_keys(valid)),
        "repeated_keys.msgpack": pack(Map(list(valid.items()) + [("version", "3.1")])),
        "unknown_keys.msgpack": pack(
            edit(edit(valid, ["extra"], [None, {"x": 1}]), ["models", 0, "extra"], Map([(1, 2)]))
        ),
        "trust_remote_code_integer.msgpack": pack(edit(valid, ["embedding", "trust_remote_code"], 1)),
        "n_clusters_float.msgpack": pack(edit(valid, ["clustering", "n_clusters"], F32(5.0))),
        "cost_integer.msgpack": pack(edit(valid, ["models", 0, "cost_per_1m_input_tokens"], 3)),
        "n_clusters_beyond_32_bits.msgpack": pack(edit(valid, ["clustering", "n_clusters"], 2**31)),
        "int_forms.msgpack": pack(
            edit(
                edit(valid, ["clustering", "random_state"], Raw(b"\xcf\x00\x00\x00\x00\x7f\xff\xff\xff")),
                ["clustering", "max_iter"],
                Raw(b"\xd0\x05"),
            )
        ),
        "random_state_nil.msgpack": pack(edit(valid, ["clustering", "random_state"], None)),
        "missing_models_and_centres.msgpack": pack(edit(edit(valid, ["models"], delete=True), centres, delete=True)),
        "rows_zero.msgpack": pack(edit(edit(valid, centres + ["rows"], 0), centres + ["cols"], 4)),
        "rows_differ.msgpack": pack(edit(edit(valid, ["clustering", "n_clusters"], 4), centres + ["rows"], 3)),
        "data_as_str.msgpack": pack(edit(valid, centres + ["data"], "x" * 24)),
        "float64_size_mismatch.msgpack": pack(edit(valid, ["embedding", "dtype"], "float64")),
        "dimensions_too_large.msgpack": pack(
            edit(
                edit(
                    edit(edit(valid64, ["clustering", "n_clusters"], 2000000000), centres + ["rows"], 2000000000),
                    centres + ["cols"],
                    2000000000,
                ),
                centres + ["data"],
                Bin(b"\0" * 8),
            )
        ),
        "metrics_empty.msgpack": pack(edit(valid, ["metrics"], {})),
        "metrics_nil.msgpack": pack(edit(valid, ["metrics"], None)),
        "error_rates_short.msgpack": pack(edit(valid, ["models", 1, "error_rates"], [F32(2.0)])),
        "non_finite_values.msgpack": pack(
            edit(
                edit(
                    edit(
                        edit(valid, ["routing", "cost_bias_min"], NAN32),
                        ["models", 0, "cost_per_1m_input_tokens"],
                        INF32,
                    ),
                    ["metrics", "inertia"],
                    SIGNALLING_NAN32,
                ),
                centres + ["data"],
                Bin(struct.pack("<6I", 0x3F800000, 0x7F800001, 0x7FC00000, 0xFF800000, 0x80000000, 0)),
            )
        ),
        "long_strings.msgpack": pack(
            edit(edit(valid, ["clustering", "algorithm"], "k" * 300), ["models", 0, "model_id"], "m" * 40)
        ),
        "array_header_beyond_buffer.msgpack": b"\xdd\xff\xff\xff\xff",
        "map_header_beyond_buffer.msgpack": b"\xdf\xff\xff\xff\xff",
        "truncated.msgpack": document[: len(document) - 10],
        "deep_unknown_value.msgpack": pack(edit(valid, ["extra"], Raw(b"\x91" * 200 + b"\xc0"))),
    }


def rows_tail(rows: int, n_clusters: int) -> bytes:
    """Routing parameters as the fuzzer reads them, from the end: no model filter, cost bias
    0.5, and `rows` embeddings, each a copy of the next centre."""
    consumed = [0, 1, rows - 1]
    for row in range(rows):
        consumed += [row % n_clusters, 0, 1]
    return bytes(reversed(consumed))


def engine_seeds() -> dict[str, bytes]:
    """Checkpoints an engine can be built from, each followed by routing parameters (read
    from the end of the input by the fuzzer)."""
    valid = msgpack_document(small_json())
    valid64 = msgpack_document(small_json("float64"))
    sample = msgpack_document(reduced_sample())
    tails = [bytes(range(32)), bytes(range(255, 223, -1)), b"\x00" * 16 + b"\xff" * 16]
    checkpoints = {
        "valid": valid,
        "valid_float64": valid64,
        "reduced_sample": sample,
        "many_centres": msgpack_document(many_centres_json()),
        "many_centres_float64": msgpack_document(many_centres_json("float64")),
        "short_error_rates": edit(valid, ["models", 1, "error_rates"], [F32(0.1)]),
        "no_models": edit(valid, ["models"], []),
        "equal_costs": edit(
            edit(valid, ["models", 1, "cost_per_1m_input_tokens"], F32(30)),
            ["models", 1, "cost_per_1m_output_tokens"],
            F32(60),
        ),
        "non_finite_centres": edit(
            valid,
            ["cluster_centers", "data"],
            Bin(struct.pack("<6I", 0x7F800000, 0x7FC00000, 0, 0xFF800000, 0x3F800000, 0x7F7FFFFF)),
        ),
        "non_finite_model_values": edit(
            edit(valid, ["models", 0, "error_rates"], [NAN32, INF32]), ["models", 1, "cost_per_1m_output_tokens"], INF32
        ),
        "reversed_cost_bias": edit(valid, ["routing"], {"cost_bias_min": F32(2.0), "cost_bias_max": F32(-1.0)}),
        "dtype_mismatch": edit(valid, ["embedding", "dtype"], "Float32"),
    }
    seeds = {}
    for name, checkpoint in checkpoints.items():
        for i, tail in enumerate(
            tails
            if name in ("valid", "valid_float64", "reduced_sample", "many_centres", "many_centres_float64")
            else tails[:1]
        ):
            seeds[f"{name}_{i}.bin"] = pack(checkpoint) + tail
    # 45 rows over 40 centres: the 16-bit integer product takes them in two blocks, the
    # second block's rows scaled while the first block's products run.
    for dtype in ("float32", "float64"):
        document = msgpack_document(many_centres_json(dtype))
        seeds[f"many_centres_two_blocks_{dtype}.bin"] = pack(document) + rows_tail(45, 40)
    return seeds


def tokenizer_seeds() -> dict[str, bytes]:
    """Prompts and the text a tokenizer finds hard: every script and kind of character, special
    tokens and marks in the text, bytes that are not UTF-8, and (after byte 0x01) a unit that
    the fuzzer repeats to over 100,000 bytes."""
    texts = {
        "empty": b"",
        "prompt": b"What common area do most people keep a sofabed in? Answer with one word.",
        "spaces": b"  a  b   ",
        "emoji_cjk": "Is 🧑🏽‍🚀 an emoji? 日本語 😀".encode(),
        "combining_rtl": "e\u0301 a\u0308 مرحبا שלום \u202eabc".encode(),
        "controls_nul": b"\t\n\r\x07\x1b[0m\x7f\x00a\x00",
        "special_tokens": "<s>hi</s> <unk><s ▁▁ a▁b".encode(),
        "astral": "\U0010fffd\U0001d11e\ue000".encode(),
        "not_utf8": b"ab\xc3(\x80\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf",
        "cut_off": b"abc\xe2\x96",
        "huge_words": b"\x01The quick brown fox jumps over the lazy dog. ",
        "huge_letter": b"\x01a",
    }
    return {f"{name}.txt": data for name, data in texts.items()}


def main() -> None:
    for target, seeds in [
        ("json_reader", {k: v.encode() for k, v in json_seeds().items()}),
        ("msgpack_reader", msgpack_seeds()),
        ("engine", engine_seeds()),
        ("tokenizer", tokenizer_seeds()),
    ]:
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds, {sum(map(len, seeds.values()))} bytes")


if __name__ == "__main__":
    main()
