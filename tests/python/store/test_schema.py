"""Versions and migrations, on both backends: a new store, an older one migrated, a newer one refused."""

from __future__ import annotations

import sqlite3
from collections.abc import Callable
from datetime import datetime, timezone
from pathlib import Path

import pytest

from lumivor.store import Store, StoreError, StoreVersionError, read_decisions
from lumivor.store import schema
from lumivor.store.decisions import COLUMNS, insert_decisions
from lumivor.store.sessions import StoredSession, read_session, session_sha256, write_sessions
from stores import record

EXTRA = schema.Migration(
    schema.latest_version() + 1, ("ALTER TABLE decisions ADD COLUMN region TEXT", "CREATE TABLE extra (n INTEGER)")
)


def versions(store: Store) -> list[int]:
    with store.transaction(write=False) as cursor:
        cursor.execute("SELECT version FROM schema_versions ORDER BY version")
        return [row[0] for row in cursor.fetchmany(100)]


def tables(store: Store) -> set[str]:
    with store.transaction(write=False) as cursor:
        names = ("decisions", "feedback", "sessions")
        return {name for name in names if store.backend.has_table(cursor, name)}


def columns(store: Store) -> list[str]:
    with store.transaction(write=False) as cursor:
        cursor.execute("SELECT * FROM decisions WHERE 1 = 0")
        return [column[0] for column in cursor.description]


def test_a_new_store_has_every_migration_and_the_records_columns(store: Store) -> None:
    assert versions(store) == [m.version for m in schema.MIGRATIONS]
    assert sorted(columns(store)) == sorted(COLUMNS)


def test_an_older_store_is_migrated_and_keeps_its_rows(target: str, monkeypatch: pytest.MonkeyPatch) -> None:
    with Store(target) as old:
        insert_decisions(old, [record(1), record(2)])
    monkeypatch.setattr(schema, "MIGRATIONS", (*schema.MIGRATIONS, EXTRA))
    with Store(target) as new:
        assert versions(new) == [m.version for m in schema.MIGRATIONS]
        assert "region" in columns(new)
        assert [r.request_id for r in read_decisions(new)] == ["r1", "r2"]
    with Store(target) as again:  # nothing left to do
        assert versions(again)[-1] == EXTRA.version


def test_a_store_of_the_first_version_gains_the_sessions_table(target: str, monkeypatch: pytest.MonkeyPatch) -> None:
    with monkeypatch.context() as patch:
        patch.setattr(schema, "MIGRATIONS", schema.MIGRATIONS[:1])
        with Store(target) as old:
            insert_decisions(old, [record(1)])
            assert "sessions" not in tables(old)
    with Store(target) as new:
        assert versions(new) == [1, 2]
        assert "sessions" in tables(new)
        assert [r.request_id for r in read_decisions(new)] == ["r1"]
        write_sessions(new, {session_sha256("u1"): StoredSession("alpha", 0.0, "0" * 64, datetime.now(timezone.utc))})
        assert read_session(new, "u1", 60.0) is not None


def test_a_failed_migration_leaves_the_store_as_it_was(target: str, monkeypatch: pytest.MonkeyPatch) -> None:
    with Store(target) as old:
        insert_decisions(old, [record(1)])
    broken = schema.Migration(EXTRA.version, (*EXTRA.statements, "ALTER TABLE no_such_table ADD COLUMN x TEXT"))
    monkeypatch.setattr(schema, "MIGRATIONS", (*schema.MIGRATIONS, broken))
    with pytest.raises(StoreError, match="no_such_table"):
        Store(target)
    monkeypatch.undo()
    with Store(target) as reopened:
        assert versions(reopened) == [m.version for m in schema.MIGRATIONS]
        assert "region" not in columns(reopened)
        assert [r.request_id for r in read_decisions(reopened)] == ["r1"]


def test_a_newer_store_is_refused(target: str, monkeypatch: pytest.MonkeyPatch) -> None:
    with monkeypatch.context() as patch:
        patch.setattr(schema, "MIGRATIONS", (*schema.MIGRATIONS, EXTRA))
        Store(target).close()
    with pytest.raises(StoreVersionError, match=f"schema version {EXTRA.version}, newer.*upgrade lumivor"):
        Store(target)


def test_sqlite_is_in_wal_mode(tmp_path: Path) -> None:
    Store(tmp_path / "s.sqlite").close()
    with sqlite3.connect(tmp_path / "s.sqlite") as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def _another_database(path: Path) -> Path:
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE mine (x)")
    return path


def _not_sqlite(path: Path) -> Path:
    path.write_bytes(b"not a database at all, just some bytes" * 100)
    return path


def _folder(path: Path) -> Path:
    path.mkdir()
    return path


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (_another_database, "database of something else"),
        (_not_sqlite, "not a database"),
        (_folder, "not a file"),
        (lambda path: path.parent / "missing" / path.name, "missing does not exist"),
    ],
    ids=["another-database", "not-sqlite", "a-folder", "no-folder"],
)
def test_files_that_are_not_stores_are_refused(tmp_path: Path, make: Callable[[Path], Path], message: str) -> None:
    with pytest.raises(StoreError, match=message):
        Store(make(tmp_path / "s.sqlite"))


def test_a_store_that_must_exist_is_not_made(target: str) -> None:
    with pytest.raises(StoreError, match="no store there"):
        Store(target, create=False)
    assert "://" in target or not Path(target).exists()
    Store(target).close()
    Store(target, create=False).close()


@pytest.mark.parametrize("target", ["mysql://host/db", "postgresql://%zz@/x?port=notaport"])
def test_targets_that_are_not_stores_are_refused(target: str) -> None:
    with pytest.raises(StoreError):
        Store(target, timeout=1)
