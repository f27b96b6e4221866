"""The background writer on both backends: every row once, a full queue dropping and counting, and a
store that goes away and comes back losing nothing it had."""

from __future__ import annotations

import contextlib
import logging
import sqlite3
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from lumivor.store import DecisionWriter, Store, read_decisions
from lumivor.store import schema
from lumivor.store import writer as writer_module
from stores import record

ROUNDS = 3
PER_ROUND = 60


@contextlib.contextmanager
def blocked(target: str) -> Iterator[None]:
    """Another connection holding the lock every write needs, until the block ends."""
    if target.startswith("postgresql://"):
        import psycopg

        with psycopg.connect(target) as other:
            other.execute("LOCK TABLE decisions IN ACCESS EXCLUSIVE MODE")
            yield
            other.rollback()
    else:
        other = sqlite3.connect(target, isolation_level=None)
        other.execute("BEGIN EXCLUSIVE")
        try:
            yield
        finally:
            other.execute("ROLLBACK")
            other.close()


def ids(store: Store) -> list[str]:
    return sorted(r.request_id for r in read_decisions(store))


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(writer_module, "RETRY_INTERVAL", 0.05)


def test_each_put_is_one_row(store: Store) -> None:
    with DecisionWriter(store, batch=7, flush_interval=0.05) as writer:
        for n in range(50):
            writer.put(record(n, prompt="secret"))
        assert writer.flush(timeout=30)
        assert ids(store) == sorted(f"r{n}" for n in range(50))  # readable before the writer closes
    assert (writer.written, writer.dropped, writer.queued) == (50, 0, 0)
    assert {r.prompt for r in read_decisions(store)} == {None}  # prompts are left out unless kept


def test_prompts_are_kept_when_asked(store: Store) -> None:
    with DecisionWriter(store, keep_prompts=True) as writer:
        writer.put(record(1, prompt="kept"))
    assert [r.prompt for r in read_decisions(store)] == ["kept"]


def test_full_batches_go_at_once_and_the_rest_waits_for_the_interval_or_a_flush(store: Store) -> None:
    # A transaction per few rows under load costs the gateway more than the rows: only full batches go early.
    with DecisionWriter(store, batch=20, flush_interval=3600) as writer:
        for n in range(50):
            writer.put(record(n))
        deadline = time.monotonic() + 30
        while writer.written < 40 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        assert (writer.written, writer.queued) == (40, 10)
        assert writer.flush(timeout=30) and (writer.written, writer.queued) == (50, 0)
    with DecisionWriter(store, batch=20, flush_interval=0.05) as writer:
        writer.put(record(60))
        deadline = time.monotonic() + 30
        while writer.written < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert writer.written == 1  # the interval passed without a full batch


def test_close_writes_what_is_queued(store: Store) -> None:
    writer = DecisionWriter(store, flush_interval=3600)  # nothing goes before close
    for n in range(30):
        writer.put(record(n))
    writer.close(timeout=30)
    assert (len(ids(store)), writer.written, writer.dropped) == (30, 30, 0)
    writer.put(record(99))  # after close: dropped, not raised
    assert writer.dropped == 1


def test_a_full_queue_drops_and_counts_without_blocking_the_caller(
    target: str, caplog: pytest.LogCaptureFixture
) -> None:
    store = Store(target, timeout=0.2)
    writer = DecisionWriter(store, max_queue=5, batch=2, flush_interval=0.01)
    try:
        with caplog.at_level(logging.WARNING, "lumivor.store"), blocked(target):
            for n in range(20):
                writer.put(record(n))  # returns at once though the writer cannot write
            writer.put("not a record")  # type: ignore[arg-type]
            assert (writer.dropped, writer.queued) == (16, 5)
        assert writer.flush(timeout=30)
        drops = [r for r in caplog.records if "dropping rows" in r.getMessage()]
        assert len(drops) == 1  # one warning for the burst
    finally:
        writer.close(timeout=30)
        store.close()
    with Store(target) as check:
        assert ids(check) == sorted(f"r{n}" for n in range(5))  # the first five, which found room
    assert (writer.written, writer.dropped) == (5, 16)


