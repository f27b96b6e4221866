"""Scoring an answer against the prompt's reference: a number in [0, 1], or None for not evaluated.

`exact` and `contains` compare texts with case, spacing and surrounding punctuation set aside;
`choice` compares the multiple-choice letter the answer settles on; `number` the last number it
gives, within a relative tolerance; `python:MODULE:FUNCTION` is a team's own function of
(prompt, answer, reference). Without a reference there is nothing to compare: not evaluated.
An answer that settles on no letter or gives no number is wrong (0), not unevaluated.
"""

from __future__ import annotations

import importlib
import math
import re
import string
from collections.abc import Callable

from ..errors import LumivorError

Scorer = Callable[[str, str, "str | None"], "float | None"]
SCORERS = ("exact", "contains", "choice", "number")
PYTHON_PREFIX = "python:"
RELATIVE_TOLERANCE = 1e-4
ABSOLUTE_TOLERANCE = 1e-9
_EDGES = string.punctuation + string.whitespace + "“”‘’«»…"
LETTERS = "A-J"

_ANSWER_LETTER = re.compile(
    rf"answer\s*(?:is|:|=)?\s*(?:option|choice)?\s*:?\s*"
    rf"(?:\(([{LETTERS}])\)|\[([{LETTERS}])\]|(?-i:([{LETTERS}]))(?![A-Za-z0-9])"
    rf"|(?-i:([{LETTERS.lower()}]))(?=[.,;:!)]|\s*$))",
    re.IGNORECASE,
)
_BRACKETED = re.compile(rf"\(([{LETTERS}])\)|\[([{LETTERS}])\]", re.IGNORECASE)
_LEADING = re.compile(rf"^\s*\**\(?([{LETTERS}])(?:[.):\]]|\**\s*$)", re.IGNORECASE)
_NUMBER = re.compile(r"[-−]?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?(?:[eE][-+]?\d+)?|[-−]?\.\d+")
_ANSWER_NUMBER = re.compile(r"answer\s*(?:is|:|=)", re.IGNORECASE)


def normalised(text: str) -> str:
    """Lower case, runs of spaces as one, without punctuation or spaces around."""
    return " ".join(text.lower().split()).strip(_EDGES)


def exact(prompt: str, answer: str, reference: str | None) -> float | None:
    """1 if the answer is the reference (normalised), else 0."""
    if reference is None:
        return None
    return float(normalised(answer) == normalised(reference))


def contains(prompt: str, answer: str, reference: str | None) -> float | None:
    """1 if the answer contains the reference (normalised), else 0."""
    if reference is None:
        return None
    return float(normalised(reference) in normalised(answer))


def _first(match: re.Match[str]) -> str:
    return next(group for group in match.groups() if group).upper()


def choice_letter(text: str) -> str | None:
    """The letter (A to J) a text settles on: its last "answer is X", else its last "(X)", else a leading "X."."""
    stated = list(_ANSWER_LETTER.finditer(text))
    if stated:
        return _first(stated[-1])
    bracketed = list(_BRACKETED.finditer(text))
    if bracketed:
        return _first(bracketed[-1])
    leading = _LEADING.match(text)
    return _first(leading) if leading else None


def choice(prompt: str, answer: str, reference: str | None) -> float | None:
    """1 if the answer settles on the reference's letter, else 0."""
    if reference is None:
        return None
    wanted = choice_letter(reference)
    if wanted is None:
        raise LumivorError(f"the reference {reference!r:.40} names no choice letter (A to J)")
    return float(choice_letter(answer) == wanted)


def last_number(text: str) -> float | None:
    """The number a text ends on (after "answer is", if it says so): "1,234.5 kg" gives 1234.5."""
    stated = list(_ANSWER_NUMBER.finditer(text))
    tail = text[stated[-1].end() :] if stated else text
    found = _NUMBER.findall(tail) if stated else []
    found = found[:1] if found else _NUMBER.findall(text)[-1:]
    if not found:
        return None
    return float(found[0].replace(",", "").replace("−", "-"))


def number(prompt: str, answer: str, reference: str | None) -> float | None:
    """1 if the answer's number equals the reference's within a relative tolerance, else 0."""
    if reference is None:
        return None
    wanted = last_number(reference)
    if wanted is None:
        raise LumivorError(f"the reference {reference!r:.40} holds no number")
    given = last_number(answer)
    if given is None:
        return 0.0
    return float(math.isclose(given, wanted, rel_tol=RELATIVE_TOLERANCE, abs_tol=ABSOLUTE_TOLERANCE))


BUILT_IN: dict[str, Scorer] = {"exact": exact, "contains": contains, "choice": choice, "number": number}


def _checked(name: str, function: Callable[..., object]) -> Scorer:
    def score(prompt: str, answer: str, reference: str | None) -> float | None:
        value = function(prompt, answer, reference)
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 <= value <= 1.0:
            raise LumivorError(f"scorer {name} returned {value!r:.40}; it must return a number in [0, 1] or None")
        return float(value)

    return score


def make_scorer(name: str) -> Scorer:
    """The scorer a name gives: one of `SCORERS`, or `python:MODULE:FUNCTION`."""
    if name in BUILT_IN:
        return BUILT_IN[name]
    if not name.startswith(PYTHON_PREFIX):
        raise LumivorError(f"unknown scorer '{name}'; use {', '.join(SCORERS)}, judge or python:MODULE:FUNCTION")
    module_name, _, function_name = name[len(PYTHON_PREFIX) :].partition(":")
    if not module_name or not function_name:
        raise LumivorError(f"scorer '{name}': write python:MODULE:FUNCTION, e.g. python:my_scores:grade")
    try:
        module = importlib.import_module(module_name)
    except ImportError as error:
        raise LumivorError(f"scorer '{name}': cannot import {module_name}: {error}") from None
    function = getattr(module, function_name, None)
    if not callable(function):
        raise LumivorError(f"scorer '{name}': {module_name} has no function {function_name}")
    return _checked(name, function)
