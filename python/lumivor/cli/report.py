"""`lumivor report`: what the logged traffic cost and how it went, by model, cluster and day."""

from __future__ import annotations

from datetime import datetime
from pathlib import Path

import click

from .. import checkpoints
from ..errors import LumivorError
from ..store import Store, parse_time
from ..store.report import baseline_price, report, write_report
from .common import fail_cleanly


def _time(ctx: click.Context, param: click.Parameter, value: str | None) -> datetime | None:
    try:
        return None if value is None else parse_time(value)
    except LumivorError as error:
        raise click.BadParameter(str(error)) from None


@click.command("report")
@click.argument("store")
@click.option(
    "--since", default=None, metavar="ISO-TIME", callback=_time, help="From this time on (UTC unless it says)."
)
@click.option(
    "--until", default=None, metavar="ISO-TIME", callback=_time, help="Before this time (UTC unless it says)."
)
@click.option("--baseline", default=None, metavar="MODEL", help="Show the saving against sending everything to MODEL.")
@click.option(
    "--checkpoint",
    type=click.Path(dir_okay=False, path_type=Path),
    default=None,
    help="The checkpoint whose prices price the baseline (needed with --baseline).",
)
@click.option(
    "-o",
    "--output",
    type=click.Path(file_okay=False, path_type=Path),
    default=None,
    help="A folder for report.json and report.png (spend per day by model, OOD share per day).",
)
@fail_cleanly
def report_command(
    store: str,
    since: datetime | None,
    until: datetime | None,
    baseline: str | None,
    checkpoint: Path | None,
    output: Path | None,
) -> None:
    """Spend, answers, errors (status 400 or more), mean latency and mean feedback (metric 'default')
    by model and by cluster, and the out-of-distribution share by day, of the decisions in STORE.

    STORE is the store's SQLite file or a postgresql:// URL (a password is better kept in PGPASSWORD).
    With --baseline MODEL and --checkpoint CKPT, the same usage is priced at MODEL's prices."""
    if (baseline is None) != (checkpoint is None):
        raise LumivorError("--baseline MODEL and --checkpoint CKPT go together: the checkpoint prices the baseline")
    priced = None
    if baseline is not None and checkpoint is not None:
        priced = (baseline, baseline_price(checkpoints.load(checkpoint), baseline))
    with Store(store, create=False) as opened:
        result = report(opened, since, until, baseline=priced)
    click.echo(result.describe())
    if output is not None:
        write_report(result, output)
        click.echo(f"wrote {output}: report.json, report.png", err=True)
