"""The LLM judge: a rubric prompt about one answer, and the score read from its JSON reply.

The rubric is a text with `{prompt}`, `{answer}` and `{reference}` in it (other braces are left
as they are); the judge is asked to reply with JSON `{"score": 0-10, "reason": "..."}`, and the
answer's score is that score / 10. A reply without such a score (not JSON, no score, out of
range) reads as None: the caller asks once more, then leaves the answer not evaluated.
"""

from __future__ import annotations

import hashlib
import json
import math
import re
from dataclasses import dataclass
from pathlib import Path

from ..errors import LumivorError

FIELDS = ("{prompt}", "{answer}", "{reference}")
JUDGE_MAX_TOKENS = 512  # a verdict is a line of JSON
NO_REFERENCE = "(none given)"
DEFAULT_RUBRIC = """You grade one answer of an AI assistant.

Question:
{prompt}

Reference answer (may be absent):
{reference}

Answer to grade:
{answer}

Judge whether the answer is correct, complete and helpful for the question; when a reference
is given, an answer that contradicts it is wrong. Reply with JSON only, nothing before or
after it: {"score": N, "reason": "one sentence"}, where N is a whole number from 0 (wrong or
useless) to 10 (fully correct and helpful)."""
_OBJECT = re.compile(r"\{.*\}", re.DOTALL)


@dataclass(frozen=True)
class JudgeSetup:
    """Who judges, with what rubric, and what the store knows that pair by."""

    model: str
    rubric: str
    settings: str


def read_rubric(path: str | Path | None) -> str:
    """The rubric in a file (None: the built-in one); it must hold `{answer}`."""
    if path is None:
        return DEFAULT_RUBRIC
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise LumivorError(f"{path}: cannot read the judge prompt: {error}") from None
    if "{answer}" not in text:
        raise LumivorError(
            f"{path}: the judge prompt must hold {{answer}} where the answer goes (and {{prompt}}, {{reference}})"
        )
    return text


def rubric_digest(rubric: str) -> str:
    """What the store knows a rubric by."""
    return hashlib.sha256(rubric.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def judge_prompt(rubric: str, prompt: str, answer: str, reference: str | None) -> str:
    """The rubric with the prompt, the answer and the reference in place; nothing else in it is read as a field."""
    values = {"{prompt}": prompt, "{answer}": answer, "{reference}": NO_REFERENCE if reference is None else reference}
    return re.sub("|".join(map(re.escape, FIELDS)), lambda m: values[m.group(0)], rubric)


def verdict_score(reply: str) -> float | None:
    """The score / 10 of a judge's JSON reply, or None if it holds no score from 0 to 10."""
    found = _OBJECT.search(reply.strip().removeprefix("```json").removesuffix("```"))
    if found is None:
        return None
    try:
        document = json.loads(found.group(0))
    except ValueError:
        return None
    score = document.get("score") if isinstance(document, dict) else None
    if isinstance(score, str):
        try:
            score = float(score.strip())
        except ValueError:
            return None
    if isinstance(score, bool) or not isinstance(score, (int, float)) or not math.isfinite(score):
        return None
    return score / 10.0 if 0 <= score <= 10 else None
