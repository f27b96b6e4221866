"""The store of production traffic: a log of every routing decision, and feedback on the answers.

An SQLite file by default, or a PostgreSQL database (a `postgresql://` URL; the `store` extra)
that gateways on several machines share. Modules: `backends` (the two kinds of database),
`schema` (versions and migrations), `database` (`Store`), `decisions` (`DecisionRecord`, the
log), `writer` (`DecisionWriter`, the gateway's way in), `feedback` (scores on answers),
`export` (the log as a Parquet, CSV or JSON Lines file), `sessions` (sticky sessions that
gateways share) and `background` (the shape of the two writers, a thread each). What is
stored: docs/store.md.
"""

from .backends import StoreError
from .database import Store
from .decisions import DecisionRecord, checkpoint_sha256, half_precision, read_decisions
from .export import export_decisions, parse_time
from .feedback import FeedbackCounts, FeedbackOutcome, UnknownRequest, import_feedback, record_feedback
from .schema import StoreVersionError
from .writer import DecisionWriter

__all__ = [
    "DecisionRecord",
    "DecisionWriter",
    "FeedbackCounts",
    "FeedbackOutcome",
    "Store",
    "StoreError",
    "StoreVersionError",
    "UnknownRequest",
    "checkpoint_sha256",
    "export_decisions",
    "half_precision",
    "import_feedback",
    "parse_time",
    "read_decisions",
    "record_feedback",
]
