"""`lumivor label`: an outcome table from a prompt log, by asking each model and scoring its answers."""

from __future__ import annotations

from pathlib import Path

import click

from ..embedders import DEFAULT_EMBEDDER
from ..labelling import Labelled, label
from .common import embedding_options, embedding_source, fail_cleanly, parse_models, with_options


@click.command("label")
@click.argument("prompts", type=click.Path(path_type=Path))
@click.option(
    "--upstreams",
    required=True,
    type=click.Path(path_type=Path),
    help="The upstreams file (as for `lumivor serve`): where each model is asked, with its key's variable.",
)
@click.option(
    "--prices",
    required=True,
    type=click.Path(path_type=Path),
    help='JSON file {"model id": {"input": USD per 1M tokens, "output": ...}}, the judge included.',
)
@click.option(
    "-o",
    "--output",
    required=True,
    type=click.Path(path_type=Path),
    help="The outcome table to write (.csv, .jsonl or .parquet); the answers are kept beside it.",
)
@click.option("--models", default=None, help="Ask these models only (comma-separated) [default: every upstream].")
@click.option("--sample", type=int, default=None, metavar="N", help="Label N prompts spread over the log's clusters.")
@click.option("--seed", type=int, default=0, show_default=True, help="Seed of --sample's clustering.")
@click.option("--embedder", default=None, help=f"The embedder --sample clusters with [default: {DEFAULT_EMBEDDER}].")
@click.option(
    "--scorer",
    default=None,
    help="exact, contains, choice, number, judge or python:MODULE:FUNCTION [default: judge with --judge, else exact].",
)
@click.option("--judge", default=None, metavar="MODEL", help="The upstream that judges the answers.")
@click.option(
    "--judge-prompt",
    type=click.Path(path_type=Path),
    default=None,
    help="The judge's rubric, with {prompt}, {answer} and {reference} [default: a built-in one].",
)
@click.option("--max-cost", type=float, default=None, metavar="USD", help="Spend no more than this on calls.")
@click.option("--dry-run", is_flag=True, help="Print the estimated cost per model and ask nothing.")
@click.option("--concurrency", type=int, default=16, show_default=True, help="Calls at once, over all models.")
@click.option("--max-tokens", type=int, default=1024, show_default=True, help="The longest answer asked for.")
@click.option("--temperature", type=float, default=0.0, show_default=True, help="The models' sampling temperature.")
@click.option("--rescore", is_flag=True, help="Ask no model: score the stored answers again.")
@with_options(embedding_options)
@fail_cleanly
def label_command(
    prompts: Path,
    upstreams: Path,
    prices: Path,
    output: Path,
    models: str | None,
    sample: int | None,
    seed: int,
    embedder: str | None,
    scorer: str | None,
    judge: str | None,
    judge_prompt: Path | None,
    max_cost: float | None,
    dry_run: bool,
    concurrency: int,
    max_tokens: int,
    temperature: float,
    rescore: bool,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Ask each model for each prompt of PROMPTS and score the answers into an outcome table.

    PROMPTS is a CSV, JSON Lines or Parquet file with `prompt` or `messages` (a JSON chat),
    optionally `prompt_id` and `reference`. Answers are kept beside the table: a run started
    again asks nothing already answered.
    """
    with embedding_source(0, None, cache_dir, no_cache, trust_remote_code, embed_url) as source:
        source.embedder = embedder
        done = label(
            prompts,
            upstreams,
            prices,
            output,
            models=parse_models(models),
            sample=sample,
            seed=seed,
            embedding=source,
            scorer=scorer,
            judge=judge,
            judge_prompt=judge_prompt,
            max_cost=max_cost,
            dry_run=dry_run,
            concurrency=concurrency,
            max_tokens=max_tokens,
            temperature=temperature,
            rescore=rescore,
            progress=True,
        )
    click.echo(_dry_run_text(done, max_tokens) if dry_run else _run_text(done, max_cost))


def _dry_run_text(done: Labelled, max_tokens: int) -> str:
    width = max(len(m) for m in done.estimates)
    lines = [
        f"dry run: {done.prompts} prompts x {len(done.models)} models, {done.already_answered} answered already; "
        f"estimated cost in USD (answers of at most {max_tokens} tokens):"
    ]
    lines += [f"  {model:<{width}}  {usd:.4f}" for model, usd in done.estimates.items()]
    lines.append(f"  {'total':<{width}}  {sum(done.estimates.values()):.4f}")
    return "\n".join(lines)


def _run_text(done: Labelled, max_cost: float | None) -> str:
    lines = [
        f"wrote {done.output}: {done.rows} rows, {done.not_evaluated} of {done.prompts * len(done.models)} "
        f"cells not evaluated; answers kept in {done.store}",
        f"calls: {done.calls} to the models, {done.judge_calls} to the judge; "
        f"spent USD {done.spent:.4f} (the judge {done.judge_spent:.4f})",
    ]
    for model, reasons in done.failures.items():
        shown = "; ".join(f"{count} x {reason}" for reason, count in reasons.items())
        lines.append(f"not evaluated for {model}: {shown}")
    if done.capped:
        lines.append(
            f"stopped at the cost cap: this run spent USD {done.spent:.4f} of {max_cost}; the next call could have "
            "passed it. Run the same command again to continue (each run spends up to its --max-cost): "
            "nothing answered is asked again."
        )
    return "\n".join(lines)
