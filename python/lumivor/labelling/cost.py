"""What calls cost: prices times tokens, estimates before asking, and the cap on a run's spend.

Before a call its input is not counted yet. A dry run estimates it at four characters a token;
the cap takes the worst case instead, one token per UTF-8 byte (no tokenizer makes more) plus
a chat's framing, and `max_tokens` of output, so that a call it lets start can never carry the
spend past the cap, whatever the tokenizer.
"""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ..data import Price

CHARS_PER_TOKEN = 4
TOKENS_PER_MESSAGE = 8  # a chat's role and separators
TOKENS_PER_CHAT = 8


def usd(price: Price, input_tokens: float, output_tokens: float) -> float:
    """The cost in USD of a call with these tokens at a price per million."""
    return (input_tokens * price.input + output_tokens * price.output) / 1e6


def _texts(messages: Sequence[dict[str, Any]]) -> list[str]:
    return [m["content"] if isinstance(m["content"], str) else json.dumps(m["content"]) for m in messages]


def estimated_input_tokens(messages: Sequence[dict[str, Any]]) -> int:
    """A likely count of a chat's input tokens, from its text."""
    texts = _texts(messages)
    return sum(math.ceil(len(t) / CHARS_PER_TOKEN) + TOKENS_PER_MESSAGE for t in texts) + TOKENS_PER_CHAT


def most_input_tokens(messages: Sequence[dict[str, Any]]) -> int:
    """More input tokens than any tokenizer makes of a chat."""
    texts = _texts(messages)
    return sum(len(t.encode("utf-8", "surrogatepass")) + TOKENS_PER_MESSAGE for t in texts) + TOKENS_PER_CHAT


@dataclass
class Spend:
    """A run's spend so far, the worst case of its calls in flight, and its cap (None: no cap)."""

    cap: float | None = None
    spent: float = 0.0
    judging: float = 0.0  # the share of `spent` that went to the judge
    in_flight: float = 0.0
    stopped: bool = False  # a call was refused: the cap would have been crossed

    def reserve(self, worst: float) -> bool:
        """Count a call's worst case in flight, or refuse it (and stop) if it could cross the cap."""
        if self.stopped:
            return False
        if self.cap is not None and self.spent + self.in_flight + worst > self.cap:
            self.stopped = True
            return False
        self.in_flight += worst
        return True

    def settle(self, worst: float, cost: float, judge: bool = False) -> None:
        """A reserved call is over: its worst case leaves the flight, what it cost is spent."""
        self.in_flight -= worst
        self.spent += cost
        if judge:
            self.judging += cost
