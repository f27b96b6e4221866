"""The one exception type the package raises for bad input."""

from __future__ import annotations


class LumivorError(ValueError):
    """Bad input or set-up that the user can fix; the message says what and where.

    The command line prints the message as a one-line error and exits non-zero.
    """
