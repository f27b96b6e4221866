"""The `lumivor serve` command: check everything at start, then serve with one process or supervise several."""

from __future__ import annotations

import dataclasses
import logging
import multiprocessing
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
from multiprocessing.context import SpawnProcess
from pathlib import Path
from typing import Any

import click

from .reloads import WORKERS_FILE, write_atomically
from .sessions import DEFAULT_TTL

from ..errors import EmbeddingsRequired, LumivorError
from ..ood import DEFAULT_QUANTILE
from .options import (
    DEFAULT_BODY_TIMEOUT,
    DEFAULT_EMBED_DEADLINE,
    DEFAULT_HEADER_TIMEOUT,
    DEFAULT_MAX_ATTEMPTS,
    DEFAULT_MAX_BODY,
    DEFAULT_MAX_CONCURRENCY,
    LOGGER,
    MULTIPROC_ENV,
    GatewayOptions,
    ServeOptions,
)
from .prompts import ROUTE_ON

# The serve extra's packages are imported when the command runs: the rest of the command line needs none of them.

CLIENT_KEYS_ENV = "LUMIVOR_CLIENT_KEYS"
ADMIN_TOKEN_ENV = "LUMIVOR_ADMIN_TOKEN"
# A worker that dies before it serves is restarted after a delay that doubles each time.
RESTART_DELAY = 0.5
RESTART_DELAY_MAX = 30.0


def read_client_keys(path: Path | None, environ: dict[str, str] | os._Environ[str]) -> tuple[str, ...]:
    """Client bearer tokens: one per line of the file (blank lines and # comments skipped) and $LUMIVOR_CLIENT_KEYS."""
    keys = [k.strip() for k in environ.get(CLIENT_KEYS_ENV, "").split(",") if k.strip()]
    if path is not None:
        try:
            lines = path.read_text(encoding="utf-8").splitlines()
        except OSError as error:
            raise LumivorError(f"{path}: cannot read the client keys: {error.strerror or error}") from None
        keys += [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    return tuple(keys)


def access_log_sample(setting: str) -> float:
    """The share of requests logged for --access-log: "on" (1), "off" (0) or "sample RATE"."""
    words = setting.split()
    if words == ["on"]:
        return 1.0
    if words == ["off"]:
        return 0.0
    if len(words) == 2 and words[0] == "sample":
        try:
            rate = float(words[1])
        except ValueError:
            rate = -1.0
        if 0 <= rate <= 1:
            return rate
    raise LumivorError(f"--access-log {setting!r}? Use on, off or 'sample RATE' with RATE in [0, 1]")


def _configure_logging() -> None:
    """JSON lines on standard error, one per request or event."""
    logger = logging.getLogger(LOGGER)
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(message)s"))
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False


def _watch_supervisor(supervisor: int, server: Any, ready: Any) -> None:
    """In a worker: say when it serves, and stop it once its supervisor is gone (a worker must
    never serve on as an orphan, nor signal whatever process adopted it)."""
    while not server.started and not server.should_exit:
        time.sleep(0.05)
    if server.started:
        ready.set()
    while os.getppid() == supervisor:
        time.sleep(0.5)
    server.should_exit = True


def _worker(options: ServeOptions, sock: socket.socket, ready: Any) -> None:
    """One worker process: load the gateway and serve on the shared socket."""
    import uvicorn

    from .app import create_app
    from .server import raise_descriptor_limit, uvicorn_config

    # Until the application takes SIGHUP over, one would end the process: a worker still
    # starting reads the files afresh anyway.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    if options.supervisor is not None and os.getppid() != options.supervisor:
        return  # the supervisor died while this worker was starting
    _configure_logging()
    raise_descriptor_limit()
    host, port = sock.getsockname()[:2]
    server = uvicorn.Server(uvicorn_config(create_app(options), host, port, options))
    assert options.supervisor is not None
    threading.Thread(target=_watch_supervisor, args=(options.supervisor, server, ready), daemon=True).start()
    server.run(sockets=[sock])


class _Workers:
    """The supervisor's worker processes: started, restarted with a growing delay when they keep
    dying, and listed in the state folder for the agreement on reloads."""

    def __init__(self, options: ServeOptions, sock: socket.socket, count: int) -> None:
        self.options, self.sock, self.count = options, sock, count
        self.context = multiprocessing.get_context("spawn")
        self.running: list[tuple[SpawnProcess, Any]] = []  # each worker and its "ready" event
        self.waiting: dict[int, float] = {}  # a dead worker's place: when its successor starts
        self.quick_deaths = 0  # deaths in a row of workers that never served

    def spawn(self) -> tuple[SpawnProcess, Any]:
        ready = self.context.Event()
        process = self.context.Process(target=_worker, args=(self.options, self.sock, ready), daemon=False)
        process.start()
        return process, ready

    def publish(self) -> None:
        assert self.options.state_dir is not None
        pids = [p.pid for p, _ in self.running if p.pid is not None]
        write_atomically(self.options.state_dir / WORKERS_FILE, pids)

    def start(self) -> None:
        """Start every worker and wait until each serves; a LumivorError when one cannot start."""
        self.running = [self.spawn() for _ in range(self.count)]
        self.publish()
        for process, ready in self.running:
            while not ready.wait(0.1):
                if not process.is_alive():
                    raise LumivorError(f"worker {process.pid} stopped at start (status {process.exitcode})")

    def check(self, metrics_dir: str) -> None:
        """Replace the workers that died: at once, or after a growing delay while they die before serving."""
        from prometheus_client import multiprocess

        now = time.monotonic()
        for index, (process, ready) in enumerate(self.running):
            if index in self.waiting:
                if now >= self.waiting[index]:
                    del self.waiting[index]
                    self.running[index] = self.spawn()
                    self.publish()
                continue
            if process.is_alive():
                continue
            multiprocess.mark_process_dead(process.pid, metrics_dir)  # type: ignore[no-untyped-call]
            self.quick_deaths = 0 if ready.is_set() else self.quick_deaths + 1
            delay = min(RESTART_DELAY_MAX, RESTART_DELAY * 2 ** (self.quick_deaths - 1)) if self.quick_deaths else 0
            click.echo(
                f"lumivor serve: worker {process.pid} died (status {process.exitcode}); restarting"
                + (f" in {delay:g} s" if delay else ""),
                err=True,
            )
            self.waiting[index] = now + delay

    def stop(self) -> None:
        for process, _ in self.running:
            if process.is_alive():
                process.terminate()  # SIGTERM: uvicorn finishes the requests in flight first
        for process, _ in self.running:
            process.join(timeout=35)
            if process.is_alive():
                process.kill()
                process.join()

    def hangup(self) -> None:
        for process, _ in self.running:
            if process.is_alive() and process.pid is not None:
                os.kill(process.pid, signal.SIGHUP)


def _supervise(options: ServeOptions, host: str, port: int, workers: int) -> None:
    """Run `workers` processes on one socket; pass SIGHUP on to them, stop them on SIGINT or SIGTERM."""
    state_dir = tempfile.mkdtemp(prefix="lumivor-serve-")
    os.environ[MULTIPROC_ENV] = state_dir  # spawned workers inherit it before importing prometheus_client
    options = dataclasses.replace(options, supervisor=os.getpid(), state_dir=Path(state_dir))
    sock = socket.create_server((host, port), reuse_port=False, backlog=2048)
    sock.set_inheritable(True)
    stop = threading.Event()
    pool = _Workers(options, sock, workers)
    signal.signal(signal.SIGHUP, lambda signum, frame: pool.hangup())
    signal.signal(signal.SIGINT, lambda signum, frame: stop.set())
    signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())
    try:
        pool.start()
        click.echo(f"lumivor serve: {workers} workers on http://{host}:{port}", err=True)
        while not stop.wait(0.5):
            pool.check(state_dir)
    finally:
        pool.stop()
        sock.close()
        shutil.rmtree(state_dir, ignore_errors=True)


