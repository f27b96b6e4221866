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
import uuid
from collections.abc import AsyncIterator, Callable, Mapping
from typing import Any

import aiohttp
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from ..errors import LumivorError
from .gateway import ROUTED_MODEL, Choice, Gateway, Target, header_value, load_gateway
from .metrics import Metrics
from .options import LOGGER, ServeOptions
from .prompts import routing_text
from .upstreams import Answer, Failure, Upstreams

ENDPOINTS = {"chat/completions": True, "completions": False}  # path -> is a chat request


class Problem(Exception):
    """An answer of the gateway's own, with an OpenAI-style error body."""

    def __init__(
        self, status: int, message: str, kind: str, code: str | None = None, headers: Mapping[str, str] | None = None
    ) -> None:
        super().__init__(message)
        self.status, self.message, self.kind, self.code = status, message, kind, code
        self.headers = dict(headers or {})
        self.extra: dict[str, Any] = {}

    def response(self, headers: Mapping[str, str] | None = None) -> JSONResponse:
        error = {"message": self.message, "type": self.kind, "param": None, "code": self.code, **self.extra}
        return JSONResponse({"error": error}, self.status, headers={**self.headers, **(headers or {})})


def _sse_error(message: str) -> bytes:
    """An SSE error event, after a blank line that ends whatever event came before."""
    error = {"message": message, "type": "upstream_error", "param": None, "code": "stream_failed"}
    return b"\n\ndata: " + json.dumps({"error": error}).encode() + b"\n\n"


def _event_end(data: bytes) -> int:
    """The length of the complete SSE events at the start of `data` (events end with a blank line)."""
    return max(data.rfind(b"\n\n") + 2, data.rfind(b"\r\n\r\n") + 4, 0)


