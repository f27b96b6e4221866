"""The kinds of embedder a name can give: for each, the form of its name, the module that builds it
and what that needs installed.

A kind is one entry here and one module in this package with a `build(spec, options)` function.
Entries name their module rather than import it, as a plugin's entry point does: the grammar
(`spec`) reads the forms here, and every backend module is built on that grammar, so the
registry sits below both.
"""

from __future__ import annotations

import importlib.util
from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType

from ..errors import LumivorError


@dataclass(frozen=True)
class EmbedderOptions:
    """What `make_embedder` passes on to a kind's `build`; each kind uses what applies to it."""

    trust_remote_code: bool = False
    base_url: str | None = None
    api_key: str | None = field(default=None, repr=False)
    deadline: float | None = None  # for a remote embedder: one call's time, retries included


@dataclass(frozen=True)
class EmbedderKind:
    """One kind of embedder: its name's form (a colon means it needs a name), the module in this
    package whose `build` makes it, and the packages that needs with the extra that brings them."""

    form: str
    module: str
    modules: tuple[str, ...] = ()
    install: str = ""

    @property
    def needs_name(self) -> bool:
        """Whether an embedder name of this kind must name a model after the colon."""
        return ":" in self.form

    def require_installed(self, spec: str) -> None:
        """Raise a one-line error naming the missing packages and the pip command that brings them."""
        missing = [m.replace("_", "-") for m in self.modules if importlib.util.find_spec(m) is None]
        if missing:
            names = " and ".join([", ".join(missing[:-1]), missing[-1]] if len(missing) > 1 else missing)
            raise LumivorError(f"embedder '{spec}' needs {names}: pip install \"{self.install}\"")


EMBEDDER_KINDS: Mapping[str, EmbedderKind] = MappingProxyType(
    {
        "wordllama": EmbedderKind(
            "wordllama:NAME", "static", ("tokenizers", "safetensors", "wordllama"), "lumivor-core[embed]"
        ),
        "sentence-transformers": EmbedderKind(
            "sentence-transformers:NAME",
            "sentence_transformer",
            ("sentence_transformers",),
            "lumivor-core[sentence-transformers]",
        ),
        "openai": EmbedderKind("openai:MODEL", "http_api", ("httpx",), "lumivor-core[train]"),
        "precomputed": EmbedderKind("precomputed", "precomputed"),
    }
)
"""Every kind an embedder name can give, by the word before the colon, in the order errors list them."""
