"""The traffic report: its sums against the rows', feedback means, OOD share per day, the baseline's
saving, time ranges, and the command with its files."""

from __future__ import annotations

import json
from collections.abc import Callable, Iterator
from datetime import datetime, timedelta, timezone
from pathlib import Path

import numpy as np
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.cli import main
from lumivor.data import Price
from lumivor.errors import LumivorError
from lumivor.store import DecisionRecord, Store, record_feedback
from lumivor.store.decisions import insert_decisions
from lumivor.store.report import Group, report, write_report
from stores import record

DAY1 = datetime(2025, 3, 1, 23, 0, tzinfo=timezone.utc)
DAY2 = datetime(2025, 3, 2, 0, 30, tzinfo=timezone.utc)
DAY3 = datetime(2025, 3, 3, tzinfo=timezone.utc)
USAGE = dict(input_tokens=1000, output_tokens=100)

RECORDS = [
    record(1, time=DAY1, answered_model="alpha", cluster=0, cost_usd=0.01, latency_ms=100.0, status=200, ood=False, **USAGE),
    record(2, time=DAY1, answered_model="beta", cluster=0, cost_usd=0.02, latency_ms=300.0, status=502, ood=True,
           input_tokens=2000, output_tokens=200),
    record(3, time=DAY1, answered_model="alpha", cluster=1, cost_usd=0.03, latency_ms=200.0, status=200),
    record(4, time=DAY2, cluster=1, latency_ms=50.0, status=503, ood=True),
    record(5, time=DAY2, answered_model="alpha", cost_usd=0.04, status=200, ood=True, input_tokens=500, output_tokens=50),
    record(6, time=DAY3, answered_model="alpha", cluster=0, cost_usd=1.0, status=200, ood=False, **USAGE),
]  # fmt: skip
FEEDBACK = [("r1", 1.0, "default"), ("r1", 0.0, "thumbs"), ("r2", 0.0, "default"), ("r3", 0.5, "default")]


@pytest.fixture
def logged(store: Store) -> Store:
    insert_decisions(store, RECORDS)
    for request, score, metric in FEEDBACK:
        record_feedback(store, request, score, metric=metric)
    return store


@pytest.fixture
def sqlite_logged(tmp_path: Path) -> Iterator[Store]:
    with Store(tmp_path / "decisions.sqlite") as store:
        insert_decisions(store, RECORDS)
        for request, score, metric in FEEDBACK:
            record_feedback(store, request, score, metric=metric)
        yield store


def _expected(rows: list[DecisionRecord], key: Callable[[DecisionRecord], object]) -> list[Group]:
    """The groups, summed in Python from the records, in the report's order (None last)."""
    scores = {r: s for r, s, m in FEEDBACK if m == "default"}
    groups: dict[object, list[DecisionRecord]] = {}
    for row in rows:
        groups.setdefault(key(row), []).append(row)

    def mean(values: list[float]) -> float | None:
        return float(np.mean(values)) if values else None

    return [
        Group(
            name,  # type: ignore[arg-type]
            len(members),
            sum(r.cost_usd or 0.0 for r in members),
            sum(1 for r in members if (r.status or 0) >= 400),
            mean([r.latency_ms for r in members if r.latency_ms is not None]),
            mean([scores[r.request_id] for r in members if r.request_id in scores]),
        )
        for name, members in sorted(groups.items(), key=lambda item: (item[0] is None, str(item[0])))
    ]


def _approx(groups: list[Group]) -> list[tuple[object, ...]]:
    return [
        (g.key, g.answers, pytest.approx(g.spend_usd), g.errors, pytest.approx(g.mean_latency_ms), g.mean_feedback)
        for g in groups
    ]


def test_the_sums_and_means_are_the_rows(logged: Store) -> None:
    rows = RECORDS[:5]
    result = report(logged, until=DAY3)
    assert _approx(result.by_model) == _approx(_expected(rows, lambda r: r.answered_model))
    assert _approx(result.by_cluster) == _approx(_expected(rows, lambda r: r.cluster))
    assert _approx([result.total]) == _approx(_expected(rows, lambda r: None))
    # By hand: alpha answered r1, r3 and r5; its feedback is r1's 1.0 and r3's 0.5 (not the thumbs).
    alpha = result.by_model[0]
    assert (alpha.key, alpha.answers, alpha.errors, alpha.mean_latency_ms, alpha.mean_feedback) == (
        "alpha", 3, 0, 150.0, 0.75,
    )  # fmt: skip
    assert [g.key for g in result.by_model] == ["alpha", "beta", None]
    assert [g.key for g in result.by_cluster] == [0, 1, None]
    # Day 1: r1 in, r2 out, r3 unflagged; day 2: r4 and r5 out.
    assert [(d.day, d.requests, d.flagged, d.ood, d.ood_share) for d in result.days] == [
        ("2025-03-01", 3, 2, 1, 0.5),
        ("2025-03-02", 2, 2, 2, 1.0),
    ]
    assert result.days[0].spend_by_model == {"alpha": pytest.approx(0.04), "beta": pytest.approx(0.02)}
    assert result.days[1].spend_by_model == {"": 0.0, "alpha": pytest.approx(0.04)}


