"""Embedders: turn prompt text into vectors, the same way at training and at routing time.

An embedder is named by a spec string that the checkpoint records as `embedding.model`:

    wordllama:l2_supercat_256            the default; offline, from the installed wordllama package
    sentence-transformers:NAME           any sentence-transformers model (name or local path);
                                         a bare "org/model" id means the same
    openai:MODEL                         an OpenAI-compatible /v1/embeddings endpoint
    precomputed                          vectors made elsewhere, passed in by the caller

Options follow a "?" as in a URL query: `max_tokens=N` keeps at most N tokens and `keep=end`
keeps the end of a long prompt instead of its start (benchmarks and many applications put the
question last, after shared instructions or examples). For `openai:` the limit counts characters,
four per token, since the endpoint's tokenizer is not at hand.

Every vector an embedder returns is checked (one per text, one width, finite) before it is used
or cached, and the cache checks what it reads back, so a faulty endpoint or a damaged cache file
ends in a one-line `LumivorError` or a rebuilt cache, never in wrong routes.
"""

from __future__ import annotations

import hashlib
import importlib.util
import json
import os
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Protocol
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

import numpy as np

from . import native_embedder
from .embedding_cache import EmbeddingCache
from .errors import EmbeddingsRequired, LumivorError, RemoteCodeNotAllowed
from .http_rules import masker, retry_after_seconds, retryable

if TYPE_CHECKING:
    import httpx

DEFAULT_EMBEDDER = "wordllama:l2_supercat_256?max_tokens=256&keep=end"
TRUST_REMOTE_CODE_ENV = "LUMIVOR_TRUST_REMOTE_CODE"
API_KEY_ENV = "LUMIVOR_EMBEDDINGS_API_KEY"
BASE_URL_ENV = "LUMIVOR_EMBEDDINGS_URL"
_BATCH = 256


class Embedder(Protocol):
    """Anything that embeds texts; `spec` names it in a checkpoint."""

    spec: str
    trust_remote_code: bool

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        """One float32 row per text."""
        ...


@dataclass(frozen=True)
class EmbedderSpec:
    """A parsed spec string: kind, model name and truncation options."""

    kind: str
    name: str
    max_tokens: int | None = None
    keep: str = "start"

    @classmethod
    def parse(cls, spec: str) -> EmbedderSpec:
        """Parse "kind:name?max_tokens=N&keep=start|end".

        A bare model id such as "sentence-transformers/all-MiniLM-L6-v2", as checkpoints made
        elsewhere record it, names a sentence-transformers model.
        """
        base, _, query = spec.partition("?")
        kind, colon, name = base.partition(":")
        kind = kind.strip().lower()
        if not colon and "/" in base:
            kind, name = "sentence-transformers", base
        if kind not in EMBEDDER_KINDS:
            choices = [k.usage for k in EMBEDDER_KINDS.values()]
            raise LumivorError(f"unknown embedder '{spec}'; use {', '.join(choices[:-1])} or {choices[-1]}")
        if EMBEDDER_KINDS[kind].needs_name and not name:
            raise LumivorError(f"embedder '{spec}' needs a model name after '{kind}:'")
        options = dict(parse_qsl(query, keep_blank_values=True))
        unknown = set(options) - {"max_tokens", "keep"}
        if unknown:
            raise LumivorError(f"embedder '{spec}': unknown option '{sorted(unknown)[0]}'")
        keep = options.get("keep", "start")
        if keep not in ("start", "end"):
            raise LumivorError(f"embedder '{spec}': keep must be 'start' or 'end', got '{keep}'")
        max_tokens = None
        if "max_tokens" in options:
            try:
                max_tokens = int(options["max_tokens"])
            except ValueError:
                max_tokens = 0
            if max_tokens <= 0:
                raise LumivorError(f"embedder '{spec}': max_tokens must be a positive integer")
        return cls(kind, name, max_tokens, keep)

    def __str__(self) -> str:
        options = {}
        if self.max_tokens is not None:
            options["max_tokens"] = str(self.max_tokens)
        if self.keep != "start":
            options["keep"] = self.keep
        base = f"{self.kind}:{self.name}" if EMBEDDER_KINDS[self.kind].needs_name else self.kind
        return f"{base}?{urlencode(options)}" if options else base


