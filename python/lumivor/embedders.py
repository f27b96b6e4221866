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
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import sqlite3
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol
from urllib.parse import parse_qsl, urlencode

import numpy as np

from .errors import LumivorError

DEFAULT_EMBEDDER = "wordllama:l2_supercat_256?max_tokens=256&keep=end"
TRUST_REMOTE_CODE_ENV = "LUMIVOR_TRUST_REMOTE_CODE"
API_KEY_ENV = "LUMIVOR_EMBEDDINGS_API_KEY"
BASE_URL_ENV = "LUMIVOR_EMBEDDINGS_URL"
CACHE_DIR_ENV = "LUMIVOR_CACHE_DIR"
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
        if kind not in ("wordllama", "sentence-transformers", "openai", "precomputed"):
            raise LumivorError(
                f"unknown embedder '{spec}'; use wordllama:NAME, sentence-transformers:NAME, "
                "openai:MODEL or precomputed"
            )
        if kind != "precomputed" and not name:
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
        base = self.kind if self.kind == "precomputed" else f"{self.kind}:{self.name}"
        return f"{base}?{urlencode(options)}" if options else base


class StaticEmbedder:
    """Mean of static token vectors (the wordllama models): fast, offline, no PyTorch."""

    def __init__(self, spec: EmbedderSpec) -> None:
        try:
            from safetensors.numpy import load_file
            from tokenizers import Tokenizer
        except ImportError:
            raise LumivorError(
                f"embedder '{spec}' needs tokenizers and safetensors: pip install \"lumivor-core[train]\""
            ) from None
        found = importlib.util.find_spec("wordllama")
        if found is None or not found.submodule_search_locations:
            raise LumivorError(f"embedder '{spec}' needs the wordllama package: pip install \"lumivor-core[train]\"")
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
        self._vectors = np.ascontiguousarray(load_file(str(weights))["embedding.weight"], np.float32)
        self._tokenizer = Tokenizer.from_file(str(tokenizer))
        self._tokenizer.no_padding()
        if spec.max_tokens is not None:
            direction = "left" if spec.keep == "end" else "right"
            self._tokenizer.enable_truncation(spec.max_tokens, direction=direction)
        else:
            self._tokenizer.no_truncation()

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        encodings = self._tokenizer.encode_batch(list(texts), add_special_tokens=False)
        out = np.zeros((len(encodings), self._vectors.shape[1]), np.float32)
        for row, encoding in enumerate(encodings):
            ids = np.asarray(encoding.ids, dtype=np.intp)
            if ids.size:
                np.clip(ids, 0, len(self._vectors) - 1, out=ids)
                out[row] = self._vectors[ids].mean(axis=0)
        return out


class SentenceTransformerEmbedder:
    """Any sentence-transformers model, on the CPU unless told otherwise."""

    def __init__(self, spec: EmbedderSpec, *, trust_remote_code: bool = False, device: str | None = None) -> None:
        try:
            from sentence_transformers import SentenceTransformer
        except ImportError:
            raise LumivorError(
                f"embedder '{spec}' needs sentence-transformers: pip install \"lumivor-core[sentence-transformers]\""
            ) from None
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


class HTTPEmbedder:
    """An OpenAI-compatible `POST {base_url}/embeddings` endpoint.

    The API key goes into the request header only: it is never stored, logged or shown.
    """

    def __init__(
        self, spec: EmbedderSpec, *, base_url: str | None = None, api_key: str | None = None, timeout: float = 60.0
    ) -> None:
        try:
            import httpx
        except ImportError:
            raise LumivorError(f"embedder '{spec}' needs httpx: pip install \"lumivor-core[train]\"") from None
        base_url = base_url or os.environ.get(BASE_URL_ENV) or "https://api.openai.com/v1"
        api_key = api_key or os.environ.get(API_KEY_ENV) or os.environ.get("OPENAI_API_KEY")
        headers = {"Authorization": f"Bearer {api_key}"} if api_key else {}
        self._client = httpx.Client(
            base_url=base_url.rstrip("/"),
            headers=headers,
            timeout=timeout,
            transport=httpx.HTTPTransport(retries=2),
        )
        self._max_chars = None if spec.max_tokens is None else 4 * spec.max_tokens
        self._keep_end = spec.keep == "end"
        self._model = spec.name
        self._url = f"{base_url.rstrip('/')}/embeddings"
        self.spec = str(spec)
        self.trust_remote_code = False

    def _truncate(self, text: str) -> str:
        if self._max_chars is None or len(text) <= self._max_chars:
            return text
        return text[-self._max_chars :] if self._keep_end else text[: self._max_chars]

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        import httpx

        payload = {"model": self._model, "input": [self._truncate(t) for t in texts]}
        try:
            response = self._client.post("/embeddings", json=payload)
        except httpx.HTTPError as error:
            raise LumivorError(f"embedding endpoint {self._url}: {type(error).__name__}: {error}") from None
        if response.status_code != 200:
            raise LumivorError(
                f"embedding endpoint {self._url} answered {response.status_code} "
                f"{response.reason_phrase}: {response.text[:200]}"
            )
        try:
            data = sorted(response.json()["data"], key=lambda item: item["index"])
            vectors = np.asarray([item["embedding"] for item in data], dtype=np.float32)
        except (ValueError, KeyError, TypeError):
            raise LumivorError(f"embedding endpoint {self._url}: the answer is not an embeddings list") from None
        if vectors.ndim != 2 or len(vectors) != len(texts):
            raise LumivorError(f"embedding endpoint {self._url}: asked for {len(texts)} embeddings, got {len(vectors)}")
        return vectors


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
) -> Embedder:
    """Build the embedder a spec string names.

    `trust_remote_code` is what the model asks for (from the user at training time, or from a
    checkpoint); it is honoured only with `allow_remote_code` or LUMIVOR_TRUST_REMOTE_CODE=1,
    so a checkpoint from elsewhere never runs downloaded code by itself.
    """
    parsed = EmbedderSpec.parse(spec)
    if trust_remote_code and not trust_remote_code_allowed(allow_remote_code):
        raise LumivorError(
            f"embedder '{spec}' runs code downloaded with the model (trust_remote_code); "
            f"if you trust it, pass --trust-remote-code or set {TRUST_REMOTE_CODE_ENV}=1"
        )
    if parsed.kind == "wordllama":
        return StaticEmbedder(parsed)
    if parsed.kind == "sentence-transformers":
        return SentenceTransformerEmbedder(parsed, trust_remote_code=trust_remote_code)
    if parsed.kind == "openai":
        return HTTPEmbedder(parsed, base_url=base_url, api_key=api_key)
    raise LumivorError(
        "this checkpoint was trained on precomputed embeddings: pass embeddings, not text "
        "(on the command line, --embeddings FILE.npy or --embeddings-column NAME)"
    )