class Service:
    """The state of one gateway process: the current gateway, the upstream client, metrics and counters."""

    def __init__(self, options: ServeOptions, gateway: Gateway | None = None) -> None:
        self.options = options
        self.gateway = gateway
        self.upstreams = Upstreams()
        self.metrics = Metrics()
        self.log = logging.getLogger(LOGGER)
        self.in_flight = 0
        self.last_reload: dict[str, Any] | None = None
        self._reload_lock = asyncio.Lock()
        self._tasks: set[asyncio.Task[Any]] = set()

    # -- admission -------------------------------------------------------------------------

    def _authorized(self, request: Request, keys: tuple[str, ...]) -> bool:
        scheme, _, token = request.headers.get("authorization", "").partition(" ")
        given = token.strip().encode()
        matched = False
        for key in keys:  # every key compared, each in constant time
            matched |= hmac.compare_digest(given, key.encode())
        return matched and scheme.lower() == "bearer"

    def _admit(self, request: Request) -> None:
        if self.options.client_keys and not self._authorized(request, self.options.client_keys):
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
        async for chunk in request.stream():
            size += len(chunk)
            if size > limit:
                raise too_large
            chunks.append(chunk)
        try:
            payload = json.loads(b"".join(chunks))
        except ValueError:
            raise Problem(400, "the request body is not JSON", "invalid_request_error") from None
        if not isinstance(payload, dict):
            raise Problem(400, "the request body must be a JSON object", "invalid_request_error")
        return payload

    def _gateway(self) -> Gateway:
        if self.gateway is None:
            raise Problem(503, "the router is still loading", "server_error", "not_ready", {"retry-after": "1"})
        return self.gateway

    def _target(self, gateway: Gateway, request: Request, model: object) -> Target:
        try:
            return gateway.target(
                model, request.headers.get("x-lumivor-cost-bias"), request.headers.get("x-lumivor-models")
            )
        except LookupError as error:
            raise Problem(404, str(error.args[0]), "invalid_request_error", "model_not_found") from None
        except LumivorError as error:
            raise Problem(400, str(error), "invalid_request_error") from None

    async def _choose(self, gateway: Gateway, text: str, target: Target, trace: bool = False) -> Choice:
        cooling = self.upstreams.cooldowns.cooling()
        try:
            if gateway.blocking:  # a model or a remote API: the other requests go on meanwhile
                choice = await asyncio.to_thread(gateway.choose, text, target, cooling, trace=trace)
            else:
                choice = gateway.choose(text, target, cooling, trace=trace)
        except LumivorError as error:  # a cost bias the engine refuses
            raise Problem(400, str(error), "invalid_request_error") from None
        self.metrics.embedding.observe(choice.embed_seconds)
        self.metrics.routing.observe(choice.route_seconds)
        self.metrics.child(self.metrics.decisions, choice.ranking[0]).inc()
        if choice.ood:
            self.metrics.ood.inc()
        return choice

    # -- endpoints ---------------------------------------------------------------------------

    async def forward(self, request: Request) -> Response:
        """POST /v1/chat/completions and /v1/completions: route, forward, fall back."""
        path = request.scope["path"].removeprefix("/v1/")
        started = time.perf_counter()
        record: dict[str, Any] = {"id": request.headers.get("x-request-id") or uuid.uuid4().hex, "endpoint": path}
        headers = {"x-request-id": record["id"]}
        self.in_flight += 1
        self.metrics.in_flight.inc()
        finish: Callable[[int], None] = lambda status: self._finish(record, status, started)  # noqa: E731
        try:
            self._admit(request)
            payload = await self._payload(request)
            gateway = self._gateway()
            target = self._target(gateway, request, payload.get("model"))
            if target.direct is not None:
                ranking = [target.direct]
            else:
                try:
                    text = routing_text(payload, ENDPOINTS[path], gateway.options.route_on)
                except LumivorError as error:
                    raise Problem(400, str(error), "invalid_request_error") from None
                if self.options.log_prompts:
                    record["prompt"] = text
                choice = await self._choose(gateway, text, target)
                ranking = choice.ranking
                headers.update(_decision_headers(choice))
                record.update(
                    cost_bias=choice.route.cost_bias,
                    cluster=choice.route.cluster_id,
                    ood=choice.ood,
                    embed_ms=round(choice.embed_seconds * 1000, 3),
                    route_ms=round(choice.route_seconds * 1000, 3),
                )
            response = await self._attempts(gateway, path, payload, ranking, headers, record, finish)
        except Problem as problem:
            response = problem.response(headers)
        except BaseException:
            finish(500)
            raise
        if not isinstance(response, Relay):
            finish(response.status_code)
        return response

    async def _attempts(
        self,
        gateway: Gateway,
        path: str,
        payload: dict[str, Any],
        ranking: list[str],
        headers: dict[str, str],
        record: dict[str, Any],
        finish: Callable[[int], None],
    ) -> Response:
        stream = payload.get("stream") is True
        record["attempts"] = attempts = []
        for model in ranking:
            upstream = gateway.config.upstreams[model]
            payload["model"] = upstream.model
            outcome = await self.upstreams.attempt(upstream, path, json.dumps(payload).encode(), stream)
            if isinstance(outcome, Failure):
                attempts.append(outcome.to_dict())
                self.metrics.child(self.metrics.fallbacks, model, outcome.label).inc()
                if self.upstreams.cooldowns.failed(outcome):
                    self.metrics.child(self.metrics.cooldowns, model).inc()
                continue
            self.upstreams.cooldowns.succeeded(model)
            self.metrics.child(self.metrics.upstream, model).observe(outcome.seconds)
            self.metrics.child(self.metrics.answers, model).inc()
            attempts.append({"model": model, "status": outcome.status})
            record.update(model=model, upstream_ms=round(outcome.seconds * 1000, 3))
            headers.update({"x-lumivor-model": header_value(model), "x-lumivor-attempts": str(len(attempts))})
            if outcome.response is None:
                outcome.close()
                return Response(outcome.first, outcome.status, headers, media_type=outcome.content_type)
            status = outcome.status
            return Relay(self._relay(outcome, record), outcome, lambda: finish(status), headers)
        problem = Problem(
            502, f"every attempt failed ({len(attempts)} models tried)", "upstream_error",
            "all_attempts_failed",
        )  # fmt: skip
        problem.extra["attempts"] = attempts
        headers["x-lumivor-attempts"] = str(len(attempts))
        return problem.response(headers)

    async def _relay(self, answer: Answer, record: dict[str, Any]) -> AsyncIterator[bytes]:
        """Pass a stream on event by event; a failure after the first byte ends it with an error event."""
        pending = answer.first
        failure = None
        end = _event_end(pending)
        if end:
            yield pending[:end]
        pending, done = pending[end:], b"[DONE]" in pending[:end]
        try:
            async for chunk in answer.rest():
                pending += chunk
                end = _event_end(pending)
                if end:
                    done = done or b"[DONE]" in pending[:end]
                    yield pending[:end]
                    pending = pending[end:]
            if pending:  # a last event without its blank line
                done = done or b"[DONE]" in pending
                yield pending
            if not done:
                failure = "the upstream ended the stream before [DONE]"
        except (aiohttp.ClientError, TimeoutError) as error:
            failure = f"the upstream stream failed: {type(error).__name__}"
        if failure is not None:
            record["stream_error"] = failure
            self.metrics.child(self.metrics.stream_errors, answer.model).inc()
            yield _sse_error(f"{failure}; the answer is incomplete")

    def _finish(self, record: dict[str, Any], status: int, started: float) -> None:
        self.in_flight -= 1
        self.metrics.in_flight.dec()
        self.metrics.child(self.metrics.requests, record["endpoint"], str(status)).inc()
        record.update(status=status, ms=round((time.perf_counter() - started) * 1000, 3))
        log = self.log
        if log.isEnabledFor(logging.INFO):
            # A record made directly: Logger.info would first walk the stack for the caller's
            # file and line, which costs more than the rest of the line and says nothing here.
            log.handle(log.makeRecord(log.name, logging.INFO, "", 0, json.dumps(record), (), None))

    async def route(self, request: Request) -> Response:
        """POST /v1/route: the decision only, with its trace."""
        started = time.perf_counter()
        self.in_flight += 1
        self.metrics.in_flight.inc()
        record: dict[str, Any] = {"id": request.headers.get("x-request-id") or uuid.uuid4().hex, "endpoint": "route"}
        try:
            self._admit(request)
            payload = await self._payload(request)
            gateway = self._gateway()
            target = self._target(gateway, request, payload.get("model", ROUTED_MODEL))
            if target.direct is not None:
                raise Problem(
                    400, "name 'lumivor' (or 'lumivor:BIAS'), not a model, to be routed", "invalid_request_error"
                )
            try:
                text = routing_text(payload, "messages" in payload, gateway.options.route_on)
            except LumivorError as error:
                raise Problem(400, str(error), "invalid_request_error") from None
            choice = await self._choose(gateway, text, target, trace=True)
            assert choice.decision is not None
            record.update(cost_bias=choice.route.cost_bias, cluster=choice.route.cluster_id, ood=choice.ood)
            trace = {**choice.decision.to_dict(), "ood": choice.ood, "ranking": choice.ranking}
            trace.pop("prompt_id")
            response: Response = JSONResponse(trace, headers=_decision_headers(choice))
        except Problem as problem:
            response = problem.response()
        self._finish(record, response.status_code, started)
        return response

    async def models(self, request: Request) -> Response:
        """GET /v1/models: the routed names and each upstream model."""
        try:
            self._admit(request)
            gateway = self._gateway()
        except Problem as problem:
            return problem.response()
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
        gateway = self.gateway
        body: dict[str, Any] = {"ready": gateway is not None, "last_reload": self.last_reload}
        if gateway is not None:
            body.update(
                checkpoint=str(gateway.options.checkpoint),
                upstreams=str(gateway.options.upstreams),
                models=list(gateway.routed),
                ood_guard=gateway.guard is not None,
            )
        return JSONResponse(body, 200 if gateway is not None else 503)

    async def metrics_endpoint(self, request: Request) -> Response:
        return Response(self.metrics.exposition(), media_type="text/plain; version=0.0.4; charset=utf-8")

    async def admin_reload(self, request: Request) -> Response:
        """POST /admin/reload: read checkpoint and upstreams again and swap them in (admin token)."""
        token = self.options.admin_token
        if token is None:
            return Problem(403, "reloading over HTTP is off: set LUMIVOR_ADMIN_TOKEN", "permission_error").response()
        if not self._authorized(request, (token,)):
            return Problem(
                401, "the admin token is needed: Authorization: Bearer TOKEN", "invalid_request_error"
            ).response()
        result = await self.reload("endpoint")
        if result["ok"] and self.options.supervised:
            os.kill(os.getppid(), signal.SIGHUP)  # the supervisor passes it to every worker
        return JSONResponse(result, 200 if result["ok"] else 422)

    # -- reload -------------------------------------------------------------------------------

    async def reload(self, cause: str) -> dict[str, Any]:
        """Build a new gateway in a thread, off the request path; swap it in whole, or keep the old one."""
        async with self._reload_lock:
            try:
                fresh = await asyncio.to_thread(load_gateway, self.options.gateway)
            except LumivorError as error:
                result = {"ok": False, "error": str(error), "cause": cause, "at": time.time()}
                self.metrics.reloads.labels("failed").inc()
                self.metrics.reload_failed.set(1)
            else:
                self.gateway = fresh
                result = {"ok": True, "cause": cause, "at": time.time(), "warnings": list(fresh.warnings)}
                self.metrics.reloads.labels("ok").inc()
                self.metrics.reload_failed.set(0)
            self.last_reload = result
            self.log.log(logging.INFO if result["ok"] else logging.ERROR, json.dumps({"event": "reload", **result}))
            return result

    def _reload_soon(self) -> None:
        task = asyncio.get_running_loop().create_task(self.reload("SIGHUP"))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    @contextlib.asynccontextmanager
    async def lifespan(self, app: Starlette) -> AsyncIterator[None]:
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
        self, events: AsyncIterator[bytes], answer: Answer, done: Callable[[], None], headers: Mapping[str, str]
    ) -> None:
        super().__init__(events, answer.status, headers, media_type=answer.content_type)
        self._answer = answer
        self._done = done

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        try:
            await super().__call__(scope, receive, send)
        finally:  # also when the client left before the first chunk, and the events never started
            self._answer.close()
            self._done()


def _decision_headers(choice: Choice) -> dict[str, str]:
    headers = {
        "x-lumivor-cost-bias": f"{choice.route.cost_bias:g}",
        "x-lumivor-cluster": str(choice.route.cluster_id),
    }
    if choice.ood:
        headers["x-lumivor-ood"] = "1"
    return headers


def create_app(options: ServeOptions, gateway: Gateway | None = None) -> Starlette:
    """The gateway's ASGI application; it loads the gateway at start-up unless one is given."""
    service = Service(options, gateway)
    routes = [
        Route("/v1/chat/completions", service.forward, methods=["POST"]),
        Route("/v1/completions", service.forward, methods=["POST"]),
        Route("/v1/route", service.route, methods=["POST"]),
        Route("/v1/models", service.models, methods=["GET"]),
        Route("/healthz", service.healthz, methods=["GET"]),
        Route("/readyz", service.readyz, methods=["GET"]),
        Route("/metrics", service.metrics_endpoint, methods=["GET"]),
        Route("/admin/reload", service.admin_reload, methods=["POST"]),
    ]
    app = Starlette(routes=routes, lifespan=service.lifespan)
    app.state.service = service
    return app
