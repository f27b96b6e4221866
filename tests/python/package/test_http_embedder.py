"""The HTTP embedder against a misbehaving endpoint: retries, deadline, size cap, bad vectors, and the key never shown."""

from __future__ import annotations

import json
import logging
import socket
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import numpy as np
import pytest

import lumivor.embedders.http_api
from lumivor import LumivorError
from lumivor.embedders import EmbedderSpec, EmbeddingCache, embed_texts, make_embedder
from lumivor.embedders.http_api import HTTPEmbedder

KEY = "sk-test-9f8e7d6c5b4a"


class Endpoint(BaseHTTPRequestHandler):
    """An embeddings endpoint whose behaviour is the first part of the path: /BEHAVIOUR/embeddings."""

    counts: dict[str, int] = {}
    stop = threading.Event()

    def do_POST(self) -> None:  # noqa: N802
        texts = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["input"]
        behaviour = self.path.split("/")[1]
        seen = self.counts[behaviour] = self.counts.get(behaviour, 0) + 1
        auth = self.headers.get("Authorization", "")
        vectors = [{"index": i, "embedding": [len(t), 1.0]} for i, t in enumerate(texts)]
        try:
            self.answer(behaviour, seen, auth, vectors)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send(self, status: int, body: bytes | str, **headers: str) -> None:
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name.replace("_", "-"), value)
        self.end_headers()
        self.wfile.write(body.encode() if isinstance(body, str) else body)

    def answer(self, behaviour: str, seen: int, auth: str, vectors: list[dict[str, object]]) -> None:
        ok = json.dumps({"data": vectors})
        if behaviour == "ok":
            self.send(200, ok)
        elif behaviour in ("busy", "unavailable"):
            status = 429 if behaviour == "busy" else 503
            if seen <= 2:
                self.send(status, "slow down", **({"Retry_After": "3"} if behaviour == "busy" else {}))
            else:
                self.send(200, ok)
        elif behaviour == "patient":
            self.send(429, "later", Retry_After="100000")
        elif behaviour == "broken":
            self.send(500, json.dumps({"error": {"message": f"upstream failed for {auth}"}}))
        elif behaviour == "missing":
            self.send(404, "<html>\n<body>no such route</body>\x1b[2J\n</html>")
        elif behaviour == "reflect":
            self.send(401, f"you sent: {auth}\nheaders: {json.dumps(dict(self.headers))}")
        elif behaviour == "reflect-ok":
            self.send(200, json.dumps({"data": [{"index": 0, "embedding": auth}]}))
        elif behaviour == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            for _ in range(10):
                self.wfile.write(b" ")
                self.wfile.flush()
                if self.stop.wait(2.0):
                    return
        elif behaviour == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            self.stop.wait(10)
        elif behaviour == "endless":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b'{"data": [')
            for _ in range(2000):  # 128 MB at most
                self.wfile.write(b"1" * 65536)
        elif behaviour == "declared":
            self.send_response(200)
            self.send_header("Content-Length", str(10**12))
            self.end_headers()
        else:
            self.send(200, BAD_ANSWERS[behaviour])

    def log_message(self, *args: object) -> None:
        pass


BAD_ANSWERS = {
    "nan": '{"data": [{"index": 0, "embedding": [NaN, 1.0]}, {"index": 1, "embedding": [1.0, 2.0]}]}',
    "infinite": '{"data": [{"index": 0, "embedding": [1e39, 1.0]}, {"index": 1, "embedding": [1.0, 2.0]}]}',
    "short": '{"data": [{"index": 0, "embedding": [1.0, 2.0]}]}',
    "ragged": '{"data": [{"index": 0, "embedding": [1.0, 2.0]}, {"index": 1, "embedding": [1.0]}]}',
    "repeated": '{"data": [{"index": 0, "embedding": [1.0, 2.0]}, {"index": 0, "embedding": [1.0, 2.0]}]}',
    "strings": '{"data": [{"index": 0, "embedding": ["1", "2"]}, {"index": 1, "embedding": ["1", "2"]}]}',
    "booleans": '{"data": [{"index": 0, "embedding": [true, false]}, {"index": 1, "embedding": [true, true]}]}',
    "not-json": "<html>gateway</html>",
    "no-data": '{"object": "list"}',
}


