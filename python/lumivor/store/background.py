"""`BackgroundWriter`: the shape of the store's writers, which the request path hands rows to.

A thread of its own writes what waits, so that the request path takes no I/O. While the store
is down, locked or unreachable, what waits stays and is retried (one warning when writing fails,
one when it works again). `close` stops taking rows, gives the thread a deadline to write what
waits, and counts what is left then. A subclass holds what waits, and writes it in `_run`.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from types import TracebackType
from typing import TypeVar

from .database import Store

logger = logging.getLogger("lumivor.store")

RETRY_INTERVAL = 1.0
"""Seconds between attempts to write to a store that failed."""

W = TypeVar("W", bound="BackgroundWriter")


class BackgroundWriter:
    """A thread writing to `store`, a lock over what waits, and the end of both with a deadline.

    `label` names the writer in its warnings; the thread is started by `_start`, once the
    subclass has made what `_run` uses.
    """

    def __init__(self, store: Store, label: str, thread_name: str) -> None:
        self.store = store
        self._label = label
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)  # notified whenever something waiting went
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._closing = False
        self._failing = False
        self._thread = threading.Thread(target=self._run, name=thread_name, daemon=True)

    def _start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        raise NotImplementedError

    def _give_up_locked(self) -> str | None:
        """Count what still waits at the end of `close` as dropped, and let it go; a warning to give, if any."""
        raise NotImplementedError

    def _wait_until(self, done: Callable[[], bool], deadline: float) -> bool:
        """Wake the thread and wait until `done()` (called with the lock held) or the
        time.monotonic() `deadline`; False on timeout or when the thread has stopped."""
        with self._lock:
            self._wake.set()
            while not done():
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive():
                    return False
                self._idle.wait(min(left, 0.1))
        return True

    def close(self, timeout: float = 10.0) -> None:
        """Stop taking rows, write what waits within `timeout` seconds, and stop the thread;
        what still waits then is counted as dropped."""
        with self._lock:
            self._closing = True
        self._stop.set()
        self._wake.set()
        self._thread.join(timeout)
        with self._lock:
            warning = self._give_up_locked()
            self._idle.notify_all()
        if warning:
            logger.warning("%s: %s", self._label, warning)

    def __enter__(self: W) -> W:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def _failed(self, error: Exception) -> None:
        if not self._failing:
            self._failing = True
            logger.warning("%s: cannot write, retrying every %gs: %s", self._label, RETRY_INTERVAL, error)

    def _recovered(self) -> None:
        if self._failing:
            self._failing = False
            logger.warning("%s: writing again", self._label)
