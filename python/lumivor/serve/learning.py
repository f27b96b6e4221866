"""Learning while serving (`--learn-every`): in the background, the served checkpoint's error rates
are learnt again from the store's feedback (`lumivor.learning`), and a new checkpoint that the
off-policy estimate promotes is written beside it and swapped in by the reload machinery.

Learning runs in one process: the gateway's own, or with several workers their supervisor, which
points every worker at the promoted file (a file in the shared state folder) and passes them a
SIGHUP. A worker started later (a crashed one replaced) loads the promoted file too. A restarted
gateway serves the checkpoint it is given again; the promoted files stay beside it, named
`<name>.learnt-<UTC time><suffix>`.
"""

from __future__ import annotations

import json
import logging
import re
import threading
from collections.abc import Callable
from dataclasses import replace
from datetime import datetime, timezone
from pathlib import Path

from .. import checkpoints
from ..errors import LumivorError
from ..learning import Learnt, learn
from ..store import Store
from .options import GatewayOptions, ServeOptions
from .reloads import write_atomically

SERVED_FILE = "checkpoint.json"
_PERIOD = re.compile(r"(\d+(?:\.\d+)?)\s*([smhd]?)")
_UNIT = {"": 1.0, "s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0}


def parse_period(text: str) -> float:
    """A period such as "30m", "2h", "1d" or "90s" (a bare number is seconds), in seconds."""
    match = _PERIOD.fullmatch(text.strip())
    seconds = float(match.group(1)) * _UNIT[match.group(2)] if match else 0.0
    if not seconds > 0:
        raise LumivorError(f"learning period '{text}' is not a positive duration such as 30m, 2h, 1d or 90s")
    return seconds


class Served:
    """Which checkpoint the gateway serves: the one it was given, or the last one learning promoted.

    With a state folder (several workers), the promoted file is named in it, for every worker;
    otherwise it is kept here.
    """

    def __init__(self, options: ServeOptions) -> None:
        self._given = options.gateway
        self._folder = options.state_dir
        self._promoted: Path | None = None

    @property
    def checkpoint(self) -> Path:
        """The checkpoint file to serve now."""
        if self._folder is not None:
            try:
                named = json.loads((self._folder / SERVED_FILE).read_text(encoding="utf-8"))
            except (OSError, ValueError):
                named = None
            if isinstance(named, str):
                return Path(named)
        return self._promoted or self._given.checkpoint

    def gateway_options(self) -> GatewayOptions:
        """The gateway's options with the checkpoint to serve now."""
        return replace(self._given, checkpoint=self.checkpoint)

    def promote(self, path: Path) -> None:
        """Serve `path` from the next reload on."""
        self._promoted = path
        if self._folder is not None:
            write_atomically(self._folder / SERVED_FILE, str(path))


class Learner:
    """The background loop: every `period` seconds, learn from the checkpoint served now and, when
    the result is promoted, write it beside the given one and call `promoted` with its path."""

    def __init__(
        self, options: ServeOptions, served: Served, promoted: Callable[[Path], None], log: logging.Logger
    ) -> None:
        if options.store is None or options.learn_every is None:
            raise LumivorError("learning while serving needs --store and --learn-every")
        self._store, self._period, self._half_life = options.store, options.learn_every, options.learn_half_life
        self._given = options.gateway.checkpoint
        self._served, self._promoted, self._log = served, promoted, log
        self.last: Learnt | None = None  # the last round's result, promoted or not (None: it failed)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="lumivor-learn", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def _run(self) -> None:
        while not self._stop.wait(self._period):
            self.learn_once()

    def learn_once(self) -> Path | None:
        """One round: the promoted checkpoint's path (already swapped in by `promoted`), or None; a
        failure is logged, never raised, so that the next round runs."""
        served = self._served.checkpoint
        event: dict[str, object] = {"event": "learn", "checkpoint": str(served)}
        self.last = None
        try:
            with Store(self._store, create=False) as store:
                learnt = self.last = learn(served, store, half_life_days=self._half_life)
            # A round without new feedback learns the served checkpoint again: nothing to swap.
            unchanged = learnt.checkpoint.to_json_string() == checkpoints.load(served).to_json_string()
            event.update(promoted=learnt.promoted and not unchanged, verdict=learnt.verdict, unchanged=unchanged)
            if not learnt.promoted or unchanged:
                self._log.info(json.dumps(event))
                return None
            path = self._path()
            checkpoints.save(learnt.checkpoint, path)
            learnt.profile.save(path)
            event["written"] = str(path)
            self._log.info(json.dumps(event))
            self._promoted(path)
            return path
        except LumivorError as error:
            self._log.warning(json.dumps({**event, "error": str(error)}))
        except Exception as error:  # a round that fails for any reason must not end the loop
            self._log.error(json.dumps({**event, "error": f"{type(error).__name__}: {error}"}))
        return None

    def _path(self) -> Path:
        stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S%fZ")
        return self._given.with_name(f"{self._given.stem}.learnt-{stamp}{self._given.suffix}")
