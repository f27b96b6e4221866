"""Sticky sessions: a conversation keeps the model that answered its first routed turn, so that the
upstream's prompt cache keeps serving it.

A session is named by the request's `x-session-id` header, else its body's `user`. It keeps its
model while that model is a candidate (allowed, able, within the cost cap, not cooling down) at
the same cost bias; otherwise the turn is routed afresh and the session moves to the model that
answers. Sessions live in this worker's memory: at most `max_sessions`, the least recently used
going first, each for `ttl` seconds after its last turn.

With a store, `SharedSessions` shares them with every worker and gateway on it: a session this
worker does not know is looked up there, and a new or moved one is written there.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Callable, Mapping
from datetime import datetime, timezone
from typing import Any

from ..store import Store
from ..store.sessions import SessionWriter, StoredSession, read_session

logger = logging.getLogger(__name__)

DEFAULT_TTL = 30 * 60.0
DEFAULT_MAX_SESSIONS = 100_000
MAX_KEY = 256
# Reads of the shared sessions: how long a turn waits, how many may wait at once, and how long
# the reading connection waits for a lock (a read that outlives its turn still holds the thread).
READ_TIMEOUT = 0.05
MAX_READS = 4
READ_STORE_TIMEOUT = 1.0
CLOSE_TIMEOUT = 5.0


def session_key(headers: Mapping[str, str], payload: Mapping[str, Any]) -> str | None:
    """The session a request belongs to: its x-session-id, else its `user`; None for neither (or a key too long)."""
    key = headers.get("x-session-id") or payload.get("user")
    return key if isinstance(key, str) and 0 < len(key) <= MAX_KEY else None


class Sessions:
    """Each session's model and cost bias, bounded in number and age."""

    def __init__(
        self,
        ttl: float = DEFAULT_TTL,
        max_sessions: int = DEFAULT_MAX_SESSIONS,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.ttl, self.max_sessions, self._clock = ttl, max_sessions, clock
        # key -> model, bias, expiry, when it was last shared (see `keep`)
        self._entries: OrderedDict[str, tuple[str, float, float, float]] = OrderedDict()

    def __len__(self) -> int:
        return len(self._entries)

    def lookup(self, key: str) -> tuple[str, float] | None:
        """The session's model and cost bias, if it has not expired."""
        entry = self._entries.get(key)
        if entry is None:
            return None
        model, bias, expiry, _ = entry
        if expiry <= self._clock():
            del self._entries[key]
            return None
        return model, bias

    def model(self, key: str, bias: float) -> str | None:
        """The session's model, if it has one at this cost bias and has not expired."""
        entry = self.lookup(key)
        return entry[0] if entry is not None and entry[1] == bias else None

    def keep(self, key: str, model: str, bias: float) -> bool:
        """Record the model that answered the session's turn, at its cost bias; True when the
        sessions shared with other workers are to be told: the session is new or moved, or was
        last shared half its TTL ago (so that the shared copy does not expire while in use)."""
        now = self._clock()
        entry = self._entries.get(key)
        share = entry is None or entry[:2] != (model, bias) or entry[3] <= now - self.ttl / 2
        self._put(key, (model, bias, now + self.ttl, now if share or entry is None else entry[3]))
        return share

    def adopt(self, key: str, model: str, bias: float, age: float) -> None:
        """Take a session shared by another worker, last written `age` seconds ago."""
        now = self._clock()
        self._put(key, (model, bias, now + self.ttl - age, now - age))

    def _put(self, key: str, entry: tuple[str, float, float, float]) -> None:
        self._entries[key] = entry
        self._entries.move_to_end(key)
        while len(self._entries) > self.max_sessions:
            self._entries.popitem(last=False)


class SharedSessions:
    """The sessions of every worker and gateway on a store: read in a thread of their own, off
    the event loop, within `read_timeout` seconds (else the turn is routed afresh), and written
    by a `SessionWriter`.

    At most `max_reads` reads wait at once: beyond that, while the store is slow, turns are
    routed afresh without asking it.
    """

    def __init__(
        self,
        reader: Store,
        writer: Store,
        ttl: float,
        *,
        read_timeout: float = READ_TIMEOUT,
        max_reads: int = MAX_READS,
    ) -> None:
        self.reader, self.ttl, self.read_timeout, self.max_reads = reader, ttl, read_timeout, max_reads
        self.writer = SessionWriter(writer, ttl)
        # A thread of its own: a store that hangs must not take the threads the gateway routes in.
        self._thread = ThreadPoolExecutor(1, thread_name_prefix="lumivor-session-reader")
        self._reading = 0  # reads asked for whose thread has not returned, some given up on

    @classmethod
    def open(cls, target: str, ttl: float) -> SharedSessions:
        """Open the store twice, for reads and for the writer's thread; blocking, for a thread."""
        reader = Store(target, timeout=READ_STORE_TIMEOUT)
        try:
            return cls(reader, Store(target), ttl)
        except BaseException:
            reader.close()
            raise

    async def find(self, key: str) -> StoredSession | None:
        """The session of `key` in the store; None when it has none, or the store is slow or failing."""
        if self._reading >= self.max_reads:
            return None
        self._reading += 1
        read = asyncio.get_running_loop().run_in_executor(self._thread, self._read, key)
        read.add_done_callback(self._done)
        try:
            return await asyncio.wait_for(asyncio.shield(read), self.read_timeout)
        except TimeoutError:
            return None

    def _done(self, read: asyncio.Future[StoredSession | None]) -> None:
        self._reading -= 1

    def _read(self, key: str) -> StoredSession | None:
        try:
            return read_session(self.reader, key, self.ttl)
        except Exception as error:  # a store that fails routes afresh; it must not fail the request
            logger.debug("sticky sessions: cannot read the store: %s", error)
            return None

    def share(self, key: str, model: str, bias: float, checkpoint_sha256: str) -> None:
        """Have the session written for the other workers; never blocks."""
        self.writer.put(key, StoredSession(model, bias, checkpoint_sha256, datetime.now(timezone.utc)))

    def close(self) -> None:
        """Write the sessions waiting (for a few seconds at most) and close the store; blocking."""
        self._thread.shutdown(wait=False, cancel_futures=True)
        self.writer.close(CLOSE_TIMEOUT)
        self.writer.store.close()
        self.reader.close()
