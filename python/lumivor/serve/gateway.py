"""A loaded gateway: the router, its serve configuration and guard, and the choice of models for a request.

A `Gateway` is built whole and never changed: a reload builds a new one and swaps it in, so a
request keeps the one it started with.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass, field
from urllib.parse import quote, unquote

import numpy as np

from ..budget import CHARS_PER_TOKEN, CostModel
from ..embedders import EmbeddingSource
from ..errors import LumivorError
from ..exploration import ExplorationPolicy
from ..http_rules import masker
from ..ood import OODGuard
from ..presets import DEFAULT_TARGET
from ..profile import profile_path
from ..routing import Bias, Decision, Route, Router
from ..store import checkpoint_sha256
from .config import ServeConfig, load_config
from .needs import Needs
from .options import GatewayOptions

ROUTED_MODEL = "lumivor"
# Chosen by examples/exploration_on_real_data.py (docs/serve.md, "Exploration").
EXPLORATION_POLICY = "cost-aware"
HEADER_SAFE = "".join(chr(c) for c in range(0x20, 0x7F) if chr(c) != "%")


class Unservable(LumivorError):
    """No model may take the request: none has what it needs, or none fits its cost cap."""


@dataclass(frozen=True)
class Target:
    """What a request asked for: routing at a cost bias among some models, or one model by name;
    at most `max_cost` USD expected."""

    cost_bias: Bias = 0.5  # a number, or the name of one of the checkpoint's presets
    models: tuple[str, ...] = ()
    direct: str | None = None
    max_cost: float | None = None


@dataclass(frozen=True)
class Choice:
    """The engine's route for a request and the models to try, in order, with each candidate's
    expected cost; the decision's trace (every candidate's terms) when it was asked for.

    A request with no text to embed (an image alone) has no cluster: `route.cluster_id` is -1
    and its ranking is the candidates' by quality alone (the `ood_model` first, if one).
    """

    route: Route
    ranking: list[str]
    ood: bool
    embed_seconds: float
    route_seconds: float
    decision: Decision | None = None
    expected_costs: Mapping[str, float] = field(default_factory=dict)
    sticky: bool = False
    vector: np.ndarray | None = field(default=None, repr=False)  # the prompt's embedding; None without text
    # The probability the policy in force had of choosing `ranking[0]`, and whether exploration
    # chose it over the greedy choice (`exploring`).
    probability: float = 1.0
    explored: bool = False


@dataclass(frozen=True)
class Gateway:
    """A checkpoint's router with the upstreams that answer for its models."""

    router: Router
    config: ServeConfig
    options: GatewayOptions
    guard: OODGuard | None
    routed: tuple[str, ...]
    names: dict[str, str] = field(repr=False)
    costs: CostModel = field(repr=False)
    warnings: tuple[str, ...] = ()
    default_bias: Bias = 0.5
    mask: Callable[[bytes], bytes] = field(default=lambda body: body, repr=False)
    by_quality: tuple[str, ...] = ()  # the routed models, best on average over the clusters first
    # Whether some upstream declares capabilities or a context window: requests are then read for them.
    restricted: bool = False
    checkpoint_sha256: str = ""  # the decision log's name for the checkpoint file
    explore_rate: float = 0.0  # the share of routed requests explored
    explore_budget: float | None = None  # USD a day exploring may add, for all workers; None: no cap
    exploration: ExplorationPolicy | None = field(default=None, repr=False)  # None while the rate is 0

    @property
    def blocking(self) -> bool:
        """Whether choosing waits on an embedder that blocks (a model or a remote API), so that a
        server must choose off its event loop."""
        return bool(getattr(self.router.embedder, "blocking", True))

    def target(
        self, model: object, bias_header: str | None, models_header: str | None, cost_header: str | None = None
    ) -> Target:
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
        max_cost = self.config.max_cost
        if cost_header is not None:
            try:
                max_cost = float(cost_header)
            except ValueError:
                max_cost = math.nan
            if not (max_cost > 0 and math.isfinite(max_cost)):
                raise LumivorError(f"x-lumivor-max-cost: '{cost_header}' is not a positive number of USD")
        return Target(bias, models, None, max_cost)

    def expected_costs(self, needs: Needs) -> dict[str, float]:
        """Each routed model's expected USD for a request: its prompt's tokens at the input price,
        the model's learned output length (bounded by the request's limit) at the output price."""
        tokens = np.array([needs.prompt_chars / CHARS_PER_TOKEN])
        costs = self.costs.costs(tokens, needs.max_output_tokens)[0]
        return {m: float(c) for m, c in zip(self.costs.models, costs.tolist()) if m in self.config.upstreams}

    def candidates(self, target: Target, needs: Needs, cooling: Collection[str]) -> tuple[list[str], dict[str, float]]:
        """The models that may answer: the target's (else every routed one) that have what the
        request needs and fit its cost cap, those cooling down left out while others remain;
        with every routed model's expected cost when there is a cap. Unservable when none may."""
        allowed = target.models or self.routed
        capable = [m for m in allowed if self._can(m, needs)]
        if not capable:
            raise Unservable(self._lacking(allowed, needs))
        costs: dict[str, float] = {}
        if target.max_cost is not None:
            costs = self.expected_costs(needs)
            affordable = [m for m in capable if costs[m] <= target.max_cost]
            if not affordable:
                cheapest = min(capable, key=costs.__getitem__)
                raise Unservable(
                    f"no model fits the cost cap of ${target.max_cost:g}: the cheapest expected cost is "
                    f"${costs[cheapest]:.6g} ({cheapest})"
                )
            capable = affordable
        return [m for m in capable if m not in cooling] or capable, costs  # all cooling: try them anyway

    def cost(self, model: str, usage: tuple[int, int] | None) -> float | None:
        """USD of an answer: its usage at the model's prices; None without usage."""
        return None if usage is None else self.price(model, usage)

    def price(self, model: str, usage: tuple[int, int]) -> float:
        """USD of (input, output) tokens at a checkpoint model's prices."""
        index = self.costs.models.index(model)
        return float(usage[0] * self.costs.per_input[index] + usage[1] * self.costs.per_output[index])

    def _can(self, model: str, needs: Needs) -> bool:
        upstream = self.config.upstreams[model]
        if upstream.capabilities is not None and not needs.capabilities <= upstream.capabilities:
            return False
        return upstream.context_window is None or needs.prompt_chars / CHARS_PER_TOKEN <= upstream.context_window

    def _lacking(self, allowed: Collection[str], needs: Needs) -> str:
        wanted = sorted(needs.capabilities)
        tokens = math.ceil(needs.prompt_chars / CHARS_PER_TOKEN)
        what = ", ".join([*wanted, f"a context window of {tokens} tokens"])
        return f"no model can take this request: it needs {what}; candidates: {', '.join(allowed)}"

    def choose(
        self,
        text: str,
        target: Target,
        needs: Needs = Needs(),
        cooling: Collection[str] = (),
        *,
        sticky: str | None = None,
        trace: bool = False,
    ) -> Choice:
        """Rank the models that may answer: embed the text and route it (the session's `sticky`
        model first while it may answer); with `trace`, also the decision with every candidate's terms."""
        start = time.perf_counter()
        candidates, costs = self.candidates(target, needs, cooling)
        if not text.strip():  # nothing to embed: the best for quality alone that has what it needs
            bias = self.router.bias(target.cost_bias)
            ood_model = self.config.ood_model
            ranking = [m for m in self.by_quality if m in candidates]
            if ood_model in candidates:
                ranking = [ood_model, *(m for m in ranking if m != ood_model)]
            route = Route(bias, -1, math.nan, ranking)
            seconds = time.perf_counter() - start
            return Choice(route, ranking[: self.options.max_attempts], False, 0.0, seconds, None, costs)
        vectors = self.router.vectors([text])
        embedded = time.perf_counter()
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
        kept = sticky is not None and sticky in candidates and not ood
        if kept:
            ranking = [sticky, *(m for m in ranking if m != sticky)]  # type: ignore[list-item]
        decision = None
        if trace:
            decision = self.router.decisions(vectors, [route.cost_bias], models=candidates)[0]
            costs = costs or self.expected_costs(needs)
        routed = time.perf_counter()
        return Choice(
            route,
            ranking[: self.options.max_attempts],
            ood,
            embedded - start,
            routed - embedded,
            decision,
            costs,
            kept,
            vectors[0],
        )


