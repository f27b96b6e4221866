"""Embedders: turn prompt text into vectors, the same way at training and at routing time.

An embedder is named by a string that the checkpoint records as `embedding.model`:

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

Modules: `naming` (the grammar of embedder names and what every embedder gives), `registry` (the kinds, each built
by a module of its own: `static`, with its engine path in `native`, `sentence_transformer`,
`http_api`, `precomputed`), `make` (`make_embedder`), `cache` (the SQLite cache), `batching`
(`embed_texts`) and `source` (`EmbeddingSource`, what training, routing and evaluation use).
"""

from __future__ import annotations

from .batching import embed_texts
from .cache import CACHE_DIR_ENV, EmbeddingCache, default_cache_dir
from .make import TRUST_REMOTE_CODE_ENV, make_embedder, trust_remote_code_allowed
from .registry import EMBEDDER_KINDS, EmbedderKind, EmbedderOptions
from .source import EmbeddingSource
from .naming import DEFAULT_EMBEDDER, Embedder, EmbedderSpec, checked_vectors

__all__ = [
    "CACHE_DIR_ENV",
    "DEFAULT_EMBEDDER",
    "EMBEDDER_KINDS",
    "Embedder",
    "EmbedderKind",
    "EmbedderOptions",
    "EmbedderSpec",
    "EmbeddingCache",
    "EmbeddingSource",
    "TRUST_REMOTE_CODE_ENV",
    "checked_vectors",
    "default_cache_dir",
    "embed_texts",
    "make_embedder",
    "trust_remote_code_allowed",
]
