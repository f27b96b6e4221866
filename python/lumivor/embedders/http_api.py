"""The `openai:` embedder: an OpenAI-compatible `/embeddings` endpoint, with retries, a deadline,
bounded answers and a key that is never shown."""

from __future__ import annotations

import json
import os
import threading
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit, urlunsplit

import numpy as np

from ..errors import LumivorError
from ..http_rules import masker, retry_after_seconds, retryable
from .registry import EmbedderOptions
from .naming import Embedder, EmbedderSpec, checked_vectors

if TYPE_CHECKING:
    import httpx

API_KEY_ENV = "LUMIVOR_EMBEDDINGS_API_KEY"
BASE_URL_ENV = "LUMIVOR_EMBEDDINGS_URL"

_API_KEY_ENVS = (API_KEY_ENV, "OPENAI_API_KEY")
_ERROR_BODY_BYTES = 64 * 1024
_SHOWN_BODY_CHARS = 200


def _check_api_key(key: str, source: str) -> None:
    """Refuse a key that an HTTP header cannot carry, naming where it came from but never showing it."""
    if key != key.strip():
        raise LumivorError(
            f"the API key from {source} begins or ends with white space (a newline or carriage return?); remove it"
        )
    if not key.isascii():
        raise LumivorError(
            f"the API key from {source} holds a character that is not ASCII; an HTTP header cannot carry it"
        )
    if not key.isprintable():
        raise LumivorError(f"the API key from {source} holds a control character; an HTTP header cannot carry it")


def _shown_url(url: str) -> str:
    """The URL without user name, password or query, as it may be printed."""
    parts = urlsplit(url)
    host = parts.netloc.rpartition("@")[2]
    return urlunsplit((parts.scheme, host, parts.path, "", ""))


class _Unanswered(Exception):
    """An attempt that got no complete answer; worth another try while time is left."""


# One call to a remote embedder, retries included: long enough for a large batch at training.
DEFAULT_DEADLINE = 300.0