def _checked_vectors(vectors: Any, count: int, source: str) -> np.ndarray:
    """`vectors` as a (count, width) float32 matrix of finite numbers, else a one-line error naming `source`."""
    try:
        matrix = np.asarray(vectors)
    except (TypeError, ValueError):  # ragged rows, for one
        raise LumivorError(f"{source} returned vectors of different lengths or that are not numbers") from None
    if matrix.dtype.kind not in "fiu":
        raise LumivorError(f"{source} returned vectors that are not numbers")
    if matrix.ndim != 2 or len(matrix) != count or matrix.shape[1] == 0:
        raise LumivorError(
            f"{source} returned an array of shape {matrix.shape} for {count} texts; expected one vector each"
        )
    # Values beyond single precision become infinite here and are refused with the others.
    if matrix.dtype != np.float32 or not matrix.flags.c_contiguous:
        with np.errstate(over="ignore"):
            matrix = np.ascontiguousarray(matrix, dtype=np.float32)
    if not np.isfinite(matrix).all():  # one check for the usual case, which costs more per row
        row = int(np.argmin(np.isfinite(matrix).all(axis=1)))
        raise LumivorError(
            f"{source} returned a vector with NaN, infinite or out-of-range values (text {row + 1} of {count})"
        )
    return matrix


class StaticEmbedder:
    """Mean of static token vectors (the wordllama models): fast, offline, no PyTorch."""

    # Tens of microseconds per text: a server may embed with it on its event loop (an embedder
    # without this attribute is taken to block, and embeds off it).
    blocking = False

    def __init__(self, spec: EmbedderSpec) -> None:
        EMBEDDER_KINDS[spec.kind].require_installed(spec)
        found = importlib.util.find_spec("wordllama")
        if found is None or not found.submodule_search_locations:
            raise LumivorError(f"embedder '{spec}': the wordllama package has no data files")
        # Only the package's data files are used: importing it would configure logging globally.
        root = Path(next(iter(found.submodule_search_locations)))
        config, _, dim = spec.name.rpartition("_")
        weights = root / "weights" / f"{spec.name}.safetensors"
        tokenizer = root / "tokenizers" / f"{config}_tokenizer_config.json"
        if not (dim.isdigit() and weights.is_file() and tokenizer.is_file()):
            available = sorted(p.stem for p in (root / "weights").glob("*.safetensors"))
            raise LumivorError(f"embedder '{spec}': no such wordllama model; installed: {', '.join(available)}")
        self.spec = str(spec)
        self.trust_remote_code = False
        # The engine embeds where it reads the tokenizer's kind (its `threads` spread a batch);
        # the `tokenizers` library and NumPy otherwise, with the same results.
        self.native = native_embedder.load(tokenizer, weights, spec.max_tokens, spec.keep)
        if self.native is not None:
            return
        from safetensors.numpy import load_file
        from tokenizers import Tokenizer

        self._vectors = np.ascontiguousarray(load_file(str(weights))["embedding.weight"], np.float32)
        self._tokenizer = Tokenizer.from_file(str(tokenizer))
        self._tokenizer.no_padding()
        # Ids past the table (a tokenizer larger than its weights) are clamped to its last row.
        ids = self._tokenizer.get_vocab(with_added_tokens=True).values()
        self._clamp = max(ids, default=-1) >= len(self._vectors)
        if spec.max_tokens is not None:
            direction = "left" if spec.keep == "end" else "right"
            self._tokenizer.enable_truncation(spec.max_tokens, direction=direction)
        else:
            self._tokenizer.no_truncation()

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        if self.native is not None:
            return self.native.embed(texts)
        encodings = self._tokenizer.encode_batch(list(texts), add_special_tokens=False)
        out = np.zeros((len(encodings), self._vectors.shape[1]), np.float32)
        for row, encoding in enumerate(encodings):
            ids = np.asarray(encoding.ids, dtype=np.intp)
            if ids.size:
                if self._clamp:
                    np.minimum(ids, len(self._vectors) - 1, out=ids)
                out[row] = self._vectors[ids].mean(axis=0)
        return out


