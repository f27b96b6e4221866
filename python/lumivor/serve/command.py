"""The `lumivor serve` command: check everything at start, then serve with one process or supervise several."""

from __future__ import annotations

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

from ..errors import EmbeddingsRequired, LumivorError
from ..ood import DEFAULT_QUANTILE
from .options import (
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
# A worker that dies this soon after starting is not restarted: it would only die again.
EARLY_EXIT_SECONDS = 10.0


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


def _configure_logging() -> None:
    """JSON lines on standard error, one per request or event."""
    logger = logging.getLogger(LOGGER)
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(message)s"))
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False


def _uvicorn_config(app: Any, host: str, port: int) -> Any:
    import uvicorn

    return uvicorn.Config(
        app,
        host=host,
        port=port,
        loop="uvloop",
        http="httptools",
        ws="none",
        lifespan="on",
        access_log=False,  # the gateway logs each request itself, as JSON
        proxy_headers=False,  # the client's address is used nowhere: no X-Forwarded-* to read
        log_level="warning",
        timeout_graceful_shutdown=30,
    )


def _worker(options: ServeOptions, sock: socket.socket) -> None:
    """One worker process: load the gateway and serve on the shared socket."""
    import uvicorn

    from .app import create_app

    # Until the application takes SIGHUP over, one would end the process: a worker still
    # starting reads the files afresh anyway.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    _configure_logging()
    host, port = sock.getsockname()[:2]
    server = uvicorn.Server(_uvicorn_config(create_app(options), host, port))
    server.run(sockets=[sock])


def _supervise(options: ServeOptions, host: str, port: int, workers: int) -> None:
    """Run `workers` processes on one socket; pass SIGHUP on to them, stop them on SIGINT or SIGTERM."""
    from prometheus_client import multiprocess

    metrics_dir = tempfile.mkdtemp(prefix="lumivor-metrics-")
    os.environ[MULTIPROC_ENV] = metrics_dir  # spawned workers inherit it before importing prometheus_client
    sock = socket.create_server((host, port), reuse_port=False, backlog=2048)
    sock.set_inheritable(True)
    context = multiprocessing.get_context("spawn")
    stop = threading.Event()
    running: list[tuple[SpawnProcess, float]] = []  # each worker and when it started

    def spawn() -> tuple[SpawnProcess, float]:
        process = context.Process(target=_worker, args=(options, sock), daemon=False)
        process.start()
        return process, time.monotonic()

    def forward_hup(signum: int, frame: Any) -> None:
        for process, _ in running:
            if process.is_alive() and process.pid is not None:
                os.kill(process.pid, signal.SIGHUP)

    signal.signal(signal.SIGHUP, forward_hup)
    signal.signal(signal.SIGINT, lambda signum, frame: stop.set())
    signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())
    failed = False
    try:
        running.extend(spawn() for _ in range(workers))
        click.echo(f"lumivor serve: {workers} workers on http://{host}:{port}", err=True)
        while not stop.wait(0.5):
            for index, (process, since) in enumerate(running):
                if process.is_alive():
                    continue
                multiprocess.mark_process_dead(process.pid, metrics_dir)  # type: ignore[no-untyped-call]
                if time.monotonic() - since < EARLY_EXIT_SECONDS:
                    click.echo(
                        f"lumivor serve: worker {process.pid} stopped at start (status {process.exitcode})", err=True
                    )
                    failed = True
                    stop.set()
                    break
                click.echo(
                    f"lumivor serve: worker {process.pid} died (status {process.exitcode}); restarting", err=True
                )
                running[index] = spawn()
    finally:
        for process, _ in running:
            if process.is_alive():
                process.terminate()  # SIGTERM: uvicorn finishes the requests in flight first
        for process, _ in running:
            process.join(timeout=35)
            if process.is_alive():
                process.kill()
                process.join()
        sock.close()
        shutil.rmtree(metrics_dir, ignore_errors=True)
    if failed:
        raise LumivorError("a worker could not start; see its messages above")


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
    "--trust-remote-code", is_flag=True, help="Allow a sentence-transformers model to run code that comes with it."
)
@click.option("--embed-url", default=None, metavar="URL", help="Base URL of an OpenAI-compatible embeddings API.")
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
) -> None:
    """Serve an OpenAI-compatible gateway that routes each request with CHECKPOINT and falls back down the ranking.

    Send `model: "lumivor"` (the default cost bias), "lumivor:0.3" or "lumivor:PRESET"; the
    headers x-lumivor-cost-bias and x-lumivor-models override. A model named directly is passed
    through. SIGHUP or POST /admin/reload (token in $LUMIVOR_ADMIN_TOKEN) reloads both files.
    """
    from ..cli import COMMAND_LINE_REMEDIES, command_line_text  # loaded already: this is one of its commands

    # The gateway embeds text itself: given embeddings are no way out here.
    remedies = {
        **COMMAND_LINE_REMEDIES,
        EmbeddingsRequired: "serve one trained with an embedder (train --embedder NAME)",
    }

    try:
        import uvicorn

        from .app import create_app
        from .gateway import load_gateway
    except ImportError as error:
        raise click.ClickException(f'`lumivor serve` needs {error.name}: pip install "lumivor-core[serve]"') from None
    try:
        gateway_options = GatewayOptions(
            checkpoint, upstreams, route_on, max_attempts, ood_quantile, trust_remote_code, embed_url
        )
        options = ServeOptions(
            gateway_options,
            client_keys=read_client_keys(client_keys, os.environ),
            admin_token=os.environ.get(ADMIN_TOKEN_ENV) or None,
            max_body_size=max_body_size,
            max_concurrency=max_concurrency,
            log_prompts=log_prompts,
            supervised=workers > 1,
        )
        # Everything is checked here, before any worker starts, so that a fault is one clear error.
        gateway = load_gateway(gateway_options)
    except LumivorError as error:
        raise click.ClickException(command_line_text(error, remedies)) from None
    for warning in gateway.warnings:
        click.echo(f"warning: {warning}", err=True)
    _configure_logging()
    if workers == 1:
        click.echo(f"lumivor serve: http://{host}:{port}", err=True)
        uvicorn.Server(_uvicorn_config(create_app(options, gateway), host, port)).run()
        return
    del gateway  # each worker loads its own
    try:
        _supervise(options, host, port, workers)
    except LumivorError as error:
        raise click.ClickException(command_line_text(error, remedies)) from None
