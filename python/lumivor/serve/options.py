"""What the command line sets for the gateway: the same for every worker and every reload."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path

from ..errors import LumivorError
from ..ood import DEFAULT_QUANTILE
from .prompts import ROUTE_ON
from .sessions import DEFAULT_TTL

# OpenAI accepts images of 20 MB; base64 makes them a third larger.
DEFAULT_MAX_BODY = 32 * 1024 * 1024
# A client has this long to send a request's headers, and then its body: a trickle of bytes
# must not hold a connection (and a descriptor) for ever.
DEFAULT_HEADER_TIMEOUT = 10.0
DEFAULT_BODY_TIMEOUT = 60.0
# A remote embedder has this long for one request's prompt before the request fails.
DEFAULT_EMBED_DEADLINE = 5.0
DEFAULT_MAX_CONCURRENCY = 512
DEFAULT_MAX_ATTEMPTS = 3
# The admin's bearer token for POST /admin/reload: without one, reloading over HTTP is off.
ADMIN_TOKEN_ENV = "LUMIVOR_ADMIN_TOKEN"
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
    embed_deadline: float = DEFAULT_EMBED_DEADLINE
    # The share of routed requests explored, and what exploring may add per UTC day in USD
    # (`exploring`); None: the serve configuration's, else 0 and no cap.
    explore: float | None = None
    explore_budget: float | None = None

    def __post_init__(self) -> None:
        if self.route_on not in ROUTE_ON:
            raise LumivorError(f"route on '{self.route_on}'? Use one of: {', '.join(ROUTE_ON)}")
        if self.max_attempts < 1:
            raise LumivorError("max attempts must be at least 1")
        if not self.embed_deadline > 0:
            raise LumivorError("the embedding deadline must be a positive number of seconds")
        if self.explore is not None and not 0 <= self.explore <= 1:
            raise LumivorError(f"the exploration rate must be in [0, 1], got {self.explore:g}")
        if self.explore_budget is not None and not (self.explore_budget >= 0 and math.isfinite(self.explore_budget)):
            raise LumivorError(
                f"the exploration budget must be a non-negative number of USD a day, got {self.explore_budget:g}"
            )


@dataclass(frozen=True)
class ServeOptions:
    """Everything `lumivor serve` sets, for each worker process."""

    gateway: GatewayOptions
    client_keys: tuple[str, ...] = field(default=(), repr=False)
    admin_token: str | None = field(default=None, repr=False)
    max_body_size: int = DEFAULT_MAX_BODY
    max_concurrency: int = DEFAULT_MAX_CONCURRENCY
    log_prompts: bool = False  # the routed text in the request log, and in the decision log
    reload_on_sighup: bool = True
    header_timeout: float = DEFAULT_HEADER_TIMEOUT
    body_timeout: float = DEFAULT_BODY_TIMEOUT
    # The largest upstream answer held in memory: a whole answer that is not streamed, or one event.
    max_answer_size: int = 64 * 1024 * 1024
    access_log_sample: float = 1.0  # the share of requests logged (every failure is)
    sticky: bool = False  # sessions keep their model (see `sessions`)
    sticky_ttl: float = DEFAULT_TTL  # seconds a session is kept after its last turn
    store: str | None = None  # the decision log: an SQLite file or a postgresql:// URL (see `decision_log`)
    log_embeddings: bool = True  # the prompts' embeddings in the decision log
    workers: int = 1  # worker processes: each explores within its share of the budget
    explore_seed: int | None = None  # the exploration's random draws; None: unpredictable
    learn_every: float | None = None  # seconds between rounds of learning from the store (see `learning`)
    learn_half_life: float | None = None  # days over which feedback's weight halves in those rounds
    # With several workers: the supervisor's process id, and the folder the workers share with it.
    supervisor: int | None = None
    state_dir: Path | None = None
