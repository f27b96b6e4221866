"""A JSON Lines prompt file read by the standard library, as pandas reads it, in a fraction of
the time (pandas takes longer to import than this takes to read 100,000 prompts).

Only the plain file is read here: every line an object with a text `prompt`, and a text
`prompt_id` in every line or in none. For anything else `read` gives None and the caller reads
the file with pandas, whose results and errors are then the rule; so does anything that the
two JSON parsers might read differently (NaN and Infinity, integers beyond 64 bits, floats beyond
double precision, halves of surrogate pairs).
"""

from __future__ import annotations

import json
import math
import re
from pathlib import Path

__all__ = ["read"]

_SURROGATE = re.compile(r"\\u[dD][89a-fA-F]")
_INT64 = 2**63


class _Unusual(Exception):
    """A value that pandas' parser may read otherwise than the standard library's."""


def _refuse(text: str) -> object:
    raise _Unusual(text)


def _integer(text: str) -> int:
    value = int(text)
    if not -_INT64 <= value < _INT64:
        raise _Unusual(text)
    return value


def _real(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise _Unusual(text)
    return value


_DECODER = json.JSONDecoder(parse_constant=_refuse, parse_int=_integer, parse_float=_real)


def read(path: Path) -> tuple[list[str], list[str]] | None:
    """(ids, texts) of a plain JSON Lines prompt file, as `lumivor.read_prompts` gives them; None
    for a file of any other form (see the module's notes) or one that cannot be read."""
    try:
        text = path.read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    if _SURROGATE.search(text):
        return None
    # Lines as pandas reads them: cut at "\n", stripped, blank ones skipped, joined as one array.
    lines = [line for line in (line.strip() for line in text.split("\n")) if line]
    try:
        rows = _DECODER.decode(f"[{','.join(lines)}]")
    except (ValueError, RecursionError, _Unusual):  # json.JSONDecodeError is a ValueError
        return None
    if not rows or not all(type(row) is dict and type(row.get("prompt")) is str for row in rows):
        return None
    with_ids = sum("prompt_id" in row for row in rows)
    if with_ids == 0:
        return [str(i) for i in range(len(rows))], [row["prompt"] for row in rows]
    if with_ids != len(rows) or not all(type(row["prompt_id"]) is str for row in rows):
        return None
    first: dict[str, str] = {}
    for row in rows:  # repeated ids count once, with their first row's text
        first.setdefault(row["prompt_id"], row["prompt"])
    return list(first), list(first.values())
