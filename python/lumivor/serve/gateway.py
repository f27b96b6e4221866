"""A loaded gateway: the router, its serve configuration and guard, and the choice of models for a request.

A `Gateway` is built whole and never changed: a reload builds a new one and swaps it in, so a
request keeps the one it started with.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass, field
from urllib.parse import quote, unquote

from ..embedding_source import EmbeddingSource
from ..errors import LumivorError
from ..http_rules import masker
from ..ood import OODGuard
from ..profile import profile_path
from ..routing import Bias, Decision, Route, Router
from .config import ServeConfig, load_config
from .options import GatewayOptions

ROUTED_MODEL = "lumivor"
DEFAULT_TARGET = "q95"
HEADER_SAFE = "".join(chr(c) for c in range(0x20, 0x7F) if chr(c) != "%")


@dataclass(frozen=True)
class Target:
    """What a request asked for: routing at a cost bias among some models, or one model by name."""

    cost_bias: Bias = 0.5  # a number, or the name of one of the checkpoint's presets
    models: tuple[str, ...] = ()
    direct: str | None = None


@dataclass(frozen=True)
class Choice:
    """The engine's route for a request and the models to try, in order; with the decision's
    trace (every candidate's terms) when it was asked for."""

    route: Route
    ranking: list[str]
    ood: bool
    embed_seconds: float
    route_seconds: float
    decision: Decision | None = None


@dataclass(frozen=True)
class Gateway:
    """A checkpoint's router with the upstreams that answer for its models."""

    router: Router
    config: ServeConfig
    options: GatewayOptions
    guard: OODGuard | None
    routed: tuple[str, ...]
    names: dict[str, str] = field(repr=False)
    warnings: tuple[str, ...] = ()
    default_bias: Bias = 0.5
    mask: Callable[[bytes], bytes] = field(default=lambda body: body, repr=False)

    @property
    def blocking(self) -> bool:
        """Whether choosing waits on an embedder that blocks (a model or a remote API), so that a
        server must choose off its event loop."""
        return bool(getattr(self.router.embedder, "blocking", True))

    def target(self, model: object, bias_header: str | None, models_header: str | None) -> Target:
        """Read the request's `model` field and the x-lumivor-* headers.

        Raises LookupError for a model that does not exist, LumivorError for a malformed choice
        (a cost bias that is neither a number in [0, 1] nor a preset fails when routing).
        """
        if not isinstance(model, str) or not model:
            raise LumivorError("'model' is missing: use 'lumivor', 'lumivor:BIAS', 'lumivor:PRESET' or a model name")
        base, colon, suffix = model.partition(":")
        if base != ROUTED_MODEL:
            if model in self.names:
                return Target(direct=self.names[model])
            raise LookupError(f"the model '{model}' does not exist; use 'lumivor' or one of: {', '.join(self.names)}")
        # A name: the serve configuration's presets first, then the checkpoint's (the router reads those).
        bias: Bias = self.default_bias
        if colon:
            bias = self.config.presets.get(suffix, suffix)
        if bias_header is not None:
            bias = self.config.presets.get(bias_header, bias_header)
        models: tuple[str, ...] = ()
        if models_header is not None:
            # Ids outside ASCII travel percent-encoded, as the gateway's own headers give them.
            models = tuple(m if m in self.routed else unquote(m) for m in map(str.strip, models_header.split(",")) if m)
            unknown = [m for m in models if m not in self.routed]
            if unknown or not models:
                raise LumivorError(
                    f"x-lumivor-models: '{unknown[0] if unknown else models_header}' is not a routed model; "
                    f"routed: {', '.join(self.routed)}"
                )
        return Target(bias, models)

    def choose(self, text: str, target: Target, cooling: Collection[str] = (), *, trace: bool = False) -> Choice:
        """Embed the text and rank the models: the target's (else every routed model), those cooling
        down skipped; with `trace`, also the decision with every candidate's terms."""
        start = time.perf_counter()
        vectors = self.router.vectors([text])
        embedded = time.perf_counter()
        allowed = target.models or self.routed
        candidates = [m for m in allowed if m not in cooling] or list(allowed)  # all cooling: try them anyway
        route = self.router.route_vector(vectors[0], target.cost_bias, candidates)
        ood = self.guard is not None and self.guard.flag(route.cluster_id, route.cluster_distance)
        ranking = route.models
        if ood:
            ood_model = self.config.ood_model
            if ood_model is not None and ood_model in candidates:
                ranking = [ood_model, *(m for m in ranking if m != ood_model)]
            else:  # no model for such prompts: the best model for quality alone
                route = self.router.route_vector(vectors[0], 0.0, candidates)
                ranking = route.models
        decision = self.router.decisions(vectors, [route.cost_bias], models=candidates)[0] if trace else None
        routed = time.perf_counter()
        return Choice(route, ranking[: self.options.max_attempts], ood, embedded - start, routed - embedded, decision)


def header_value(text: str) -> str:
    """A model id as a header value: as it is in ASCII, else percent-encoded UTF-8 (headers carry Latin-1 only)."""
    return text if text.isascii() else quote(text, safe=HEADER_SAFE)


def load_gateway(options: GatewayOptions, environ: Mapping[str, str] | None = None) -> Gateway:
    """Load and check checkpoint, serve configuration and profile, and warm the embedder; any fault raises."""
    source = EmbeddingSource(
        allow_remote_code=options.allow_remote_code, base_url=options.embed_url, deadline=options.embed_deadline
    )
    router = Router.from_checkpoint(options.checkpoint, source, ood_quantile=options.ood_quantile)
    config = load_config(options.upstreams, router.models, environ)
    routed = tuple(m for m in router.models if m in config.upstreams)
    warnings = list(config.warnings)
    bias = _default_bias(router, config, warnings)
    # Embedder and engine warm before the first request: the first calls are the slow ones.
    router.route_vector(router.vectors(["warm up"])[0], bias, routed)
    guard = router.guard
    if guard is None:
        warnings.append(
            f"no distance profile {profile_path(options.checkpoint)}: prompts are not checked for being out of distribution"
        )
    names: dict[str, str] = {}
    for upstream in config.upstreams.values():
        names.setdefault(upstream.model_id, upstream.model_id)
    for upstream in config.upstreams.values():
        names.setdefault(upstream.model, upstream.model_id)
    keys = [u.api_key for u in (*config.upstreams.values(), config.embeddings) if u is not None and u.api_key]
    if options.embed_url is not None and source.api_key:
        keys.append(source.api_key)
    mask_text = masker(keys)
    mask = (lambda body: mask_text(body.decode("utf-8", "replace")).encode()) if keys else (lambda body: body)
    return Gateway(router, config, options, guard, routed, names, tuple(warnings), bias, mask)


def _default_bias(router: Router, config: ServeConfig, warnings: list[str]) -> Bias:
    """The configured default, else the package's default target where the checkpoint has it, else 0.5."""
    if config.default_cost_bias is not None:
        bias = config.presets.get(str(config.default_cost_bias), config.default_cost_bias)
        try:
            router.bias(bias)
        except LumivorError as error:
            raise LumivorError(f"{config.source}: default_cost_bias: {error}") from None
        return bias
    try:
        router.bias(DEFAULT_TARGET)
    except LumivorError:
        warnings.append(
            f"the checkpoint has no '{DEFAULT_TARGET}' preset: plain '{ROUTED_MODEL}' routes at cost bias 0.5; "
            "train it again, or set default_cost_bias in the upstreams file"
        )
        return 0.5
    return DEFAULT_TARGET
