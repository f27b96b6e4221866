"""What a request must pass before it is routed: the client's key, the gateway's limit of
requests in flight, and a body that arrives in time, within its size, as a JSON object."""

from __future__ import annotations

import asyncio
import hmac
import json
from typing import Any

from starlette.requests import Request

from .exchange import Problem
from .options import ServeOptions


def authorized(request: Request, keys: tuple[str, ...]) -> bool:
    """Whether the request carries `Authorization: Bearer KEY` with one of `keys`."""
    scheme, _, token = request.headers.get("authorization", "").partition(" ")
    given = token.strip().encode()
    matched = False
    for key in keys:  # every key compared, each in constant time
        matched |= hmac.compare_digest(given, key.encode())
    return matched and scheme.lower() == "bearer"


def admit(request: Request, options: ServeOptions, in_flight: int) -> None:
    """Refuse a request without a valid client key (401), or past the limit of requests in flight (429)."""
    if options.client_keys and not authorized(request, options.client_keys):
        raise Problem(
            401, "a valid API key is needed: Authorization: Bearer KEY", "invalid_request_error", "invalid_api_key"
        )
    if in_flight > options.max_concurrency:  # this request counted
        raise Problem(
            429, "the gateway is at its limit of concurrent requests; retry shortly", "rate_limit_error",
            "too_many_requests", {"retry-after": "1"},
        )  # fmt: skip


async def read_body(request: Request, options: ServeOptions) -> dict[str, Any]:
    """The request's body as a JSON object: 413 past the size limit, 408 past the body timeout, 400 if not JSON."""
    limit = options.max_body_size
    length = request.headers.get("content-length")
    if length is not None and length.isdigit() and int(length) > limit:
        raise _too_large(limit)
    chunks, size = [], 0
    try:
        async with asyncio.timeout(options.body_timeout):
            async for chunk in request.stream():
                size += len(chunk)
                if size > limit:
                    raise _too_large(limit)
                chunks.append(chunk)
    except TimeoutError:
        raise Problem(
            408, f"the request body did not arrive within {options.body_timeout:g} seconds",
            "invalid_request_error", "body_timeout",
        ) from None  # fmt: skip
    return parse_body(b"".join(chunks))


def _too_large(limit: int) -> Problem:
    return Problem(413, f"the request body exceeds {limit} bytes", "invalid_request_error", "body_too_large")


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


# One decoder for every request: json.loads would build a new one per call for `parse_constant`.
_DECODER = json.JSONDecoder(parse_constant=_no_constant)


def parse_body(data: bytes) -> dict[str, Any]:
    """A request body as a JSON object, or a 400 that says why (NaN and Infinity are not JSON)."""
    try:
        payload = _DECODER.decode(data.decode(json.detect_encoding(data), "surrogatepass"))
    except RecursionError:
        raise Problem(400, "the request body is nested too deeply", "invalid_request_error") from None
    except ValueError:
        raise Problem(400, "the request body is not JSON", "invalid_request_error") from None
    if not isinstance(payload, dict):
        raise Problem(400, "the request body must be a JSON object", "invalid_request_error")
    return payload
