"""The gateway's processes: one that serves, or a supervisor of several workers on one socket.

A supervisor restarts the workers that die (after a delay that grows while they die before
serving), passes SIGHUP on to them, lists them in the state folder for the agreement on
reloads, and stops them on SIGINT or SIGTERM. A worker stops once its supervisor is gone.
"""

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

import uvicorn
from prometheus_client import multiprocess

from ..errors import LumivorError
from .app import create_app
from .gateway import Gateway
from .learning import Learner, Served
from .options import LOGGER, MULTIPROC_ENV, ServeOptions
from .reloads import WORKERS_FILE, write_atomically
from .server import raise_descriptor_limit, uvicorn_config

# A worker that dies before it serves is restarted after a delay that doubles each time.
RESTART_DELAY = 0.5
RESTART_DELAY_MAX = 30.0


def run(options: ServeOptions, gateway: Gateway, host: str, port: int, workers: int = 1) -> None:
    """Serve `gateway` on host:port until stopped: in this process, or in `workers` processes
    that each load their own (a LumivorError when one cannot start)."""
    _configure_logging()
    raise_descriptor_limit()
    if workers == 1:
        _say(f"http://{host}:{port}")
        uvicorn.Server(uvicorn_config(create_app(options, gateway), host, port, options)).run()
        return
    del gateway  # each worker loads its own
    _supervise(options, host, port, workers)


def _say(message: str) -> None:
    print(f"lumivor serve: {message}", file=sys.stderr, flush=True)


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
            _say(
                f"worker {process.pid} died (status {process.exitcode}); restarting"
                + (f" in {delay:g} s" if delay else "")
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
    learner = None
    try:
        pool.start()
        _say(f"{workers} workers on http://{host}:{port}")
        if options.learn_every is not None:  # learning once, here; every worker swaps on its SIGHUP
            served = Served(options)

            def promoted(path: Path) -> None:
                served.promote(path)
                pool.hangup()

            learner = Learner(options, served, promoted, logging.getLogger(LOGGER))
            learner.start()
        while not stop.wait(0.5):
            pool.check(state_dir)
    finally:
        if learner is not None:
            learner.stop()
        pool.stop()
        sock.close()
        shutil.rmtree(state_dir, ignore_errors=True)
