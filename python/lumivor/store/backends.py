"""The two kinds of database a store lives in: an SQLite file (in WAL mode) and PostgreSQL (psycopg 3).

The modules above this one write each statement once, with `?` placeholders and values passed
apart from the text, and read rows as tuples. A backend opens and checks connections, turns the
placeholders into its own, names its column types, serialises migrations, converts times, and
tells a row the database refused (retrying cannot help) from a database that is not there.
"""

from __future__ import annotations

import os
import sqlite3
import stat
from abc import ABC, abstractmethod
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Protocol

from ..errors import LumivorError

POSTGRES_SCHEMES = ("postgresql://", "postgres://")
_SQLITE_TIME = "%Y-%m-%dT%H:%M:%S.%fZ"  # fixed width, so text order is time order
# Any constant of our own: it names the advisory lock that one migration at a time holds.
_MIGRATION_LOCK = 0x4C4D5653


class StoreError(LumivorError):
    """The store cannot be reached, or it refused an operation; the message names the store.

    `refused` is true when the database refused the data itself (retrying cannot help) rather
    than being unreachable, locked or down.
    """

    def __init__(self, message: str, *, refused: bool = False) -> None:
        super().__init__(message)
        self.refused = refused


class Cursor(Protocol):
    """What the store's modules use of a DB-API cursor, with `?` placeholders on every backend."""

    @property
    def rowcount(self) -> int: ...

    @property
    def description(self) -> Any: ...

    def execute(self, sql: str, parameters: Sequence[Any] = ()) -> Any: ...

    def executemany(self, sql: str, rows: Iterable[Sequence[Any]]) -> Any: ...

    def fetchone(self) -> Any: ...

    def fetchmany(self, size: int) -> list[Any]: ...

    def close(self) -> Any: ...


class Backend(ABC):
    """One kind of database: how to connect, begin, name types and read back what it stores."""

    name: str
    types: Mapping[str, str]
    """The column type of each kind of value, filled into the schema's statements."""
    errors: tuple[type[BaseException], ...]
    """The driver's exception types."""

    @property
    @abstractmethod
    def location(self) -> str:
        """Where the store is, as shown in messages (never with a password)."""

    def exists(self) -> bool:
        """Whether there is a database to connect to (a server's databases always are)."""
        return True

    @abstractmethod
    def connect(self) -> Any:
        """A new connection, ready for `begin`; raises the driver's errors."""

    @abstractmethod
    def begin(self, connection: Any, *, write: bool, streaming: bool = False) -> Cursor:
        """Begin a transaction (one that will write takes the write lock at once) and return its
        cursor; a `streaming` one holds the rows of a large result in the database until fetched."""

    @abstractmethod
    def has_table(self, cursor: Cursor, name: str) -> bool:
        """Whether the store's schema holds a table of this name."""

    @abstractmethod
    def other_tables(self, cursor: Cursor) -> bool:
        """Whether a store without its version table holds tables of someone else's."""

    def lock_migrations(self, cursor: Cursor) -> None:
        """Hold, until the transaction ends, the lock that lets one process at a time migrate."""

    @abstractmethod
    def time_parameter(self, moment: datetime) -> Any:
        """A time with its zone as the backend stores it (UTC)."""

    @abstractmethod
    def time_value(self, stored: Any) -> datetime:
        """A stored time read back, in UTC."""

    @abstractmethod
    def refused(self, error: BaseException) -> bool:
        """Whether the error is the database refusing the data rather than failing to answer."""


class SQLiteBackend(Backend):
    """A store in one SQLite file, in WAL mode, so that readers never wait for the writer."""

    name = "sqlite"
    types = {"time": "TEXT", "float": "REAL", "bool": "INTEGER", "bytes": "BLOB", "bigint": "INTEGER"}
    errors = (sqlite3.Error,)

    def __init__(self, path: Path, timeout: float) -> None:
        self.path, self.timeout = path, timeout

    @property
    def location(self) -> str:
        return str(self.path)

    def exists(self) -> bool:
        return self.path.exists()

    def connect(self) -> sqlite3.Connection:
        try:
            status = self.path.stat()
        except FileNotFoundError:
            if not self.path.parent.is_dir():
                raise StoreError(f"{self.path}: the folder {self.path.parent} does not exist") from None
        except OSError as error:
            raise StoreError(f"{self.path}: {error.strerror}") from None
        else:
            if not stat.S_ISREG(status.st_mode):
                raise StoreError(f"{self.path}: not a file; give the store's file or a postgresql:// URL")
        connection = sqlite3.connect(self.path, timeout=self.timeout, isolation_level=None, check_same_thread=False)
        try:
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA foreign_keys=ON")
        except sqlite3.Error:
            connection.close()
            raise
        return connection

    def begin(self, connection: sqlite3.Connection, *, write: bool, streaming: bool = False) -> Cursor:
        cursor = connection.cursor()
        # IMMEDIATE: a writer that began as a reader could not wait for the lock, only fail.
        cursor.execute("BEGIN IMMEDIATE" if write else "BEGIN")
        return cursor

    def has_table(self, cursor: Cursor, name: str) -> bool:
        cursor.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,))
        return cursor.fetchone() is not None

    def other_tables(self, cursor: Cursor) -> bool:
        cursor.execute("SELECT 1 FROM sqlite_master WHERE type = 'table'")
        return cursor.fetchone() is not None

    def time_parameter(self, moment: datetime) -> str:
        # As _SQLITE_TIME writes it; isoformat is the faster of the two, and this runs for every row.
        return moment.astimezone(timezone.utc).replace(tzinfo=None).isoformat(timespec="microseconds") + "Z"

    def time_value(self, stored: Any) -> datetime:
        return datetime.strptime(stored, _SQLITE_TIME).replace(tzinfo=timezone.utc)

    def refused(self, error: BaseException) -> bool:
        return isinstance(error, (sqlite3.IntegrityError, sqlite3.DataError, sqlite3.InterfaceError))


