"""`Store`: an open decision store, its one connection, and transactions that survive a lost server."""

from __future__ import annotations

import contextlib
import os
import threading
from collections.abc import Iterator
from types import TracebackType
from typing import Any

from .backends import Backend, Cursor, StoreError, backend_for, describe
from .schema import migrate, needs_migration, stored_version

DEFAULT_TIMEOUT = 5.0


class Store:
    """A decision store: an SQLite file (a path) or a PostgreSQL database (a postgresql:// URL).

    Opening it brings its schema to this package's version (see `lumivor.store.schema`): a
    `StoreVersionError` for a newer store, a `StoreError` for one that cannot be reached.
    Thread-safe: one connection, one transaction at a time. A connection that failed is
    dropped and the next transaction opens a new one, so a server that comes back is used again.

    Parameters
    ----------
    target : the SQLite file (created when missing; its folder must exist) or the URL; a
        password is better kept in PGPASSWORD or ~/.pgpass than in the URL.
    timeout : seconds to wait for a connection, and for SQLite's lock held by another writer.
    create : make the store where there is none; otherwise that is a `StoreError`.
    """

    def __init__(
        self, target: str | os.PathLike[str], *, timeout: float = DEFAULT_TIMEOUT, create: bool = True
    ) -> None:
        self.backend: Backend = backend_for(target, timeout)
        self._lock = threading.RLock()
        self._connection: Any = None
        if not create and not self.backend.exists():
            raise StoreError(f"{self.location}: no store there; give the file or URL the gateway writes to")
        with self.transaction(write=False) as cursor:
            if not create and stored_version(self.backend, cursor) is None:
                raise StoreError(f"{self.location}: no store there; give the file or URL the gateway writes to")
            stale = needs_migration(self.backend, cursor)
        if stale:
            with self.transaction(write=True) as cursor:
                migrate(self.backend, cursor)

    @property
    def location(self) -> str:
        """Where the store is, as shown in messages: the file, or the URL without its password."""
        return self.backend.location

    def __repr__(self) -> str:
        return f"Store({self.location!r})"

    @contextlib.contextmanager
    def transaction(self, *, write: bool = True, streaming: bool = False) -> Iterator[Cursor]:
        """A cursor inside one transaction: committed when the block ends, rolled back when it raises.

        A `streaming` cursor leaves a large result in the database until its rows are fetched.

        The driver's errors come out as `StoreError` (its `refused` says whether the data was
        refused); other exceptions of the block pass through unchanged after the rollback.
        """
        backend = self.backend
        with self._lock:
            try:
                connection = self._connect()
                cursor = backend.begin(connection, write=write, streaming=streaming)
            except backend.errors as error:
                self._drop()
                raise StoreError(describe(backend, error)) from None
            try:
                yield cursor
                # A server-side cursor left open warns when it is collected, long after its transaction.
                cursor.close()
                connection.commit()
            except backend.errors as error:
                refused = backend.refused(error)
                self._rollback(keep=refused)
                raise StoreError(describe(backend, error), refused=refused) from None
            except BaseException:
                self._rollback(keep=True)
                raise

    def _connect(self) -> Any:
        if self._connection is None:
            self._connection = self.backend.connect()
        return self._connection

    def _rollback(self, *, keep: bool) -> None:
        """Roll back; a connection that failed for any reason but the data is dropped, to be reopened."""
        try:
            self._connection.rollback()
        except self.backend.errors:
            keep = False
        if not keep:
            self._drop()

    def _drop(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            with contextlib.suppress(*self.backend.errors):
                connection.close()

    def close(self) -> None:
        """Close the connection; a later transaction opens a new one."""
        with self._lock:
            self._drop()

    def __enter__(self) -> Store:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()