@click.command("serve")
@click.argument("checkpoint", type=click.Path(dir_okay=False, path_type=Path))
@click.option(
    "--upstreams",
    required=True,
    type=click.Path(dir_okay=False, path_type=Path),
    help="YAML or JSON file: each checkpoint model's upstream (base_url, model, api_key_env, timeout, "
    "max_concurrency), default_cost_bias, presets, ood_model.",
)
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on.")
@click.option("--port", type=click.IntRange(0, 65535), default=8000, show_default=True)
@click.option("--workers", type=click.IntRange(min=1), default=1, show_default=True, help="Worker processes.")
@click.option(
    "--route-on",
    type=click.Choice(ROUTE_ON),
    default="last-user",
    show_default=True,
    help="Embed the last user message, or every user turn of the conversation.",
)
@click.option(
    "--max-attempts",
    type=click.IntRange(min=1),
    default=DEFAULT_MAX_ATTEMPTS,
    show_default=True,
    help="Models tried down the ranking before answering 502.",
)
@click.option(
    "--ood-quantile",
    type=float,
    default=DEFAULT_QUANTILE,
    show_default=True,
    help="Flag prompts farther from their cluster's centre than this quantile of its training prompts.",
)
@click.option(
    "--client-keys",
    type=click.Path(dir_okay=False, path_type=Path),
    default=None,
    help=f"File of accepted client bearer tokens, one per line (also ${CLIENT_KEYS_ENV}, comma-separated); "
    "without any, no key is asked for.",
)
@click.option(
    "--max-body-size",
    type=click.IntRange(min=1),
    default=DEFAULT_MAX_BODY,
    show_default=True,
    help="Largest request body in bytes (413 beyond).",
)
@click.option(
    "--max-concurrency",
    type=click.IntRange(min=1),
    default=DEFAULT_MAX_CONCURRENCY,
    show_default=True,
    help="Requests in flight per worker (429 with Retry-After beyond).",
)
@click.option("--log-prompts", is_flag=True, help="Put the routed text in the request log.")
@click.option(
    "--sticky",
    is_flag=True,
    help="Keep each session (x-session-id, else the body's user) on the model of its first routed turn.",
)
@click.option(
    "--sticky-ttl",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_TTL,
    show_default=True,
    help="Seconds a session is kept after its last turn.",
)
@click.option(
    "--trust-remote-code", is_flag=True, help="Allow a sentence-transformers model to run code that comes with it."
)
@click.option("--embed-url", default=None, metavar="URL", help="Base URL of an OpenAI-compatible embeddings API.")
@click.option(
    "--embed-deadline",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_EMBED_DEADLINE,
    show_default=True,
    help="Seconds the embeddings API has for one request's prompt, retries included.",
)
@click.option(
    "--header-timeout",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_HEADER_TIMEOUT,
    show_default=True,
    help="Seconds a client has to send a request's headers.",
)
@click.option(
    "--body-timeout",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_BODY_TIMEOUT,
    show_default=True,
    help="Seconds a client has to send a request's body (408 beyond).",
)
@click.option(
    "--access-log",
    default="on",
    show_default=True,
    metavar="on|off|sample RATE",
    help="The JSON line of each request: every one, none, or a share (e.g. 'sample 0.1'; failures always).",
)
def serve_command(
    checkpoint: Path,
    upstreams: Path,
    host: str,
    port: int,
    workers: int,
    route_on: str,
    max_attempts: int,
    ood_quantile: float,
    client_keys: Path | None,
    max_body_size: int,
    max_concurrency: int,
    log_prompts: bool,
    trust_remote_code: bool,
    embed_url: str | None,
    embed_deadline: float,
    header_timeout: float,
    body_timeout: float,
    access_log: str,
    sticky: bool,
    sticky_ttl: float,
) -> None:
    """Serve an OpenAI-compatible gateway that routes each request with CHECKPOINT and falls back down the ranking.

    Send `model: "lumivor"` (the default cost bias), "lumivor:0.3" or "lumivor:PRESET"; the
    headers x-lumivor-cost-bias and x-lumivor-models override. A model named directly is passed
    through. SIGHUP or POST /admin/reload (token in $LUMIVOR_ADMIN_TOKEN) reloads both files.
    """
    from ..cli.common import COMMAND_LINE_REMEDIES, command_line_text  # loaded already: this is one of its commands

    # The gateway embeds text itself: given embeddings are no way out here.
    remedies = {
        **COMMAND_LINE_REMEDIES,
        EmbeddingsRequired: "serve one trained with an embedder (train --embedder NAME)",
    }

    try:
        import uvicorn

        from .app import create_app
        from .gateway import load_gateway
        from .server import raise_descriptor_limit, uvicorn_config
    except ImportError as error:
        raise click.ClickException(f'`lumivor serve` needs {error.name}: pip install "lumivor-core[serve]"') from None
    try:
        gateway_options = GatewayOptions(
            checkpoint, upstreams, route_on, max_attempts, ood_quantile, trust_remote_code, embed_url, embed_deadline
        )
        options = ServeOptions(
            gateway_options,
            client_keys=read_client_keys(client_keys, os.environ),
            admin_token=os.environ.get(ADMIN_TOKEN_ENV) or None,
            max_body_size=max_body_size,
            max_concurrency=max_concurrency,
            log_prompts=log_prompts,
            header_timeout=header_timeout,
            body_timeout=body_timeout,
            access_log_sample=access_log_sample(access_log),
            sticky=sticky,
            sticky_ttl=sticky_ttl,
        )
        # Everything is checked here, before any worker starts, so that a fault is one clear error.
        gateway = load_gateway(gateway_options)
    except LumivorError as error:
        raise click.ClickException(command_line_text(error, remedies)) from None
    for warning in gateway.warnings:
        click.echo(f"warning: {warning}", err=True)
    _configure_logging()
    raise_descriptor_limit()
    if workers == 1:
        click.echo(f"lumivor serve: http://{host}:{port}", err=True)
        uvicorn.Server(uvicorn_config(create_app(options, gateway), host, port, options)).run()
        return
    del gateway  # each worker loads its own
    try:
        _supervise(options, host, port, workers)
    except LumivorError as error:
        raise click.ClickException(command_line_text(error, remedies)) from None
