"""The decision step every routed endpoint shares: a request's target, its text, its session and
what it needs, read into the models to try in order, with the decision in its headers and log."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any

from ..errors import LumivorError
from .exchange import Exchange, Problem
from .exploring import EXPLORE_HEADER, Explorer
from .gateway import ROUTED_MODEL, Choice, Gateway, Target, Unservable
from .metrics import Metrics
from .needs import NO_NEEDS, Needs, needs_of
from .prompts import routing_text
from .sessions import Sessions, SharedSessions, session_key
from .upstreams import Cooldowns


@dataclass(frozen=True)
class Decided:
    """A request read and decided: its gateway and body, the models to try in order, the routing
    choice (None for a model named directly) and the session it belongs to."""

    gateway: Gateway
    payload: dict[str, Any]
    ranking: list[str]
    choice: Choice | None = None
    session: str | None = None


class Decisions:
    """Decides the models for each request of a gateway process, counting each choice in its metrics."""

    def __init__(
        self,
        metrics: Metrics,
        cooldowns: Cooldowns,
        sessions: Sessions | None,
        log_prompts: bool = False,
        explorer: Explorer | None = None,
    ) -> None:
        self.metrics, self.cooldowns, self.sessions, self.log_prompts = metrics, cooldowns, sessions, log_prompts
        self.explorer = explorer or Explorer(metrics)
        # Told of every routed request once decided (the decision log); None costs nothing.
        self.decided: Callable[[Exchange, Decided], None] | None = None
        # The sessions of every worker on the store (with --store); None: this worker's alone.
        self.shared: SharedSessions | None = None

    async def decide(
        self,
        gateway: Gateway,
        headers: Mapping[str, str],
        payload: dict[str, Any],
        exchange: Exchange,
        kind: str | None,
        trace: bool = False,
    ) -> Decided:
        """The models to try for a request of `kind` (None: read from the body, and a model may go
        unnamed); with `trace`, routing only, with every candidate's terms. Problems say why not."""
        default_model = ROUTED_MODEL if kind is None else None
        target = _target(gateway, headers, payload.get("model", default_model))
        if target.direct is not None:
            if trace:
                raise Problem(
                    400, "name 'lumivor' (or 'lumivor:BIAS'), not a model, to be routed", "invalid_request_error"
                )
            return Decided(gateway, payload, [target.direct])
        if kind is None:
            kind = "chat" if "messages" in payload else "responses" if "input" in payload else "completion"
        try:
            text = routing_text(payload, kind, gateway.options.route_on)
        except LumivorError as error:
            raise Problem(400, str(error), "invalid_request_error") from None
        if self.log_prompts:
            exchange.record["prompt"] = text
        session = session_key(headers, payload) if self.sessions is not None else None
        sticky = None
        if session is not None and self.sessions is not None:
            try:
                bias = gateway.router.bias(target.cost_bias)
            except LumivorError as error:
                raise Problem(400, str(error), "invalid_request_error") from None
            sticky = await self._sticky(self.sessions, session, bias)
        # A request is read for what it needs only where that can change the choice.
        needs = needs_of(payload) if trace or gateway.restricted or target.max_cost is not None else NO_NEEDS
        choice = await self._choose(gateway, text, target, needs, sticky, trace)
        if gateway.exploration is not None and not trace and _explorable(choice, headers):
            if self.explorer.exploring(gateway):
                choice = self.explorer.draw(gateway, choice, lambda: needs_of(payload) if needs is NO_NEEDS else needs)
            if choice.explored:
                exchange.record["explored"] = True
        self.metrics.child(self.metrics.decisions, choice.ranking[0]).inc()
        exchange.headers.update(_decision_headers(choice))
        exchange.record.update(
            cost_bias=choice.route.cost_bias,
            cluster=choice.route.cluster_id if choice.route.cluster_id >= 0 else None,
            ood=choice.ood,
            embed_ms=round(choice.embed_seconds * 1000, 3),
            route_ms=round(choice.route_seconds * 1000, 3),
        )
        if choice.sticky:
            exchange.record["sticky"] = True
        decided = Decided(gateway, payload, choice.ranking, choice, session)
        if self.decided is not None:
            self.decided(exchange, decided)
        return decided

    async def _sticky(self, sessions: Sessions, key: str, bias: float) -> str | None:
        """The session's model at this cost bias: this worker's, else the store's (which it adopts)."""
        kept = sessions.lookup(key)
        if kept is None and self.shared is not None:
            stored = await self.shared.find(key)
            if stored is not None:
                age = (datetime.now(timezone.utc) - stored.updated_at).total_seconds()
                sessions.adopt(key, stored.model, stored.cost_bias, max(age, 0.0))
                kept = stored.model, stored.cost_bias
        return kept[0] if kept is not None and kept[1] == bias else None

    def keep(self, decided: Decided, model: str) -> None:
        """Record that `model` answered a turn of the request's session (if it has one)."""
        if decided.session is None or decided.choice is None or self.sessions is None:
            return
        bias = decided.choice.route.cost_bias
        if self.sessions.keep(decided.session, model, bias) and self.shared is not None:
            self.shared.share(decided.session, model, bias, decided.gateway.checkpoint_sha256)

    async def _choose(
        self, gateway: Gateway, text: str, target: Target, needs: Needs, sticky: str | None, trace: bool
    ) -> Choice:
        cooling = self.cooldowns.cooling()
        try:
            if gateway.blocking:  # a model or a remote API: the other requests go on meanwhile
                choice = await asyncio.to_thread(
                    gateway.choose, text, target, needs, cooling, sticky=sticky, trace=trace
                )
            else:
                choice = gateway.choose(text, target, needs, cooling, sticky=sticky, trace=trace)
        except Unservable as error:
            raise Problem(400, str(error), "invalid_request_error", "no_candidate") from None
        except LumivorError as error:  # a cost bias the engine refuses
            raise Problem(400, str(error), "invalid_request_error") from None
        self.metrics.embedding.observe(choice.embed_seconds)
        self.metrics.routing.observe(choice.route_seconds)
        if choice.ood:
            self.metrics.ood.inc()
        if choice.sticky:
            self.metrics.sticky.inc()
        return choice


