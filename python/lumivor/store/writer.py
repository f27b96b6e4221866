"""`DecisionWriter`: decision records from the request path to the store, in batches, from a thread.

`put` only appends to a bounded queue: it takes no I/O and never raises. The thread writes the
oldest rows in full batches as they fill, and the rest once a flush interval passed without a
full batch or when `flush` or `close` asks (a transaction per few rows, under load, would cost
the gateway more CPU than the rows themselves). It removes rows from the queue only once their
transaction committed, so a batch that failed (the store down, locked, unreachable) stays at
the head and is retried until it goes in; meanwhile new rows fill the rest of the queue, and
those that find it full are dropped and counted. A request id already in the log is not
written twice, so a batch retried after a commit whose answer was lost adds nothing. A row the
database refuses (which retrying cannot cure) is dropped on its own, not with its batch.
"""

from __future__ import annotations

import collections
import dataclasses
import itertools
import time

from .background import RETRY_INTERVAL, BackgroundWriter, logger
from .backends import StoreError
from .database import Store
from .decisions import DecisionRecord, insert_decisions


class DecisionWriter(BackgroundWriter):
    """Writes decision records to a store in the background; `put` is for the request path.

        Parameters
        ----------
        store : the store (its connection is used by the writer's thread).
        max_queue : rows held at most, the batch being retried included; more are dropped.
        batch : rows written per transaction at most.
        flush_interval : seconds without a full batch after which the rows waiting are written.
        keep_prompts : keep the records' prompts; by default they are left out of the log.

        `dropped` counts the rows lost: the queue full, the writer closed, a row refused by the
        database, or left when `close` ran out of time. `written` counts the rows committed (a request
    id already in the log counts as written).
    """

    def __init__(
        self,
        store: Store,
        *,
        max_queue: int = 10_000,
        batch: int = 500,
        flush_interval: float = 1.0,
        keep_prompts: bool = False,
    ) -> None:
        if max_queue < 1 or batch < 1 or not flush_interval > 0:
            raise ValueError("max_queue and batch must be at least 1, flush_interval above 0")
        super().__init__(store, "decision log", "lumivor-decision-writer")
        self.max_queue, self.batch = max_queue, batch
        self.flush_interval, self.keep_prompts = flush_interval, keep_prompts
        self.dropped = 0
        self.written = 0
        self._rows: collections.deque[DecisionRecord] = collections.deque()
        self._dropping = False  # within a burst of drops: warned once, until the queue drains
        self._burst = 0
        self._taken = 0  # rows that have left the queue: written, refused, or given up at close
        self._draining = False  # `flush` waits: write every row, not only full batches
        self._start()

    def put(self, record: DecisionRecord) -> None:
        """Queue a record for writing; never blocks on I/O and never raises (a row that cannot be
        queued is dropped and counted)."""
        try:
            with self._lock:
                accepted = not self._closing and len(self._rows) < self.max_queue
                accepted = accepted and isinstance(record, DecisionRecord)
                if accepted:
                    self._rows.append(record)
                    full_batch = len(self._rows) == self.batch  # the thread writes on while more wait
                else:
                    warn = self._drop_locked(1)
            if accepted:
                if full_batch:
                    self._wake.set()
            elif warn:
                logger.warning(
                    "decision log: dropping rows (%s); %d dropped so far",
                    "the writer is closed" if self._closing else "the queue is full or the row is not a DecisionRecord",
                    self.dropped,
                )
        except Exception:  # the request path must not fail for its log
            pass

    def _drop_locked(self, count: int) -> bool:
        """Count dropped rows; True for the first drop of a burst, which is warned about."""
        self.dropped += count
        self._burst += count
        first, self._dropping = not self._dropping, True
        return first

    @property
    def queued(self) -> int:
        """Rows waiting to be written, the batch in progress included."""
        return len(self._rows)

    def flush(self, timeout: float = 5.0) -> bool:
        """Wait until every row queued before the call is written (or dropped); False on timeout."""
        deadline = time.monotonic() + timeout
        with self._lock:
            target = self._taken + len(self._rows)
            self._draining = True
        return self._wait_until(lambda: self._taken >= target, deadline)

    def _give_up_locked(self) -> str | None:
        left = len(self._rows)
        if not left:
            return None
        self._rows.clear()
        self._taken += left
        self._drop_locked(left)
        return f"closed with {left} rows unwritten; {self.dropped} dropped in all"

    # -- the writer's thread ---------------------------------------------------------------

    def _run(self) -> None:
        while True:
            full = self._wake.wait(self.flush_interval)
            self._wake.clear()
            with self._lock:
                everything = not full or self._draining or self._closing
                self._draining = False
            while self._rows and (everything or self._closing or len(self._rows) >= self.batch):
                if self._write_batch():
                    continue
                if self._closing:
                    return  # close() counts what is left
                self._stop.wait(RETRY_INTERVAL)  # not _wake, which puts and flushes set
            if self._closing and not self._rows:  # rows left: close() came after the check, go round
                return

    def _write_batch(self) -> bool:
        """Write the oldest rows; True when they are out of the queue (written or refused)."""
        with self._lock:
            rows = list(itertools.islice(self._rows, self.batch))
        if not self.keep_prompts:
            rows = [dataclasses.replace(row, prompt=None) if row.prompt is not None else row for row in rows]
        refused = 0
        try:
            insert_decisions(self.store, rows)
        except StoreError as error:
            if not error.refused:
                self._failed(error)
                return False
            refused = self._write_one_by_one(rows)
            if refused < 0:
                return False
        except Exception as error:  # a bug must not stop the log for good; the batch is retried
            self._failed(error)
            return False
        self._succeeded(len(rows), refused)
        return True

    def _write_one_by_one(self, rows: list[DecisionRecord]) -> int:
        """Write rows singly after their batch was refused; the number refused, or -1 when the store failed."""
        refused = 0
        for row in rows:
            try:
                insert_decisions(self.store, [row])
            except StoreError as error:
                if not error.refused:
                    self._failed(error)
                    return -1  # rows written meanwhile stay in the queue; rewriting them adds nothing
                refused += 1
                logger.warning("decision log: the store refused the row of request %s: %s", row.request_id, error)
        return refused

    def _succeeded(self, count: int, refused: int) -> None:
        self._recovered()
        with self._lock:
            # close() may have given up on these rows meanwhile, and counted them as dropped.
            count = min(count, len(self._rows))
            refused = min(refused, count)
            for _ in range(count):
                self._rows.popleft()
            self._taken += count
            self.written += count - refused
            self.dropped += refused
            burst = self._burst if self._dropping and not self._rows else 0
            if burst:
                self._dropping, self._burst = False, 0
            self._idle.notify_all()
        if burst:
            logger.warning("decision log: caught up after dropping %d rows", burst)
