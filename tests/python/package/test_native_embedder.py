"""The static embedder in the engine: the reference tokenizer's ids, the Python path's vectors, and
the same checkpoints and decisions; a tokenizer of another kind left to the Python path."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest
from safetensors.numpy import load_file, save_file
from tokenizers import Tokenizer

import lumivor
from lumivor import _native
from lumivor.embedders import DEFAULT_EMBEDDER, make_embedder, native
from lumivor.embedders.static import StaticEmbedder

DEMO = Path(__file__).resolve().parents[3] / "examples" / "data" / "llmrouter_dc"
_found = importlib.util.find_spec("wordllama")
assert _found is not None and _found.submodule_search_locations
WORDLLAMA = Path(next(iter(_found.submodule_search_locations)))
TOKENIZER = WORDLLAMA / "tokenizers" / "l2_supercat_tokenizer_config.json"
WEIGHTS = WORDLLAMA / "weights" / "l2_supercat_256.safetensors"

HARD = {
    "empty": "",
    "one space": " ",
    "only spaces": " " * 9,
    "spaces around": "  a  b  ",
    "emoji": "Is 🧑🏽‍🚀 an emoji? 😀👍🏿🇫🇷",
    "CJK": "日本語のテキストと中文文本，한국어",
    "combining marks": "e\u0301 a\u0308 Z\u0334\u0321\u031b\u032e\u0347a\u0337l\u0338g\u0335o\u0336",
    "right-to-left": "مرحبا بالعالم שלום עולם \u202eabc\u202c",
    "control characters": "\t\n\r\x07\x1b[0m\x7f\x85\u200b\u2028\ufeff",
    "NUL": "a\x00b\x00",
    "special tokens": "<s>hi</s> <unk><s <<s>>",
    "the space mark": "▁▁ a▁b ▁",
    "private use and astral": "\ue000\U0010fffd\U0001d11e\U0001f9ec",
    "100k characters": ("The quick brown fox jumps over the lazy dog. Ünïcödé 漢字 🙂 \n" * 1700)[:100_000],
    "100k of one letter": "a" * 100_000,
}
TRUNCATIONS = [(None, "start"), (256, "end"), (256, "start"), (8, "end"), (8, "start")]


def bundled_prompts() -> list[str]:
    """Every distinct prompt of the bundled real sets."""
    frames = [pd.read_parquet(DEMO / name) for name in ("train.parquet", "test.parquet")]
    frames.append(pd.read_json(DEMO / "prompts.jsonl", lines=True))
    return list(dict.fromkeys(p for frame in frames for p in frame["prompt"]))


@pytest.fixture(scope="module")
def texts() -> list[str]:
    return bundled_prompts() + list(HARD.values())


def reference(max_tokens: int | None, keep: str, path: Path = TOKENIZER) -> Tokenizer:
    """The `tokenizers` library's tokenizer, set up as the Python path sets it up."""
    tokenizer = Tokenizer.from_file(str(path))
    tokenizer.no_padding()
    if max_tokens is None:
        tokenizer.no_truncation()
    else:
        tokenizer.enable_truncation(max_tokens, direction="left" if keep == "end" else "right")
    return tokenizer


def engine(max_tokens: int | None = None, keep: str = "start") -> _native.StaticEmbedder:
    return _native.StaticEmbedder(str(TOKENIZER), str(WEIGHTS), max_tokens=max_tokens or 0, keep_end=keep == "end")


@pytest.fixture
def python_path(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[[str], Any]]:
    """Builds embedders as they are built where the engine cannot read the tokenizer."""

    def build(spec: str) -> Any:
        with monkeypatch.context() as patched:
            patched.setattr(native, "load", lambda *args: None)
            embedder = make_embedder(spec)
        assert isinstance(embedder, StaticEmbedder) and embedder.native is None
        return embedder

    yield build


