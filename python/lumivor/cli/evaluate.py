"""`lumivor evaluate` and `lumivor calibrate`: whether routing pays on held-out prompts, and the bias that reaches a target."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import click

from .. import checkpoints, evaluation
from ..data import read_outcomes
from ..errors import LumivorError
from ..outputs import write_stdout
from ..profile import save_presets
from ..routing import Router

from .common import (
    fail_cleanly,
    cache_file,
    embedding_source,
    ray_session,
    with_options,
    embedding_options,
    precomputed_options,
    ray_options,
)


def _warn_ignored(router: Router, table: Any) -> None:
    ignored = [m for m in table.models if m not in router.models]
    if ignored:
        click.echo(
            f"warning: {table.source}: left out models the checkpoint does not have: {', '.join(ignored)}", err=True
        )


biases_option = click.option(
    "--biases",
    default=evaluation.DEFAULT_BIASES,
    show_default=True,
    metavar="START:STOP:COUNT",
    help="The grid of cost biases: COUNT evenly spaced values from START to STOP; join several "
    "ranges with commas for a denser stretch, e.g. 0:0.05:51,0.05:1:20.",
)


refine_option = click.option(
    "--refine",
    type=click.IntRange(min=0),
    default=evaluation.REFINE_LIMIT,
    show_default=True,
    help="At most this many biases added to sample every stretch of routing the grid misses (0: the grid only).",
)


@click.command("evaluate")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.argument("outcomes", type=click.Path(path_type=Path))
@click.option(
    "-o",
    "--output",
    required=True,
    type=click.Path(file_okay=False, path_type=Path),
    help="Folder for report.json, report.md and curve.png.",
)
@click.option(
    "--bootstrap",
    type=click.IntRange(min=0),
    default=evaluation.DEFAULT_BOOTSTRAP,
    show_default=True,
    help="Resamples of the prompts for the confidence intervals (0: none).",
)
@click.option("--seed", type=int, default=0, show_default=True, help="Seed of the bootstrap.")
@biases_option
@refine_option
@with_options(ray_options)
@with_options(precomputed_options)
@with_options(embedding_options)
@fail_cleanly
def evaluate_command(
    checkpoint: Path,
    outcomes: Path,
    output: Path,
    bootstrap: int,
    seed: int,
    biases: str,
    refine: int,
    use_ray: bool,
    ray_address: str | None,
    embeddings_file: Path | None,
    embeddings_column: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Measure quality and cost of the router on held-out OUTCOMES at each cost bias, against single models,
    their best fixed mix and the oracle.

    With --ray, OUTCOMES is Parquet and the report has no bootstrap intervals."""
    evaluation.parse_biases(biases)  # a bad grid fails before any embedding work
    if use_ray or ray_address:
        if embeddings_file is not None or embed_url is not None or trust_remote_code:
            raise LumivorError("with --ray, give embeddings with --embeddings-column")
        with ray_session(ray_address) as distributed:
            report = distributed.evaluate_dataset(
                checkpoint,
                distributed.read_parquet(outcomes),
                biases=biases,
                refine=refine,
                embeddings_column=embeddings_column,
                cache=cache_file(no_cache, cache_dir),
                source=str(outcomes),
            )
        if report.ignored_models:
            click.echo(
                f"warning: {outcomes}: left out models the checkpoint does not have: "
                f"{', '.join(report.ignored_models)}",
                err=True,
            )
        if bootstrap:
            click.echo("note: --ray gives no bootstrap intervals; evaluate a table on one machine for them", err=True)
    else:
        table = read_outcomes(outcomes, embedding_column=embeddings_column)
        with embedding_source(
            table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url
        ) as source:
            router = Router.from_checkpoint(checkpoint, source)
            report = evaluation.evaluate(router, table, biases=biases, bootstrap=bootstrap, seed=seed, refine=refine)
        _warn_ignored(router, table)
    evaluation.write_report(report, output)
    summary = report.summary
    apgr = summary["apgr"]["value"]
    saving = summary["saving_at_95"]["value"]
    click.echo(
        f"wrote {output}/report.json, report.md, curve.png: APGR "
        f"{'n/a' if apgr is None else f'{apgr:.3f}'}, saving at 95 % of the best model's quality "
        f"{'n/a' if saving is None else f'{saving:.1%}'}",
        err=True,
    )


