"""The gateway's HTTP application: OpenAI-compatible endpoints that route each request and fall back down the ranking."""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import json
import logging
import os
import signal
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from dataclasses import dataclass
from typing import Any, TypeVar

import aiohttp
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from ..errors import LumivorError
from .exchange import CLIENT_LEFT, AccessLog, Exchange, Problem
from .gateway import ROUTED_MODEL, Choice, Gateway, Target, Unservable, header_value, load_gateway
from .metrics import Metrics
from .needs import NO_NEEDS, Needs, needs_of
from .options import LOGGER, ServeOptions
from .prompts import routing_text
from .reloads import Reloads
from .sessions import Sessions, session_key
from .upstreams import Answer, Failure, Upstreams

T = TypeVar("T")
ENDPOINTS = {"chat/completions": "chat", "completions": "completion", "responses": "responses"}  # path -> kind
# What ends a complete stream: [DONE] for chat and completions, a final event for responses.
CHAT_ENDS = (b"[DONE]",)
RESPONSES_ENDS = (b'"response.completed"', b'"response.incomplete"', b'"response.failed"')


@dataclass(frozen=True)
class Decided:
    """A request read and decided: its gateway and body, the models to try in order, the routing
    choice (None for a model named directly) and the session it belongs to."""

    gateway: Gateway
    payload: dict[str, Any]
    ranking: list[str]
    choice: Choice | None = None
    session: str | None = None


def _sse_error(message: str) -> bytes:
    """An SSE error event, after a blank line that ends whatever event came before."""
    error = {"message": message, "type": "upstream_error", "param": None, "code": "stream_failed"}
    return b"\n\ndata: " + json.dumps({"error": error}).encode() + b"\n\n"


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def parse_body(data: bytes) -> dict[str, Any]:
    """A request body as a JSON object, or a 400 that says why (NaN and Infinity are not JSON)."""
    try:
        payload = json.loads(data, parse_constant=_no_constant)
    except RecursionError:
        raise Problem(400, "the request body is nested too deeply", "invalid_request_error") from None
    except ValueError:
        raise Problem(400, "the request body is not JSON", "invalid_request_error") from None
    if not isinstance(payload, dict):
        raise Problem(400, "the request body must be a JSON object", "invalid_request_error")
    return payload


class ClientLeft(Exception):
    """The client closed its connection before its answer began."""


async def _client_left(receive: Callable[[], Awaitable[Mapping[str, Any]]]) -> None:
    """Return once the client has disconnected (the body was read already)."""
    while (await receive())["type"] != "http.disconnect":
        pass