@pytest.fixture
def server() -> Iterator[str]:
    Endpoint.counts = {}
    Endpoint.stop = threading.Event()
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    Endpoint.stop.set()
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def waits(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    """The waits between attempts, recorded instead of slept."""
    recorded: list[float] = []
    monkeypatch.setattr(lumivor.embedders.http_api.time, "sleep", recorded.append)
    return recorded


def embedder(base: str, behaviour: str, **options: object) -> HTTPEmbedder:
    return HTTPEmbedder(EmbedderSpec.parse("openai:emb"), base_url=f"{base}/{behaviour}", api_key=KEY, **options)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("behaviour", "expected_waits"),
    [("busy", [3.0, 3.0]), ("unavailable", [0.5, 1.0])],
)
def test_busy_and_unavailable_answers_are_retried_with_backoff(
    server: str, waits: list[float], behaviour: str, expected_waits: list[float]
) -> None:
    vectors = embedder(server, behaviour).embed(["abc", "de"])
    np.testing.assert_array_equal(vectors, [[3, 1], [2, 1]])
    assert Endpoint.counts[behaviour] == 3
    # Retry-After is honoured when given; else the wait doubles.
    assert waits == expected_waits


def test_a_long_retry_after_is_capped_and_never_passes_the_deadline(server: str, waits: list[float]) -> None:
    with pytest.raises(LumivorError, match="answered 429: later \\(gave up after 3 attempts\\)"):
        embedder(server, "patient", max_wait=2.0, deadline=60.0, max_retries=2).embed(["a"])
    assert waits == [2.0, 2.0]
    with pytest.raises(LumivorError, match="gave up after 1 attempt\\)"):
        embedder(server, "patient", max_wait=30.0, deadline=10.0).embed(["a"])


@pytest.mark.parametrize(
    ("behaviour", "attempts", "message"),
    [
        ("broken", 5, "answered 500: upstream failed for Bearer \\*\\*\\* \\(gave up after 5 attempts\\)"),
        ("missing", 1, "answered 404: <html> <body>no such route</body> \\[2J </html>$"),
        ("reflect", 1, "answered 401: you sent: Bearer \\*\\*\\* headers:"),
    ],
)
def test_failures_are_one_line_naming_url_and_status_without_the_key(
    server: str,
    waits: list[float],
    capfd: pytest.CaptureFixture[str],
    caplog: pytest.LogCaptureFixture,
    behaviour: str,
    attempts: int,
    message: str,
) -> None:
    with caplog.at_level(logging.DEBUG), pytest.raises(LumivorError, match=message) as caught:
        embedder(server, behaviour).embed(["a"])
    text = str(caught.value)
    assert text.startswith(f"embedding endpoint {server}/{behaviour}/embeddings answered ")
    assert "\n" not in text and KEY not in text
    assert Endpoint.counts[behaviour] == attempts
    out, err = capfd.readouterr()
    assert KEY not in out + err + caplog.text


def test_an_unreachable_endpoint_is_retried_then_one_line(waits: list[float]) -> None:
    with socket.socket() as probe:  # bound, never listening: refused, and no other server can take the port
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        with pytest.raises(LumivorError, match="cannot be reached \\(ConnectError") as caught:
            embedder(f"http://127.0.0.1:{port}", "ok", max_retries=2).embed(["a"])
    assert "gave up after 3 attempts" in str(caught.value) and "\n" not in str(caught.value)
    assert waits == [0.5, 1.0]


@pytest.mark.parametrize("behaviour", ["trickle", "stall"])
def test_a_slow_endpoint_ends_within_the_deadline(server: str, behaviour: str) -> None:
    slow = embedder(server, behaviour, deadline=1.0, timeout=30.0)
    started = time.monotonic()
    with pytest.raises(LumivorError, match="answered 200 but gave no complete answer within 1 s") as caught:
        slow.embed(["a"])
    # The deadline and the scheduling of a loaded machine: a byte every 2 s, or none, must not
    # keep the call waiting past its deadline (without one this takes 20 s, or 10 s).
    assert time.monotonic() - started < 5.0
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize(
    ("behaviour", "message"), [("endless", "more than the limit of 1048576 bytes"), ("declared", "1000000000000 bytes")]
)
def test_an_endless_or_huge_answer_stops_at_the_size_cap(server: str, behaviour: str, message: str) -> None:
    with pytest.raises(LumivorError, match=message):
        embedder(server, behaviour, max_response_bytes=2**20).embed(["a"])