@pytest.mark.parametrize(("max_tokens", "keep"), TRUNCATIONS)
def test_token_ids_are_the_reference_tokenizers(texts: list[str], max_tokens: int | None, keep: str) -> None:
    ours = engine(max_tokens, keep)
    expected = [e.ids for e in reference(max_tokens, keep).encode_batch(texts, add_special_tokens=False)]
    names = {text: name for name, text in HARD.items()}
    differ = [names.get(text, text[:60]) for text, ids in zip(texts, expected) if ours.token_ids(text) != ids]
    assert not differ, f"{len(differ)} of {len(texts)} texts differ, such as {differ[:3]}"


@pytest.mark.parametrize("text", ["\ud800", "a\udfffb", "ok \udc80\udc80"])
def test_lone_surrogates_are_refused_as_the_reference_refuses_them(text: str) -> None:
    with pytest.raises(TypeError):
        reference(None, "start").encode(text, add_special_tokens=False)
    with pytest.raises(TypeError, match="text 2 of 2 is not valid Unicode: it holds a lone surrogate"):
        engine().embed(["fine", text])
    with pytest.raises(TypeError, match="lone surrogate"):
        make_embedder(DEFAULT_EMBEDDER).embed([text])
    with pytest.raises(TypeError, match="text 1 of 1 is not a str"):
        engine().embed([b"bytes"])  # type: ignore[list-item]


@pytest.mark.parametrize(
    "spec", [DEFAULT_EMBEDDER, "wordllama:l2_supercat_256", "wordllama:l2_supercat_256?max_tokens=8"]
)
def test_vectors_are_the_python_paths(texts: list[str], spec: str, python_path: Callable[[str], Any]) -> None:
    ours = make_embedder(spec)
    assert isinstance(ours, StaticEmbedder) and ours.native is not None
    theirs = python_path(spec)
    vectors = ours.embed(texts)
    expected = theirs.embed(texts)
    assert vectors.dtype == np.float32 and vectors.shape == expected.shape == (len(texts), 256)
    np.testing.assert_allclose(vectors, expected, rtol=0, atol=1e-6)
    assert not vectors[texts.index("")].any()
    ours.native.threads = 3
    np.testing.assert_array_equal(ours.embed(texts), vectors)
    assert ours.embed([]).shape == theirs.embed([]).shape == (0, 256)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unit_rows_are_numpys_bit_for_bit(texts: list[str], dtype: type[np.floating[Any]]) -> None:
    ours = make_embedder(DEFAULT_EMBEDDER)
    assert isinstance(ours, StaticEmbedder)
    words = [t for t in texts if t]
    vectors = ours.embed(words).astype(np.float64)
    expected = (vectors / np.sqrt(np.add.reduce(vectors * vectors, axis=1, keepdims=True))).astype(dtype)
    unit = ours.embed_unit(words, dtype)
    assert unit is not None and unit.dtype == dtype
    assert unit.tobytes() == expected.tobytes()  # the same bits, not merely close ones
    assert ours.embed_unit(["a", ""], dtype) is None  # a text without tokens: the caller's to treat