async def _unless_client_leaves(receive: Callable[[], Awaitable[Any]], work: Awaitable[T]) -> T:
    """Await `work`; cancel it as soon as the client leaves (ClientLeft)."""
    task = asyncio.ensure_future(work)
    watch = asyncio.ensure_future(_client_left(receive))
    # Cancelling a task that has finished does nothing: a late disconnect cannot hurt.
    watch.add_done_callback(lambda done: None if done.cancelled() else task.cancel())
    try:
        return await task
    except asyncio.CancelledError:
        if watch.done() and not watch.cancelled():
            raise ClientLeft() from None
        raise
    finally:
        watch.cancel()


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
        self._tasks: set[asyncio.Task[Any]] = set()

    # -- a request's scope ------------------------------------------------------------------

    def endpoint(
        self, name: str | None, handler: Callable[[Request, Exchange], Awaitable[Response]]
    ) -> Callable[[Request], Awaitable[Response]]:
        """An endpoint whose request is counted, answered with OpenAI-style errors, and finished once."""

        async def run(request: Request) -> Response:
            self.in_flight += 1
            exchange = Exchange(
                name or request.url.path.removeprefix("/v1/"),
                request.headers.get("x-request-id"),
                self.metrics,
                self.access_log,
                self._leave,
            )
            try:
                response = await handler(request, exchange)
            except Problem as problem:
                response = problem.response(exchange.headers)
            except (ClientDisconnect, ClientLeft):
                exchange.record["client_left"] = True
                exchange.finish(CLIENT_LEFT)
                return Response(status_code=400)  # no one reads it
            except BaseException:
                exchange.finish(500)
                raise
            if not isinstance(response, Relay):  # a stream finishes the exchange when it ends
                exchange.finish(response.status_code)
            return response

        return run

    def _leave(self) -> None:
        self.in_flight -= 1

    def _admit(self, request: Request) -> None:
        if self.options.client_keys and not _authorized(request, self.options.client_keys):
            raise Problem(
                401, "a valid API key is needed: Authorization: Bearer KEY", "invalid_request_error", "invalid_api_key"
            )
        if self.in_flight > self.options.max_concurrency:  # this request counted
            raise Problem(
                429, "the gateway is at its limit of concurrent requests; retry shortly", "rate_limit_error",
                "too_many_requests", {"retry-after": "1"},
            )  # fmt: skip

    async def _payload(self, request: Request) -> dict[str, Any]:
        limit = self.options.max_body_size
        too_large = Problem(413, f"the request body exceeds {limit} bytes", "invalid_request_error", "body_too_large")
        length = request.headers.get("content-length")
        if length is not None and length.isdigit() and int(length) > limit:
            raise too_large
        chunks, size = [], 0
        try:
            async with asyncio.timeout(self.options.body_timeout):
                async for chunk in request.stream():
                    size += len(chunk)
                    if size > limit:
                        raise too_large
                    chunks.append(chunk)
        except TimeoutError:
            raise Problem(
                408, f"the request body did not arrive within {self.options.body_timeout:g} seconds",
                "invalid_request_error", "body_timeout",
            ) from None  # fmt: skip
        return parse_body(b"".join(chunks))

    def _gateway(self) -> Gateway:
        if self.gateway is None:
            raise Problem(503, "the router is still loading", "server_error", "not_ready", {"retry-after": "1"})
        return self.gateway

    def _target(self, gateway: Gateway, request: Request, model: object) -> Target:
        headers = request.headers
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

    async def _choose(
        self, gateway: Gateway, text: str, target: Target, needs: Needs, sticky: str | None, trace: bool
    ) -> Choice:
        cooling = self.upstreams.cooldowns.cooling()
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
        self.metrics.child(self.metrics.decisions, choice.ranking[0]).inc()
        if choice.ood:
            self.metrics.ood.inc()
        if choice.sticky:
            self.metrics.sticky.inc()
        return choice

    async def _decide(self, request: Request, exchange: Exchange, kind: str | None, trace: bool = False) -> Decided:
        """Admit the request, read it and decide which models to try, in order."""
        self._admit(request)
        payload = await self._payload(request)
        gateway = self._gateway()
        default_model = ROUTED_MODEL if kind is None else None  # /v1/route may leave the model out
        target = self._target(gateway, request, payload.get("model", default_model))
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
        if self.options.log_prompts:
            exchange.record["prompt"] = text
        session = session_key(request.headers, payload) if self.sessions is not None else None
        sticky = None
        if session is not None and self.sessions is not None:
            try:
                sticky = self.sessions.model(session, gateway.router.bias(target.cost_bias))
            except LumivorError as error:
                raise Problem(400, str(error), "invalid_request_error") from None
        # A request is read for what it needs only where that can change the choice.
        needs = needs_of(payload) if trace or gateway.restricted or target.max_cost is not None else NO_NEEDS
        choice = await self._choose(gateway, text, target, needs, sticky, trace)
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
        return Decided(gateway, payload, choice.ranking, choice, session)

    # -- endpoints ---------------------------------------------------------------------------

    async def forward(self, request: Request, exchange: Exchange) -> Response:
        """POST /v1/chat/completions, /v1/completions and /v1/responses: route, forward, fall back."""
        path = exchange.record["endpoint"]
        decided = await self._decide(request, exchange, ENDPOINTS[path])
        return await _unless_client_leaves(request.receive, self._attempts(decided, path, exchange))

    async def _attempts(self, decided: Decided, path: str, exchange: Exchange) -> Response:
        gateway, payload, ranking = decided.gateway, decided.payload, decided.ranking
        stream = payload.get("stream") is True
        record, headers = exchange.record, exchange.headers
        record["attempts"] = attempts = []
        failures: list[Failure] = []
        config = gateway.config
        deadline = None if config.deadline is None else time.monotonic() + config.deadline
        for model in ranking:
            upstream = gateway.config.upstreams[model]
            payload["model"] = upstream.model
            body = json.dumps(payload).encode()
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
                    return problem.response(headers)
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
                if decided.session is not None and self.sessions is not None and outcome.status < 400:
                    self.sessions.keep(decided.session, model, choice.route.cost_bias)
            cost = gateway.cost(model, outcome.usage)
            if cost is not None:
                headers["x-lumivor-cost"] = f"{cost:.6g}"
                record["cost"] = cost
            if outcome.response is None:
                first = outcome.first if outcome.status < 400 else gateway.mask(outcome.first)
                return Response(first, outcome.status, headers, media_type=outcome.content_type)
            ends = RESPONSES_ENDS if path == "responses" else CHAT_ENDS
            return Relay(self._relay(outcome, record, ends), outcome, exchange, headers)
        headers["x-lumivor-attempts"] = str(len(attempts))
        return self._all_failed(gateway, failures, headers)

    def _all_failed(self, gateway: Gateway, failures: list[Failure], headers: dict[str, str]) -> Response:
        """The answer when no attempt gave one: the upstreams' own 429 when each was rate limited,
        else 502 listing the attempts."""
        if failures and all(f.status == 429 for f in failures):
            soonest = min(failures, key=lambda f: float("inf") if f.retry_after is None else f.retry_after)
            passed = {**headers, **soonest.headers}
            if soonest.retry_after is not None:
                passed["retry-after"] = f"{max(1, round(soonest.retry_after))}"
            if soonest.body:
                return Response(gateway.mask(soonest.body), 429, passed, media_type=soonest.content_type)
            return Problem(429, "every model is rate limited; retry later", "rate_limit_error").response(passed)
        attempts = [f.to_dict() for f in failures]
        problem = Problem(
            502, f"every attempt failed ({len(attempts)} models tried)", "upstream_error", "all_attempts_failed"
        )
        problem.extra["attempts"] = attempts
        return problem.response(headers)

    async def _relay(self, answer: Answer, record: dict[str, Any], ends: tuple[bytes, ...]) -> AsyncIterator[bytes]:
        """Pass a stream on event by event; a failure after the first byte, or an end without one
        of `ends`, ends it with an error event."""
        pending = bytearray()
        done = False
        failure = None
        scanned = 0  # where the search for an event's end resumes: each byte is searched once
        try:
            async for chunk in answer.chunks():
                pending += chunk
                # What is held is one unfinished event and the chunk just read (bounded by the
                # client library's buffer): past the limit, the event is too large to pass on.
                if len(pending) > self.options.max_answer_size:
                    failure = f"the upstream sent an event larger than {self.options.max_answer_size} bytes"
                    break
                end = max(pending.rfind(b"\n\n", scanned) + 2, pending.rfind(b"\r\n\r\n", scanned) + 4, 0)
                if end:
                    events = bytes(pending[:end])
                    done = done or any(end in events for end in ends)
                    del pending[:end]
                    yield events
                scanned = max(len(pending) - 3, 0)
            else:
                if pending:  # a last event without its blank line
                    done = done or any(end in pending for end in ends)
                    yield bytes(pending)
                if not done:
                    failure = f"the upstream ended the stream before {ends[0].decode().strip(chr(34))}"
        except (aiohttp.ClientError, TimeoutError) as error:
            failure = f"the upstream stream failed: {type(error).__name__}"
        if failure is not None:
            record["stream_error"] = failure
            self.metrics.child(self.metrics.stream_errors, answer.model).inc()
            yield _sse_error(f"{failure}; the answer is incomplete")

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
        self._admit(request)
        payload = await self._payload(request)
        gateway = self._gateway()
        upstream = gateway.config.embeddings
        if upstream is None:
            raise Problem(
                404, "this gateway has no embeddings endpoint: give one under 'embeddings' in the upstreams file",
                "invalid_request_error", "not_configured",
            )  # fmt: skip
        if upstream.model:
            payload["model"] = upstream.model
        outcome = await _unless_client_leaves(request.receive, self._embed(gateway, upstream, payload, exchange))
        return outcome

    async def _embed(self, gateway: Gateway, upstream: Any, payload: dict[str, Any], exchange: Exchange) -> Response:
        outcome = await self.upstreams.embeddings(upstream, json.dumps(payload).encode(), exchange.id)
        if isinstance(outcome, Failure):
            exchange.record["attempts"] = [outcome.to_dict()]
            if outcome.status is not None and outcome.body:
                passed = {**exchange.headers, **outcome.headers}
                return Response(gateway.mask(outcome.body), outcome.status, passed, media_type=outcome.content_type)
            return Problem(502, f"the embeddings endpoint failed: {outcome.reason}", "upstream_error").response(
                exchange.headers
            )
        body = outcome.first if outcome.status < 400 else gateway.mask(outcome.first)
        return Response(body, outcome.status, {**exchange.headers, **outcome.headers}, media_type=outcome.content_type)

    async def models(self, request: Request, exchange: Exchange) -> Response:
        """GET /v1/models: the routed names and each upstream model."""
        self._admit(request)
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
            token = self.options.admin_token
            if token is not None and _authorized(request, (token,)):
                body.update(checkpoint=str(gateway.options.checkpoint), upstreams=str(gateway.options.upstreams))
        return JSONResponse(body, 200 if gateway is not None else 503)

    async def metrics_endpoint(self, request: Request) -> Response:
        return Response(self.metrics.exposition(), media_type="text/plain; version=0.0.4; charset=utf-8")

    async def admin_reload(self, request: Request) -> Response:
        """POST /admin/reload: read checkpoint and upstreams again in every worker and swap them in (admin token)."""
        token = self.options.admin_token
        if token is None:
            return Problem(403, "reloading over HTTP is off: set LUMIVOR_ADMIN_TOKEN", "permission_error").response()
        if not _authorized(request, (token,)):
            return Problem(
                401, "the admin token is needed: Authorization: Bearer TOKEN", "invalid_request_error"
            ).response()
        result = await self.reloads.everywhere()
        return JSONResponse(result, 200 if result["ok"] else 422)

    # -- reload -------------------------------------------------------------------------------

    async def _swap(self) -> list[str]:
        """Build a new gateway in a thread, off the request path, and swap it in whole; its warnings."""
        fresh = await asyncio.to_thread(load_gateway, self.options.gateway)
        self.gateway = fresh
        return list(fresh.warnings)

    def _reload_soon(self) -> None:
        task = asyncio.get_running_loop().create_task(self.reloads.here("SIGHUP"))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    @contextlib.asynccontextmanager
    async def lifespan(self, app: Starlette) -> AsyncIterator[None]:
        self.reloads.attach(self.metrics, self.log)
        await self.upstreams.start()
        if self.gateway is None:
            self.gateway = await asyncio.to_thread(load_gateway, self.options.gateway)
            for warning in self.gateway.warnings:
                self.log.warning(json.dumps({"event": "start", "warning": warning}))
        loop = asyncio.get_running_loop()
        if self.options.reload_on_sighup:
            loop.add_signal_handler(signal.SIGHUP, self._reload_soon)
        self.metrics.ready.set(1)
        try:
            yield
        finally:
            self.metrics.ready.set(0)
            if self.options.reload_on_sighup:
                loop.remove_signal_handler(signal.SIGHUP)
            await self.upstreams.close()


