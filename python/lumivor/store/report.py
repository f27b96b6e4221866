"""What the logged traffic cost and how it went: `report` over a time range, by model, cluster and day.

Every figure is an SQL aggregate over the `decisions` table (the feedback table joined for the
mean score), with the range passed as parameters. A request counts under the model that answered
it (`None`: none did); spend is the logged `cost_usd`; an error is a status of 400 or more. The
saving against a baseline model prices the same usage (the rows that report input and output
tokens and a cost) at the baseline's prices.
"""

from __future__ import annotations

import json
from collections.abc import Sequence
from dataclasses import asdict, dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import lumivor_core_ext as lc

from ..data import Price
from ..errors import LumivorError, shown
from ..outputs import write_files
from .backends import Cursor
from .database import Store

DEFAULT_METRIC = "default"
REPORT_FILES = ("report.json", "report.png")
_TOKENS_PER_PRICE = 1_000_000
_BATCH = 1000
# The UTC day of a stored time: SQLite keeps fixed-width ISO text, PostgreSQL a TIMESTAMPTZ.
_DAY = {"sqlite": "substr(d.time, 1, 10)", "postgresql": "to_char(d.time AT TIME ZONE 'UTC', 'YYYY-MM-DD')"}


@dataclass(frozen=True)
class Group:
    """The requests of one model, cluster or day: how many, their spend, errors, latency and feedback."""

    key: str | int | None
    """The model that answered, the cluster or the day (YYYY-MM-DD, UTC); None where there was none."""
    answers: int
    spend_usd: float
    errors: int
    """Requests answered with a status of 400 or more."""
    mean_latency_ms: float | None
    mean_feedback: float | None
    """The mean score of the requests with feedback under the report's metric; None without any."""


@dataclass(frozen=True)
class Day:
    """One UTC day: its requests, how many of those with a flag were out of distribution, and spend by model."""

    day: str
    requests: int
    flagged: int
    """Requests with an out-of-distribution flag (true or false)."""
    ood: int
    spend_by_model: dict[str, float]
    """Spend per answering model; unanswered requests under ""."""

    @property
    def ood_share(self) -> float | None:
        """The share of flagged requests that were out of distribution; None when none were flagged."""
        return self.ood / self.flagged if self.flagged else None


@dataclass(frozen=True)
class Saving:
    """The same usage priced at a baseline model's prices, against what it cost."""

    model: str
    price: Price
    requests: int
    """The requests priced: those that report input and output tokens and a cost."""
    spend_usd: float
    baseline_usd: float

    @property
    def saving_usd(self) -> float:
        """What routing saved against sending every request to the baseline (negative: it cost more)."""
        return self.baseline_usd - self.spend_usd


@dataclass(frozen=True)
class Report:
    """The store's traffic from `since` (inclusive) to `until` (exclusive), as `report` computes it."""

    since: datetime | None
    until: datetime | None
    metric: str
    total: Group
    by_model: list[Group]
    by_cluster: list[Group]
    days: list[Day]
    saving: Saving | None = None

    def to_dict(self) -> dict[str, Any]:
        """The report as report.json holds it: times in ISO 8601 UTC, shares beside their counts."""
        document = asdict(self)
        for name in ("since", "until"):
            moment = getattr(self, name)
            document[name] = None if moment is None else moment.astimezone(timezone.utc).isoformat()
        for day, written in zip(self.days, document["days"]):
            written["ood_share"] = day.ood_share
        if self.saving is not None:
            document["saving"]["price"] = {"input": self.saving.price.input, "output": self.saving.price.output}
            document["saving"]["saving_usd"] = self.saving.saving_usd
        return document

    def describe(self) -> str:
        """The report as text: totals, then tables by model, by cluster and by day."""
        span = f"from {_when(self.since, 'the start')} to {_when(self.until, 'the end')}"
        if not self.total.answers:
            return f"no decisions logged {span}"
        sections = [
            f"{self.total.answers} requests {span}: {_usd(self.total.spend_usd)} spent, {self.total.errors} errors",
            _groups("model", self.by_model, self.metric),
            _groups("cluster", self.by_cluster, self.metric),
            _table(
                ["day", "requests", "flagged", "out of distribution", "ood share"],
                [[d.day, str(d.requests), str(d.flagged), str(d.ood), _share(d.ood_share)] for d in self.days],
            ),
        ]
        if self.saving is not None:
            s = self.saving
            sections.append(
                f"against {shown(s.model)} for all {s.requests} priced requests: {_usd(s.baseline_usd)}, "
                f"routing spent {_usd(s.spend_usd)}, saving {_usd(s.saving_usd)}"
            )
        return "\n\n".join(sections)