def _target(gateway: Gateway, headers: Mapping[str, str], model: object) -> Target:
    try:
        return gateway.target(
            model,
            headers.get("x-lumivor-cost-bias"),
            headers.get("x-lumivor-models"),
            headers.get("x-lumivor-max-cost"),
        )
    except LookupError as error:
        raise Problem(404, str(error.args[0]), "invalid_request_error", "model_not_found") from None
    except LumivorError as error:
        raise Problem(400, str(error), "invalid_request_error") from None


def _explorable(choice: Choice, headers: Mapping[str, str]) -> bool:
    """Whether a routed request may be explored: routed on a cluster, neither out of distribution
    nor kept on its session's model, and not refused by its client."""
    if choice.route.cluster_id < 0 or choice.ood or choice.sticky:
        return False
    refused = headers.get(EXPLORE_HEADER)
    if refused is None or refused == "1":
        return True
    if refused == "0":
        return False
    raise Problem(
        400, f"{EXPLORE_HEADER}: '{refused}'? Use 0 (never explore this request) or 1", "invalid_request_error"
    )


def _decision_headers(choice: Choice) -> dict[str, str]:
    headers = {"x-lumivor-cost-bias": f"{choice.route.cost_bias:g}"}
    if choice.route.cluster_id >= 0:
        headers["x-lumivor-cluster"] = str(choice.route.cluster_id)
    if choice.ood:
        headers["x-lumivor-ood"] = "1"
    if choice.sticky:
        headers["x-lumivor-sticky"] = "1"
    if choice.explored:
        headers["x-lumivor-explored"] = "1"
    return headers
