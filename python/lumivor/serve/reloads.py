"""Reloading checkpoint and upstreams: coalesced in a worker, agreed across the workers of a supervisor.

In one worker, reloads asked for while one runs are served by a single reload that starts after
it (a storm of SIGHUPs costs two reloads, not hundreds). With several workers, `POST
/admin/reload` asks the supervisor, which passes SIGHUP to every worker; each writes the result
of its reload to the shared state folder, and the endpoint answers once every live worker has
reloaded from files read after the request (or says which did not).
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import signal
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

from ..errors import LumivorError
from .metrics import Metrics
from .options import ServeOptions

WORKERS_FILE = "workers.json"
AGREE_SECONDS = 60.0


def write_atomically(path: Path, document: Any) -> None:
    """Write a JSON document so that a reader sees the old file or the new one, never half of one."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(json.dumps(document), encoding="utf-8")
    os.replace(temporary, path)


def _read(path: Path) -> Any:
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


class Reloads:
    """The reloads of one worker process."""

    def __init__(self, options: ServeOptions, swap: Callable[[], Awaitable[list[str]]]) -> None:
        self._options = options
        self._swap = swap
        self._lock = asyncio.Lock()
        self._asked = 0
        self._done = 0
        self.count = 0
        self.last: dict[str, Any] | None = None
        self._metrics: Metrics | None = None
        self._log = logging.getLogger(__name__)

    def attach(self, metrics: Metrics, log: logging.Logger) -> None:
        self._metrics, self._log = metrics, log

    async def here(self, cause: str) -> dict[str, Any]:
        """Reload this worker from files read after this call; coalesced with reloads asked meanwhile."""
        self._asked += 1
        wanted = self._asked
        async with self._lock:
            if self._done >= wanted:  # a reload that started after this was asked has run
                assert self.last is not None
                return self.last
            covered = self._asked
            started = time.time()
            try:
                warnings = await self._swap()
            except LumivorError as error:
                result = {"ok": False, "error": str(error), "cause": cause, "at": started}
            else:
                result = {"ok": True, "cause": cause, "at": started, "warnings": warnings}
            self._done = covered
            self.count += 1
            self.last = result
            self._record(result)
            return result

    def _record(self, result: dict[str, Any]) -> None:
        if self._metrics is not None:
            self._metrics.reloads.labels("ok" if result["ok"] else "failed").inc()
            self._metrics.reload_failed.set(0 if result["ok"] else 1)
        self._log.log(logging.INFO if result["ok"] else logging.ERROR, json.dumps({"event": "reload", **result}))
        folder = self._options.state_dir
        if folder is not None:
            write_atomically(folder / f"reload-{os.getpid()}.json", result)

    async def everywhere(self) -> dict[str, Any]:
        """Reload every worker (this one alone without a supervisor); ok when every one reloaded."""
        supervisor, folder = self._options.supervisor, self._options.state_dir
        if supervisor is None or folder is None:
            return await self.here("endpoint")
        # Only the process that started this one is signalled: once it is gone, the parent is
        # another (PID 1 in a container), which must never be sent a SIGHUP.
        if os.getppid() != supervisor:
            return {"ok": False, "error": "the supervisor of this worker has stopped; nothing was reloaded"}
        asked = time.time()
        os.kill(supervisor, signal.SIGHUP)  # the supervisor passes it to every worker, this one included
        deadline = time.monotonic() + AGREE_SECONDS
        while True:
            workers = _read(folder / WORKERS_FILE) or []
            results = {pid: _read(folder / f"reload-{pid}.json") for pid in workers}
            fresh = {pid: r for pid, r in results.items() if isinstance(r, dict) and r.get("at", 0) >= asked}
            if len(fresh) == len(workers) or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.05)
        failed = {str(pid): r.get("error") for pid, r in fresh.items() if not r.get("ok")}
        missing = [pid for pid in workers if pid not in fresh]
        result: dict[str, Any] = {"ok": not failed and not missing, "cause": "endpoint", "at": asked}
        result["workers"] = len(workers)
        if failed:
            result["error"] = next(iter(failed.values()))
            result["failed"] = failed
        if missing:
            result["error"] = f"{len(missing)} of {len(workers)} workers did not reload within {AGREE_SECONDS:g} s"
            result["missing"] = missing
        return result