@pytest.mark.parametrize(
    ("behaviour", "message"),
    [
        ("nan", "NaN, infinite or out-of-range values \\(text 1 of 2\\)"),
        ("infinite", "out-of-range values \\(text 1 of 2\\)"),
        ("short", "shape \\(1, 2\\) for 2 texts"),
        ("ragged", "different lengths"),
        ("repeated", "not an embeddings list"),
        ("strings", "not numbers"),
        ("booleans", "not numbers"),
        ("not-json", "not an embeddings list"),
        ("no-data", "not an embeddings list"),
    ],
)
def test_every_vector_of_the_answer_is_checked(server: str, tmp_path: Path, behaviour: str, message: str) -> None:
    cache = EmbeddingCache(tmp_path / "embeddings.sqlite")
    with pytest.raises(LumivorError, match=message) as caught:
        embed_texts(embedder(server, behaviour), ["a", "b"], cache=cache)
    assert str(caught.value).startswith(f"embedding endpoint {server}/{behaviour}/embeddings ")
    assert cache.get("openai:emb", []) == {} and Endpoint.counts[behaviour] == 1


@pytest.mark.parametrize(
    "key", ["sk-abc\n", "sk-abc\r", "sk-abc\r\n", " sk-abc", "sk-äbc", "sk-abc\x1b[2Jdef", "sk-ab\tc", "sk-abc\u2028"]
)
@pytest.mark.parametrize("source", ["argument", "LUMIVOR_EMBEDDINGS_API_KEY", "OPENAI_API_KEY"])
def test_keys_a_header_cannot_carry_are_refused_without_showing_them(
    monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str], key: str, source: str
) -> None:
    monkeypatch.delenv("LUMIVOR_EMBEDDINGS_API_KEY", raising=False)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    if source != "argument":
        monkeypatch.setenv(source, key)
    with pytest.raises(LumivorError, match="the API key from") as caught:
        make_embedder("openai:emb", base_url="http://127.0.0.1:9", api_key=key if source == "argument" else None)
    text = str(caught.value)
    assert "\n" not in text and "sk-" not in text and "abc" not in text
    assert (source if source != "argument" else "api_key argument") in text
    out, err = capfd.readouterr()
    assert "abc" not in out + err


def test_the_key_reaches_the_endpoint_and_nowhere_else(
    server: str, tmp_path: Path, capfd: pytest.CaptureFixture[str], caplog: pytest.LogCaptureFixture
) -> None:
    path = tmp_path / "embeddings.sqlite"
    with caplog.at_level(logging.DEBUG):
        good = make_embedder("openai:emb", base_url=f"{server}/ok", api_key=KEY)
        embed_texts(good, ["one", "two"], cache=EmbeddingCache(path))
        reflected = make_embedder("openai:emb", base_url=f"{server}/reflect-ok", api_key=KEY)
        with pytest.raises(LumivorError, match="not an embeddings list|not numbers") as caught:
            embed_texts(reflected, ["three"], cache=EmbeddingCache(path))
    assert KEY not in str(caught.value) and KEY not in repr(good.__dict__)
    out, err = capfd.readouterr()
    assert KEY not in out + err + caplog.text
    assert KEY.encode() not in path.read_bytes()


@pytest.mark.parametrize(("base", "message"), [("ftp://host/v1", "unsupported protocol"), ("host/v1", "missing an")])
def test_a_url_no_retry_can_mend_fails_at_once(waits: list[float], base: str, message: str) -> None:
    with pytest.raises(LumivorError, match=f"cannot be asked \\(UnsupportedProtocol: .*{message}"):
        HTTPEmbedder(EmbedderSpec.parse("openai:emb"), base_url=base).embed(["a"])
    assert waits == []


def test_user_and_password_in_the_url_are_not_shown(server: str, waits: list[float]) -> None:
    base = server.replace("http://", "http://user:hunter2@")
    with pytest.raises(LumivorError, match="answered 404") as caught:
        HTTPEmbedder(EmbedderSpec.parse("openai:emb"), base_url=f"{base}/missing").embed(["a"])
    assert "hunter2" not in str(caught.value) and server in str(caught.value)
