"""Commands that change a checkpoint or show it: `add-model`, `remove-model`, `reprice`, `inspect`."""

from __future__ import annotations

from pathlib import Path

import click

import lumivor_core_ext as lc

from .. import checkpoints
from ..data import read_outcomes
from ..errors import LumivorError, shown
from ..outputs import write_stdout
from ..profile import Profile
from ..estimates import DEFAULT_PRIOR_STRENGTH
from ..store import checkpoint_sha256
from ..training import add_model_with_evidence, remove_model, reprice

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
@click.argument("outcomes", type=click.Path(path_type=Path), required=False)
@click.option("--model", required=True, help="The new model's id, as in OUTCOMES when given.")
@click.option("--input-price", type=float, required=True, help="USD per 1M input tokens.")
@click.option("--output-price", type=float, required=True, help="USD per 1M output tokens.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@click.option(
    "--prior-strength",
    type=float,
    default=None,
    help="Pseudo-prompts that shrink the new model's per-cluster error rates "
    f"[default: the checkpoint's, from its profile's evidence; else {DEFAULT_PRIOR_STRENGTH:g}].",
)
@with_options(precomputed_options)
@with_options(embedding_options)
@fail_cleanly
def add_model_command(
    checkpoint: Path,
    outcomes: Path | None,
    model: str,
    input_price: float,
    output_price: float,
    output: Path,
    prior_strength: float | None,
    embeddings_file: Path | None,
    embeddings_column: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Add a model scored on a (small) set of prompts, without retraining the others.

    Without OUTCOMES the model has no data yet: its error rate on each cluster is that cluster's
    prior, the mean error rate of the checkpoint's models there, and the profile beside the new
    checkpoint marks it unobserved (`lumivor inspect` lists such models)."""
    loaded = checkpoints.load(checkpoint)
    price = price_of(model, input_price, output_price)
    profile = Profile.load(checkpoint)
    prior = _prior_strength(profile, prior_strength)
    if outcomes is None:
        if embeddings_file is not None or embeddings_column is not None:
            raise LumivorError("embeddings go with OUTCOMES; give the outcome table, or leave the embeddings out")
        added = add_model_with_evidence(loaded, None, model, price, prior_strength=prior)
        _save(
            added.checkpoint,
            output,
            profile.edited(
                checkpoints.model_ids(added.checkpoint), checkpoint_sha256(checkpoint), added.evidence
            ).with_unobserved(model),
        )
        click.echo(f"wrote {output}: {len(added.checkpoint.models)} models, '{shown(model)}' unobserved", err=True)
        return
    table = read_outcomes(outcomes, embedding_column=embeddings_column)
    with embedding_source(
        table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url
    ) as source:
        added = add_model_with_evidence(loaded, table, model, price, source, prior_strength=prior)
    _save(
        added.checkpoint,
        output,
        profile.edited(checkpoints.model_ids(added.checkpoint), checkpoint_sha256(checkpoint), added.evidence),
    )
    click.echo(f"wrote {output}: {len(added.checkpoint.models)} models", err=True)


def _prior_strength(profile: Profile, given: float | None) -> float:
    """The prior strength to add a model with: the checkpoint's evidence's, which learning shrinks
    every model's rates with; another is refused, since the rates could not be learnt again."""
    kept = None if profile.evidence is None else profile.evidence.prior_strength
    if given is None:
        return DEFAULT_PRIOR_STRENGTH if kept is None else kept
    if kept is not None and given != kept:
        raise LumivorError(
            f"the checkpoint's error rates were shrunk with prior strength {kept:g}; add the model with "
            "the same (leave out --prior-strength), or train again with the new model"
        )
    return given


def _save(checkpoint: lc.LumivorCheckpoint, output: Path, profile: Profile) -> None:
    """Write an edited checkpoint and its profile beside it."""
    checkpoints.save(checkpoint, output)
    profile.save(output)


@click.command("remove-model")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--model", required=True)
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@fail_cleanly
def remove_model_command(checkpoint: Path, model: str, output: Path) -> None:
    """Remove a model from a checkpoint; its profile goes beside the output without the model."""
    updated = remove_model(checkpoints.load(checkpoint), model)
    _save(
        updated, output, Profile.load(checkpoint).edited(checkpoints.model_ids(updated), checkpoint_sha256(checkpoint))
    )


@click.command("reprice")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--model", required=True)
@click.option("--input-price", type=float, required=True, help="USD per 1M input tokens.")
@click.option("--output-price", type=float, required=True, help="USD per 1M output tokens.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@fail_cleanly
def reprice_command(checkpoint: Path, model: str, input_price: float, output_price: float, output: Path) -> None:
    """Change a model's prices; the profile goes beside the output, without the trade curve measured at the old ones."""
    updated = reprice(checkpoints.load(checkpoint), model, price_of(model, input_price, output_price))
    _save(
        updated, output, Profile.load(checkpoint).edited(checkpoints.model_ids(updated), checkpoint_sha256(checkpoint))
    )


@click.command("inspect")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@fail_cleanly
def inspect_command(checkpoint: Path) -> None:
    """Summarise a checkpoint: settings, models, prices, errors, cluster sizes, and the cost bias ->
    (quality, cost) curve that training measured, with the presets."""
    loaded = checkpoints.load(checkpoint)
    text = checkpoints.describe(loaded)
    profile = Profile.load(checkpoint)
    unobserved = [m for m in profile.unobserved or [] if m in checkpoints.model_ids(loaded)]
    if unobserved:
        text += f"\nunobserved (error rates are the cluster priors; no outcomes yet): {shown(', '.join(unobserved))}"
    curve, presets = profile.trade_curve, profile.presets or {}
    if curve is not None:
        text += "\n\n" + curve.describe(presets)
    elif presets:
        text += "\n\npresets: " + ", ".join(f"{shown(name)} = {bias:.4g}" for name, bias in sorted(presets.items()))
    write_stdout(text + "\n")
