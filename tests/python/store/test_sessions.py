"""Sessions shared through the store, on both backends: read back within their TTL, the newest write
kept, expired rows purged, and the writer that waits out a store that is locked."""

from __future__ import annotations

import hashlib
import sqlite3
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from lumivor.store import Store
from lumivor.store.sessions import (
    SessionWriter,
    StoredSession,
    purge_sessions,
    read_session,
    session_sha256,
    write_sessions,
)
from stores import CHECKPOINT

TTL = 60.0


def session(model: str, seconds_ago: float, bias: float = 0.25) -> StoredSession:
    moment = datetime.now(timezone.utc) - timedelta(seconds=seconds_ago)
    return StoredSession(model, bias, CHECKPOINT, moment.replace(microsecond=moment.microsecond // 1000 * 1000))


def keys(store: Store) -> list[str]:
    with store.transaction(write=False) as cursor:
        cursor.execute("SELECT key_sha256 FROM sessions ORDER BY key_sha256")
        return [row[0] for row in cursor.fetchmany(100)]


def test_sessions_are_read_back_by_key_within_their_ttl(store: Store) -> None:
    young, old = session("alpha", 5), session("beta", TTL + 5)
    write_sessions(store, {session_sha256("u1"): young, session_sha256("u2"): old})
    found = read_session(store, "u1", TTL)
    assert found is not None
    assert (found.model, found.cost_bias, found.checkpoint_sha256) == ("alpha", 0.25, CHECKPOINT)
    assert abs(found.updated_at - young.updated_at) < timedelta(milliseconds=1)
    assert read_session(store, "u2", TTL) is None  # expired, though still there
    assert read_session(store, "u3", TTL) is None
    assert keys(store) == sorted(hashlib.sha256(k.encode()).hexdigest() for k in ("u1", "u2"))


@pytest.mark.parametrize(
    ("first", "second", "kept"),
    [(("alpha", 10), ("beta", 1), "beta"), (("alpha", 1), ("beta", 10), "alpha")],
    ids=["newer-replaces", "older-is-ignored"],
)
def test_the_newest_write_of_a_session_is_kept(
    store: Store, first: tuple[str, float], second: tuple[str, float], kept: str
) -> None:
    digest = session_sha256("u1")
    write_sessions(store, {digest: session(*first)})
    write_sessions(store, {digest: session(*second, bias=0.5)})  # another gateway's, maybe late
    found = read_session(store, "u1", TTL)
    assert found is not None and found.model == kept


def test_expired_sessions_are_purged(store: Store) -> None:
    write_sessions(store, {session_sha256(f"u{n}"): session("alpha", n * TTL / 2 + 1) for n in range(4)})
    assert purge_sessions(store, TTL) == 2
    assert keys(store) == sorted(session_sha256(f"u{n}") for n in range(2))
    assert purge_sessions(store, TTL) == 0


def test_the_writer_keeps_the_latest_turn_and_writes_it(store: Store) -> None:
    with SessionWriter(store, TTL) as writer:
        for model in ("alpha", "beta", "gamma"):
            writer.put("u1", session(model, 0))
        assert writer.flush()
        assert writer.pending == 0 and writer.dropped == 0
    found = read_session(store, "u1", TTL)
    assert found is not None and found.model == "gamma"


def test_the_writer_waits_out_a_locked_store(tmp_path: Path) -> None:
    path = tmp_path / "decisions.sqlite"
    with Store(path, timeout=0.1) as store:
        lock = sqlite3.connect(path, isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        writer = SessionWriter(store, TTL)
        try:
            writer.put("u1", session("alpha", 0))
            assert not writer.flush(0.5) and writer.pending == 1
        finally:
            lock.rollback()
            lock.close()
        assert writer.flush(10) and writer.written == 1
        writer.close()
        writer.put("u2", session("alpha", 0))  # closed: dropped, not raised
        assert writer.dropped == 1
        assert read_session(store, "u1", TTL) is not None and read_session(store, "u2", TTL) is None
