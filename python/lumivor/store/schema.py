"""The store's schema, numbered: the migrations that build it and the table that records them.

`schema_versions` holds one row per migration applied. Opening a store applies the migrations
it lacks, all in one transaction under a lock (two processes opening a new store at once
migrate it once); a store whose version is newer than this package's is refused, since this
package would not know what it holds. A migration is never edited once released: a change to
the schema is a new migration at the end.
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime, timezone

from .backends import Backend, Cursor, StoreError


class StoreVersionError(StoreError):
    """The store was made by a newer version of lumivor; the message says which versions."""


@dataclass(frozen=True)
class Migration:
    """Statements that take the schema to `version`; `{time}`, `{float}`, `{bool}`, `{bytes}` and
    `{bigint}` in them stand for the backend's column types."""

    version: int
    statements: tuple[str, ...]


MIGRATIONS: tuple[Migration, ...] = (
    Migration(
        1,
        (
            """CREATE TABLE decisions (
                request_id TEXT PRIMARY KEY,
                time {time} NOT NULL,
                checkpoint_sha256 TEXT NOT NULL,
                ranking TEXT NOT NULL,
                chosen_model TEXT NOT NULL,
                chosen_probability {float} NOT NULL,
                cluster INTEGER,
                distance {float},
                ood {bool},
                cost_bias {float},
                answered_model TEXT,
                attempts INTEGER NOT NULL,
                status INTEGER,
                stream_cut {bool} NOT NULL,
                input_tokens {bigint},
                output_tokens {bigint},
                cost_usd {float},
                latency_ms {float},
                embedding {bytes},
                prompt TEXT
            )""",
            "CREATE INDEX decisions_by_time ON decisions (time)",
            """CREATE TABLE feedback (
                request_id TEXT NOT NULL REFERENCES decisions (request_id) ON DELETE CASCADE,
                metric TEXT NOT NULL,
                score {float} NOT NULL,
                time {time} NOT NULL,
                PRIMARY KEY (request_id, metric)
            )""",
        ),
    ),
    Migration(
        2,
        (
            # Sticky sessions that every gateway on the store shares, by the SHA-256 of their key.
            """CREATE TABLE sessions (
                key_sha256 TEXT PRIMARY KEY,
                model TEXT NOT NULL,
                cost_bias {float} NOT NULL,
                checkpoint_sha256 TEXT NOT NULL,
                updated_at {time} NOT NULL
            )""",
            "CREATE INDEX sessions_by_update ON sessions (updated_at)",
        ),
    ),
)


def latest_version() -> int:
    """The version this package's migrations take a store to."""
    return MIGRATIONS[-1].version


def stored_version(backend: Backend, cursor: Cursor) -> int | None:
    """The store's schema version: 0 for an empty one, None when it has no version table."""
    if not backend.has_table(cursor, "schema_versions"):
        return None
    cursor.execute("SELECT max(version) FROM schema_versions")
    return int(cursor.fetchone()[0] or 0)


def _check_not_newer(backend: Backend, version: int) -> None:
    if version > latest_version():
        raise StoreVersionError(
            f"store {backend.location} has schema version {version}, newer than this lumivor's "
            f"{latest_version()}; upgrade lumivor to use it"
        )


def migrate(backend: Backend, cursor: Cursor) -> int:
    """Within a write transaction, bring the store to the latest version; returns the version it had.

    Refuses a store that is newer, and an SQLite file that holds tables but no version table
    (someone else's database).
    """
    backend.lock_migrations(cursor)
    applied_at = backend.time_parameter(datetime.now(timezone.utc))
    version = stored_version(backend, cursor)
    if version is None:
        if backend.other_tables(cursor):
            raise StoreError(f"{backend.location} is a database of something else (it has tables but no store schema)")
        cursor.execute(
            "CREATE TABLE schema_versions (version INTEGER PRIMARY KEY, applied_at {time} NOT NULL)".format(
                **backend.types
            )
        )
        version = 0
    _check_not_newer(backend, version)
    for migration in MIGRATIONS:
        if migration.version <= version:
            continue
        for statement in migration.statements:
            cursor.execute(statement.format(**backend.types))
        cursor.execute(
            "INSERT INTO schema_versions (version, applied_at) VALUES (?, ?)", (migration.version, applied_at)
        )
    return version


def needs_migration(backend: Backend, cursor: Cursor) -> bool:
    """Whether the store lacks migrations (a newer store is refused here)."""
    version = stored_version(backend, cursor)
    if version is not None:
        _check_not_newer(backend, version)
    return version != latest_version()