def _when(moment: datetime | None, otherwise: str) -> str:
    return otherwise if moment is None else moment.astimezone(timezone.utc).isoformat()


def _usd(value: float) -> str:
    return f"{'-' if value < 0 else ''}${abs(value):.4f}"


def _share(value: float | None) -> str:
    return "-" if value is None else f"{value:.1%}"


def _number(value: float | None, spec: str) -> str:
    return "-" if value is None else format(value, spec)


def _table(headers: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    """Columns separated by two spaces, the first left-aligned and the others right-aligned."""
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]

    def line(cells: Sequence[str]) -> str:
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    return "\n".join(line(cells) for cells in [headers, *rows])


def _groups(kind: str, groups: Sequence[Group], metric: str) -> str:
    rows = [
        [
            "(none)" if g.key is None else shown(str(g.key)),
            str(g.answers),
            f"{g.spend_usd:.4f}",
            str(g.errors),
            _number(g.mean_latency_ms, ".0f"),
            _number(g.mean_feedback, ".3f"),
        ]
        for g in groups
    ]
    return _table([kind, "answers", "spend USD", "errors", "latency ms", f"feedback ({shown(metric)})"], rows)


def baseline_price(checkpoint: lc.LumivorCheckpoint, model: str) -> Price:
    """A model's prices in a checkpoint, to price a report's baseline with."""
    for entry in checkpoint.models:
        if entry.model_id == model:
            return Price(entry.cost_per_1m_input_tokens, entry.cost_per_1m_output_tokens)
    models = ", ".join(m.model_id for m in checkpoint.models)
    raise LumivorError(f"baseline model '{shown(model)}' is not in the checkpoint; it has: {shown(models)}")


def report(
    store: Store,
    since: datetime | None = None,
    until: datetime | None = None,
    *,
    baseline: tuple[str, Price] | None = None,
    metric: str = DEFAULT_METRIC,
) -> Report:
    """Spend, answers, errors, latency and feedback by model and cluster, and OOD share and spend by
    day, of the decisions from `since` (inclusive) to `until` (exclusive); with `baseline` (a model
    and its prices), the saving against it. Times carry their time zone."""
    conditions, parameters = [], []
    for moment, name, operator in ((since, "since", ">="), (until, "until", "<")):
        if moment is None:
            continue
        if moment.utcoffset() is None:
            raise LumivorError(f"{name}: give the time with its time zone, e.g. 2025-01-31T00:00:00Z")
        conditions.append(f"d.time {operator} ?")
        parameters.append(store.backend.time_parameter(moment))
    where = f"WHERE {' AND '.join(conditions)}" if conditions else ""
    day = _DAY[store.backend.name]
    with store.transaction(write=False) as cursor:

        def grouped(key: str | None) -> list[Group]:
            group = f"GROUP BY {key}" if key else ""
            cursor.execute(
                f"SELECT {key or 'NULL'}, COUNT(*), SUM(d.cost_usd), SUM(CASE WHEN d.status >= 400 THEN 1 ELSE 0 END), "
                "AVG(d.latency_ms), AVG(f.score) FROM decisions d "
                "LEFT JOIN feedback f ON f.request_id = d.request_id AND f.metric = ? "
                f"{where} {group}",
                [metric, *parameters],
            )
            return [_group(row) for row in _rows(cursor)]

        (total,) = grouped(None)
        by_model = sorted(grouped("d.answered_model"), key=lambda g: (g.key is None, str(g.key)))
        by_cluster = sorted(grouped("d.cluster"), key=lambda g: (g.key is None, g.key if g.key is not None else 0))
        cursor.execute(
            f"SELECT {day}, COUNT(*), COUNT(d.ood), SUM(CASE WHEN d.ood THEN 1 ELSE 0 END) FROM decisions d "
            f"{where} GROUP BY {day} ORDER BY {day}",
            parameters,
        )
        counts = _rows(cursor)
        cursor.execute(
            f"SELECT {day}, d.answered_model, SUM(d.cost_usd) FROM decisions d {where} "
            f"GROUP BY {day}, d.answered_model",
            parameters,
        )
        spend: dict[str, dict[str, float]] = {}
        for date, model, usd in _rows(cursor):
            spend.setdefault(date, {})[model or ""] = float(usd or 0.0)
        saving = None
        if baseline is not None:
            priced = "d.input_tokens IS NOT NULL AND d.output_tokens IS NOT NULL AND d.cost_usd IS NOT NULL"
            cursor.execute(
                "SELECT COUNT(*), SUM(d.input_tokens), SUM(d.output_tokens), SUM(d.cost_usd) FROM decisions d "
                f"{where} {'AND' if where else 'WHERE'} {priced}",
                parameters,
            )
            requests, inputs, outputs, usd = cursor.fetchone()
            model, price = baseline
            cost = (int(inputs or 0) * price.input + int(outputs or 0) * price.output) / _TOKENS_PER_PRICE
            saving = Saving(model, price, int(requests), float(usd or 0.0), cost)
    days = [
        Day(date, int(requests), int(flagged), int(ood or 0), dict(sorted(spend.get(date, {}).items())))
        for date, requests, flagged, ood in counts
    ]
    return Report(since, until, metric, total, by_model, by_cluster, days, saving)


