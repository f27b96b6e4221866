"""The gateway's HTTP application: OpenAI-compatible endpoints that route each request and fall back down the ranking.

It stays one module, a little over 400 lines: every endpoint works on the one `Service` state
(the gateway, decisions, upstreams, decision log, reloads and learner), and the forwarding loop,
the longest part, is already the endpoints' only shared step.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import json
import logging
import os
import signal
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from .admission import admit, authorized, read_body
from .config import Upstream
from .decision_log import DecisionLog, no_store
from .decisions import Decided, Decisions
from .exchange import CLIENT_LEFT, AccessLog, Exchange, Problem
from .exploring import Explorer
from .gateway import ROUTED_MODEL, Gateway, header_value, load_gateway
from .learning import Learner, Served
from .metrics import Metrics
from .options import ADMIN_TOKEN_ENV, LOGGER, ServeOptions
from .reloads import Reloads
from .sessions import Sessions, SharedSessions
from .streams import CHAT_ENDS, RESPONSES_ENDS, ClientLeft, Relay, ask_for_usage, relay_events, unless_client_leaves
from .upstreams import Failure, Upstreams

ENDPOINTS = {"chat/completions": "chat", "completions": "completion", "responses": "responses"}  # path -> kind
# Ends of a request that the application's exception handlers answer, finishing its exchange.
ANSWERED = (Problem, ClientDisconnect, ClientLeft)


class Service:
    """The state of one gateway process: the current gateway, the upstream client, metrics and counters."""

    def __init__(self, options: ServeOptions, gateway: Gateway | None = None) -> None:
        self.options = options
        self.gateway = gateway
        self.upstreams = Upstreams(options.max_answer_size)
        self.metrics = Metrics()
        self.log = logging.getLogger(LOGGER)
        self.access_log = AccessLog(self.log, options.access_log_sample)
        self.in_flight = 0
        self.reloads = Reloads(options, self._swap)
        self.sessions = Sessions(options.sticky_ttl) if options.sticky else None
        explorer = Explorer(self.metrics, options.workers, options.explore_seed)
        self.decisions = Decisions(self.metrics, self.upstreams.cooldowns, self.sessions, options.log_prompts, explorer)
        self.decision_log: DecisionLog | None = None  # with --store, opened at start-up
        self.served = Served(options)
        self.learner: Learner | None = None  # with --learn-every in a single process
        self._loop: asyncio.AbstractEventLoop | None = None
        self._tasks: set[asyncio.Task[Any]] = set()

    # -- a request's scope ------------------------------------------------------------------

    def endpoint(
        self, name: str, handler: Callable[[Request, Exchange], Awaitable[Response]]
    ) -> Callable[[Request], Awaitable[Response]]:
        """An endpoint whose request is counted, admitted (client key, limit in flight) and finished once."""

        async def run(request: Request) -> Response:
            self.in_flight += 1
            exchange = Exchange(name, request.headers.get("x-request-id"), self.metrics, self.access_log, self._leave)
            request.state.exchange = exchange
            try:
                admit(request, self.options, self.in_flight)
                response = await handler(request, exchange)
            except ANSWERED:
                raise
            except BaseException:
                exchange.finish(500)
                raise
            if not isinstance(response, Relay):  # a stream finishes the exchange when it ends
                exchange.finish(response.status_code)
            return response

        return run

    def _leave(self) -> None:
        self.in_flight -= 1

    def _gateway(self) -> Gateway:
        if self.gateway is None:
            raise Problem(503, "the router is still loading", "server_error", "not_ready", {"retry-after": "1"})
        return self.gateway

    async def _decide(self, request: Request, exchange: Exchange, kind: str | None, trace: bool = False) -> Decided:
        """Read the request and decide which models to try, in order."""
        payload = await read_body(request, self.options)
        return await self.decisions.decide(self._gateway(), request.headers, payload, exchange, kind, trace)

    # -- endpoints ---------------------------------------------------------------------------

    async def forward(self, request: Request, exchange: Exchange) -> Response:
        """POST /v1/chat/completions, /v1/completions and /v1/responses: route, forward, fall back."""
        path = exchange.record["endpoint"]
        decided = await self._decide(request, exchange, ENDPOINTS[path])
        return await unless_client_leaves(request.receive, self._attempts(decided, path, exchange))

    async def _attempts(self, decided: Decided, path: str, exchange: Exchange) -> Response:
        gateway, payload, ranking = decided.gateway, decided.payload, decided.ranking
        stream = payload.get("stream") is True
        # A response's final event has its usage; chat and completion streams have it when asked,
        # by upstreams that take the option.
        usage_asked = stream and path != "responses"
        asking = dict(payload) if usage_asked else payload
        hide_usage = usage_asked and ask_for_usage(asking)
        record, headers = exchange.record, exchange.headers
        record["attempts"] = attempts = []
        failures: list[Failure] = []
        config = gateway.config
        deadline = None if config.deadline is None else time.monotonic() + config.deadline
        for model in ranking:
            upstream = gateway.config.upstreams[model]
            sent = asking if upstream.stream_usage else payload
            sent["model"] = upstream.model
            body = json.dumps(sent).encode()
            attempt = self.upstreams.attempt(upstream, path, body, stream, exchange.id)
            if deadline is None:
                outcome = await attempt
            else:
                try:
                    async with asyncio.timeout_at(_loop_time(deadline)):
                        outcome = await attempt
                except TimeoutError:
                    outcome = Failure(model, "timeout")
            if isinstance(outcome, Failure):
                attempts.append(outcome.to_dict())
                failures.append(outcome)
                self.metrics.child(self.metrics.fallbacks, model, outcome.label).inc()
                if self.upstreams.cooldowns.failed(outcome):
                    self.metrics.child(self.metrics.cooldowns, model).inc()
                if outcome.reason == "timeout" and (
                    not config.fallback_on_timeout or (deadline is not None and time.monotonic() >= deadline)
                ):
                    headers["x-lumivor-attempts"] = str(len(attempts))
                    problem = Problem(504, "no answer began in time", "upstream_error", "timeout")
                    problem.extra["attempts"] = attempts
                    raise problem
                continue
            self.upstreams.cooldowns.succeeded(model)
            self.metrics.child(self.metrics.upstream, model).observe(outcome.seconds)
            self.metrics.child(self.metrics.answers, model).inc()
            attempts.append({"model": model, "status": outcome.status})
            record.update(model=model, upstream_ms=round(outcome.seconds * 1000, 3))
            headers.update(outcome.headers)
            headers.update({"x-lumivor-model": header_value(model), "x-lumivor-attempts": str(len(attempts))})
            choice = decided.choice
            if choice is not None:
                if model in choice.expected_costs:
                    headers["x-lumivor-expected-cost"] = f"{choice.expected_costs[model]:.6g}"
                if outcome.status < 400:
                    self.decisions.keep(decided, model)
            cost = self._used(exchange, gateway, model, outcome.usage)
            if cost is not None:
                headers["x-lumivor-cost"] = f"{cost:.6g}"
                record["cost"] = cost
            if outcome.response is None:
                first = outcome.first if outcome.status < 400 else gateway.mask(outcome.first)
                return Response(first, outcome.status, headers, media_type=outcome.content_type)
            ends = RESPONSES_ENDS if path == "responses" else CHAT_ENDS
            used = functools.partial(self._used, exchange, gateway, model)
            events = relay_events(
                outcome,
                record,
                ends,
                self.options.max_answer_size,
                self._stream_failed,
                used,
                hide_usage and upstream.stream_usage,
            )
            return Relay(events, outcome, exchange, headers)
        headers["x-lumivor-attempts"] = str(len(attempts))
        return self._all_failed(gateway, failures, headers)

    def _all_failed(self, gateway: Gateway, failures: list[Failure], headers: dict[str, str]) -> Response:
        """The answer when no attempt gave one: the upstreams' own 429 when each was rate limited
        (a Problem of 429 when they sent no body), else a Problem of 502 listing the attempts."""
        if failures and all(f.status == 429 for f in failures):
            soonest = min(failures, key=lambda f: float("inf") if f.retry_after is None else f.retry_after)
            passed = dict(soonest.headers)
            if soonest.retry_after is not None:
                passed["retry-after"] = f"{max(1, round(soonest.retry_after))}"
            if soonest.body:
                passed = {**headers, **passed}
                return Response(gateway.mask(soonest.body), 429, passed, media_type=soonest.content_type)
            raise Problem(429, "every model is rate limited; retry later", "rate_limit_error", headers=passed)
        attempts = [f.to_dict() for f in failures]
        problem = Problem(
            502, f"every attempt failed ({len(attempts)} models tried)", "upstream_error", "all_attempts_failed"
        )
        problem.extra["attempts"] = attempts
        raise problem

    def _used(self, exchange: Exchange, gateway: Gateway, model: str, usage: tuple[int, int] | None) -> float | None:
        """Count an answer's usage in the spend metrics; its cost at the model's prices (None without usage)."""
        if usage is None:
            return None
        exchange.usage = usage
        cost = gateway.price(model, usage)
        self.metrics.child(self.metrics.spend, model).inc(cost)
        baseline = gateway.config.baseline_model
        if baseline is not None:
            self.metrics.baseline_spend.inc(gateway.price(baseline, usage))
        return cost

    def _stream_failed(self, model: str) -> None:
        self.metrics.child(self.metrics.stream_errors, model).inc()

    async def route(self, request: Request, exchange: Exchange) -> Response:
        """POST /v1/route: the decision only, with its trace."""
        choice = (await self._decide(request, exchange, None, trace=True)).choice
        assert choice is not None
        trace: dict[str, Any] = {"cost_bias": choice.route.cost_bias, "cluster_id": None, "candidates": []}
        if choice.decision is not None:
            trace = choice.decision.to_dict()
            trace.pop("prompt_id")
        trace.update(ood=choice.ood, ranking=choice.ranking, expected_costs=choice.expected_costs)
        return JSONResponse(trace, headers=exchange.headers)

    async def embeddings(self, request: Request, exchange: Exchange) -> Response:
        """POST /v1/embeddings: passed to the configured embeddings endpoint as it is."""
        payload = await read_body(request, self.options)
        gateway = self._gateway()
        upstream = gateway.config.embeddings
        if upstream is None:
            raise Problem(
                404, "this gateway has no embeddings endpoint: give one under 'embeddings' in the upstreams file",
                "invalid_request_error", "not_configured",
            )  # fmt: skip
        if upstream.model:
            payload["model"] = upstream.model
        return await unless_client_leaves(request.receive, self._embed(gateway, upstream, payload, exchange))

    async def _embed(
        self, gateway: Gateway, upstream: Upstream, payload: dict[str, Any], exchange: Exchange
    ) -> Response:
        outcome = await self.upstreams.embeddings(upstream, json.dumps(payload).encode(), exchange.id)
        if isinstance(outcome, Failure):
            exchange.record["attempts"] = [outcome.to_dict()]
            if outcome.status is not None and outcome.body:
                passed = {**exchange.headers, **outcome.headers}
                return Response(gateway.mask(outcome.body), outcome.status, passed, media_type=outcome.content_type)
            raise Problem(502, f"the embeddings endpoint failed: {outcome.reason}", "upstream_error")
        body = outcome.first if outcome.status < 400 else gateway.mask(outcome.first)
        return Response(body, outcome.status, {**exchange.headers, **outcome.headers}, media_type=outcome.content_type)

    async def feedback(self, request: Request, exchange: Exchange) -> Response:
        """POST /v1/feedback: a score on a logged request's answer (with --store)."""
        payload = await read_body(request, self.options)
        if self.decision_log is None:
            raise no_store()
        return await self.decision_log.feedback(payload)

    async def models(self, request: Request, exchange: Exchange) -> Response:
        """GET /v1/models: the routed names and each upstream model."""
        gateway = self._gateway()
        presets = {**gateway.router.presets, **gateway.config.presets}
        routed = [ROUTED_MODEL, *(f"{ROUTED_MODEL}:{name}" for name in presets)]
        data = [{"id": name, "object": "model", "created": 0, "owned_by": "lumivor"} for name in routed]
        data += [
            {"id": u.model_id, "object": "model", "created": 0, "owned_by": "upstream", "upstream_model": u.model}
            for u in gateway.config.upstreams.values()
        ]
        return JSONResponse({"object": "list", "data": data})

    async def healthz(self, request: Request) -> Response:
        return JSONResponse({"status": "ok"})

    async def readyz(self, request: Request) -> Response:
        """Whether a router is loaded; the files it came from only for the admin."""
        gateway = self.gateway
        body: dict[str, Any] = {"ready": gateway is not None, "worker": os.getpid(), "last_reload": self.reloads.last}
        if gateway is not None:
            body.update(models=list(gateway.routed), ood_guard=gateway.guard is not None)
            body.update(checkpoint_sha256=gateway.checkpoint_sha256)
            token = self.options.admin_token
            if token is not None and authorized(request, (token,)):
                body.update(checkpoint=str(gateway.options.checkpoint), upstreams=str(gateway.options.upstreams))
        return JSONResponse(body, 200 if gateway is not None else 503)

    async def metrics_endpoint(self, request: Request) -> Response:
        if self.decision_log is not None:
            self.decision_log.count()
        return Response(self.metrics.exposition(), media_type="text/plain; version=0.0.4; charset=utf-8")

    async def admin_reload(self, request: Request) -> Response:
        """POST /admin/reload: read checkpoint and upstreams again in every worker and swap them in (admin token)."""
        token = self.options.admin_token
        if token is None:
            raise Problem(403, f"reloading over HTTP is off: set {ADMIN_TOKEN_ENV}", "permission_error")
        if not authorized(request, (token,)):
            raise Problem(401, "the admin token is needed: Authorization: Bearer TOKEN", "invalid_request_error")
        result = await self.reloads.everywhere()
        return JSONResponse(result, 200 if result["ok"] else 422)

    # -- reload -------------------------------------------------------------------------------

    async def _swap(self) -> list[str]:
        """Build a new gateway in a thread, off the request path, and swap it in whole; its warnings."""
        fresh = await asyncio.to_thread(load_gateway, self.served.gateway_options())
        self.gateway = fresh
        self.metrics.serving(fresh.checkpoint_sha256)
        return list(fresh.warnings)

    def _learnt(self, path: Path) -> None:
        """From the learning thread: serve a promoted checkpoint, through a reload."""
        loop = self._loop
        assert loop is not None

        def reload() -> None:
            self.served.promote(path)
            task = loop.create_task(self.reloads.here("learn"))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

        loop.call_soon_threadsafe(reload)

    def _reload_soon(self) -> None:
        task = asyncio.get_running_loop().create_task(self.reloads.here("SIGHUP"))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    @contextlib.asynccontextmanager
    async def lifespan(self, app: Starlette) -> AsyncIterator[None]:
        self.reloads.attach(self.metrics, self.log)
        if self.options.store is not None:  # a store that cannot be opened stops the start
            self.decision_log = await asyncio.to_thread(DecisionLog.open, self.options, self.metrics)
            self.decisions.decided = self.decision_log.decided
            if self.options.sticky:
                self.decisions.shared = await asyncio.to_thread(
                    SharedSessions.open, self.options.store, self.options.sticky_ttl
                )
        await self.upstreams.start()
        if self.gateway is None:
            self.gateway = await asyncio.to_thread(load_gateway, self.served.gateway_options())
            for warning in self.gateway.warnings:
                self.log.warning(json.dumps({"event": "start", "warning": warning}))
        self.metrics.serving(self.gateway.checkpoint_sha256)
        loop = self._loop = asyncio.get_running_loop()
        if self.options.learn_every is not None and self.options.supervisor is None:  # else the supervisor learns
            self.learner = Learner(self.options, self.served, self._learnt, self.log)
            self.learner.start()
        if self.options.reload_on_sighup:
            loop.add_signal_handler(signal.SIGHUP, self._reload_soon)
        self.metrics.ready.set(1)
        try:
            yield
        finally:
            self.metrics.ready.set(0)
            if self.learner is not None:
                await asyncio.to_thread(self.learner.stop)
            if self.options.reload_on_sighup:
                loop.remove_signal_handler(signal.SIGHUP)
            await self.upstreams.close()
            if self.decisions.shared is not None:
                shared, self.decisions.shared = self.decisions.shared, None
                await asyncio.to_thread(shared.close)
            if self.decision_log is not None:
                self.decisions.decided = None
                await asyncio.to_thread(self.decision_log.close)


