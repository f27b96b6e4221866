"""Embedders: their names, truncation, the cache, the HTTP endpoint and remote-code opt-in."""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import json
import re
import threading
from collections.abc import Iterator, Sequence
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import numpy as np
import pytest

import lumivor
from lumivor.embedders import EMBEDDER_KINDS, EmbedderSpec, embed_texts, make_embedder


@pytest.mark.parametrize(
    ("spec", "parsed", "canonical"),
    [
        ("wordllama:l2_supercat_256", EmbedderSpec("wordllama", "l2_supercat_256"), "wordllama:l2_supercat_256"),
        (
            "sentence-transformers:org/name?max_tokens=128&keep=end",
            EmbedderSpec("sentence-transformers", "org/name", 128, "end"),
            "sentence-transformers:org/name?max_tokens=128&keep=end",
        ),
        (
            "openai:text-embedding-3-small?keep=start",
            EmbedderSpec("openai", "text-embedding-3-small"),
            "openai:text-embedding-3-small",
        ),
        ("precomputed", EmbedderSpec("precomputed", ""), "precomputed"),
        (
            "sentence-transformers/all-MiniLM-L12-v2",
            EmbedderSpec("sentence-transformers", "sentence-transformers/all-MiniLM-L12-v2"),
            "sentence-transformers:sentence-transformers/all-MiniLM-L12-v2",
        ),
    ],
)
def test_spec_strings_parse_and_print_back(spec: str, parsed: EmbedderSpec, canonical: str) -> None:
    assert EmbedderSpec.parse(spec) == parsed
    assert str(parsed) == canonical


@pytest.mark.parametrize(
    ("spec", "message"),
    [
        ("glove:6B", "unknown embedder"),
        ("openai:", "needs a model name"),
        ("wordllama:x?max_tokens=0", "max_tokens must be a positive integer"),
        ("wordllama:x?max_tokens=many", "max_tokens must be a positive integer"),
        ("wordllama:x?keep=middle", "keep must be 'start' or 'end'"),
        ("wordllama:x?pool=max", "unknown option 'pool'"),
    ],
)
def test_bad_spec_strings_say_what_is_wrong(spec: str, message: str) -> None:
    with pytest.raises(lumivor.LumivorError, match=message):
        EmbedderSpec.parse(spec)


def test_default_embedder_keeps_the_end_of_long_prompts() -> None:
    shared = "Answer the following question about physics. " * 100
    question = "What is the speed of light in vacuum?"
    keep_end = make_embedder("wordllama:l2_supercat_256?max_tokens=8&keep=end")
    keep_start = make_embedder("wordllama:l2_supercat_256?max_tokens=8")
    end = keep_end.embed([shared + question, "Other shared text. " * 100 + question, shared + "Name a prime."])
    start = keep_start.embed([shared + question, shared + "Name a prime."])
    assert end.shape == (3, 256) and end.dtype == np.float32
    # Keeping the end, the last eight tokens (all of the question's) decide; keeping the start,
    # the shared text hides the question.
    np.testing.assert_array_equal(end[0], end[1])
    assert not np.array_equal(end[0], end[2])
    np.testing.assert_array_equal(start[0], start[1])


class CountingEmbedder:
    """A stand-in embedder: each text's length and its first character's code; counts its calls."""

    spec = "counting"
    trust_remote_code = False

    def __init__(self) -> None:
        self.seen: list[str] = []

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        self.seen.extend(texts)
        return np.array([[len(t), ord(t[0])] for t in texts], dtype=np.float32)


def test_embedding_embeds_each_distinct_text_once_and_reuses_the_cache(tmp_path: Path) -> None:
    texts = ["bb", "a", "bb", "ccc", "a"]
    cache = lumivor.EmbeddingCache(tmp_path / "cache.sqlite")
    embedder = CountingEmbedder()
    first = embed_texts(embedder, texts, cache=cache, batch_size=2)
    np.testing.assert_array_equal(first, [[2, 98], [1, 97], [2, 98], [3, 99], [1, 97]])
    assert embedder.seen == ["bb", "a", "ccc"]
    cache.close()
    again = CountingEmbedder()
    second = embed_texts(again, ["ccc", "dddd", "a"], cache=lumivor.EmbeddingCache(tmp_path / "cache.sqlite"))
    assert again.seen == ["dddd"]
    np.testing.assert_array_equal(second, [[3, 99], [4, 100], [1, 97]])
    # Another embedder never reads this one's vectors.
    other = CountingEmbedder()
    other.spec = "counting?max_tokens=1"
    embed_texts(other, ["a"], cache=lumivor.EmbeddingCache(tmp_path / "cache.sqlite"))
    assert other.seen == ["a"]


@pytest.mark.parametrize(
    ("texts", "seen"),
    [
        (["bb", "a", "ccc", "dddd", "e"], ["bb", "a", "ccc", "dddd", "e"]),  # batches joined in order
        (["bb", "a", "bb", "ccc", "a"], ["bb", "a", "ccc"]),
    ],
)
def test_embedding_without_a_cache_embeds_each_distinct_text_once(texts: list[str], seen: list[str]) -> None:
    embedder = CountingEmbedder()
    vectors = embed_texts(embedder, texts, batch_size=2)
    np.testing.assert_array_equal(vectors, [[len(t), ord(t[0])] for t in texts])
    assert vectors.dtype == np.float32 and vectors.flags.c_contiguous
    assert embedder.seen == seen


