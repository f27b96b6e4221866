"""Sticky sessions: a conversation keeps the model that answered its first routed turn, so that the
upstream's prompt cache keeps serving it.

A session is named by the request's `x-session-id` header, else its body's `user`. It keeps its
model while that model is a candidate (allowed, able, within the cost cap, not cooling down) at
the same cost bias; otherwise the turn is routed afresh and the session moves to the model that
answers. Sessions live in this worker's memory: at most `max_sessions`, the least recently used
going first, each for `ttl` seconds after its last turn.
"""

from __future__ import annotations

import time
from collections import OrderedDict
from collections.abc import Callable, Mapping
from typing import Any

DEFAULT_TTL = 30 * 60.0
DEFAULT_MAX_SESSIONS = 100_000
MAX_KEY = 256


def session_key(headers: Mapping[str, str], payload: Mapping[str, Any]) -> str | None:
    """The session a request belongs to: its x-session-id, else its `user`; None for neither (or a key too long)."""
    key = headers.get("x-session-id") or payload.get("user")
    return key if isinstance(key, str) and 0 < len(key) <= MAX_KEY else None


class Sessions:
    """Each session's model and cost bias, bounded in number and age."""

    def __init__(
        self,
        ttl: float = DEFAULT_TTL,
        max_sessions: int = DEFAULT_MAX_SESSIONS,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.ttl, self.max_sessions, self._clock = ttl, max_sessions, clock
        self._entries: OrderedDict[str, tuple[str, float, float]] = OrderedDict()  # key -> model, bias, expiry

    def __len__(self) -> int:
        return len(self._entries)

    def model(self, key: str, bias: float) -> str | None:
        """The session's model, if it has one at this cost bias and has not expired."""
        entry = self._entries.get(key)
        if entry is None:
            return None
        model, kept_bias, expiry = entry
        if expiry <= self._clock():
            del self._entries[key]
            return None
        return model if kept_bias == bias else None

    def keep(self, key: str, model: str, bias: float) -> None:
        """Record the model that answered the session's turn, at its cost bias."""
        self._entries[key] = (model, bias, self._clock() + self.ttl)
        self._entries.move_to_end(key)
        while len(self._entries) > self.max_sessions:
            self._entries.popitem(last=False)
