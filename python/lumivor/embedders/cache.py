"""The embedding cache: vectors kept between runs in one SQLite file, keyed by the embedder's
name with its options and the SHA-256 of the text, checked when read back; a damaged file is set
aside and a new one begun."""

from __future__ import annotations

import os
import secrets
import sqlite3
import stat
import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..errors import LumivorError

CACHE_DIR_ENV = "LUMIVOR_CACHE_DIR"


def default_cache_dir() -> Path:
    """$LUMIVOR_CACHE_DIR, else $XDG_CACHE_HOME/lumivor, else ~/.cache/lumivor."""
    if os.environ.get(CACHE_DIR_ENV):
        return Path(os.environ[CACHE_DIR_ENV])
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "lumivor"


# The cache file is SQLite, marked as ours by its application id ("LMVR"); user_version numbers
# its layout (2: the one table `vectors`), and a file of another layout is set aside.
_CACHE_APPLICATION_ID = 0x4C4D5652
_CACHE_LAYOUT = 2
_CACHE_COLUMNS = ["embedder", "text_sha256", "dtype", "width", "vector"]
_SQLITE_HEADER = b"SQLite format 3\x00"
_SQLITE_DAMAGE_CODES = frozenset({11, 26})  # SQLITE_CORRUPT, SQLITE_NOTADB
_STORED_DTYPE = np.dtype("<f4")
_CREATE_VECTORS = (
    "CREATE TABLE vectors (embedder TEXT NOT NULL, text_sha256 BLOB NOT NULL, dtype TEXT NOT NULL, "
    "width INTEGER NOT NULL, vector BLOB NOT NULL, PRIMARY KEY (embedder, text_sha256))"
)


class _Damaged(Exception):
    """The cache file is not one this version can use; the message says why."""


def _is_damage(error: sqlite3.DatabaseError) -> bool:
    code = getattr(error, "sqlite_errorcode", None)
    if code is not None:
        return code in _SQLITE_DAMAGE_CODES
    return any(words in str(error) for words in ("malformed", "not a database"))