def _loop_time(deadline: float) -> float:
    """A time.monotonic() deadline in the event loop's clock."""
    return asyncio.get_running_loop().time() + (deadline - time.monotonic())


async def _problem(request: Request, error: Exception) -> Response:
    """The gateway's own error in OpenAI's shape, with its request's headers; the request is finished with it."""
    assert isinstance(error, Problem)
    exchange: Exchange | None = getattr(request.state, "exchange", None)
    if exchange is None:  # an endpoint without an exchange, or an error before routing
        return error.response()
    response = error.response(exchange.headers)
    exchange.finish(response.status_code)
    return response


async def _client_left(request: Request, error: Exception) -> Response:
    """A request whose client left before its answer: logged as such, and answered to no one."""
    exchange: Exchange | None = getattr(request.state, "exchange", None)
    if exchange is not None:
        exchange.record["client_left"] = True
        exchange.finish(CLIENT_LEFT)
    return Response(status_code=400)


async def _http_error(request: Request, error: Exception) -> Response:
    """Starlette's own errors (no such path, a method not allowed) in OpenAI's shape."""
    assert isinstance(error, HTTPException)
    message = {404: f"no such endpoint: {request.url.path}", 405: f"{request.method} is not allowed here"}
    text = message.get(error.status_code, str(error.detail))
    return await _problem(request, Problem(error.status_code, text, "invalid_request_error", headers=error.headers))


def create_app(options: ServeOptions, gateway: Gateway | None = None) -> Starlette:
    """The gateway's ASGI application; it loads the gateway at start-up unless one is given."""
    service = Service(options, gateway)
    routes = [
        *(Route(f"/v1/{path}", service.endpoint(path, service.forward), methods=["POST"]) for path in ENDPOINTS),
        Route("/v1/route", service.endpoint("route", service.route), methods=["POST"]),
        Route("/v1/embeddings", service.endpoint("embeddings", service.embeddings), methods=["POST"]),
        Route("/v1/feedback", service.endpoint("feedback", service.feedback), methods=["POST"]),
        Route("/v1/models", service.endpoint("models", service.models), methods=["GET"]),
        Route("/healthz", service.healthz, methods=["GET"]),
        Route("/readyz", service.readyz, methods=["GET"]),
        Route("/metrics", service.metrics_endpoint, methods=["GET"]),
        Route("/admin/reload", service.admin_reload, methods=["POST"]),
    ]
    handlers = {Problem: _problem, ClientDisconnect: _client_left, ClientLeft: _client_left, HTTPException: _http_error}
    app = Starlette(routes=routes, lifespan=service.lifespan, exception_handlers=handlers)
    app.state.service = service
    return app
