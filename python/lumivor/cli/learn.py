"""`lumivor learn`: a checkpoint's error rates learnt again from the feedback in a store, judged
off-policy before it is promoted."""

from __future__ import annotations

from pathlib import Path

import click

from .. import checkpoints
from ..errors import LumivorError
from ..learning import DEFAULT_RESAMPLES, describe, learn, write_report
from ..learning.report import REPORT_SUFFIXES
from ..store import Store
from ..store.feedback import DEFAULT_METRIC
from .common import fail_cleanly


@click.command("learn")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--store", "target", required=True, help="The decision store: its SQLite file or a postgresql:// URL.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path), help="The new checkpoint to write.")
@click.option(
    "--half-life",
    type=click.FloatRange(min=0, min_open=True),
    default=None,
    metavar="DAYS",
    help="Feedback counts half as much for each DAYS of its decision's age [default: all counts fully].",
)
@click.option("--metric", default=DEFAULT_METRIC, show_default=True, help="The feedback metric to learn from.")
@click.option(
    "--report",
    type=click.Path(dir_okay=False, path_type=Path),
    default=None,
    help="Also write the report to this file: .md for Markdown, .json for JSON.",
)
@click.option(
    "--promote",
    is_flag=True,
    help="Write the new checkpoint only when the lower end of the DR gain's 95 %% interval is above zero "
    "(otherwise say why, write nothing and exit 0).",
)
@click.option("--seed", type=int, default=0, show_default=True, help="Seed of the bootstrap.")
@fail_cleanly
def learn_command(
    checkpoint: Path,
    target: str,
    output: Path,
    half_life: float | None,
    metric: str,
    report: Path | None,
    promote: bool,
    seed: int,
) -> None:
    """Learn CHECKPOINT's error rates again from the feedback in the store, and estimate off-policy
    how the new router would have done on the logged traffic against what was served.

    The new checkpoint keeps the centres, prices, models and settings; its profile keeps the
    evidence with the feedback folded in. Rules: docs/learn.md."""
    if report is not None and report.suffix not in REPORT_SUFFIXES:
        raise LumivorError(f"{report}: write the report as .md or .json")
    with Store(target, create=False) as store:
        learnt = learn(
            checkpoint, store, metric=metric, half_life_days=half_life, seed=seed, resamples=DEFAULT_RESAMPLES
        )
    click.echo(describe(learnt))
    if report is not None:
        write_report(learnt, report)
        click.echo(f"wrote {report}", err=True)
    if promote and not learnt.promoted:
        click.echo(f"{output} not written", err=True)
        return
    checkpoints.save(learnt.checkpoint, output)
    learnt.profile.save(output)
    click.echo(f"wrote {output}", err=True)