def test_close_is_bounded_when_the_store_cannot_take_rows(target: str) -> None:
    store = Store(target, timeout=0.2)
    writer = DecisionWriter(store, flush_interval=0.01)
    with blocked(target):
        for n in range(3):
            writer.put(record(n))
        writer.close(timeout=1.0)
        assert writer.dropped == 3
    store.close()  # waits for a writer blocked in the database, which the lock's end lets go


def refuse(store: Store, request_id: str) -> None:
    """Make the database refuse the row of one request, as a constraint would."""
    with store.transaction() as cursor:
        if store.backend.name == "postgresql":
            cursor.execute(f"ALTER TABLE decisions ADD CONSTRAINT refuse CHECK (request_id <> '{request_id}')")
        else:
            cursor.execute(
                "CREATE TRIGGER refuse BEFORE INSERT ON decisions "
                f"WHEN NEW.request_id = '{request_id}' BEGIN SELECT RAISE(ABORT, 'refused'); END"
            )


def test_a_refused_row_is_dropped_alone_and_the_log_goes_on(store: Store, caplog: pytest.LogCaptureFixture) -> None:
    refuse(store, "r3")
    with caplog.at_level(logging.WARNING, "lumivor.store"), DecisionWriter(store, batch=5) as writer:
        for n in range(8):
            writer.put(record(n))
    assert ids(store) == sorted(f"r{n}" for n in range(8) if n != 3)
    assert (writer.written, writer.dropped) == (7, 1)
    assert any("refused the row of request r3" in r.getMessage() for r in caplog.records)


@contextlib.contextmanager
def outage(target: str, request: pytest.FixtureRequest) -> Iterator[None]:
    """The store unavailable: the PostgreSQL server stopped, or the SQLite file locked."""
    if not target.startswith("postgresql://"):
        with blocked(target):
            yield
        return
    server = request.getfixturevalue("postgres_server")
    if server.folder is None:
        pytest.skip("stopping the server needs one the tests started (LUMIVOR_TEST_POSTGRES is set)")
    server.run("stop")
    try:
        yield
    finally:
        server.run("start")


def test_writes_resume_after_an_outage_and_nothing_written_is_lost(target: str, request: pytest.FixtureRequest) -> None:
    store = Store(target, timeout=0.5)
    writer = DecisionWriter(store, max_queue=10_000, batch=25, flush_interval=0.01)
    try:
        number = 0
        for round_ in range(ROUNDS):
            for _ in range(PER_ROUND):
                writer.put(record(number))
                number += 1
            assert writer.flush(timeout=30)  # the store is up: all in
            written = writer.written
            with outage(target, request):
                for _ in range(PER_ROUND):
                    writer.put(record(number))
                    number += 1
                assert not writer.flush(timeout=0.5)  # tried, and failed
                assert writer.written == written and writer.queued == PER_ROUND
        assert writer.flush(timeout=60)
    finally:
        writer.close(timeout=30)
        store.close()
    assert (writer.written, writer.dropped) == (number, 0)
    with Store(target) as check:
        assert ids(check) == sorted(f"r{n}" for n in range(number))


WRITER_PROCESS = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[3])
    from lumivor.store import DecisionWriter, Store
    from stores import record

    prefix = sys.argv[2]
    with Store(sys.argv[1], timeout=10) as store, DecisionWriter(store, batch=16, flush_interval=0.01) as writer:
        for n in range(150):
            writer.put(record(n, request_id=f"{prefix}{n}"))
    assert (writer.written, writer.dropped) == (150, 0), (writer.written, writer.dropped)
    """
)


def test_two_processes_write_into_one_postgresql_store(postgres_url: str) -> None:
    """Both open the new store at once (it is migrated once) and write side by side."""
    here = str(Path(__file__).resolve().parent)
    processes = [
        subprocess.Popen([sys.executable, "-c", WRITER_PROCESS, postgres_url, prefix, here]) for prefix in "ab"
    ]
    assert [p.wait(timeout=120) for p in processes] == [0, 0]
    with Store(postgres_url) as store:
        assert ids(store) == sorted(f"{p}{n}" for p in "ab" for n in range(150))
        with store.transaction(write=False) as cursor:
            cursor.execute("SELECT count(*) FROM schema_versions")
            assert cursor.fetchone()[0] == len(schema.MIGRATIONS)
