"""Sticky sessions shared through the store, over real HTTP: gateways on one SQLite file agree on a
session's model, a session expires with its TTL, a store that is locked or hangs fails no request,
and the store never holds a session's key in the clear."""

from __future__ import annotations

import hashlib
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import httpx
import openai
import pytest

import lumivor
from lumivor.serve import sessions as serve_sessions
from lumivor.serve.app import Service
from lumivor.serve.sessions import Sessions, SharedSessions
from lumivor.store import Store
from lumivor.store.sessions import StoredSession, write_sessions
from conftest import COOKING, KEY, KEY_ENV, write_config
from servers import FakeUpstream, ServerThread

MATH_PROMPT = "What is the derivative of x^7 plus 4x?"
BIAS = "0.5"  # where the math prompt goes to gamma and the cooking one to beta
TTL = 600.0


def shared(gateway: ServerThread) -> SharedSessions:
    service: Service = gateway.server.config.app.state.service
    found = service.decisions.shared
    assert found is not None
    return found


def ask(gateway: ServerThread | str, text: str, session: str, **headers: str) -> Any:
    """A chat turn of `session` through the official client; the raw answer, headers included."""
    url = gateway if isinstance(gateway, str) else gateway.url
    client = openai.OpenAI(base_url=f"{url}/v1", api_key="unused", max_retries=0, timeout=20)
    return client.chat.completions.with_raw_response.create(
        model="lumivor",
        messages=[{"role": "user", "content": text}],
        extra_headers={"x-lumivor-cost-bias": BIAS, "x-session-id": session, **headers},
    )


def sessions_rows(path: Path) -> list[tuple[Any, ...]]:
    with Store(path) as store, store.transaction(write=False) as cursor:
        cursor.execute("SELECT key_sha256, model, cost_bias, checkpoint_sha256 FROM sessions ORDER BY model")
        return list(cursor.fetchmany(100))


@pytest.fixture
def store_path(tmp_path: Path) -> Path:
    return tmp_path / "decisions.sqlite"


@pytest.fixture
def sticky(serve: Callable[..., ServerThread], store_path: Path, router: lumivor.Router) -> Callable[[], ServerThread]:
    """Start another gateway with sticky sessions on the one store."""
    decisions = router.decisions(router.vectors([MATH_PROMPT, COOKING[4]]), [float(BIAS)])
    assert [d.selected_model for d in decisions] == ["gamma", "beta"]

    def start() -> ServerThread:
        return serve(options={"sticky": True, "sticky_ttl": TTL, "store": str(store_path)})

    return start


def test_gateways_on_one_store_keep_a_session_on_one_model(
    sticky: Callable[[], ServerThread], store_path: Path, checkpoint_path: Path
) -> None:
    first, second, third = sticky(), sticky(), sticky()
    assert ask(first, MATH_PROMPT, "s1").headers["x-lumivor-model"] == "gamma"
    assert shared(first).writer.flush()
    kept = ask(second, COOKING[4], "s1")  # another gateway, which never saw s1
    assert (kept.headers["x-lumivor-model"], kept.headers.get("x-lumivor-sticky")) == ("gamma", "1")
    assert ask(second, COOKING[4], "s2").headers["x-lumivor-model"] == "beta"  # another session
    other_bias = ask(third, COOKING[4], "s1", **{"x-lumivor-cost-bias": "0.1"})
    assert "x-lumivor-sticky" not in other_bias.headers
    # A filter without the session's model moves it, and the move reaches every gateway.
    moved = ask(second, COOKING[4], "s1", **{"x-lumivor-models": "alpha,beta"})
    assert moved.headers["x-lumivor-model"] == "beta" and "x-lumivor-sticky" not in moved.headers
    assert shared(second).writer.flush()
    fourth = sticky()
    assert ask(fourth, MATH_PROMPT, "s1").headers["x-lumivor-model"] == "beta"
    digest = hashlib.sha256(b"s1").hexdigest()
    checkpoint = hashlib.sha256(checkpoint_path.read_bytes()).hexdigest()
    assert (digest, "beta", 0.5, checkpoint) in sessions_rows(store_path)