def test_a_router_normalises_one_prompt_in_the_engine_with_the_same_result(
    texts: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    checkpoint = lumivor.train(
        lumivor.read_outcomes(DEMO / "train.parquet"), lumivor.read_prices(DEMO / "prices.json"),
        lumivor.EmbeddingSource(), lumivor.Settings(n_clusters=8),
    )  # fmt: skip
    router = lumivor.Router(checkpoint)
    assert router.source.embed_unit(router.embedder, [texts[0]], np.float32) is not None
    engine_made = [router.vectors([text]) for text in texts]
    monkeypatch.setattr(StaticEmbedder, "embed_unit", lambda self, texts, dtype: None)
    for text, vectors in zip(texts, engine_made):
        assert vectors.tobytes() == router.vectors([text]).tobytes(), text[:60]


def test_a_float32_table_is_read_in_place(tmp_path: Path) -> None:
    table = load_file(str(WEIGHTS))["embedding.weight"]
    save_file({"embedding.weight": table.astype(np.float32)}, str(tmp_path / "f32.safetensors"))
    mapped = _native.StaticEmbedder(str(TOKENIZER), str(tmp_path / "f32.safetensors"))
    converted = engine()
    assert mapped.mapped and not converted.mapped
    assert (mapped.rows, mapped.dim) == (converted.rows, converted.dim) == (32000, 256)
    texts = bundled_prompts()[:200]
    np.testing.assert_array_equal(mapped.embed(texts), converted.embed(texts))


def test_training_and_routing_give_the_python_paths_checkpoint_and_decisions(python_path: Callable[[str], Any]) -> None:
    outcomes = lumivor.read_outcomes(DEMO / "train.parquet")
    prices = lumivor.read_prices(DEMO / "prices.json")
    ours = lumivor.EmbeddingSource(embedder=make_embedder(DEFAULT_EMBEDDER))
    theirs = lumivor.EmbeddingSource(embedder=python_path(DEFAULT_EMBEDDER))
    checkpoint = lumivor.train(outcomes, prices, ours, lumivor.Settings(n_clusters=12))
    assert (
        checkpoint.to_json_string()
        == lumivor.train(outcomes, prices, theirs, lumivor.Settings(n_clusters=12)).to_json_string()
    )
    prompts = bundled_prompts()
    routers = [lumivor.Router(checkpoint, source) for source in (ours, theirs)]
    decisions = [[d.to_dict() for d in r.decisions(r.embed(prompts), [0.0, 0.1, 1.0])] for r in routers]
    assert decisions[0] == decisions[1]
    assert len({d["selected_model"] for d in decisions[0]}) > 2


OTHER_KINDS: list[tuple[str, Callable[[dict[str, Any]], None], str]] = [
    ("pre-tokenizer", lambda d: d.update(pre_tokenizer={"type": "Whitespace"}), "has a pre-tokenizer"),
    ("normalizer", lambda d: d.update(normalizer={"type": "NFKC"}), "has a NFKC normalizer"),
    ("model", lambda d: d["model"].update(type="Unigram"), "model is Unigram"),
]


@pytest.mark.parametrize(("edit", "message"), [pytest.param(e, m, id=i) for i, e, m in OTHER_KINDS])
def test_a_tokenizer_of_another_kind_is_refused(
    tmp_path: Path, edit: Callable[[dict[str, Any]], None], message: str
) -> None:
    document = json.loads(TOKENIZER.read_text())
    edit(document)
    (tmp_path / "tokenizer.json").write_text(json.dumps(document))
    with pytest.raises(_native.UnsupportedTokenizer, match=message):
        _native.StaticEmbedder(str(tmp_path / "tokenizer.json"), str(WEIGHTS))
    assert issubclass(_native.UnsupportedTokenizer, ValueError)
    assert native.load(tmp_path / "tokenizer.json", WEIGHTS, 256, "end") is None


def test_the_package_embeds_with_a_tokenizer_of_another_kind_through_the_python_path(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # An installed model whose tokenizer splits on white space first.
    (tmp_path / "tokenizers").mkdir()
    (tmp_path / "weights").mkdir()
    document = json.loads(TOKENIZER.read_text())
    document["pre_tokenizer"] = {"type": "Whitespace"}
    tokenizer = tmp_path / "tokenizers" / TOKENIZER.name
    tokenizer.write_text(json.dumps(document))
    (tmp_path / "weights" / WEIGHTS.name).symlink_to(WEIGHTS)
    real_find_spec = importlib.util.find_spec

    def find_spec(name: str, package: str | None = None) -> importlib.machinery.ModuleSpec | None:
        if name == "wordllama":
            spec = importlib.machinery.ModuleSpec("wordllama", None, is_package=True)
            spec.submodule_search_locations = [str(tmp_path)]
            return spec
        return real_find_spec(name, package)

    monkeypatch.setattr(importlib.util, "find_spec", find_spec)
    embedder = make_embedder("wordllama:l2_supercat_256")
    assert isinstance(embedder, StaticEmbedder) and embedder.native is None
    texts = ["Split first, then merge.", "a  b"]
    table = load_file(str(WEIGHTS))["embedding.weight"].astype(np.float32)
    expected = [
        table[e.ids].mean(axis=0)
        for e in reference(None, "start", tokenizer).encode_batch(texts, add_special_tokens=False)
    ]
    np.testing.assert_array_equal(embedder.embed(texts), expected)
