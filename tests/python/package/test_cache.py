"""The embedding cache checks itself: damaged files are set aside, bad rows and bad batches never used or stored."""

from __future__ import annotations

import os
import shutil
import sqlite3
import warnings
from collections.abc import Callable, Sequence
from pathlib import Path

import numpy as np
import pytest

from lumivor import LumivorError
from lumivor.embedders import EmbeddingCache, embed_texts

TEXTS = [f"prompt number {i} " * 4 for i in range(600)]


class Recording:
    """A stand-in embedder: a vector from each text's length and last digit; remembers what it embedded."""

    def __init__(self, spec: str = "recording", width: int = 8) -> None:
        self.spec = spec
        self.trust_remote_code = False
        self.width = width
        self.seen: list[str] = []

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        self.seen.extend(texts)
        return np.array([[len(t), ord(t.strip()[-1])] + [1.0] * (self.width - 2) for t in texts], np.float32)


def expected(texts: Sequence[str], width: int = 8) -> np.ndarray:
    return Recording(width=width).embed(texts)


def filled_cache(path: Path, texts: Sequence[str] = TEXTS) -> None:
    cache = EmbeddingCache(path)
    embed_texts(Recording(), texts, cache=cache)
    cache.close()


def truncate(path: Path) -> None:
    os.truncate(path, path.stat().st_size // 2)


def garbage(path: Path) -> None:
    path.write_bytes(os.urandom(5000))


def other_database(path: Path) -> None:
    path.unlink()
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (text TEXT)")
        db.execute("INSERT INTO notes VALUES ('mine')")
    db.close()


def newer_layout(path: Path) -> None:
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA user_version = 99")
    db.close()


def damaged_header(path: Path) -> None:
    with path.open("r+b") as file:
        file.seek(100)
        file.write(b"\xff" * 4000)


def crashed_mid_write(path: Path) -> None:
    """Leave the file as a writer killed mid-transaction does: changed pages in it and their old
    contents in a hot rollback journal beside it (SQLite rolls the file back from that journal)."""
    writer = path.with_name("writing.sqlite")
    shutil.copyfile(path, writer)
    db = sqlite3.connect(writer, isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode = DELETE")
        db.execute("PRAGMA cache_size = 1")  # changed pages reach the file before any commit
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE vectors SET vector = zeroblob(length(vector))")
        shutil.copyfile(writer, path)
        shutil.copyfile(f"{writer}-journal", f"{path}-journal")
        db.execute("ROLLBACK")
    finally:
        db.close()
    writer.unlink()


def crashed_then_header_lost(path: Path) -> None:
    crashed_mid_write(path)
    with path.open("r+b") as file:
        file.write(bytes(16))


@pytest.mark.parametrize(
    ("damage", "reason"),
    [
        (truncate, "malformed"),
        (garbage, "not an SQLite file"),
        (other_database, "not an embedding cache"),
        (newer_layout, "another layout"),
        (damaged_header, ""),
        (crashed_then_header_lost, "not an SQLite file"),
    ],
)
def test_a_damaged_cache_file_is_set_aside_and_rebuilt(
    tmp_path: Path, damage: Callable[[Path], None], reason: str
) -> None:
    path = tmp_path / "embeddings.sqlite"
    filled_cache(path)
    damage(path)
    journal = Path(f"{path}-journal")
    old_journal = journal.read_bytes() if journal.exists() else None
    old = path.read_bytes()
    embedder = Recording()
    with pytest.warns(UserWarning) as caught:
        vectors = embed_texts(embedder, TEXTS, cache=EmbeddingCache(path))
    np.testing.assert_array_equal(vectors, expected(TEXTS))
    assert len(embedder.seen) == len(TEXTS)
    # One warning, one line, naming the file and what became of it; the old file kept for a look.
    (warning,) = caught
    message = str(warning.message)
    assert "\n" not in message and str(path) in message and reason in message
    (aside,) = (p for p in tmp_path.glob("embeddings.sqlite.damaged-*") if not p.name.endswith("-journal"))
    assert aside.name in message and aside.read_bytes() == old
    # A hot journal goes with the file it belongs to, and none is left beside the new cache.
    aside_journal = Path(f"{aside}-journal")
    assert (aside_journal.read_bytes() if aside_journal.exists() else None) == old_journal
    assert not journal.exists()
    # The new cache serves the next run in full.
    again = Recording()
    np.testing.assert_array_equal(embed_texts(again, TEXTS, cache=EmbeddingCache(path)), expected(TEXTS))
    assert again.seen == []


def test_a_write_cut_short_is_rolled_back_not_set_aside(tmp_path: Path) -> None:
    path = tmp_path / "embeddings.sqlite"
    filled_cache(path)
    crashed_mid_write(path)
    embedder = Recording()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vectors = embed_texts(embedder, TEXTS, cache=EmbeddingCache(path))
    # The committed vectors, not the zeros of the unfinished write.
    np.testing.assert_array_equal(vectors, expected(TEXTS))
    assert embedder.seen == []
    assert not Path(f"{path}-journal").exists() and not list(tmp_path.glob("*.damaged-*"))


def test_a_folder_at_the_cache_path_is_refused_and_left_alone(tmp_path: Path) -> None:
    path = tmp_path / "embeddings.sqlite"
    path.mkdir()
    (path / "keep.txt").write_text("mine")
    with pytest.raises(LumivorError, match="is a folder") as caught:
        embed_texts(Recording(), ["a"], cache=EmbeddingCache(path))
    assert "\n" not in str(caught.value)
    assert (path / "keep.txt").read_text() == "mine"


def test_a_damaged_file_that_cannot_be_set_aside_is_a_one_line_error(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = tmp_path / "embeddings.sqlite"
    garbage(path)

    def refuse(source: object, target: object) -> None:
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "rename", refuse)
    with pytest.raises(LumivorError, match="cannot be set aside: Permission denied") as caught:
        embed_texts(Recording(), ["a"], cache=EmbeddingCache(path))
    assert "\n" not in str(caught.value)


def edit_rows(path: Path, statement: str, *arguments: object) -> None:
    with sqlite3.connect(path) as db:
        db.execute(statement, arguments)
    db.close()


def test_cached_vectors_are_checked_for_type_width_and_finiteness(tmp_path: Path) -> None:
    path = tmp_path / "embeddings.sqlite"
    filled_cache(path, TEXTS[:4])
    rows = sqlite3.connect(path).execute("SELECT rowid FROM vectors ORDER BY rowid").fetchall()
    first, second, third = (r[0] for r in rows[:3])
    # Same width and byte length, another type.
    edit_rows(path, "UPDATE vectors SET dtype = '<i4' WHERE rowid = ?", first)
    # The recorded width disagrees with the bytes.
    edit_rows(path, "UPDATE vectors SET width = 7 WHERE rowid = ?", second)
    # A NaN that got in somehow.
    nan_row = np.full(8, np.nan, np.float32).tobytes()
    edit_rows(path, "UPDATE vectors SET vector = ? WHERE rowid = ?", nan_row, third)
    embedder = Recording()
    with pytest.warns(UserWarning, match="3 stored vectors of 'recording' are damaged"):
        vectors = embed_texts(embedder, TEXTS[:4], cache=EmbeddingCache(path))
    np.testing.assert_array_equal(vectors, expected(TEXTS[:4]))
    assert len(embedder.seen) == 3
    # Embedded again, the good vectors replaced the bad rows.
    again = Recording()
    embed_texts(again, TEXTS[:4], cache=EmbeddingCache(path))
    assert again.seen == []


def test_vectors_of_another_width_than_the_embedder_now_gives_are_embedded_again(tmp_path: Path) -> None:
    path = tmp_path / "embeddings.sqlite"
    filled_cache(path, TEXTS[:3])
    wider = Recording(width=12)
    vectors = embed_texts(wider, TEXTS[:5], cache=EmbeddingCache(path), batch_size=2)
    np.testing.assert_array_equal(vectors, expected(TEXTS[:5], width=12))
    assert sorted(wider.seen) == sorted(TEXTS[:5])


class Faulty:
    """An embedder whose n-th batch (from 0) is spoilt by `spoil`."""

    spec = "faulty"
    trust_remote_code = False

    def __init__(self, spoil: Callable[[np.ndarray], np.ndarray], batch: int = 0) -> None:
        self.spoil = spoil
        self.batch = batch
        self.calls = 0

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        vectors = np.ones((len(texts), 4), np.float32) * np.arange(1, len(texts) + 1)[:, None]
        self.calls += 1
        return self.spoil(vectors) if self.calls - 1 == self.batch else vectors


def with_value(value: float) -> Callable[[np.ndarray], np.ndarray]:
    def spoil(vectors: np.ndarray) -> np.ndarray:
        vectors = vectors.astype(np.float64)
        vectors[1, 2] = value
        return vectors

    return spoil


@pytest.mark.parametrize(
    ("spoil", "batch", "message"),
    [
        (with_value(np.nan), 0, "NaN, infinite or out-of-range values \\(text 2 of 2\\)"),
        (with_value(np.inf), 1, "NaN, infinite"),
        (with_value(1e39), 0, "out-of-range"),
        (lambda v: v[:1], 0, "shape \\(1, 4\\) for 2 texts"),
        (lambda v: v[:, :3], 1, "width 3 after vectors of width 4"),
        (lambda v: v[:, :0], 0, "shape \\(2, 0\\)"),
        (lambda v: v.astype(str), 0, "not numbers"),
        (lambda v: v.ravel(), 0, "shape \\(8,\\)"),
    ],
)
def test_every_batch_is_checked_before_it_is_used_or_cached(
    tmp_path: Path, spoil: Callable[[np.ndarray], np.ndarray], batch: int, message: str
) -> None:
    path = tmp_path / "embeddings.sqlite"
    with pytest.raises(LumivorError, match=message) as caught:
        embed_texts(Faulty(spoil, batch), ["a", "b", "c", "d"], cache=EmbeddingCache(path), batch_size=2)
    assert "\n" not in str(caught.value) and "embedder 'faulty'" in str(caught.value)
    # Nothing of the spoilt batch was stored; a healthy run afterwards gets healthy vectors.
    healthy = embed_texts(Faulty(lambda v: v, -1), ["a", "b", "c", "d"], cache=EmbeddingCache(path), batch_size=2)
    assert np.isfinite(healthy).all() and healthy.shape == (4, 4)


@pytest.mark.parametrize(
    "vector",
    [np.array([1.0, np.nan]), np.array([np.inf, 0.0]), np.array([1e39, 0.0]), np.zeros((2, 2)), np.zeros(0)],
)
def test_the_cache_stores_only_finite_rows(tmp_path: Path, vector: np.ndarray) -> None:
    cache = EmbeddingCache(tmp_path / "embeddings.sqlite")
    with pytest.raises(LumivorError, match="refusing"):
        cache.put("e", [(b"k" * 32, vector)])
    assert cache.get("e", [b"k" * 32]) == {}
