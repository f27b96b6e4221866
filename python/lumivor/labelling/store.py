"""The answers of a labelling run, kept beside its outcome table so that no call is paid for twice.

A SQLite file in WAL mode. An answer is keyed by the prompt (a digest of the chat sent), the
model and the asking settings (the upstream's model name, `max_tokens`, `temperature`); a
judge's verdict by the answer's key, the judge model and a digest of its rubric and settings.
Writes are committed in batches: a killed run loses at most the last batch, which the next run
asks again. Texts are masked of every key before they are stored.
"""

from __future__ import annotations

import sqlite3
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from ..errors import LumivorError

COMMIT_EVERY = 32
COMMIT_SECONDS = 1.0
SCHEMA = """
CREATE TABLE IF NOT EXISTS answers (
    prompt TEXT NOT NULL, model TEXT NOT NULL, settings TEXT NOT NULL,
    answer TEXT NOT NULL, finish_reason TEXT, input_tokens INTEGER, output_tokens INTEGER,
    latency_ms REAL, cost REAL NOT NULL,
    PRIMARY KEY (prompt, model, settings)
);
CREATE TABLE IF NOT EXISTS verdicts (
    answer TEXT NOT NULL, judge TEXT NOT NULL, settings TEXT NOT NULL,
    reply TEXT NOT NULL, score REAL, cost REAL NOT NULL,
    PRIMARY KEY (answer, judge, settings)
);
"""


@dataclass(frozen=True)
class Stored:
    """A model's answer to a prompt, as asked once and kept."""

    answer: str
    finish_reason: str | None
    input_tokens: int | None
    output_tokens: int | None
    latency_ms: float
    cost: float


@dataclass(frozen=True)
class Verdict:
    """A judge's reply on an answer, and the score read from it (None: unreadable)."""

    reply: str
    score: float | None
    cost: float


class AnswerStore:
    """Answers and verdicts of labelling runs in one SQLite file; `mask` hides keys in stored text."""

    def __init__(self, path: str | Path, mask: Callable[[str], str] = lambda text: text) -> None:
        self.path = Path(path)
        self._mask = mask
        self._pending = 0
        self._last_commit = time.monotonic()
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            self._db = sqlite3.connect(self.path, isolation_level=None)
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=NORMAL")
            self._db.executescript(SCHEMA)
            self._db.execute("BEGIN")
        except sqlite3.Error as error:
            raise LumivorError(
                f"{self.path}: cannot open the answer store: {error}; remove it to start afresh"
            ) from None

    def answers(self, model: str, settings: str) -> dict[str, Stored]:
        """Every stored answer of `model` asked with `settings`, by prompt key."""
        rows = self._db.execute(
            "SELECT prompt, answer, finish_reason, input_tokens, output_tokens, latency_ms, cost"
            " FROM answers WHERE model = ? AND settings = ?",
            (model, settings),
        )
        return {row[0]: Stored(*row[1:]) for row in rows}

    def put_answer(self, prompt: str, model: str, settings: str, stored: Stored) -> None:
        self._db.execute(
            "INSERT OR REPLACE INTO answers VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (
                prompt, model, settings, self._mask(stored.answer), stored.finish_reason, stored.input_tokens,
                stored.output_tokens, stored.latency_ms, stored.cost,
            ),
        )  # fmt: skip
        self._wrote()

    def verdict(self, answer: str, judge: str, settings: str) -> Verdict | None:
        """The stored verdict of `judge` with `settings` on the answer keyed `answer`, if any."""
        row = self._db.execute(
            "SELECT reply, score, cost FROM verdicts WHERE answer = ? AND judge = ? AND settings = ?",
            (answer, judge, settings),
        ).fetchone()
        return None if row is None else Verdict(*row)

    def put_verdict(self, answer: str, judge: str, settings: str, verdict: Verdict) -> None:
        self._db.execute(
            "INSERT OR REPLACE INTO verdicts VALUES (?, ?, ?, ?, ?, ?)",
            (answer, judge, settings, self._mask(verdict.reply), verdict.score, verdict.cost),
        )
        self._wrote()

    def _wrote(self) -> None:
        self._pending += 1
        if self._pending >= COMMIT_EVERY or time.monotonic() - self._last_commit >= COMMIT_SECONDS:
            self.commit()

    def commit(self) -> None:
        """Make every write so far durable."""
        self._db.execute("COMMIT")
        self._db.execute("BEGIN")
        self._pending = 0
        self._last_commit = time.monotonic()

    def close(self) -> None:
        if self._db.in_transaction:
            self._db.execute("COMMIT")
        self._db.close()