@pytest.fixture
def processes(
    tmp_path: Path, checkpoint_path: Path, upstream: FakeUpstream, store_path: Path
) -> Iterator[Callable[[], str]]:
    """Start `lumivor serve --sticky --store` as a process of its own; its URL once it is ready."""
    config = write_config(tmp_path, upstream.url, {"alpha": "ok", "beta": "ok", "gamma": "ok"})
    started: list[subprocess.Popen[str]] = []

    def start() -> str:
        with socket.create_server(("127.0.0.1", 0)) as sock:
            port = int(sock.getsockname()[1])
        command = [sys.executable, "-m", "lumivor", "serve", str(checkpoint_path), "--upstreams", str(config)]
        command += ["--port", str(port), "--sticky", "--store", str(store_path)]
        process = subprocess.Popen(command, env={**os.environ, KEY_ENV: KEY}, stderr=subprocess.PIPE, text=True)
        started.append(process)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 120
        while not _ready(url):
            assert process.poll() is None, process.stderr.read() if process.stderr else ""
            assert time.monotonic() < deadline, "the gateway did not start"
            time.sleep(0.2)
        return url

    yield start
    for process in started:
        process.terminate()
    for process in started:
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


def _ready(url: str) -> bool:
    try:
        return httpx.get(f"{url}/readyz", timeout=5).status_code == 200
    except httpx.TransportError:
        return False


def _stored(path: Path, key: str, model: str) -> None:
    """Wait (a bounded while) until the store holds the session of `key` on `model`."""
    for _ in range(200):
        if (hashlib.sha256(key.encode()).hexdigest(), model) in [row[:2] for row in sessions_rows(path)]:
            return
        time.sleep(0.05)
    raise AssertionError(f"the session {key} was not written on {model}")


def test_two_gateway_processes_on_one_store_agree(processes: Callable[[], str], store_path: Path) -> None:
    first, second = processes(), processes()
    assert ask(first, MATH_PROMPT, "s1").headers["x-lumivor-model"] == "gamma"
    _stored(store_path, "s1", "gamma")
    kept = ask(second, COOKING[4], "s1")
    assert (kept.headers["x-lumivor-model"], kept.headers.get("x-lumivor-sticky")) == ("gamma", "1")


def test_a_session_expires_with_its_ttl(sticky: Callable[[], ServerThread], store_path: Path) -> None:
    gateway = sticky()
    now = datetime.now(timezone.utc)
    with Store(store_path) as store:
        write_sessions(
            store,
            {
                hashlib.sha256(key.encode()).hexdigest(): StoredSession("gamma", 0.5, "0" * 64, now - age)
                for key, age in [("old", timedelta(seconds=TTL + 5)), ("young", timedelta(seconds=TTL - 60))]
            },
        )
    assert ask(gateway, COOKING[4], "old").headers["x-lumivor-model"] == "beta"  # routed afresh
    young = ask(gateway, COOKING[4], "young")
    assert (young.headers["x-lumivor-model"], young.headers.get("x-lumivor-sticky")) == ("gamma", "1")


