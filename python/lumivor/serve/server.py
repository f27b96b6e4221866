"""The HTTP server under the gateway: uvicorn's settings, and its protocol with a deadline on
request headers and OpenAI-style errors for requests it cannot parse.

uvicorn waits for a request's headers for as long as a client trickles them; a thousand such
clients hold a thousand descriptors and shut everyone else out. Here a connection that has not
sent a whole header block within the deadline is closed.
"""

from __future__ import annotations

import asyncio
import json
import resource
from typing import Any

import uvicorn
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from .exchange import Problem
from .options import ServeOptions

BAD_REQUEST = json.dumps(Problem(400, "the request is not valid HTTP", "invalid_request_error").body()).encode()


class GatewayProtocol(HttpToolsProtocol):
    """uvicorn's httptools protocol, with a header deadline; `header_timeout` is set by `protocol_for`."""

    header_timeout = 10.0
    _header_timer: asyncio.TimerHandle | None = None

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._start_header_timer()

    def on_message_begin(self) -> None:
        super().on_message_begin()
        self._start_header_timer()

    def on_headers_complete(self) -> None:
        self._stop_header_timer()
        super().on_headers_complete()

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_header_timer()
        super().connection_lost(exc)

    def send_400_response(self, msg: str) -> None:
        self._stop_header_timer()
        head = (
            b"HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\n"
            b"content-length: " + str(len(BAD_REQUEST)).encode() + b"\r\nconnection: close\r\n\r\n"
        )
        self.transport.write(head + BAD_REQUEST)
        self.transport.close()

    def _start_header_timer(self) -> None:
        if self._header_timer is None:
            self._header_timer = self.loop.call_later(self.header_timeout, self._headers_too_slow)

    def _stop_header_timer(self) -> None:
        if self._header_timer is not None:
            self._header_timer.cancel()
            self._header_timer = None

    def _headers_too_slow(self) -> None:
        self._header_timer = None
        if self.cycle is None or self.cycle.response_complete:  # no request of its own under way
            self.transport.close()


def protocol_for(options: ServeOptions) -> type[GatewayProtocol]:
    """The protocol class with this server's header deadline."""
    return type("GatewayProtocol", (GatewayProtocol,), {"header_timeout": options.header_timeout})


def uvicorn_config(app: Any, host: str, port: int, options: ServeOptions, *, loop: str = "uvloop") -> uvicorn.Config:
    """The uvicorn settings of a gateway process."""
    return uvicorn.Config(
        app,
        host=host,
        port=port,
        loop=loop,
        http=protocol_for(options),
        ws="none",
        lifespan="on",
        access_log=False,  # the gateway logs each request itself, as JSON
        proxy_headers=False,  # the client's address is used nowhere: no X-Forwarded-* to read
        log_level="warning",
        timeout_graceful_shutdown=30,
    )


def raise_descriptor_limit() -> None:
    """Let the process open as many descriptors as the system allows it: each client and each
    upstream connection holds one, and the usual soft limit of 1,024 is reached under load."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        wanted = hard if hard != resource.RLIM_INFINITY else max(soft, 65536)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        except (ValueError, OSError):
            pass  # a platform that refuses keeps its limit; the deadlines still apply
