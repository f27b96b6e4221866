"""Sticky sessions shared through the store, so that every gateway on it keeps a session on one model.

A session is stored under the SHA-256 of its key (a user id is not kept in the clear), with its
model, cost bias, the checkpoint that routed it and when it was last written. A row older than
the sessions' TTL is ignored, and deleted from time to time. `SessionWriter` writes from a
thread of its own, so the request path only hands it a row.
"""

from __future__ import annotations

import hashlib
import time
from collections.abc import Mapping
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone

from .background import RETRY_INTERVAL, BackgroundWriter, logger
from .backends import StoreError
from .database import Store

PURGE_INTERVAL = 60.0
"""Seconds between deletions of expired rows."""


def session_sha256(key: str) -> str:
    """The hex SHA-256 of a session key: the name the store knows the session by."""
    return hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()


@dataclass(frozen=True)
class StoredSession:
    """A session's model at a cost bias, the checkpoint that chose it, and when it was written (UTC)."""

    model: str
    cost_bias: float
    checkpoint_sha256: str
    updated_at: datetime


def read_session(store: Store, key: str, ttl: float) -> StoredSession | None:
    """The session of `key` if it was written less than `ttl` seconds ago; raises `StoreError`."""
    backend = store.backend
    since = backend.time_parameter(datetime.now(timezone.utc) - timedelta(seconds=ttl))
    with store.transaction(write=False) as cursor:
        cursor.execute(
            "SELECT model, cost_bias, checkpoint_sha256, updated_at FROM sessions "
            "WHERE key_sha256 = ? AND updated_at > ?",
            (session_sha256(key), since),
        )
        row = cursor.fetchone()
    if row is None:
        return None
    return StoredSession(row[0], float(row[1]), row[2], backend.time_value(row[3]))


def write_sessions(store: Store, sessions: Mapping[str, StoredSession]) -> None:
    """Write sessions by the SHA-256 of their key, in one transaction; a row already newer is kept."""
    backend = store.backend
    rows = [
        (digest, s.model, s.cost_bias, s.checkpoint_sha256, backend.time_parameter(s.updated_at))
        for digest, s in sessions.items()
    ]
    with store.transaction(write=True) as cursor:
        cursor.executemany(
            "INSERT INTO sessions (key_sha256, model, cost_bias, checkpoint_sha256, updated_at) "
            "VALUES (?, ?, ?, ?, ?) ON CONFLICT (key_sha256) DO UPDATE SET model = excluded.model, "
            "cost_bias = excluded.cost_bias, checkpoint_sha256 = excluded.checkpoint_sha256, "
            "updated_at = excluded.updated_at WHERE sessions.updated_at <= excluded.updated_at",
            rows,
        )


def purge_sessions(store: Store, ttl: float) -> int:
    """Delete the sessions written `ttl` seconds ago or earlier; how many went."""
    since = store.backend.time_parameter(datetime.now(timezone.utc) - timedelta(seconds=ttl))
    with store.transaction(write=True) as cursor:
        cursor.execute("DELETE FROM sessions WHERE updated_at <= ?", (since,))
        return max(cursor.rowcount, 0)


class SessionWriter(BackgroundWriter):
    """Writes sessions to a store from a thread; `put` is for the request path.

    Parameters
    ----------
    store : the store (its connection is used by the writer's thread alone).
    ttl : seconds a session lasts after it was written; older rows are deleted now and then.
    max_pending : sessions waiting at most; a new one that finds them full is dropped.

    Only the latest row of a session waits. Rows that failed to go in (the store down or
    locked) wait and are retried; `dropped` counts those lost, `written` those committed.
    """

    def __init__(self, store: Store, ttl: float, *, max_pending: int = 10_000) -> None:
        super().__init__(store, "sticky sessions", "lumivor-session-writer")
        self.ttl, self.max_pending = ttl, max_pending
        self.written = self.dropped = 0
        self._pending: dict[str, StoredSession] = {}
        self._start()

    def put(self, key: str, session: StoredSession) -> None:
        """Have the session written; never blocks on I/O and never raises."""
        digest = session_sha256(key)
        with self._lock:
            if self._closing or (digest not in self._pending and len(self._pending) >= self.max_pending):
                self.dropped += 1
                return
            self._pending[digest] = session
        self._wake.set()

    @property
    def pending(self) -> int:
        """Sessions waiting to be written."""
        return len(self._pending)

    def flush(self, timeout: float = 5.0) -> bool:
        """Wait until no session waits to be written; False on timeout."""
        return self._wait_until(lambda: not self._pending, time.monotonic() + timeout)

    def _give_up_locked(self) -> str | None:
        self.dropped += len(self._pending)
        self._pending.clear()
        return None

    # -- the writer's thread ---------------------------------------------------------------

    def _run(self) -> None:
        purge_at = time.monotonic()
        while True:
            self._wake.wait(PURGE_INTERVAL)
            self._wake.clear()
            written = self._write()
            if self._closing and (written or not self._pending):
                return
            if time.monotonic() >= purge_at:
                purge_at = time.monotonic() + PURGE_INTERVAL
                self._purge()
            if not written:
                if self._closing:
                    return
                self._stop.wait(RETRY_INTERVAL)
                self._wake.set()

    def _write(self) -> bool:
        """Write the waiting sessions; True when none is left waiting for a retry."""
        with self._lock:
            batch = dict(self._pending)
        if not batch:
            return True
        refused = False
        try:
            write_sessions(self.store, batch)
        except StoreError as error:
            if not error.refused:
                self._failed(error)
                return False
            refused = True
            logger.warning("sticky sessions: the store refused %d sessions: %s", len(batch), error)
        except Exception as error:  # a bug must not stop the writer for good; the rows are retried
            self._failed(error)
            return False
        self._recovered()
        with self._lock:
            for digest, session in batch.items():
                if self._pending.get(digest) is session:  # not replaced by a later turn meanwhile
                    del self._pending[digest]
            if refused:
                self.dropped += len(batch)
            else:
                self.written += len(batch)
            self._idle.notify_all()
        return True

    def _purge(self) -> None:
        try:
            purge_sessions(self.store, self.ttl)
        except Exception as error:  # expired rows are ignored meanwhile; the next purge takes them
            self._failed(error)