def test_a_locked_store_fails_no_request_and_is_caught_up_with(
    sticky: Callable[[], ServerThread], store_path: Path
) -> None:
    first, second = sticky(), sticky()
    lock = sqlite3.connect(store_path, isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")  # every writer waits, then fails
    try:
        assert ask(first, MATH_PROMPT, "s1").headers["x-lumivor-model"] == "gamma"
        kept = ask(first, COOKING[4], "s1")  # this gateway's own sessions go on
        assert (kept.headers["x-lumivor-model"], kept.headers.get("x-lumivor-sticky")) == ("gamma", "1")
        assert not shared(first).writer.flush(0.2)
    finally:
        lock.rollback()
        lock.close()
    assert shared(first).writer.flush(10)
    assert ask(second, COOKING[4], "s1").headers["x-lumivor-model"] == "gamma"


@pytest.fixture
def hanging(monkeypatch: pytest.MonkeyPatch) -> Iterator[list[str]]:
    """Reads of the shared sessions hang until the test ends; the keys read, in order."""
    release = threading.Event()
    read: list[str] = []

    def hang(store: Store, key: str, ttl: float) -> StoredSession | None:
        read.append(key)
        release.wait(10)
        return StoredSession("alpha", 0.5, "0" * 64, datetime.now(timezone.utc))

    monkeypatch.setattr(serve_sessions, "read_session", hang)
    yield read
    release.set()


def test_a_store_that_hangs_routes_afresh_and_ties_up_few_threads(
    sticky: Callable[[], ServerThread], hanging: list[str]
) -> None:
    gateway = sticky()
    turns = [ask(gateway, COOKING[4], f"s{n}") for n in range(serve_sessions.MAX_READS + 3)]
    assert [t.headers["x-lumivor-model"] for t in turns] == ["beta"] * len(turns)
    assert all("x-lumivor-sticky" not in t.headers for t in turns)
    assert hanging == ["s0"]  # the others wait behind it, and then none is asked for
    # A session this gateway answered is kept from its memory, without the store.
    kept = ask(gateway, MATH_PROMPT, "s0")
    assert (kept.headers["x-lumivor-model"], kept.headers.get("x-lumivor-sticky")) == ("beta", "1")
    assert hanging == ["s0"]


def test_the_store_holds_no_session_key_in_the_clear(sticky: Callable[[], ServerThread], store_path: Path) -> None:
    gateway = sticky()
    user = "alice.mailbox@example.org"
    client = openai.OpenAI(base_url=f"{gateway.url}/v1", api_key="unused", max_retries=0, timeout=20)
    client.chat.completions.create(model="lumivor", messages=[{"role": "user", "content": MATH_PROMPT}], user=user)
    assert shared(gateway).writer.flush()
    [row] = sessions_rows(store_path)
    assert row[:2] == (hashlib.sha256(user.encode()).hexdigest(), "gamma")
    written = b"".join(p.read_bytes() for p in store_path.parent.glob(f"{store_path.name}*"))
    assert user.encode() not in written and b"alice" not in written


@pytest.mark.parametrize(
    ("turns", "shared"),
    [
        ([(0, "gamma", 0.5), (10, "gamma", 0.5)], [True, False]),  # kept: nothing new to tell
        ([(0, "gamma", 0.5), (10, "beta", 0.5), (20, "beta", 0.1)], [True, True, True]),  # moved, rebiased
        (
            [(0, "gamma", 0.5), (200, "gamma", 0.5), (301, "gamma", 0.5), (400, "gamma", 0.5)],
            [True, False, True, False],
        ),
        ([("adopt", 250), (10, "gamma", 0.5), (60, "gamma", 0.5)], [False, True]),  # its copy was 250 s old
    ],
    ids=["kept", "moved", "refreshed-at-half-ttl", "adopted"],
)
def test_a_worker_shares_new_moved_and_ageing_sessions(turns: list[tuple[Any, ...]], shared: list[bool]) -> None:
    now = [0.0]
    sessions = Sessions(ttl=TTL, clock=lambda: now[0])
    told = []
    for turn in turns:
        if turn[0] == "adopt":
            sessions.adopt("s1", "gamma", 0.5, age=turn[1])
            continue
        now[0] = turn[0]
        told.append(sessions.keep("s1", turn[1], turn[2]))
    assert told == shared


def test_an_adopted_session_expires_when_its_shared_copy_would() -> None:
    now = [1000.0]
    sessions = Sessions(ttl=TTL, clock=lambda: now[0])
    sessions.adopt("s1", "gamma", 0.5, age=TTL - 10)
    assert sessions.model("s1", 0.5) == "gamma" and sessions.model("s1", 0.1) is None
    now[0] += 10
    assert sessions.lookup("s1") is None
