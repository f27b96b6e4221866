from __future__ import annotations

import pytest

import lumivor_core_ext as lc
from documents import checkpoint_of, make_document
from postgres import postgres_server, postgres_url  # noqa: F401  (fixtures for the store's and the gateway's tests)


@pytest.fixture
def checkpoint32() -> lc.LumivorCheckpoint:
    return checkpoint_of(make_document("float32"))


@pytest.fixture
def checkpoint64() -> lc.LumivorCheckpoint:
    return checkpoint_of(make_document("float64"))


@pytest.fixture
def engine32(checkpoint32: lc.LumivorCheckpoint) -> lc.Lumivor32:
    return lc.Lumivor32.from_checkpoint(checkpoint32)


@pytest.fixture
def engine64(checkpoint64: lc.LumivorCheckpoint) -> lc.Lumivor64:
    return lc.Lumivor64.from_checkpoint(checkpoint64)
