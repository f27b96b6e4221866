"""Routing, embedding, evaluating and training over Ray Data datasets, on one machine or a cluster.

Each function takes a `ray.data.Dataset` (e.g. `read_dataset("logs/")`: CSV, JSON Lines or
Parquet) and runs the package's own steps on its batches: one `Router` per actor, loaded once
from the checkpoint's path, embeds and routes batches of rows (Arrow tables); evaluation and
training add up per-batch sums and finish on the driver exactly as the single-machine functions
do. The engine does all routing arithmetic, here as there.

- `runtime`: `session` (Ray for a run) and `clear_errors` (Ray's errors as one-line `LumivorError`s);
- `files`: reading table files, writing Parquet whole;
- `arrow`: Arrow batches to arrays and decisions back;
- `stages`: what runs on the workers, and `apply`, the one way it is mapped over a dataset;
- `reductions`: per-batch parts added up on the driver;
- `outcomes`: outcome tables gathered to one row per prompt;
- `route`, `evaluate`, `train`: the pipelines.
"""

from __future__ import annotations

import os

from ..errors import LumivorError

# Ray's switch between "local Ray only" (its default on macOS and Windows) and "clusters too",
# read once when Ray is first imported. Local only, a Ray that the package starts listens on the
# loopback interface alone; a running cluster is reached all the same. Set it to 1 before
# importing this module to start a local Ray that other machines can join.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

try:
    import pyarrow  # noqa: F401
    import ray.data  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the install
    raise LumivorError(f'lumivor.ray needs Ray Data: pip install "lumivor-core[ray]" ({error})') from None

from .arrow import decision_table, matrix
from .evaluate import evaluate_dataset
from .files import read_dataset, require_columns, write_parquet
from .route import DECISION_COLUMNS, budget_dataset, embed_dataset, route_dataset
from .runtime import clear_errors, session
from .stages import DEFAULT_BATCH_SIZE
from .train import train_dataset

read_parquet = read_dataset  # the same reader, by the name the command line calls: every format

__all__ = [
    "DECISION_COLUMNS",
    "DEFAULT_BATCH_SIZE",
    "budget_dataset",
    "clear_errors",
    "decision_table",
    "embed_dataset",
    "evaluate_dataset",
    "matrix",
    "read_dataset",
    "read_parquet",
    "require_columns",
    "route_dataset",
    "session",
    "train_dataset",
    "write_parquet",
]