@dataclass
class EmbeddingCache:
    """Embeddings stored by (embedder name, SHA-256 of the text) in one SQLite file.

    A file that is damaged or not a cache of ours is renamed to `NAME.damaged-TIME-XXXXXX`
    (with a one-line warning) and a new cache is started;
    a path that is a folder or cannot be used is a `LumivorError`. Every vector read back is
    checked for its type, width and finiteness; one that fails is treated as not cached.
    """

    path: Path
    _connection: sqlite3.Connection | None = field(default=None, init=False, repr=False)
    _identity: tuple[int, int] | None = field(default=None, init=False, repr=False)

    def __post_init__(self) -> None:
        self.path = Path(self.path)

    @classmethod
    def in_folder(cls, folder: str | Path | None = None) -> EmbeddingCache:
        """The cache file of a folder, by default `default_cache_dir()`."""
        return cls(Path(folder or default_cache_dir()) / "embeddings.sqlite")

    def _db(self) -> sqlite3.Connection:
        if self._connection is None:
            self._connection = self._open()
        return self._connection

    def _open(self) -> sqlite3.Connection:
        try:
            problem = self._inspect_file()
            if problem is None:
                connection = sqlite3.connect(self.path, timeout=30.0, isolation_level=None)
                try:
                    _prepare(connection)
                    return connection
                except (sqlite3.DatabaseError, _Damaged) as error:
                    connection.close()
                    if isinstance(error, sqlite3.DatabaseError) and not _is_damage(error):
                        raise
                    problem = str(error)
            self._set_aside(problem)
            connection = sqlite3.connect(self.path, timeout=30.0, isolation_level=None)
            _prepare(connection)
            return connection
        except (sqlite3.Error, _Damaged) as error:
            raise LumivorError(f"embedding cache {self.path}: {error}") from None

    def _inspect_file(self) -> str | None:
        """Why the file cannot be a cache (None if it may be, or is absent); a folder or device is an error."""
        try:
            status = self.path.stat()
        except FileNotFoundError:
            try:
                self.path.parent.mkdir(parents=True, exist_ok=True)
            except OSError as error:
                raise LumivorError(f"embedding cache {self.path}: cannot create its folder: {error.strerror}") from None
            return None
        except OSError as error:
            raise LumivorError(f"embedding cache {self.path}: {error.strerror}") from None
        if stat.S_ISDIR(status.st_mode):
            raise LumivorError(f"embedding cache {self.path} is a folder; move it away or choose another cache folder")
        if not stat.S_ISREG(status.st_mode):
            raise LumivorError(f"embedding cache {self.path} is not a regular file; choose another cache folder")
        self._identity = (status.st_dev, status.st_ino)
        if status.st_size == 0:
            return None
        try:
            with self.path.open("rb") as file:
                header = file.read(len(_SQLITE_HEADER))
        except OSError as error:
            raise LumivorError(f"embedding cache {self.path}: {error.strerror}") from None
        return None if header == _SQLITE_HEADER else "not an SQLite file"

    def _set_aside(self, problem: str) -> None:
        """Rename the damaged file (and SQLite's files beside it) out of the way, unless another process did."""
        try:
            status = self.path.stat()
        except FileNotFoundError:
            return
        except OSError as error:
            raise LumivorError(f"embedding cache {self.path}: {error.strerror}") from None
        if self._identity is not None and self._identity != (status.st_dev, status.st_ino):
            return  # replaced meanwhile, by another process that found the same damage
        aside = self.path.with_name(f"{self.path.name}.damaged-{time.strftime('%Y%m%dT%H%M%S')}-{secrets.token_hex(3)}")
        try:
            os.rename(self.path, aside)
            # A journal belongs with its file, which SQLite rolls back from it; left here, it would be
            # lost, or played into a new cache that another process has begun.
            for suffix in ("-journal", "-wal", "-shm"):
                companion = Path(f"{self.path}{suffix}")
                if companion.exists():
                    os.rename(companion, f"{aside}{suffix}")
        except OSError as error:
            raise LumivorError(
                f"embedding cache {self.path} is damaged ({problem}) and cannot be set aside: {error.strerror}; "
                "remove it or choose another cache folder"
            ) from None
        self._identity = None
        reason = " ".join(problem.split())
        warnings.warn(
            f"embedding cache {self.path} is damaged ({reason}): set aside as {aside.name}, starting a new one"
        )

    def _recover(self, error: sqlite3.DatabaseError) -> None:
        """After a failed query: set a damaged file aside (the next use starts anew), else a one-line error."""
        self.close()
        if not _is_damage(error):
            raise LumivorError(f"embedding cache {self.path}: {error}") from None
        self._set_aside(str(error))

    def get(self, embedder: str, keys: Sequence[bytes]) -> dict[bytes, np.ndarray]:
        """The usable stored vectors among `keys`: finite float32 rows of the width recorded with them."""
        try:
            found, unusable = self._get(embedder, keys)
        except sqlite3.DatabaseError as error:
            self._recover(error)
            return {}
        if unusable:
            warnings.warn(
                f"embedding cache {self.path}: {unusable} stored vectors of '{embedder}' are damaged; "
                "embedding those texts again"
            )
        return found

    def _get(self, embedder: str, keys: Sequence[bytes]) -> tuple[dict[bytes, np.ndarray], int]:
        found: dict[bytes, np.ndarray] = {}
        unusable = 0
        db = self._db()
        for start in range(0, len(keys), 500):
            chunk = list(keys[start : start + 500])
            marks = ",".join("?" * len(chunk))
            rows = db.execute(
                "SELECT text_sha256, dtype, width, vector FROM vectors "
                f"WHERE embedder = ? AND text_sha256 IN ({marks})",
                [embedder, *chunk],
            )
            for key, dtype, width, blob in rows:
                vector = _stored_vector(dtype, width, blob)
                if vector is None:
                    unusable += 1
                else:
                    found[bytes(key)] = vector
        return found, unusable

    def put(self, embedder: str, items: Sequence[tuple[bytes, np.ndarray]]) -> None:
        """Store vectors; each must be one finite row, all of one width (else a `LumivorError`, nothing stored)."""
        rows = []
        for key, vector in items:
            with np.errstate(over="ignore"):
                row = np.asarray(vector, dtype=_STORED_DTYPE)
            if row.ndim != 1 or not row.size or not np.isfinite(row).all():
                raise LumivorError(
                    f"embedding cache {self.path}: refusing a vector of '{embedder}' that is not one row of finite numbers"
                )
            rows.append((embedder, bytes(key), _STORED_DTYPE.str, row.size, row.tobytes()))
        if len({r[3] for r in rows}) > 1:
            raise LumivorError(f"embedding cache {self.path}: refusing vectors of '{embedder}' of different widths")
        for attempt in range(2):
            try:
                self._put(rows)
                return
            except sqlite3.DatabaseError as error:
                self._recover(error)  # a damaged file is set aside and the vectors go into a new one
                if attempt:
                    raise LumivorError(f"embedding cache {self.path}: {error}") from None

    def _put(self, rows: list[tuple[str, bytes, str, int, bytes]]) -> None:
        db = self._db()
        db.execute("BEGIN IMMEDIATE")
        try:
            db.executemany("INSERT OR REPLACE INTO vectors VALUES (?, ?, ?, ?, ?)", rows)
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None


def _stored_vector(dtype: object, width: object, blob: object) -> np.ndarray | None:
    """A cached row as a vector, or None if its type, width or values are not what the cache writes."""
    if dtype != _STORED_DTYPE.str or type(width) is not int or width <= 0 or not isinstance(blob, bytes):
        return None
    if len(blob) != width * _STORED_DTYPE.itemsize:
        return None
    vector = np.frombuffer(blob, dtype=_STORED_DTYPE).astype(np.float32)
    return vector if np.isfinite(vector).all() else None


def _columns(connection: sqlite3.Connection, table: str) -> list[str]:
    return [row[1] for row in connection.execute(f"PRAGMA table_info({table})")]


def _layout(connection: sqlite3.Connection) -> str:
    """ "current" or "empty" (a new file); _Damaged for a file that is no cache of ours."""
    application_id = connection.execute("PRAGMA application_id").fetchone()[0]
    layout = connection.execute("PRAGMA user_version").fetchone()[0]
    tables = sorted(row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
    if application_id == _CACHE_APPLICATION_ID:
        if layout == _CACHE_LAYOUT and tables == ["vectors"] and _columns(connection, "vectors") == _CACHE_COLUMNS:
            return "current"
        raise _Damaged(f"an embedding cache of another layout ({layout})")
    if application_id == 0 and not tables:
        return "empty"
    raise _Damaged("not an embedding cache")


def _prepare(connection: sqlite3.Connection) -> None:
    """Check that the file is a cache of ours, creating its table in a new one; _Damaged if it is not."""
    if _layout(connection) == "current":
        return
    # Created under a write lock: another process may have done it meanwhile.
    connection.execute("BEGIN IMMEDIATE")
    try:
        if _layout(connection) == "empty":
            connection.execute(_CREATE_VECTORS)
        connection.execute(f"PRAGMA application_id = {_CACHE_APPLICATION_ID}")
        connection.execute(f"PRAGMA user_version = {_CACHE_LAYOUT}")
        connection.execute("COMMIT")
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise
