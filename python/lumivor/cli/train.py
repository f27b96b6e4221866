"""`lumivor train`: a router from an outcome table, with its trade curve and presets."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import replace
from pathlib import Path

import click

from .. import checkpoints
from ..budget import output_lengths
from ..data import read_outcomes, read_prices
from ..embedders import DEFAULT_EMBEDDER, EmbeddingSource
from ..errors import LumivorError, shown
from ..model_selection import fit_selected
from ..presets import TradeCurve
from ..profile import Profile
from ..routing import Router
from ..trade_curve import CURVE_FOLDS, measure_curve
from ..estimates import AUTO, DEFAULT_PRIOR_STRENGTH, DEFAULT_SEED, Settings
from ..labelling.inputs import read_prompt_log
from ..training import distance_quantiles, train_with_evidence

from .common import (
    fail_cleanly,
    cache_file,
    embedding_source,
    parse_clusters,
    ray_session,
    with_options,
    NO_CURVE_NOTE,
    embedding_options,
    precomputed_options,
    ray_options,
)


@click.command("train")
@click.argument("outcomes", type=click.Path(path_type=Path))
@click.option(
    "--prices",
    required=True,
    type=click.Path(path_type=Path),
    help='JSON file {"model id": {"input": USD per 1M tokens, "output": ...}}.',
)
@click.option(
    "-o",
    "--output",
    required=True,
    type=click.Path(path_type=Path),
    help="Checkpoint to write: .json, or .msgpack for MessagePack.",
)
@click.option(
    "--clusters",
    default=None,
    metavar="K|auto",
    callback=parse_clusters,
    help="Number of clusters, or 'auto': chosen with the prior strength by 3-fold cross-validation "
    "[default: sqrt(prompts / 4), between 2 and 64].",
)
@click.option(
    "--embedder",
    default=None,
    help=f"wordllama:NAME, sentence-transformers:NAME or openai:MODEL, with options "
    f"?max_tokens=N&keep=end|start [default: {DEFAULT_EMBEDDER}; with precomputed "
    f"embeddings, the name to record, default 'precomputed'].",
)
@click.option("--seed", type=int, default=DEFAULT_SEED, show_default=True, help="Seed of the clustering.")
@click.option(
    "--prior-strength",
    type=float,
    default=None,
    help="Pseudo-prompts that shrink each cluster's error rate toward the model's overall one "
    f"[default: {DEFAULT_PRIOR_STRENGTH:g}; with --clusters auto, chosen with them].",
)
@click.option("--dtype", type=click.Choice(["float32", "float64"]), default="float32", show_default=True)
@click.option(
    "--curve-folds",
    type=click.IntRange(min=0),
    default=CURVE_FOLDS,
    show_default=True,
    help="Folds of the cross-validation that measures the cost bias -> (quality, cost) curve and the "
    "q99, q95, q90 presets saved beside the checkpoint (0: measure none).",
)
@click.option(
    "--prompts",
    "prompt_log",
    type=click.Path(path_type=Path),
    default=None,
    help="A prompt log (CSV, JSONL or Parquet with 'prompt' or 'messages', as `lumivor label` reads): "
    "fit the centres on its prompts too, labelled or not; error rates still come from OUTCOMES.",
)
@click.option(
    "--sample",
    type=click.IntRange(min=1),
    default=None,
    help="With --ray: fit the clusters on about this many prompts, then assign all [default: all].",
)
@with_options(ray_options)
@with_options(precomputed_options)
@with_options(embedding_options)
@fail_cleanly
def train_command(
    outcomes: Path,
    prices: Path,
    output: Path,
    clusters: int | str | None,
    embedder: str,
    embeddings_file: Path | None,
    embeddings_column: str | None,
    seed: int,
    prior_strength: float | None,
    dtype: str,
    curve_folds: int,
    prompt_log: Path | None,
    sample: int | None,
    use_ray: bool,
    ray_address: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Train a router from an outcome table (CSV, JSONL or Parquet) and write its checkpoint.

    With --prompts, the centres (and the default number of clusters) come from the prompts of a
    prompt log as well, labelled or not, and the error rates from the outcomes' prompts.

    Beside it go the cost bias -> (quality, cost) curve measured on held-out folds of OUTCOMES with
    the presets q99, q95 and q90 read off it, and each model's mean output tokens (where the table
    has `output_tokens`), for --budget."""
    price_list = read_prices(prices)
    settings = Settings(n_clusters=clusters, prior_strength=prior_strength, dtype=dtype, seed=seed)
    selection = None
    # A fresh profile: what stood beside an earlier checkpoint at this path (presets above all) no longer holds.
    profile = Profile()
    curve_line = ""
    if use_ray or ray_address:
        if embeddings_file is not None or embed_url is not None or trust_remote_code:
            raise LumivorError("with --ray, give embeddings with --embeddings-column and an embedder by --embedder")
        if clusters == AUTO:
            raise LumivorError("--clusters auto runs on one machine; with --ray give a number of clusters")
        with ray_session(ray_address) as distributed:
            trained, lengths = distributed.train_dataset(
                distributed.read_parquet(outcomes),
                price_list,
                settings,
                sample=sample,
                embedder=embedder,
                embeddings_column=embeddings_column,
                cache=cache_file(no_cache, cache_dir),
                source=str(outcomes),
                prompts=None if prompt_log is None else distributed.read_dataset(prompt_log),
                prompts_source=str(prompt_log),
            )
        if curve_folds:
            click.echo(f"note: with --ray no trade curve is measured; {NO_CURVE_NOTE}", err=True)
    else:
        if sample is not None:
            raise LumivorError("--sample needs --ray; on one machine every prompt is clustered")
        table = read_outcomes(outcomes, embedding_column=embeddings_column)
        log = [] if prompt_log is None else [prompt.text for prompt in read_prompt_log(prompt_log)]
        with embedding_source(
            table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url
        ) as source:
            source.embedder = embedder
            if clusters == AUTO:
                trained, selection = fit_selected(
                    table, price_list, source, settings, trust_remote_code=trust_remote_code, prompts=log
                )
            else:
                trained = train_with_evidence(
                    table, price_list, source, settings, trust_remote_code=trust_remote_code, prompts=log
                )
            checkpoint = trained.checkpoint
            # Embedded once more, through the cache, for what the profile measures.
            given = EmbeddingSource(embeddings=Router(checkpoint, source).vectors(table.prompts, table.embeddings))
            # Over every prompt the centres were fitted on; the log's own are embedded through the cache.
            quantiles = distance_quantiles(checkpoint, table, source if log else given, prompts=log)
        profile = replace(profile, distance_quantiles=quantiles)
        if curve_folds:
            prior = settings.prior if selection is None else selection.prior_strength
            try:
                curve, presets = measure_curve(checkpoint, table, given, prior_strength=prior, folds=curve_folds)
            except LumivorError as error:
                click.echo(f"note: no trade curve measured: {shown(str(error))}; {NO_CURVE_NOTE}", err=True)
            else:
                profile = replace(profile, trade_curve=curve, presets=presets)
                curve_line = _curve_summary(curve, presets)
        lengths = output_lengths(table)
    checkpoint = trained.checkpoint
    checkpoints.save(checkpoint, output)
    if selection is not None:
        profile = replace(profile, model_selection=selection.to_dict())
    written = replace(profile, output_tokens=lengths, evidence=trained.evidence).save(output)
    if selection is not None:
        click.echo(
            f"cross-validation over {len(selection.candidates)} candidates chose {selection.n_clusters} clusters "
            f"and prior strength {selection.prior_strength:g} (every score: {written})",
            err=True,
        )
    sizes = checkpoint.metrics.cluster_sizes or []
    click.echo(
        f"wrote {output}: {checkpoint.n_clusters} clusters of {checkpoint.metrics.n_samples} prompts "
        f"(smallest {min(sizes)}, largest {max(sizes)}), {len(checkpoint.models)} models, "
        f"embedder {checkpoint.embedding_model}",
        err=True,
    )
    if curve_line:
        click.echo(curve_line, err=True)


def _curve_summary(curve: TradeCurve, presets: Mapping[str, float]) -> str:
    """One line on what the trade curve's presets give on the held-out folds."""
    parts = []
    for name, bias in presets.items():
        at = curve.biases.index(bias)
        quality = curve.quality[at]
        parts.append(
            f"{name} at cost bias {bias:.3g} ({'n/a' if quality is None else f'{quality:.4f}'}, "
            f"${curve.cost_per_request[at] * 1000:.4g}/1k requests)"
        )
    folds = curve.method.get("folds")
    reached = "; ".join(parts) or "no preset reached"
    return f"trade curve on {folds} held-out folds (best single model {curve.best_quality:.4f}): {reached}"