def default_cache_dir() -> Path:
    """$LUMIVOR_CACHE_DIR, else $XDG_CACHE_HOME/lumivor, else ~/.cache/lumivor."""
    if os.environ.get(CACHE_DIR_ENV):
        return Path(os.environ[CACHE_DIR_ENV])
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "lumivor"


@dataclass
class EmbeddingCache:
    """Embeddings stored by (embedder spec, SHA-256 of the text) in one SQLite file."""

    path: Path
    _connection: sqlite3.Connection | None = field(default=None, init=False, repr=False)

    def __post_init__(self) -> None:
        self.path = Path(self.path)

    @classmethod
    def default(cls) -> EmbeddingCache:
        return cls(default_cache_dir() / "embeddings.sqlite")

    def _db(self) -> sqlite3.Connection:
        if self._connection is None:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            self._connection = sqlite3.connect(self.path)
            self._connection.execute(
                "CREATE TABLE IF NOT EXISTS embeddings "
                "(embedder TEXT NOT NULL, text_sha256 BLOB NOT NULL, vector BLOB NOT NULL, "
                "PRIMARY KEY (embedder, text_sha256))"
            )
        return self._connection

    def get(self, embedder: str, keys: Sequence[bytes]) -> dict[bytes, np.ndarray]:
        """The stored vectors among `keys`."""
        found: dict[bytes, np.ndarray] = {}
        db = self._db()
        for start in range(0, len(keys), 500):
            chunk = list(keys[start : start + 500])
            marks = ",".join("?" * len(chunk))
            rows = db.execute(
                f"SELECT text_sha256, vector FROM embeddings WHERE embedder = ? AND text_sha256 IN ({marks})",
                [embedder, *chunk],
            )
            for key, blob in rows:
                found[bytes(key)] = np.frombuffer(blob, dtype=np.float32)
        return found

    def put(self, embedder: str, items: Sequence[tuple[bytes, np.ndarray]]) -> None:
        db = self._db()
        with db:
            db.executemany(
                "INSERT OR REPLACE INTO embeddings VALUES (?, ?, ?)",
                [(embedder, key, np.ascontiguousarray(v, np.float32).tobytes()) for key, v in items],
            )

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None


def _batches(items: Sequence[int], size: int) -> Iterator[Sequence[int]]:
    for start in range(0, len(items), size):
        yield items[start : start + size]


def embed_texts(
    embedder: Embedder,
    texts: Sequence[str],
    *,
    cache: EmbeddingCache | None = None,
    progress: Callable[[int], Any] | None = None,
    batch_size: int = _BATCH,
) -> np.ndarray:
    """Embed texts in batches, each distinct text once, reusing and filling the cache.

    `progress`, when given, is called with counts of texts done that add up to len(texts):
    first those found in the cache or repeated, then each batch as it is embedded.
    """
    keys = [hashlib.sha256(t.encode("utf-8", "surrogatepass")).digest() for t in texts]
    first: dict[bytes, int] = {}
    for position, key in enumerate(keys):
        first.setdefault(key, position)
    vectors = cache.get(embedder.spec, list(first)) if cache is not None else {}
    todo = [position for key, position in first.items() if key not in vectors]
    if progress is not None and len(texts) > len(todo):
        progress(len(texts) - len(todo))
    for batch in _batches(todo, batch_size):
        embedded = embedder.embed([texts[p] for p in batch])
        fresh = [(keys[p], embedded[i]) for i, p in enumerate(batch)]
        vectors.update(fresh)
        if cache is not None:
            cache.put(embedder.spec, fresh)
        if progress is not None:
            progress(len(batch))
    if not texts:
        return np.zeros((0, 0), np.float32)
    return np.vstack([vectors[k] for k in keys]).astype(np.float32, copy=False)