class _PostgresCursor:
    """A psycopg cursor that takes the store's `?` placeholders."""

    def __init__(self, cursor: Any) -> None:
        self._cursor = cursor

    @property
    def rowcount(self) -> int:
        return int(self._cursor.rowcount)

    @property
    def description(self) -> Any:
        return self._cursor.description

    def execute(self, sql: str, parameters: Sequence[Any] = ()) -> Any:
        return self._cursor.execute(sql.replace("?", "%s"), parameters)

    def executemany(self, sql: str, rows: Iterable[Sequence[Any]]) -> Any:
        return self._cursor.executemany(sql.replace("?", "%s"), rows)

    def fetchone(self) -> Any:
        return self._cursor.fetchone()

    def fetchmany(self, size: int) -> list[Any]:
        return list(self._cursor.fetchmany(size))

    def close(self) -> None:
        self._cursor.close()


class PostgresBackend(Backend):
    """A store in a PostgreSQL database, shared by gateways on several machines."""

    name = "postgresql"
    types = {
        "time": "TIMESTAMPTZ",
        "float": "DOUBLE PRECISION",
        "bool": "BOOLEAN",
        "bytes": "BYTEA",
        "bigint": "BIGINT",
    }

    def __init__(self, url: str, timeout: float) -> None:
        self.url, self.timeout = url, timeout
        self._psycopg = _psycopg()
        self.errors = (self._psycopg.Error,)
        try:
            self._parts = self._psycopg.conninfo.conninfo_to_dict(url)
        except self._psycopg.ProgrammingError as error:
            raise StoreError(f"not a PostgreSQL URL ({_first_line(error)})") from None

    @property
    def location(self) -> str:
        parts = self._parts
        host = str(parts.get("host", ""))
        port = f":{parts['port']}" if parts.get("port") else ""
        user = f"{parts['user']}@" if parts.get("user") else ""
        where = f"{user}{host}{port}" if not host.startswith("/") else f"{user}[{host}]{port}"
        return f"postgresql://{where}/{parts.get('dbname', '')}"

    def connect(self) -> Any:
        # Keepalives and a connect timeout let a writer notice a server that went away instead
        # of hanging; the session's time zone is UTC so that times read back come in UTC.
        connection = self._psycopg.connect(
            self.url, connect_timeout=max(1, round(self.timeout)), keepalives=1, keepalives_idle=30
        )
        try:
            connection.execute("SET TIME ZONE 'UTC'")
            connection.commit()
        except self._psycopg.Error:
            connection.close()
            raise
        return connection

    def begin(self, connection: Any, *, write: bool, streaming: bool = False) -> Cursor:
        # psycopg begins a transaction at the first statement; a named cursor is one on the server.
        return _PostgresCursor(connection.cursor(name="lumivor_rows") if streaming else connection.cursor())

    def has_table(self, cursor: Cursor, name: str) -> bool:
        # A scan of the catalog sees a table another process created while this one waited for
        # the migration lock; to_regclass may answer from a cache that has not caught up.
        cursor.execute(
            "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename = ?", (name,)
        )
        return cursor.fetchone() is not None

    def other_tables(self, cursor: Cursor) -> bool:
        return False  # a database is shared by design; the schema's own tables are checked by name

    def lock_migrations(self, cursor: Cursor) -> None:
        cursor.execute("SELECT pg_advisory_xact_lock(?)", (_MIGRATION_LOCK,))

    def time_parameter(self, moment: datetime) -> datetime:
        return moment.astimezone(timezone.utc)

    def time_value(self, stored: Any) -> datetime:
        moment: datetime = stored
        return moment.astimezone(timezone.utc)

    def refused(self, error: BaseException) -> bool:
        return isinstance(error, (self._psycopg.DataError, self._psycopg.IntegrityError))


def _psycopg() -> Any:
    try:
        import psycopg
    except ImportError:
        raise StoreError('a PostgreSQL store needs psycopg: pip install "lumivor-core[store]"') from None
    return psycopg


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def backend_for(target: str | os.PathLike[str], timeout: float) -> Backend:
    """The backend of a store target: a postgresql:// URL, else the path of an SQLite file."""
    if isinstance(target, str) and target.startswith(POSTGRES_SCHEMES):
        return PostgresBackend(target, timeout)
    if isinstance(target, str) and "://" in target:
        raise StoreError(f"{target.split('://')[0]}://: not a kind of store; give a file path or a postgresql:// URL")
    return SQLiteBackend(Path(target), timeout)


def describe(backend: Backend, error: BaseException) -> str:
    """A one-line message for a driver's error, naming the store."""
    return f"store {backend.location}: {_first_line(error)}"