class SentenceTransformerEmbedder:
    """Any sentence-transformers model, on the CPU unless told otherwise."""

    def __init__(self, spec: EmbedderSpec, *, trust_remote_code: bool = False, device: str | None = None) -> None:
        EMBEDDER_KINDS[spec.kind].require_installed(spec)
        from sentence_transformers import SentenceTransformer

        try:
            self._model = SentenceTransformer(spec.name, device=device or "cpu", trust_remote_code=trust_remote_code)
        except Exception as error:
            raise LumivorError(f"embedder '{spec}' cannot be loaded: {error}") from None
        if spec.max_tokens is not None:
            self._model.max_seq_length = spec.max_tokens
        if spec.keep == "end":
            self._model.tokenizer.truncation_side = "left"
        self.spec = str(spec)
        self.trust_remote_code = trust_remote_code

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        vectors = self._model.encode(list(texts), batch_size=32, show_progress_bar=False)
        return np.asarray(vectors, dtype=np.float32)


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
    spec : the parsed `openai:MODEL` spec.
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
        EMBEDDER_KINDS[spec.kind].require_installed(spec)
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
        return _checked_vectors(rows, count, f"embedding endpoint {self._url}")


@dataclass(frozen=True)
class EmbedderOptions:
    """What `make_embedder` passes on to a kind's factory; each kind uses what applies to it."""

    trust_remote_code: bool = False
    base_url: str | None = None
    api_key: str | None = field(default=None, repr=False)
    deadline: float | None = None  # for a remote embedder: one call's time, retries included


def _precomputed(spec: EmbedderSpec, options: EmbedderOptions) -> Embedder:
    raise EmbeddingsRequired(f"this checkpoint was trained on precomputed embeddings: {EmbeddingsRequired.remedy}")


@dataclass(frozen=True)
class EmbedderKind:
    """One kind of embedder: how a spec names it, how it is built and what it needs installed."""

    usage: str
    build: Callable[[EmbedderSpec, EmbedderOptions], Embedder]
    modules: tuple[str, ...] = ()
    install: str = ""
    needs_name: bool = True

    def require_installed(self, spec: EmbedderSpec | str) -> None:
        """Raise a one-line error naming the missing packages and the pip command that brings them."""
        missing = [m.replace("_", "-") for m in self.modules if importlib.util.find_spec(m) is None]
        if missing:
            names = " and ".join([", ".join(missing[:-1]), missing[-1]] if len(missing) > 1 else missing)
            raise LumivorError(f"embedder '{spec}' needs {names}: pip install \"{self.install}\"")


EMBEDDER_KINDS: Mapping[str, EmbedderKind] = MappingProxyType(
    {
        "wordllama": EmbedderKind(
            "wordllama:NAME",
            lambda spec, options: StaticEmbedder(spec),
            ("tokenizers", "safetensors", "wordllama"),
            "lumivor-core[embed]",
        ),
        "sentence-transformers": EmbedderKind(
            "sentence-transformers:NAME",
            lambda spec, options: SentenceTransformerEmbedder(spec, trust_remote_code=options.trust_remote_code),
            ("sentence_transformers",),
            "lumivor-core[sentence-transformers]",
        ),
        "openai": EmbedderKind(
            "openai:MODEL",
            lambda spec, options: HTTPEmbedder(
                spec, base_url=options.base_url, api_key=options.api_key, deadline=options.deadline or DEFAULT_DEADLINE
            ),
            ("httpx",),
            "lumivor-core[train]",
        ),
        "precomputed": EmbedderKind("precomputed", _precomputed, needs_name=False),
    }
)
"""Every embedder kind a spec can name, by the word before the colon."""


