"""The PostgreSQL server of a test session, and a new, empty schema of its database per test.

The server is the one LUMIVOR_TEST_POSTGRES names (a postgresql:// URL), else one that
scripts/postgres.sh starts once for the session and stops at its end. When it cannot be started
the PostgreSQL tests fail: they are never skipped for want of a server. The fixtures are
registered in tests/python/conftest.py, so that the store's and the gateway's tests share one server.
"""

from __future__ import annotations

import os
import secrets
import shutil
import subprocess
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "postgres.sh"
URL_ENV = "LUMIVOR_TEST_POSTGRES"


@dataclass
class PostgresServer:
    """A PostgreSQL server for the session; `folder` is None for one given by URL, which the tests
    cannot stop."""

    url: str
    folder: str | None

    def run(self, action: str) -> str:
        assert self.folder is not None
        done = subprocess.run(["bash", str(SCRIPT), action, self.folder], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            pytest.fail(f"scripts/postgres.sh {action} failed:\n{done.stdout}\n{done.stderr}")
        return done.stdout.strip()

    def schema_url(self, schema: str) -> str:
        joiner = "&" if "?" in self.url else "?"
        return f"{self.url}{joiner}options={quote(f'-csearch_path={schema}')}"


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[PostgresServer]:
    given = os.environ.get(URL_ENV, "")
    if given.startswith(("postgresql://", "postgres://")):
        yield PostgresServer(given, None)
        return
    # Under /tmp: as root the server runs as the postgres user, which pytest's own folders shut out.
    server = PostgresServer("", tempfile.mkdtemp(prefix="lumivor-pg-"))
    try:
        server.url = server.run("start")
        yield server
    finally:
        if server.url:
            server.run("stop")
        shutil.rmtree(server.folder or "", ignore_errors=True)


@pytest.fixture
def postgres_url(postgres_server: PostgresServer) -> Iterator[str]:
    """The URL of a new, empty schema of the session's database, dropped afterwards."""
    import psycopg

    schema = f"test_{secrets.token_hex(6)}"
    with psycopg.connect(postgres_server.url, autocommit=True) as admin:
        admin.execute(f"CREATE SCHEMA {schema}")
    yield postgres_server.schema_url(schema)
    with psycopg.connect(postgres_server.url, autocommit=True) as admin:
        admin.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