def _share_caps(values: tuple[str, ...]) -> dict[str, float]:
    caps = {}
    for value in values:
        model, sep, fraction = value.rpartition("=")
        hint = f"--max-share '{value}': write MODEL=FRACTION, e.g. gpt-4o=0.2"
        if not sep or not model.strip():
            raise LumivorError(hint)
        try:
            caps[model.strip()] = float(fraction)
        except ValueError:
            raise LumivorError(hint) from None
    return caps


@click.command("calibrate")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.argument("outcomes", type=click.Path(path_type=Path))
@click.option("--target-quality", type=float, default=None, help="Reach this mean score, at the lowest cost.")
@click.option(
    "--relative-quality",
    type=float,
    default=None,
    help="Reach this fraction of the best single model's quality (e.g. 0.95), at the lowest cost.",
)
@click.option(
    "--max-cost",
    type=float,
    default=None,
    help="Spend at most this many USD per 1,000 requests, at the highest quality.",
)
@click.option(
    "--max-share",
    multiple=True,
    metavar="MODEL=FRACTION",
    help="Send at most this fraction of calls to MODEL; repeat for several.",
)
@click.option(
    "-o",
    "--output",
    type=click.Path(path_type=Path),
    default=None,
    help="Write a copy of the checkpoint whose cost bias 0.5 is the calibrated point (0 stays quality-only).",
)
@click.option(
    "--preset",
    default=None,
    metavar="NAME",
    help="Save the calibrated bias beside the checkpoint under this name, for route, the API and serve "
    "[default: from the target, e.g. q95 or max-cost-0.02].",
)
@click.option("--no-preset", is_flag=True, help="Save no preset.")
@refine_option
@biases_option
@with_options(precomputed_options)
@with_options(embedding_options)
@fail_cleanly
def calibrate_command(
    checkpoint: Path,
    outcomes: Path,
    target_quality: float | None,
    relative_quality: float | None,
    max_cost: float | None,
    max_share: tuple[str, ...],
    output: Path | None,
    preset: str | None,
    no_preset: bool,
    refine: int,
    biases: str,
    embeddings_file: Path | None,
    embeddings_column: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Find the cost bias that meets a target on OUTCOMES; print it as JSON with its quality, cost and shares."""
    caps = _share_caps(max_share)
    if target_quality is None and relative_quality is None and max_cost is None and not caps:
        raise LumivorError("give a target: --target-quality, --relative-quality, --max-cost or --max-share")
    evaluation.parse_biases(biases)
    table = read_outcomes(outcomes, embedding_column=embeddings_column)
    with embedding_source(
        table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url
    ) as source:
        router = Router.from_checkpoint(checkpoint, source)
        _warn_ignored(router, table)
        result = evaluation.calibrate_router(
            router,
            table,
            biases=biases,
            refine=refine,
            target_quality=target_quality,
            relative_quality=relative_quality,
            max_cost=max_cost,
            max_share=caps,
        )
    document = result.to_dict()
    # The preset goes beside the checkpoint it applies to; in the calibrated copy the point is 0.5.
    target, bias = (checkpoint, result.cost_bias) if output is None else (output, 0.5)
    if output is not None:
        checkpoints.save(evaluation.calibrated_checkpoint(router.checkpoint, result.cost_bias), output)
        document["checkpoint"] = str(output)
    if not no_preset:
        name = preset or evaluation.preset_name(result)
        document["preset"] = {"name": name, "cost_bias": bias, "file": str(save_presets(target, {name: bias}))}
    write_stdout(json.dumps(document, indent=2) + "\n")
