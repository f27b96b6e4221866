"""Learning from traffic: error rates learnt again from the feedback in the decision store, and the
new router judged off-policy on the logged traffic before it is promoted (`lumivor learn`).

- `traffic`: the logged decisions that count, with their feedback (`read_traffic`);
- `rates`: the decay of feedback by age and the error rates learnt from it;
- `off_policy`: SNIPS and doubly robust estimates with bootstrap intervals;
- `learn`: `learn`, the whole step, and `Learnt`, its result with the promotion verdict;
- `report`: the report as a table, Markdown or JSON.

The rules in full: docs/learn.md.
"""

from .learn import Learnt, learn
from .off_policy import DEFAULT_RESAMPLES, Interval, OffPolicy, estimate
from .rates import decay, learnt_checkpoint, with_feedback
from .report import describe, write_report
from .traffic import Traffic, read_traffic

__all__ = [
    "DEFAULT_RESAMPLES",
    "Interval",
    "Learnt",
    "OffPolicy",
    "Traffic",
    "decay",
    "describe",
    "estimate",
    "learn",
    "learnt_checkpoint",
    "read_traffic",
    "with_feedback",
    "write_report",
]
