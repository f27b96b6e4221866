"""Building the embedder an embedder name gives, by its kind's module, with code from a model run only
when the user allows it."""

from __future__ import annotations

import importlib
import os

from ..errors import RemoteCodeNotAllowed
from .registry import EMBEDDER_KINDS, EmbedderOptions
from .naming import Embedder, EmbedderSpec

TRUST_REMOTE_CODE_ENV = "LUMIVOR_TRUST_REMOTE_CODE"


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
    """Build the embedder a name string gives (`deadline`: a remote embedder's time per call).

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
    kind.require_installed(str(parsed))
    backend = importlib.import_module(f"{__package__}.{kind.module}")
    embedder: Embedder = backend.build(parsed, EmbedderOptions(trust_remote_code, base_url, api_key, deadline))
    return embedder
