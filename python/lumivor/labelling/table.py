"""The outcome table a labelling run writes: one row per answered (prompt, model), as `lumivor train` reads it.

Columns: `prompt_id`, `prompt`, `model`, `score` (blank: not evaluated), `cost` (USD of the
answer, the judge's apart), `input_tokens`, `output_tokens` (blank when the upstream reported
none: the cost is then estimated from the texts), `latency_ms` and `finish_reason`. A cell that
got no answer has no row. The file is written whole, in one rename.
"""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..data import table_kind
from ..outputs import write_files
from .inputs import Prompt
from .store import Stored


@dataclass
class Tally:
    """What a run got: answers and verdicts by (prompt id, model), failures by model, calls made."""

    answers: dict[tuple[str, str], Stored] = field(default_factory=dict)
    verdicts: dict[tuple[str, str], float | None] = field(default_factory=dict)
    failures: dict[str, Counter[str]] = field(default_factory=dict)
    calls: int = 0
    judge_calls: int = 0
    given_up: set[str] = field(default_factory=set)

    def failed(self, model: str, reason: str) -> None:
        self.failures.setdefault(model, Counter())[reason] += 1


COLUMNS = (
    "prompt_id", "prompt", "model", "score", "cost", "input_tokens", "output_tokens", "latency_ms", "finish_reason",
)  # fmt: skip


def outcome_rows(
    prompts: Sequence[Prompt],
    models: Sequence[str],
    answers: Mapping[tuple[str, str], Stored],
    score: Callable[[Prompt, str, Stored], float | None],
) -> list[dict[str, Any]]:
    """The table's rows, prompt by prompt in the log's order, each prompt's models in order."""
    rows = []
    for prompt in prompts:
        for model in models:
            stored = answers.get((prompt.prompt_id, model))
            if stored is None:
                continue
            value = score(prompt, model, stored)
            rows.append(
                {
                    "prompt_id": prompt.prompt_id,
                    "prompt": prompt.text,
                    "model": model,
                    "score": math.nan if value is None else value,
                    "cost": stored.cost,
                    "input_tokens": stored.input_tokens,
                    "output_tokens": stored.output_tokens,
                    "latency_ms": stored.latency_ms,
                    "finish_reason": stored.finish_reason,
                }
            )
    return rows


def write_outcomes(rows: Sequence[Mapping[str, Any]], path: str | Path) -> Path:
    """Write the rows as a CSV, JSON Lines or Parquet file (by its extension), whole or not at all."""
    path = Path(path)
    kind = table_kind(path)
    import pandas  # the train extra: reading the prompt log needed it already

    frame = pandas.DataFrame(list(rows), columns=list(COLUMNS))
    for column in ("input_tokens", "output_tokens"):
        frame[column] = frame[column].astype("Int64")
    frame["prompt_id"] = frame["prompt_id"].astype(str)

    def write(target: Path) -> None:
        if kind == ".csv":
            frame.to_csv(target, index=False)
        elif kind == ".parquet":
            frame.to_parquet(target, index=False)
        else:
            frame.to_json(target, orient="records", lines=True, force_ascii=False)

    write_files(path.parent, {path.name: write})
    return path