class HTTPEmbedder:
    """An OpenAI-compatible `POST {base_url}/embeddings` endpoint.

    The API key goes into the request header only: it is never stored in an attribute, logged
    or shown, and it is scrubbed from everything the endpoint says that an error repeats.

    Parameters
    ----------
    spec : the parsed `openai:MODEL` name.
    base_url, api_key : the endpoint and key; default $LUMIVOR_EMBEDDINGS_URL (else OpenAI's)
        and $LUMIVOR_EMBEDDINGS_API_KEY (else $OPENAI_API_KEY).
    timeout : the longest wait for one network step (connecting, one read), in seconds.
    deadline : the longest time one `embed` call takes, retries included, in seconds, however
        slowly the server answers.
    max_retries : further attempts after a 408, 429 or 5xx answer or a network failure.
    backoff : the first wait between attempts, doubled each time; a Retry-After header replaces it.
    max_wait : the longest wait between attempts, Retry-After included.
    max_response_bytes : the largest answer read (after decompression); a longer one is an error.
    """

    def __init__(
        self,
        spec: EmbedderSpec,
        *,
        base_url: str | None = None,
        api_key: str | None = None,
        timeout: float = 60.0,
        deadline: float = DEFAULT_DEADLINE,
        max_retries: int = 4,
        backoff: float = 0.5,
        max_wait: float = 30.0,
        max_response_bytes: int = 128 * 2**20,
    ) -> None:
        import httpx

        base_url = (base_url or os.environ.get(BASE_URL_ENV) or "https://api.openai.com/v1").rstrip("/")
        sources = [("the api_key argument", api_key)] + [(name, os.environ.get(name)) for name in _API_KEY_ENVS]
        source, key = next(((s, k) for s, k in sources if k), ("", None))
        headers = {}
        if key:
            _check_api_key(key, source)
            headers["Authorization"] = f"Bearer {key}"
        self._client = httpx.Client(base_url=base_url, headers=headers, timeout=timeout)
        self._scrub = masker([key or ""])
        self._url = _shown_url(f"{base_url}/embeddings")
        self._timeout = timeout
        self._deadline = deadline
        self._max_retries = max_retries
        self._backoff = backoff
        self._max_wait = max_wait
        self._max_bytes = max_response_bytes
        self._max_chars = None if spec.max_tokens is None else 4 * spec.max_tokens
        self._keep_end = spec.keep == "end"
        self._model = spec.name
        self.spec = str(spec)
        self.trust_remote_code = False

    def _truncate(self, text: str) -> str:
        if self._max_chars is None or len(text) <= self._max_chars:
            return text
        return text[-self._max_chars :] if self._keep_end else text[: self._max_chars]

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        payload = json.dumps({"model": self._model, "input": [self._truncate(t) for t in texts]}).encode()
        deadline = time.monotonic() + self._deadline
        attempt = 0
        while True:
            try:
                status, headers, body = self._attempt_by(payload, deadline)
            except _Unanswered as failure:
                problem, wait = str(failure), self._backoff * 2**attempt
            else:
                if status == 200:
                    return self._vectors(body, len(texts))
                problem = f"answered {status}{self._detail(body)}"
                if not retryable(status):
                    raise self._error(problem)
                asked = retry_after_seconds(headers.get("Retry-After"))
                wait = self._backoff * 2**attempt if asked is None else asked
            wait = min(wait, self._max_wait)
            if attempt == self._max_retries or time.monotonic() + wait >= deadline:
                tries = f"{attempt + 1} attempts" if attempt else "1 attempt"
                raise self._error(f"{problem} (gave up after {tries})")
            time.sleep(wait)
            attempt += 1

    def _attempt_by(self, payload: bytes, deadline: float) -> tuple[int, httpx.Headers, bytes]:
        """One attempt that returns or fails by the deadline.

        A socket read waits for its own timeout, however near the deadline, so the attempt runs
        in a thread of its own; one left behind at the deadline stops at its next read.
        """
        outcome: list[tuple[int, httpx.Headers, bytes] | BaseException] = []
        statuses: list[int] = []

        def attempt() -> None:
            try:
                outcome.append(self._attempt(payload, deadline, statuses.append))
            except BaseException as error:  # handed to the caller's thread
                outcome.append(error)

        worker = threading.Thread(target=attempt, name="lumivor-embeddings", daemon=True)
        worker.start()
        worker.join(max(deadline - time.monotonic(), 0.0))
        if not outcome:
            answered = f"answered {statuses[0]} but " if statuses else ""
            raise self._error(f"{answered}gave no complete answer within {self._deadline:g} s")
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return outcome[0]

    def _attempt(
        self, payload: bytes, deadline: float, on_status: Callable[[int], object]
    ) -> tuple[int, httpx.Headers, bytes]:
        """(status, headers, body) of one POST, telling `on_status` the status first; the body is cut short for errors."""
        import httpx

        remaining = deadline - time.monotonic()
        try:
            with self._client.stream(
                "POST",
                "/embeddings",
                content=payload,
                headers={"Content-Type": "application/json"},
                timeout=min(self._timeout, max(remaining, 0.001)),
            ) as response:
                status = response.status_code
                on_status(status)
                limit = self._max_bytes if status == 200 else _ERROR_BODY_BYTES
                declared = response.headers.get("Content-Length", "")
                if status == 200 and declared.isdigit() and int(declared) > limit:
                    raise self._error(f"answered 200 with {declared} bytes, more than the limit of {limit}")
                chunks: list[bytes] = []
                size = 0
                for chunk in response.iter_bytes():
                    if time.monotonic() > deadline:
                        raise self._error(f"answered {status} but gave no complete answer within {self._deadline:g} s")
                    chunks.append(chunk)
                    size += len(chunk)
                    if size > limit:
                        if status == 200:
                            raise self._error(f"answered 200 with more than the limit of {limit} bytes")
                        break
                return status, response.headers, b"".join(chunks)[:limit]
        except httpx.TimeoutException as error:
            if time.monotonic() >= deadline:
                raise self._error(f"gave no complete answer within {self._deadline:g} s") from None
            raise _Unanswered(f"timed out ({type(error).__name__})") from None
        except (httpx.NetworkError, httpx.RemoteProtocolError) as error:
            raise _Unanswered(f"cannot be reached ({type(error).__name__}: {error})") from None
        except (httpx.HTTPError, httpx.InvalidURL) as error:  # a URL or request that no retry mends
            raise self._error(f"cannot be asked ({type(error).__name__}: {error})") from None

    def _detail(self, body: bytes) -> str:
        """What an error answer says, on one line, without the key, shortened."""
        text = body.decode("utf-8", "replace")
        try:
            document = json.loads(text)
        except (ValueError, RecursionError):
            document = None
        if isinstance(document, dict):
            found = document.get("error", document)
            found = found.get("message", found) if isinstance(found, dict) else found
            text = found if isinstance(found, str) else json.dumps(found)
        text = " ".join(self._scrub(text).split())
        if not text:
            return ""
        return f": {text[:_SHOWN_BODY_CHARS]}{'...' if len(text) > _SHOWN_BODY_CHARS else ''}"

    def _error(self, problem: str) -> LumivorError:
        """A one-line error naming the endpoint, without the key or the control characters an answer may hold."""
        text = self._scrub(f"embedding endpoint {self._url} {problem}")
        return LumivorError(" ".join("".join(c if c.isprintable() else " " for c in text).split()))

    def _vectors(self, body: bytes, count: int) -> np.ndarray:
        """The embeddings of a 200 answer, in input order, checked."""
        try:
            items = json.loads(body)["data"]
            rows: list[Any] = [None] * len(items)
            for item in items:
                index = item["index"]
                if type(index) is not int or rows[index] is not None:
                    raise ValueError(index)
                rows[index] = item["embedding"]
        except (ValueError, KeyError, TypeError, IndexError, RecursionError):
            raise self._error("answered 200 with something that is not an embeddings list") from None
        return checked_vectors(rows, count, f"embedding endpoint {self._url}")


def build(spec: EmbedderSpec, options: EmbedderOptions) -> Embedder:
    """The endpoint client `spec` names, at `options`' URL with its key and deadline, else the defaults."""
    return HTTPEmbedder(
        spec, base_url=options.base_url, api_key=options.api_key, deadline=options.deadline or DEFAULT_DEADLINE
    )