class Relay(StreamingResponse):
    """A streamed answer passed on; once it ends, however it ends, the upstream is let go and the request counted."""

    def __init__(
        self, events: AsyncIterator[bytes], answer: Answer, exchange: Exchange, headers: Mapping[str, str]
    ) -> None:
        super().__init__(events, answer.status, headers, media_type=answer.content_type)
        self._answer = answer
        self._exchange = exchange

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        # As Starlette's, with plain tasks instead of a task group: the first byte goes out sooner.
        status = self.status_code
        try:
            await _unless_client_leaves(receive, self._send_all(send))
        except ClientLeft:
            self._exchange.record["client_left"] = True
            status = CLIENT_LEFT
        except OSError:
            status = CLIENT_LEFT
        finally:  # also when the client left before the first chunk, and the events never started
            self._answer.close()
            self._exchange.finish(status)

    async def _send_all(self, send: Any) -> None:
        await send({"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers})
        async for chunk in self.body_iterator:
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b"", "more_body": False})


def _authorized(request: Request, keys: tuple[str, ...]) -> bool:
    scheme, _, token = request.headers.get("authorization", "").partition(" ")
    given = token.strip().encode()
    matched = False
    for key in keys:  # every key compared, each in constant time
        matched |= hmac.compare_digest(given, key.encode())
    return matched and scheme.lower() == "bearer"


