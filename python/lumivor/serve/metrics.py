"""The gateway's Prometheus metrics, correct with several worker processes.

With several workers, `lumivor serve` points PROMETHEUS_MULTIPROC_DIR at a fresh folder before
any worker starts: each process writes its samples there and `/metrics`, whichever worker
answers, adds them all up (prometheus_client's multiprocess mode). Labels carry model ids,
endpoints, statuses and reasons, never a key or a prompt.
"""

from __future__ import annotations

import os
from typing import Any

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest
from prometheus_client.multiprocess import MultiProcessCollector

from .options import MULTIPROC_ENV

# The router's own time is well under a millisecond; upstreams take up to minutes.
ROUTER_BUCKETS = (0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.05, 0.25)
UPSTREAM_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120)


class Metrics:
    """Every metric of one gateway process, in its own registry."""

    def __init__(self) -> None:
        self.registry = CollectorRegistry(auto_describe=True)
        self._children: dict[tuple[int, tuple[str, ...]], Any] = {}
        r = self.registry
        self.requests = Counter(
            "lumivor_requests", "Requests answered, by endpoint and status.", ["endpoint", "status"], registry=r
        )
        self.decisions = Counter("lumivor_decisions", "Routing decisions, by selected model.", ["model"], registry=r)
        self.answers = Counter(
            "lumivor_answers", "Requests answered by each upstream model (after fallbacks).", ["model"], registry=r
        )
        self.fallbacks = Counter(
            "lumivor_fallbacks",
            "Failed attempts that moved on down the ranking, by model and reason.",
            ["model", "reason"],
            registry=r,
        )
        self.cooldowns = Counter("lumivor_cooldowns", "Upstreams put on a cooldown.", ["model"], registry=r)
        self.ood = Counter("lumivor_ood_flags", "Prompts flagged out of distribution.", registry=r)
        self.sticky = Counter("lumivor_sticky", "Requests sent to their session's model.", registry=r)
        self.explored = Counter(
            "lumivor_explored",
            "Requests sent to a model exploration drew over the greedy choice.",
            ["model"],
            registry=r,
        )
        self.explore_spend = Counter(
            "lumivor_explore_spend_usd",
            "Expected USD exploring added over the greedy choices (positive differences only).",
            registry=r,
        )
        self.stream_errors = Counter(
            "lumivor_stream_errors", "Streams that failed after their first byte.", ["model"], registry=r
        )
        self.in_flight = Gauge("lumivor_in_flight", "Requests being answered.", registry=r, multiprocess_mode="livesum")
        self.ready = Gauge(
            "lumivor_ready", "Worker processes with a router loaded.", registry=r, multiprocess_mode="livesum"
        )
        self.reloads = Counter(
            "lumivor_reloads", "Reloads of checkpoint and upstreams, by result.", ["result"], registry=r
        )
        self.checkpoint = Gauge(
            "lumivor_checkpoint_info",
            "1 for the checkpoint a worker serves, by the SHA-256 of its file.",
            ["sha256"],
            registry=r,
            multiprocess_mode="livemax",
        )
        self._served: str | None = None
        self.reload_failed = Gauge(
            "lumivor_reload_failed",
            "1 while the last reload failed and the previous router still serves.",
            registry=r,
            multiprocess_mode="livemax",
        )
        self.spend = Counter(
            "lumivor_spend_usd",
            "USD of the answers' usage at the checkpoint's prices, by model.",
            ["model"],
            registry=r,
        )
        self.baseline_spend = Counter(
            "lumivor_baseline_spend_usd",
            "USD the same usage would have cost at the baseline model's prices.",
            registry=r,
        )
        self.decisions_written = Counter(
            "lumivor_decisions_written", "Rows the decision log committed to its store.", registry=r
        )
        self.decisions_dropped = Counter(
            "lumivor_decisions_dropped",
            "Rows the decision log lost: its queue full, refused, or left at shutdown.",
            registry=r,
        )
        self.embedding = Histogram(
            "lumivor_embedding_seconds", "Time to embed a prompt.", buckets=ROUTER_BUCKETS, registry=r
        )
        self.routing = Histogram(
            "lumivor_routing_seconds", "Time of the engine's decision.", buckets=ROUTER_BUCKETS, registry=r
        )
        self.upstream = Histogram(
            "lumivor_upstream_seconds",
            "Time from sending to an upstream to its first byte, by model.",
            ["model"],
            buckets=UPSTREAM_BUCKETS,
            registry=r,
        )

    def serving(self, sha256: str) -> None:
        """Show the checkpoint served now, and no longer the one before it."""
        if self._served is not None and self._served != sha256:
            self.checkpoint.labels(self._served).set(0)
        self.checkpoint.labels(sha256).set(1)
        self._served = sha256

    def child(self, metric: Counter | Histogram, *labels: str) -> Any:
        """`metric.labels(*labels)`, looked up once per label set: the lookup costs more than the count."""
        key = (id(metric), labels)
        found = self._children.get(key)
        if found is None:
            found = self._children[key] = metric.labels(*labels)
        return found

    def exposition(self) -> bytes:
        """The text format: every worker's samples in multiprocess mode, else this process's."""
        folder = os.environ.get(MULTIPROC_ENV)
        if not folder:
            return generate_latest(self.registry)
        registry = CollectorRegistry()
        MultiProcessCollector(registry, path=folder)  # type: ignore[no-untyped-call]
        return generate_latest(registry)
