"""The exception type the package raises for bad input, and how its messages show names."""

from __future__ import annotations


class LumivorError(ValueError):
    """Bad input or set-up that the user can fix; the message says what and where.

    The command line prints the message as a one-line error and exits non-zero.
    """


class RemoteCodeNotAllowed(LumivorError):
    """A model asks to run code that comes with it, and nobody allowed that.

    The message says `remedy` in the API's terms; the command line puts its option there.
    """

    remedy = "pass allow_remote_code=True"


class EmbeddingsRequired(LumivorError):
    """The checkpoint was trained on precomputed embeddings, so it cannot embed text itself.

    The message says `remedy` in the API's terms; the command line puts its options there.
    """

    remedy = "pass embeddings, not text"


def shown(text: str) -> str:
    """`text` with its non-printable characters escaped, so a name from a file cannot split a
    message into lines or send escape sequences to a terminal."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
