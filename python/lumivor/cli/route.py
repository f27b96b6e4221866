"""`lumivor route`: decisions for prompts, on this machine or on Ray Data."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import click

from ..budget import bias_for_budget, check_budget_or_biases
from ..data import read_prompts
from ..decisions import json_lines
from ..errors import LumivorError
from ..outputs import write_files, write_stdout
from ..routing import Router

from .common import (
    fail_cleanly,
    cache_file,
    embedding_source,
    parse_models,
    ray_session,
    with_options,
    embedding_options,
    ray_options,
)


@click.command("route")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.argument("prompts", type=click.Path(path_type=Path))
@click.option(
    "--cost-bias",
    "cost_biases",
    multiple=True,
    metavar="BIAS|PRESET",
    help="0 = best quality, 1 = cheapest, or the name of a preset that calibrate saved; repeat for several "
    "[default: 0.5].",
)
@click.option("--models", default=None, help="Route among these models only (comma-separated ids).")
@click.option(
    "-o",
    "--output",
    type=click.Path(path_type=Path),
    default=None,
    help="Write the decisions here instead of to standard output.",
)
@click.option(
    "--format",
    "output_format",
    type=click.Choice(["jsonl", "table"]),
    default="jsonl",
    show_default=True,
    help="JSON lines with each candidate's terms, or a table to read.",
)
@click.option(
    "--embeddings",
    "embeddings_file",
    type=click.Path(path_type=Path),
    default=None,
    help="Precomputed embeddings (.npy), one row per prompt, instead of embedding the text.",
)
@click.option(
    "--budget",
    type=click.FloatRange(min=0),
    default=None,
    metavar="USD",
    help="Spend at most this on all of PROMPTS: route at the cost bias with the highest expected quality "
    "within it (instead of --cost-bias); reported on standard error.",
)
@click.option("--embeddings-column", default=None, help="With --ray: the column of precomputed embeddings.")
@with_options(ray_options)
@with_options(embedding_options)
@fail_cleanly
def route_command(
    checkpoint: Path,
    prompts: Path,
    cost_biases: tuple[str, ...],
    models: str | None,
    output: Path | None,
    output_format: str,
    embeddings_file: Path | None,
    budget: float | None,
    embeddings_column: str | None,
    use_ray: bool,
    ray_address: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Route each prompt of PROMPTS (a `prompt` column; optional `prompt_id`): one JSON line per prompt and bias.

    With --ray, PROMPTS is Parquet and -o a folder of Parquet files: every input column, then the
    fields of the JSON lines (`prompt_id` only where the input has it)."""
    check_budget_or_biases(budget, cost_biases)
    if use_ray or ray_address:
        if embeddings_file is not None or embed_url is not None or trust_remote_code or output_format != "jsonl":
            raise LumivorError("with --ray, give embeddings with --embeddings-column; output is Parquet")
        if output is None:
            raise LumivorError("with --ray, give -o FOLDER for the Parquet files of the decisions")
        with ray_session(ray_address) as distributed:
            dataset = distributed.read_parquet(prompts)
            cache = cache_file(no_cache, cache_dir)
            given = dict(embeddings_column=embeddings_column, models=parse_models(models), cache=cache)
            if budget is not None:
                choice = distributed.budget_dataset(dataset, checkpoint, budget, **given)
                click.echo(json.dumps({"budget": choice.to_dict()}), err=True)
                cost_biases = (str(choice.cost_bias),)
            routed = distributed.route_dataset(dataset, checkpoint, biases=list(cost_biases) or None, **given)
            distributed.write_parquet(routed, output)  # the folder appears only complete
        click.echo(f"wrote {output}/: decisions as Parquet", err=True)
        return
    if embeddings_column is not None:
        raise LumivorError("--embeddings-column needs --ray; on one machine give --embeddings FILE.npy")
    ids, texts = read_prompts(prompts)
    with embedding_source(len(texts), embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url) as source:
        router = Router.from_checkpoint(checkpoint, source)
        biases = [router.bias(b) for b in cost_biases or ("0.5",)]  # bad biases fail before any embedding
        filter_ = router.check_models(parse_models(models))
        vectors = router.vectors(texts)
    if budget is not None:
        choice = bias_for_budget(router, texts, budget, vectors=vectors, models=filter_)
        click.echo(json.dumps({"budget": choice.to_dict()}), err=True)
        biases = [choice.cost_bias]
    decisions = router.decisions(vectors, biases, prompt_ids=ids, models=filter_)
    if output_format == "table":
        lines = _decision_table(decisions)
    else:
        lines = json_lines(decisions)
    if output is None:
        write_stdout(lines)
    else:
        write_files(output.parent, {output.name: lambda path: path.write_text(lines, encoding="utf-8")})
        click.echo(f"wrote {output}: {len(decisions)} decisions", err=True)


def _decision_table(decisions: list[Any]) -> str:
    id_width = max([len("prompt")] + [len(d.prompt_id) for d in decisions])
    model_width = max([len("selected")] + [len(d.selected_model) for d in decisions])
    rows = [f"{'prompt':{id_width}}  {'bias':>5}  {'selected':{model_width}}  {'error':>5}  {'cluster':>7}  next best"]
    for d in decisions:
        rows.append(
            f"{d.prompt_id:{id_width}}  {d.cost_bias:5.2f}  {d.selected_model:{model_width}}  "
            f"{d.candidates[0].error_rate:5.2f}  {d.cluster_id:7d}  {', '.join(d.alternatives[:2])}"
        )
    return "\n".join(rows) + "\n"