def _loop_time(deadline: float) -> float:
    """A time.monotonic() deadline in the event loop's clock."""
    return asyncio.get_running_loop().time() + (deadline - time.monotonic())


def _decision_headers(choice: Choice) -> dict[str, str]:
    headers = {"x-lumivor-cost-bias": f"{choice.route.cost_bias:g}"}
    if choice.route.cluster_id >= 0:
        headers["x-lumivor-cluster"] = str(choice.route.cluster_id)
    if choice.ood:
        headers["x-lumivor-ood"] = "1"
    if choice.sticky:
        headers["x-lumivor-sticky"] = "1"
    return headers


async def _http_error(request: Request, error: Exception) -> Response:
    """Starlette's own errors (no such path, a method not allowed) in OpenAI's shape."""
    assert isinstance(error, HTTPException)
    message = {404: f"no such endpoint: {request.url.path}", 405: f"{request.method} is not allowed here"}
    problem = Problem(
        error.status_code, message.get(error.status_code, str(error.detail)), "invalid_request_error",
        headers=error.headers,
    )  # fmt: skip
    return problem.response()


def create_app(options: ServeOptions, gateway: Gateway | None = None) -> Starlette:
    """The gateway's ASGI application; it loads the gateway at start-up unless one is given."""
    service = Service(options, gateway)
    routes = [
        Route("/v1/chat/completions", service.endpoint(None, service.forward), methods=["POST"]),
        Route("/v1/completions", service.endpoint(None, service.forward), methods=["POST"]),
        Route("/v1/responses", service.endpoint(None, service.forward), methods=["POST"]),
        Route("/v1/route", service.endpoint("route", service.route), methods=["POST"]),
        Route("/v1/embeddings", service.endpoint("embeddings", service.embeddings), methods=["POST"]),
        Route("/v1/models", service.endpoint("models", service.models), methods=["GET"]),
        Route("/healthz", service.healthz, methods=["GET"]),
        Route("/readyz", service.readyz, methods=["GET"]),
        Route("/metrics", service.metrics_endpoint, methods=["GET"]),
        Route("/admin/reload", service.admin_reload, methods=["POST"]),
    ]
    app = Starlette(routes=routes, lifespan=service.lifespan, exception_handlers={HTTPException: _http_error})
    app.state.service = service
    return app