def trust_remote_code_allowed(explicit: bool = False) -> bool:
    """Whether the user opted in to running code that comes with a model."""
    return explicit or os.environ.get(TRUST_REMOTE_CODE_ENV, "").lower() in ("1", "true", "yes")


def make_embedder(
    spec: str,
    *,
    trust_remote_code: bool = False,
    allow_remote_code: bool = False,
    base_url: str | None = None,
    api_key: str | None = None,
    deadline: float | None = None,
) -> Embedder:
    """Build the embedder a spec string names (`deadline`: a remote embedder's time per call).

    `trust_remote_code` is what the model asks for (from the user at training time, or from a
    checkpoint); it is honoured only with `allow_remote_code` or LUMIVOR_TRUST_REMOTE_CODE=1,
    so a checkpoint from elsewhere never runs downloaded code by itself.
    """
    parsed = EmbedderSpec.parse(spec)
    if trust_remote_code and not trust_remote_code_allowed(allow_remote_code):
        raise RemoteCodeNotAllowed(
            f"embedder '{spec}' runs code downloaded with the model (trust_remote_code); "
            f"if you trust it, {RemoteCodeNotAllowed.remedy} or set {TRUST_REMOTE_CODE_ENV}=1"
        )
    options = EmbedderOptions(trust_remote_code, base_url, api_key, deadline)
    return EMBEDDER_KINDS[parsed.kind].build(parsed, options)


def embed_texts(
    embedder: Embedder,
    texts: Sequence[str],
    *,
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
    batch_size: int = _BATCH,
) -> np.ndarray:
    """Embed texts in batches, each distinct text once, reusing and filling the cache.

    Every batch is checked (one vector per text, one width throughout, finite values) before it
    is used or cached; a fault is a one-line `LumivorError` naming the embedder. Cached vectors
    of another width than the embedder now gives are embedded again.

    `progress`, when given, is called with counts of texts done that add up to len(texts):
    first those found in the cache or repeated, then each batch as it is embedded.
    """
    if cache is None and len(texts) == 1:  # a gateway's one prompt: nothing to look up or share
        single = _checked_vectors(embedder.embed(texts), 1, f"embedder '{embedder.spec}'")
        if progress is not None:
            progress(1)
        return single
    keys = [hashlib.sha256(t.encode("utf-8", "surrogatepass")).digest() for t in texts]
    first: dict[bytes, int] = {}
    for position, key in enumerate(keys):
        first.setdefault(key, position)
    vectors = cache.get(embedder.spec, list(first)) if cache is not None else {}
    cached_widths = {len(v) for v in vectors.values()}
    if len(cached_widths) > 1:
        vectors = {}
    todo = [position for key, position in first.items() if key not in vectors]
    all_fresh = len(todo) == len(texts)  # distinct texts, none cached
    if progress is not None and len(texts) > len(todo):
        progress(len(texts) - len(todo))
    width: int | None = None
    again: set[int] = set()
    start = 0
    while start < len(todo):
        batch = todo[start : start + batch_size]
        start += len(batch)
        embedded = _checked_vectors(
            embedder.embed([texts[p] for p in batch]), len(batch), f"embedder '{embedder.spec}'"
        )
        if width is None:
            width = embedded.shape[1]
            if cached_widths and cached_widths != {width}:
                # The model behind the name changed; its old vectors cannot be mixed with new ones.
                again = {first[key] for key in vectors}
                todo.extend(sorted(again))
                vectors = {}
        elif embedded.shape[1] != width:
            raise LumivorError(
                f"embedder '{embedder.spec}' returned vectors of width {embedded.shape[1]} after vectors of width {width}"
            )
        fresh = [(keys[p], embedded[i]) for i, p in enumerate(batch)]
        vectors.update(fresh)
        if cache is not None:
            cache.put(embedder.spec, fresh)
        if progress is not None:
            progress(sum(p not in again for p in batch))
    if not texts:
        return np.zeros((0, 0), np.float32)
    if all_fresh and len(texts) <= batch_size:  # one batch of every text, in order
        return embedded
    return np.vstack([vectors[k] for k in keys]).astype(np.float32, copy=False)
