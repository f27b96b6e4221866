"""The prompt log a labelling run reads: one prompt per row, as text or as a chat.

A CSV, JSON Lines or Parquet file with `prompt` (text) or `messages` (a chat: a JSON list of
`{"role": ..., "content": ...}`), optionally `prompt_id` (else the row number, from 0) and
`reference` (what a right answer says, for the scorers that compare). Errors name the file, the
row (from 1) and the column.
"""

from __future__ import annotations

import hashlib
import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ..data import read_table
from ..errors import LumivorError
from ..serve.prompts import routing_text

ROLES = ("system", "developer", "user", "assistant")


@dataclass(frozen=True)
class Prompt:
    """One prompt of the log: its id, the chat sent to each model, the text it is known by, and the reference."""

    prompt_id: str
    messages: tuple[dict[str, Any], ...]
    text: str
    reference: str | None = None

    @property
    def key(self) -> str:
        """What the store knows this prompt's answers by: a digest of the chat sent."""
        chat = json.dumps(list(self.messages), sort_keys=True, ensure_ascii=False)
        return hashlib.sha256(chat.encode("utf-8", "surrogatepass")).hexdigest()


def _blank(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def _messages(value: Any, where: str) -> tuple[dict[str, Any], ...]:
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            raise LumivorError(f"{where}: messages is not JSON; give a list of {{'role', 'content'}} objects") from None
    elif hasattr(value, "tolist"):  # Parquet gives lists of structs as arrays
        value = value.tolist()
    if not isinstance(value, list) or not value:
        raise LumivorError(f"{where}: messages must be a non-empty list of {{'role', 'content'}} objects")
    chat = []
    for turn in value:
        if not isinstance(turn, dict) or turn.get("role") not in ROLES or "content" not in turn:
            raise LumivorError(
                f"{where}: each message needs a role ({', '.join(ROLES)}) and a content; got {turn!r:.80}"
            )
        chat.append({"role": turn["role"], "content": turn["content"]})
    return tuple(chat)


def read_prompt_log(path: str | Path) -> list[Prompt]:
    """Read and check a prompt log (CSV, JSON Lines or Parquet); one `Prompt` per row, in order."""
    frame = read_table(path)
    source = str(path)
    column = "messages" if "messages" in frame.columns else "prompt"
    if column not in frame.columns:
        have = ", ".join(map(str, frame.columns))
        raise LumivorError(f"{source}: needs a 'prompt' or a 'messages' column (the columns are: {have})")
    has_ids, has_reference = "prompt_id" in frame.columns, "reference" in frame.columns
    prompts: list[Prompt] = []
    seen: dict[str, int] = {}
    for row, record in enumerate(frame.to_dict("records")):
        value = record[column]
        at = f"{source}, row {row + 1}, column '{column}'"
        if _blank(value) or (isinstance(value, str) and not value.strip()):
            raise LumivorError(f"{at}: empty; every row needs a {column}")
        if column == "messages":
            messages = _messages(value, at)
            try:
                text = routing_text({"messages": list(messages)}, "chat")
            except LumivorError as error:
                raise LumivorError(f"{at}: {error}") from None
        else:
            if not isinstance(value, str):
                raise LumivorError(f"{at}: expected text, got {value!r:.40}")
            messages, text = ({"role": "user", "content": value},), value
        prompt_id = str(row)
        if has_ids:
            given = record["prompt_id"]
            if _blank(given) or not str(given).strip():
                raise LumivorError(f"{source}, row {row + 1}, column 'prompt_id': empty")
            prompt_id = str(given)
        if prompt_id in seen:
            raise LumivorError(
                f"{source}, row {row + 1}, column 'prompt_id': '{prompt_id}' repeats row {seen[prompt_id] + 1}"
            )
        seen[prompt_id] = row
        reference = record.get("reference") if has_reference else None
        prompts.append(Prompt(prompt_id, messages, text, None if _blank(reference) else str(reference)))
    return prompts
