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

This module holds the local backends, the registry that builds each kind, and batching through
the cache; the spec's grammar is in `embedder_spec`, the `openai:` backend in `http_embedder`,
the cache in `embedding_cache`.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import MappingProxyType
from typing import TYPE_CHECKING, Any

import numpy as np

from . import native_embedder
from .embedding_cache import EmbeddingCache
from .errors import EmbeddingsRequired, LumivorError, RemoteCodeNotAllowed
from .embedder_spec import KIND_FORMS, Embedder, EmbedderSpec, checked_vectors
from .http_embedder import DEFAULT_DEADLINE, HTTPEmbedder

if TYPE_CHECKING:
    pass

DEFAULT_EMBEDDER = "wordllama:l2_supercat_256?max_tokens=256&keep=end"
TRUST_REMOTE_CODE_ENV = "LUMIVOR_TRUST_REMOTE_CODE"
_BATCH = 256


class StaticEmbedder:
    """Mean of static token vectors (the wordllama models): fast, offline, no PyTorch."""

    # Tens of microseconds per text: a server may embed with it on its event loop (an embedder
    # without this attribute is taken to block, and embeds off it).
    blocking = False

    def __init__(self, spec: EmbedderSpec) -> None:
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
    """How one kind of embedder is built and what it needs installed (its spec's form is in `KIND_FORMS`)."""

    build: Callable[[EmbedderSpec, EmbedderOptions], Embedder]
    modules: tuple[str, ...] = ()
    install: str = ""

    def require_installed(self, spec: EmbedderSpec | str) -> None:
        """Raise a one-line error naming the missing packages and the pip command that brings them."""
        missing = [m.replace("_", "-") for m in self.modules if importlib.util.find_spec(m) is None]
        if missing:
            names = " and ".join([", ".join(missing[:-1]), missing[-1]] if len(missing) > 1 else missing)
            raise LumivorError(f"embedder '{spec}' needs {names}: pip install \"{self.install}\"")


EMBEDDER_KINDS: Mapping[str, EmbedderKind] = MappingProxyType(
    {
        "wordllama": EmbedderKind(
            lambda spec, options: StaticEmbedder(spec),
            ("tokenizers", "safetensors", "wordllama"),
            "lumivor-core[embed]",
        ),
        "sentence-transformers": EmbedderKind(
            lambda spec, options: SentenceTransformerEmbedder(spec, trust_remote_code=options.trust_remote_code),
            ("sentence_transformers",),
            "lumivor-core[sentence-transformers]",
        ),
        "openai": EmbedderKind(
            lambda spec, options: HTTPEmbedder(
                spec, base_url=options.base_url, api_key=options.api_key, deadline=options.deadline or DEFAULT_DEADLINE
            ),
            ("httpx",),
            "lumivor-core[train]",
        ),
        "precomputed": EmbedderKind(_precomputed),
    }
)
"""How each kind a spec can name is built, by the word before the colon."""
assert EMBEDDER_KINDS.keys() == KIND_FORMS.keys(), "every kind a spec can name is built here"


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
    kind = EMBEDDER_KINDS[parsed.kind]
    kind.require_installed(parsed)
    return kind.build(parsed, EmbedderOptions(trust_remote_code, base_url, api_key, deadline))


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
        single = checked_vectors(embedder.embed(texts), 1, f"embedder '{embedder.spec}'")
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
        embedded = checked_vectors(embedder.embed([texts[p] for p in batch]), len(batch), f"embedder '{embedder.spec}'")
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