def header_value(text: str) -> str:
    """A model id as a header value: as it is in ASCII, else percent-encoded UTF-8 (headers carry Latin-1 only)."""
    return text if text.isascii() else quote(text, safe=HEADER_SAFE)


def load_gateway(options: GatewayOptions, environ: Mapping[str, str] | None = None) -> Gateway:
    """Load and check checkpoint, serve configuration and profile, and warm the embedder; any fault raises."""
    source = EmbeddingSource(
        allow_remote_code=options.allow_remote_code, base_url=options.embed_url, deadline=options.embed_deadline
    )
    router = Router.from_checkpoint(options.checkpoint, source, ood_quantile=options.ood_quantile)
    digest = checkpoint_sha256(options.checkpoint)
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
    errors = {m.model_id: sum(m.error_rates) / len(m.error_rates) for m in router.checkpoint.models}
    rate = options.explore if options.explore is not None else config.explore or 0.0
    budget = options.explore_budget if options.explore_budget is not None else config.explore_budget
    return Gateway(
        router,
        config,
        options,
        guard,
        routed,
        names,
        CostModel.of(router, router.profile.output_lengths),
        tuple(warnings),
        bias,
        (lambda body: mask_text(body.decode("utf-8", "replace")).encode()) if keys else (lambda body: body),
        tuple(sorted(routed, key=errors.__getitem__)),
        any(u.capabilities is not None or u.context_window is not None for u in config.upstreams.values()),
        digest,
        rate,
        budget,
        ExplorationPolicy(router, EXPLORATION_POLICY) if rate > 0 else None,
    )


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
