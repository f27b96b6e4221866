"""What the command line sets for the gateway: the same for every worker and every reload."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from ..errors import LumivorError
from ..ood import DEFAULT_QUANTILE
from .prompts import ROUTE_ON

DEFAULT_MAX_BODY = 10 * 1024 * 1024
DEFAULT_MAX_CONCURRENCY = 512
DEFAULT_MAX_ATTEMPTS = 3
LOGGER = "lumivor.serve"  # JSON lines, one per request or event
# prometheus_client's multiprocess mode: each worker writes its samples in this folder.
MULTIPROC_ENV = "PROMETHEUS_MULTIPROC_DIR"


@dataclass(frozen=True)
class GatewayOptions:
    """The files and the routing settings: what a reload reads again, and how it routes."""

    checkpoint: Path
    upstreams: Path
    route_on: str = "last-user"
    max_attempts: int = DEFAULT_MAX_ATTEMPTS
    ood_quantile: float = DEFAULT_QUANTILE
    allow_remote_code: bool = False
    embed_url: str | None = None

    def __post_init__(self) -> None:
        if self.route_on not in ROUTE_ON:
            raise LumivorError(f"route on '{self.route_on}'? Use one of: {', '.join(ROUTE_ON)}")
        if self.max_attempts < 1:
            raise LumivorError("max attempts must be at least 1")


@dataclass(frozen=True)
class ServeOptions:
    """Everything `lumivor serve` sets, for each worker process."""

    gateway: GatewayOptions
    client_keys: tuple[str, ...] = field(default=(), repr=False)
    admin_token: str | None = field(default=None, repr=False)
    max_body_size: int = DEFAULT_MAX_BODY
    max_concurrency: int = DEFAULT_MAX_CONCURRENCY
    log_prompts: bool = False
    reload_on_sighup: bool = True
    # With several workers, a reload through the endpoint also asks the supervisor to reload the others.
    supervised: bool = False
