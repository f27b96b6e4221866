"""`lumivor decisions` and `lumivor feedback`: the decision log out to a file, feedback in from one."""

from __future__ import annotations

from datetime import datetime
from pathlib import Path

import click

from ..errors import LumivorError
from ..store import Store, export_decisions, import_feedback, parse_time
from .common import fail_cleanly


def _since(ctx: click.Context, param: click.Parameter, value: str | None) -> datetime | None:
    try:
        return None if value is None else parse_time(value)
    except LumivorError as error:
        raise click.BadParameter(str(error)) from None


@click.command("decisions")
@click.argument("store")
@click.option(
    "--since",
    default=None,
    metavar="ISO-TIME",
    callback=_since,
    help="Only decisions from this time on (e.g. 2025-01-31 or 2025-01-31T12:00:00Z; UTC unless it says).",
)
@click.option(
    "-o",
    "--output",
    type=click.Path(dir_okay=False, path_type=Path),
    required=True,
    help="The file to write: .parquet, .csv or .jsonl (written whole or not at all).",
)
@fail_cleanly
def decisions_command(store: str, since: datetime | None, output: Path) -> None:
    """Export the decision log of STORE, one row per routed request, in time order.

    STORE is the store's SQLite file or a postgresql:// URL (a password is better kept in PGPASSWORD)."""
    with Store(store, create=False) as opened:
        count = export_decisions(opened, output, since)
    click.echo(f"wrote {output}: {count} decisions", err=True)


@click.command("feedback")
@click.argument("store")
@click.argument("file", type=click.Path(path_type=Path))
@fail_cleanly
def feedback_command(store: str, file: Path) -> None:
    """Record the scores of FILE (CSV, JSON Lines or Parquet: request_id, score in [0, 1], optional metric).

    STORE is the store's SQLite file or a postgresql:// URL (a password is better kept in PGPASSWORD).
    A score for a request and metric that has one replaces it; unknown request ids are counted."""
    with Store(store, create=False) as opened:
        counts = import_feedback(opened, file)
    click.echo(
        f"recorded {counts.recorded}, replaced {counts.replaced}, unchanged {counts.unchanged}, "
        f"unknown request ids {counts.unknown}"
    )