class _Endpoint(BaseHTTPRequestHandler):
    """An OpenAI-compatible /v1/embeddings that answers out of order, or 401 without the right key."""

    requests: list[dict] = []

    def do_POST(self) -> None:  # noqa: N802
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        type(self).requests.append({"path": self.path, "auth": self.headers.get("Authorization"), **body})
        if self.headers.get("Authorization") != "Bearer sk-right":
            self.send_response(401)
            self.end_headers()
            self.wfile.write(b'{"error": "invalid api key"}')
            return
        data = [{"index": i, "embedding": [len(t), 1.0]} for i, t in enumerate(body["input"])]
        payload = json.dumps({"data": data[::-1]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args: object) -> None:
        pass


@pytest.fixture
def endpoint() -> Iterator[str]:
    _Endpoint.requests = []
    server = HTTPServer(("127.0.0.1", 0), _Endpoint)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/v1"
    server.shutdown()


def test_http_embedder_orders_by_index_and_truncates(endpoint: str) -> None:
    embedder = make_embedder("openai:emb?max_tokens=2&keep=end", base_url=endpoint, api_key="sk-right")
    vectors = embedder.embed(["abcdefghij", "xyz"])
    np.testing.assert_array_equal(vectors, [[8, 1], [3, 1]])
    assert _Endpoint.requests[0]["path"] == "/v1/embeddings"
    assert _Endpoint.requests[0]["input"] == ["cdefghij", "xyz"]
    assert _Endpoint.requests[0]["model"] == "emb"


def test_http_embedder_never_shows_the_key(endpoint: str, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("LUMIVOR_EMBEDDINGS_API_KEY", "sk-wrong-secret")
    embedder = make_embedder("openai:emb", base_url=endpoint)
    with pytest.raises(lumivor.LumivorError) as caught:
        embedder.embed(["hello"])
    assert "401" in str(caught.value) and endpoint in str(caught.value)
    assert "sk-wrong-secret" not in str(caught.value) and "sk-wrong-secret" not in repr(embedder)
    # The key is held once, in the header the client must send, and in no attribute of its own.
    state = repr({**vars(embedder), "_client": dict(embedder._client.headers)})  # type: ignore[attr-defined]
    assert state.count("sk-wrong-secret") == 1 and "'authorization': 'Bearer sk-wrong-secret'" in state
    assert _Endpoint.requests[0]["auth"] == "Bearer sk-wrong-secret"


def test_remote_code_needs_an_explicit_opt_in(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("LUMIVOR_TRUST_REMOTE_CODE", raising=False)
    with pytest.raises(lumivor.LumivorError, match="runs code downloaded with the model") as caught:
        make_embedder("sentence-transformers:org/model", trust_remote_code=True)
    # The API's way out, in the API's terms: the command line words its own option.
    assert "pass allow_remote_code=True or set LUMIVOR_TRUST_REMOTE_CODE=1" in str(caught.value)
    assert "--" not in str(caught.value)
    # With the opt-in the request goes on to the loader (which here lacks its optional package or model).
    monkeypatch.setenv("LUMIVOR_TRUST_REMOTE_CODE", "1")
    with pytest.raises(lumivor.LumivorError) as caught:
        make_embedder("sentence-transformers:org/model", trust_remote_code=True)
    assert "runs code downloaded" not in str(caught.value)


@pytest.mark.parametrize(
    ("spec", "message"),
    [
        (
            "wordllama:l2_supercat_256",
            'needs tokenizers, safetensors and wordllama: pip install "lumivor-core\\[embed\\]"',
        ),
        ("openai:emb", 'needs httpx: pip install "lumivor-core\\[train\\]"'),
        (
            "sentence-transformers:org/model",
            'needs sentence-transformers: pip install "lumivor-core\\[sentence-transformers\\]"',
        ),
    ],
)
def test_a_missing_package_names_itself_and_the_install_command(
    monkeypatch: pytest.MonkeyPatch, spec: str, message: str
) -> None:
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *args: None)
    with pytest.raises(lumivor.LumivorError, match=f"embedder '{re.escape(spec)}' {message}$"):
        make_embedder(spec)


@pytest.mark.parametrize("kind", sorted(EMBEDDER_KINDS))
def test_every_kind_names_a_module_that_builds_it(kind: str) -> None:
    # The registry names modules rather than importing them, so this is where a wrong name shows.
    backend = importlib.import_module(f"lumivor.embedders.{EMBEDDER_KINDS[kind].module}")
    assert list(inspect.signature(backend.build).parameters) == ["spec", "options"]
    assert EMBEDDER_KINDS[kind].form.partition(":")[0] == kind


def test_unknown_kinds_are_told_every_known_one() -> None:
    with pytest.raises(lumivor.LumivorError) as caught:
        EmbedderSpec.parse("glove:6B")
    assert str(caught.value) == (
        "unknown embedder 'glove:6B'; use wordllama:NAME, sentence-transformers:NAME, openai:MODEL or precomputed"
    )
    with pytest.raises(lumivor.LumivorError, match="trained on precomputed embeddings: pass embeddings, not text$"):
        make_embedder("precomputed")