def _rows(cursor: Cursor) -> list[Any]:
    rows: list[Any] = []
    while batch := cursor.fetchmany(_BATCH):
        rows.extend(batch)
    return rows


def _group(row: Sequence[Any]) -> Group:
    key, answers, usd, errors, latency, score = row
    return Group(
        key if key is None or isinstance(key, (str, int)) else str(key),
        int(answers),
        float(usd or 0.0),
        int(errors or 0),
        None if latency is None else float(latency),
        None if score is None else float(score),
    )


def write_report(report: Report, folder: str | Path) -> list[Path]:
    """Write report.json and report.png (spend per day by model, stacked, and the OOD share per day)
    into `folder`, all or nothing; returns their paths. The plot needs matplotlib."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise LumivorError('plotting needs matplotlib: pip install "lumivor-core[train]"') from None

    def plot(path: Path) -> None:
        figure = Figure(figsize=(9, 6.5), dpi=120, layout="constrained")
        FigureCanvasAgg(figure)  # a canvas of its own: pyplot's global backend stays untouched
        spend_axes, ood_axes = figure.subplots(2, 1, sharex=True)
        dates = [d.day for d in report.days]
        models = sorted({m for d in report.days for m in d.spend_by_model})
        bottom = [0.0] * len(dates)
        for model in models:
            heights = [d.spend_by_model.get(model, 0.0) for d in report.days]
            spend_axes.bar(dates, heights, bottom=bottom, label=model or "(none)")
            bottom = [b + h for b, h in zip(bottom, heights)]
        spend_axes.set_ylabel("spend (USD)")
        spend_axes.set_title("Spend per day by model")
        if models:
            spend_axes.legend(fontsize="small")
        shares = [float("nan") if d.ood_share is None else d.ood_share for d in report.days]
        ood_axes.plot(dates, shares, marker="o")
        ood_axes.set_ylim(0, 1)
        ood_axes.set_ylabel("out-of-distribution share")
        ood_axes.set_xlabel("day (UTC)")
        ood_axes.tick_params(axis="x", labelrotation=45)
        figure.savefig(path)

    def document(path: Path) -> None:
        path.write_text(json.dumps(report.to_dict(), indent=2, allow_nan=False) + "\n", encoding="utf-8")

    return write_files(folder, {"report.json": document, "report.png": plot})
