"""Commands that change a checkpoint or show it: `add-model`, `remove-model`, `reprice`, `inspect`."""

from __future__ import annotations

from pathlib import Path

import click

from .. import checkpoints
from ..data import read_outcomes
from ..errors import shown
from ..outputs import write_stdout
from ..profile import Profile
from ..estimates import DEFAULT_PRIOR_STRENGTH
from ..training import add_model, remove_model, reprice

from .common import (
    fail_cleanly,
    embedding_source,
    price_of,
    with_options,
    embedding_options,
    precomputed_options,
)


@click.command("add-model")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.argument("outcomes", type=click.Path(path_type=Path))
@click.option("--model", required=True, help="The new model's id, as in OUTCOMES.")
@click.option("--input-price", type=float, required=True, help="USD per 1M input tokens.")
@click.option("--output-price", type=float, required=True, help="USD per 1M output tokens.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@click.option("--prior-strength", type=float, default=DEFAULT_PRIOR_STRENGTH, show_default=True)
@with_options(precomputed_options)
@with_options(embedding_options)
@fail_cleanly
def add_model_command(
    checkpoint: Path,
    outcomes: Path,
    model: str,
    input_price: float,
    output_price: float,
    output: Path,
    prior_strength: float,
    embeddings_file: Path | None,
    embeddings_column: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Add a model scored on a (small) set of prompts, without retraining the others."""
    loaded = checkpoints.load(checkpoint)
    table = read_outcomes(outcomes, embedding_column=embeddings_column)
    price = price_of(model, input_price, output_price)
    with embedding_source(
        table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url
    ) as source:
        updated = add_model(loaded, table, model, price, source, prior_strength=prior_strength)
    checkpoints.save(updated, output)
    click.echo(f"wrote {output}: {len(updated.models)} models", err=True)


@click.command("remove-model")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--model", required=True)
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@fail_cleanly
def remove_model_command(checkpoint: Path, model: str, output: Path) -> None:
    """Remove a model from a checkpoint."""
    checkpoints.save(remove_model(checkpoints.load(checkpoint), model), output)


@click.command("reprice")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--model", required=True)
@click.option("--input-price", type=float, required=True, help="USD per 1M input tokens.")
@click.option("--output-price", type=float, required=True, help="USD per 1M output tokens.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@fail_cleanly
def reprice_command(checkpoint: Path, model: str, input_price: float, output_price: float, output: Path) -> None:
    """Change a model's prices."""
    updated = reprice(checkpoints.load(checkpoint), model, price_of(model, input_price, output_price))
    checkpoints.save(updated, output)


@click.command("inspect")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@fail_cleanly
def inspect_command(checkpoint: Path) -> None:
    """Summarise a checkpoint: settings, models, prices, errors, cluster sizes, and the cost bias ->
    (quality, cost) curve that training measured, with the presets."""
    text = checkpoints.describe(checkpoints.load(checkpoint))
    profile = Profile.load(checkpoint)
    curve, presets = profile.trade_curve, profile.presets or {}
    if curve is not None:
        text += "\n\n" + curve.describe(presets)
    elif presets:
        text += "\n\npresets: " + ", ".join(f"{shown(name)} = {bias:.4g}" for name, bias in sorted(presets.items()))
    write_stdout(text + "\n")