def test_the_saving_prices_the_same_usage_at_the_baseline(logged: Store) -> None:
    result = report(logged, until=DAY3, baseline=("dear", Price(2.0, 10.0)))
    saving = result.saving
    assert saving is not None
    # r1, r2 and r5 report tokens and a cost: 3500 input and 350 output tokens, $0.07 spent.
    assert saving.requests == 3 and saving.spend_usd == pytest.approx(0.07)
    assert saving.baseline_usd == pytest.approx((3500 * 2.0 + 350 * 10.0) / 1e6)
    assert saving.saving_usd == pytest.approx(0.0105 - 0.07)
    assert report(logged, until=DAY3).saving is None


@pytest.mark.parametrize(
    ("since", "until", "requests"),
    [
        (None, None, ["r1", "r2", "r3", "r4", "r5", "r6"]),
        (DAY2, None, ["r4", "r5", "r6"]),
        (DAY2, DAY3, ["r4", "r5"]),  # until is exclusive
        (None, DAY1, []),
        (DAY2.astimezone(timezone(timedelta(hours=5))), DAY3, ["r4", "r5"]),  # the same moment elsewhere
    ],
)
def test_the_range_filters_the_rows(
    sqlite_logged: Store, since: datetime | None, until: datetime | None, requests: list[str]
) -> None:
    result = report(sqlite_logged, since, until)
    chosen = [r for r in RECORDS if r.request_id in requests]
    assert result.total.answers == len(requests)
    assert result.total.spend_usd == pytest.approx(sum(r.cost_usd or 0.0 for r in chosen))
    assert sum(d.requests for d in result.days) == len(requests)


def test_a_time_without_its_zone_is_refused(sqlite_logged: Store) -> None:
    with pytest.raises(LumivorError, match="since: give the time with its time zone"):
        report(sqlite_logged, since=datetime(2025, 3, 1))


def test_an_empty_store_reports_nothing_and_writes_its_files(tmp_path: Path) -> None:
    with Store(tmp_path / "empty.sqlite") as store:
        result = report(store, baseline=("dear", Price(1.0, 1.0)))
    assert result.total == Group(None, 0, 0.0, 0, None, None)
    assert (result.by_model, result.by_cluster, result.days) == ([], [], [])
    assert result.saving is not None and (result.saving.requests, result.saving.saving_usd) == (0, 0.0)
    assert result.describe().startswith("no decisions logged from the start to the end")
    written = write_report(result, tmp_path / "out")
    assert [p.name for p in written] == ["report.json", "report.png"]
    assert json.loads(written[0].read_text())["days"] == []


def run(*args: str | Path) -> tuple[int, str]:
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    return result.exit_code, result.output


@pytest.fixture
def checkpoint(tmp_path: Path) -> Path:
    built = lumivor.checkpoints.build(
        np.eye(2), ["dear", "alpha"], [(2.0, 10.0), (0.1, 0.1)], np.array([[0.1, 0.2], [0.3, 0.4]]), embedding_model="x"
    )
    path = tmp_path / "router.json"
    lumivor.save_checkpoint(built, path)
    return path


def test_the_command_prints_the_tables_and_writes_the_files(
    sqlite_logged: Store, checkpoint: Path, tmp_path: Path
) -> None:
    location, folder = sqlite_logged.location, tmp_path / "report"
    args = ["report", location, "--until", "2025-03-03", "--baseline", "dear", "--checkpoint", checkpoint]
    code, output = run(*args, "-o", folder)
    assert code == 0, output
    lines = output.splitlines()
    assert lines[0].startswith("5 requests from the start to 2025-03-03T00:00:00+00:00: $0.1000 spent, 2 errors")
    header = next(line for line in lines if line.startswith("model "))
    assert header.split() == ["model", "answers", "spend", "USD", "errors", "latency", "ms", "feedback", "(default)"]
    assert next(line for line in lines if line.startswith("alpha")).split() == [
        "alpha",
        "3",
        "0.0800",
        "0",
        "150",
        "0.750",
    ]
    assert next(line for line in lines if line.startswith("(none)")).split() == [
        "(none)",
        "1",
        "0.0000",
        "1",
        "50",
        "-",
    ]
    assert "2025-03-02         2        2                    2     100.0%" in output
    assert "against dear for all 3 priced requests: $0.0105, routing spent $0.0700, saving -$0.0595" in output
    document = json.loads((folder / "report.json").read_text())
    assert document["until"] == "2025-03-03T00:00:00+00:00" and document["saving"]["price"] == {
        "input": 2.0,
        "output": 10.0,
    }
    assert [d["ood_share"] for d in document["days"]] == [0.5, 1.0]
    assert (folder / "report.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--baseline", "dear"], "--baseline MODEL and --checkpoint CKPT go together"),
        (["--baseline", "gpt-9", "--checkpoint", "CKPT"], "baseline model 'gpt-9' is not in the checkpoint"),
        (["--since", "March"], "'March' is not an ISO 8601 time"),
    ],
)
def test_the_command_fails_in_one_line_and_writes_nothing(
    sqlite_logged: Store, checkpoint: Path, tmp_path: Path, extra: list[str], message: str
) -> None:
    arguments = [checkpoint if a == "CKPT" else a for a in extra]
    code, output = run("report", sqlite_logged.location, *arguments, "-o", tmp_path / "report")
    assert code != 0 and message in output, output
    assert not (tmp_path / "report").exists()


def test_the_command_refuses_a_store_that_is_not_there(tmp_path: Path) -> None:
    code, output = run("report", tmp_path / "none.sqlite")
    assert code == 1 and "no store there" in output
    assert not (tmp_path / "none.sqlite").exists()
