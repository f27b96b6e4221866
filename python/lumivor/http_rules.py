"""What every HTTP client of the package agrees on: which answers are worth another try, how long
a Retry-After asks to wait, and that a key never shows in what is printed, logged or passed on."""

from __future__ import annotations

import email.utils
import json
import math
import re
import time
from collections.abc import Callable, Iterable
from urllib.parse import quote

# Statuses that another try (later, or elsewhere) may fix: the request timed out, the rate limit
# was reached, or the server failed. A 3xx is never followed: a redirect would send the body
# and the key to another origin.
RETRY_STATUSES = frozenset({408, 429})


def retryable(status: int) -> bool:
    """Whether an answer with this status is worth another try: 408, 429 or any 5xx."""
    return status in RETRY_STATUSES or status >= 500


def retry_after_seconds(value: str | None) -> float | None:
    """Seconds a Retry-After header asks for (a number of seconds or an HTTP date); None when absent or unreadable."""
    if not value:
        return None
    value = value.strip()
    try:
        seconds = float(value)
    except ValueError:
        pass
    else:
        return seconds if seconds >= 0 and math.isfinite(seconds) else None
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return None
    return max(0.0, when.timestamp() - time.time())


def masker(secrets: Iterable[str]) -> Callable[[str], str]:
    """A function that masks every secret, as sent and as JSON or a URL would quote it, in a text."""
    forms: set[str] = set()
    for secret in secrets:
        if secret:
            forms |= {secret, json.dumps(secret)[1:-1], quote(secret, safe="")}
    if not forms:
        return lambda text: text
    # Longest first, so that a form containing another is masked whole.
    pattern = re.compile("|".join(map(re.escape, sorted(forms, key=len, reverse=True))))
    return lambda text: pattern.sub("***", text)
