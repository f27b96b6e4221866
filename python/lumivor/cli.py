"""The `lumivor` command: a thin layer over the package's functions."""

from __future__ import annotations

import contextlib
import functools
import json
import sys
import warnings
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any, TypeVar

import click
import numpy as np

from . import __version__, checkpoints, evaluation
from .budget import choose_bias, cluster_costs, output_lengths, read_output_lengths, save_output_lengths
from .data import Price, parse_prices, read_outcomes, read_prices, read_prompts
from .embedders import DEFAULT_EMBEDDER
from .embedding_cache import EmbeddingCache, default_cache_dir
from .embedding_source import EmbeddingSource
from .errors import EmbeddingsRequired, LumivorError, RemoteCodeNotAllowed, shown
from .model_selection import train_selected
from .outputs import write_files, write_stdout
from .presets import CURVE_SECTION, TradeCurve, load_curve, load_presets, save_presets
from .profile import update_profile
from .routing import Router
from .trade_curve import CURVE_FOLDS, measure_curve
from .training import (
    AUTO,
    DEFAULT_PRIOR_STRENGTH,
    DEFAULT_SEED,
    Settings,
    add_model,
    distance_quantiles,
    remove_model,
    reprice,
    train,
)

F = TypeVar("F", bound=Callable[..., Any])
PROGRESS_THRESHOLD = 2000
# The way out of these errors in this command line's terms, in place of the API's.
NO_CURVE_NOTE = "quality targets such as q95 need one, or a preset that `lumivor calibrate` saves"
Remedies = Mapping[type[RemoteCodeNotAllowed | EmbeddingsRequired], str]
COMMAND_LINE_REMEDIES: Remedies = {
    RemoteCodeNotAllowed: "pass --trust-remote-code",
    EmbeddingsRequired: "give --embeddings FILE.npy or --embeddings-column NAME, not text",
}


def command_line_text(error: LumivorError, remedies: Remedies = COMMAND_LINE_REMEDIES) -> str:
    """The error's message, with the way out in a command's terms (`remedies`) where the API's differ."""
    text = str(error)
    for kind, remedy in remedies.items():
        if isinstance(error, kind):
            text = text.replace(kind.remedy, remedy)
    return text


def _fail_cleanly(command: F) -> F:
    """Turn the package's errors into a one-line message and exit status 1, and warnings (the
    package's and its libraries') into one line each."""

    @functools.wraps(command)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("default")
            for library_notice in (DeprecationWarning, PendingDeprecationWarning, FutureWarning):
                warnings.simplefilter("ignore", library_notice)
            try:
                return command(*args, **kwargs)
            except LumivorError as error:
                raise click.ClickException(shown(" ".join(command_line_text(error).split()))) from None
            finally:
                for warning in caught:
                    text = " ".join(str(warning.message).split())
                    click.echo(f"warning: {shown(text)}", err=True)

    return wrapper  # type: ignore[return-value]


def _cache(no_cache: bool, cache_dir: Path | None) -> EmbeddingCache | None:
    if no_cache:
        return None
    return EmbeddingCache((cache_dir or default_cache_dir()) / "embeddings.sqlite")


@contextlib.contextmanager
def _source(
    n_prompts: int,
    embeddings_file: Path | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> Iterator[EmbeddingSource]:
    """The embedding source the options describe, with a progress bar that is closed at the end."""
    progress = _Progress(n_prompts, "embedding")
    try:
        yield EmbeddingSource(
            cache=_cache(no_cache, cache_dir),
            progress=progress,
            embeddings=_load_embeddings(embeddings_file),
            allow_remote_code=trust_remote_code,
            base_url=embed_url,
        )
    finally:
        progress.close()


class _Progress:
    """A progress bar on stderr for long embedding runs; silent for short ones."""

    def __init__(self, total: int, what: str) -> None:
        self._bar = None
        self._left = total
        if total >= PROGRESS_THRESHOLD:
            from tqdm import tqdm

            # disable=None: no bar when stderr is not a terminal (logs, CI).
            self._bar = tqdm(total=total, desc=what, unit="prompt", file=sys.stderr, leave=False, disable=None)

    def __call__(self, count: int) -> None:
        if self._bar is not None:
            self._bar.update(count)
        self._left -= count
        if self._left <= 0:
            self.close()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def _load_embeddings(path: Path | None) -> np.ndarray | None:
    if path is None:
        return None
    try:
        loaded: np.ndarray = np.load(path, allow_pickle=False)
        return loaded
    except (OSError, ValueError) as error:
        raise LumivorError(f"{path}: cannot read the embeddings (.npy): {error}") from None


def _price(model: str, input_price: float, output_price: float) -> Price:
    return parse_prices({model: {"input": input_price, "output": output_price}}, "--input-price/--output-price")[model]


def _parse_models(models: str | None) -> list[str] | None:
    return [m.strip() for m in models.split(",") if m.strip()] if models else None


embedding_options = [
    click.option(
        "--cache-dir",
        type=click.Path(file_okay=False, path_type=Path),
        default=None,
        help="Where embeddings are cached [default: $LUMIVOR_CACHE_DIR or ~/.cache/lumivor].",
    ),
    click.option("--no-cache", is_flag=True, help="Neither read nor write the embedding cache."),
    click.option(
        "--trust-remote-code", is_flag=True, help="Allow a sentence-transformers model to run code that comes with it."
    ),
    click.option(
        "--embed-url",
        default=None,
        metavar="URL",
        help="Base URL of an OpenAI-compatible embeddings API [env LUMIVOR_EMBEDDINGS_URL].",
    ),
]


# Embeddings made elsewhere, for the commands that read an outcome table.
precomputed_options = [
    click.option(
        "--embeddings",
        "embeddings_file",
        type=click.Path(path_type=Path),
        default=None,
        help="Precomputed embeddings (.npy), one row per prompt of OUTCOMES in order of first appearance.",
    ),
    click.option("--embeddings-column", default=None, help="Column of OUTCOMES holding precomputed embeddings."),
]


def _clusters(ctx: click.Context, param: click.Parameter, value: str | None) -> int | str | None:
    """--clusters: a whole number of at least 1, or 'auto'."""
    if value is None or value == AUTO:
        return value
    try:
        number = int(value)
    except ValueError:
        number = 0
    if number < 1:
        raise click.BadParameter(f"'{value}' is neither a whole number of at least 1 nor '{AUTO}'")
    return number


# Running on Ray Data instead of in this process.
ray_options = [
    click.option(
        "--ray",
        "use_ray",
        is_flag=True,
        help="Run on Ray Data: the input is a Parquet file, folder or glob (e.g. 'logs/*.parquet').",
    ),
    click.option(
        "--ray-address",
        default=None,
        metavar="ADDRESS",
        help="A running Ray cluster to use (e.g. 'auto', or ray://HEAD:10001); implies --ray "
        "[default: a local Ray for the run].",
    ),
]


@contextlib.contextmanager
def _ray(ray_address: str | None) -> Iterator[Any]:
    """The `lumivor.ray` module, with Ray running for the command; Ray's own logs only for its errors."""
    import logging

    from . import ray as distributed

    with distributed.session(ray_address):
        # A failed batch comes back as the package's one-line error; Ray's log of it would repeat it.
        logging.getLogger("ray").setLevel(logging.ERROR)
        logging.getLogger("ray.data").setLevel(logging.CRITICAL)
        yield distributed


def _cache_file(no_cache: bool, cache_dir: Path | None) -> str | None:
    cache = _cache(no_cache, cache_dir)
    return None if cache is None else str(cache.path)


def _with(options: list[Callable[[F], F]]) -> Callable[[F], F]:
    def decorate(command: F) -> F:
        for option in reversed(options):
            command = option(command)
        return command

    return decorate


@click.group(context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100})
@click.version_option(__version__, prog_name="lumivor")
def main() -> None:
    """Train LLM routers on your own outcome data and route prompts with them.

    The API key of an embeddings endpoint is read from LUMIVOR_EMBEDDINGS_API_KEY (or
    OPENAI_API_KEY), never from a checkpoint or an option.
    """


@main.command("train")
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
    callback=_clusters,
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
    "--sample",
    type=click.IntRange(min=1),
    default=None,
    help="With --ray: fit the clusters on about this many prompts, then assign all [default: all].",
)
@_with(ray_options)
@_with(precomputed_options)
@_with(embedding_options)
@_fail_cleanly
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
    sample: int | None,
    use_ray: bool,
    ray_address: str | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> None:
    """Train a router from an outcome table (CSV, JSONL or Parquet) and write its checkpoint.

    Beside it go the cost bias -> (quality, cost) curve measured on held-out folds of OUTCOMES with
    the presets q99, q95 and q90 read off it, and each model's mean output tokens (where the table
    has `output_tokens`), for --budget."""
    price_list = read_prices(prices)
    selection = None
    sections: dict[str, Any] = {}
    curve_line = ""
    if use_ray or ray_address:
        if embeddings_file is not None or embed_url is not None or trust_remote_code:
            raise LumivorError("with --ray, give embeddings with --embeddings-column and an embedder by --embedder")
        if clusters == AUTO:
            raise LumivorError("--clusters auto runs on one machine; with --ray give a number of clusters")
        with _ray(ray_address) as distributed:
            checkpoint, lengths = distributed.train_dataset(
                distributed.read_parquet(outcomes),
                price_list,
                sample=sample,
                n_clusters=clusters,
                seed=seed,
                prior_strength=prior_strength,
                embedder=embedder,
                embeddings_column=embeddings_column,
                dtype=dtype,
                cache=_cache_file(no_cache, cache_dir),
                source=str(outcomes),
            )
        if curve_folds:
            click.echo(f"note: with --ray no trade curve is measured; {NO_CURVE_NOTE}", err=True)
    else:
        if sample is not None:
            raise LumivorError("--sample needs --ray; on one machine every prompt is clustered")
        table = read_outcomes(outcomes, embedding_column=embeddings_column)
        with _source(table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url) as source:
            source.embedder = embedder
            if clusters == AUTO:
                settings = Settings(seed=seed, dtype=dtype)
                checkpoint, selection = train_selected(
                    table,
                    price_list,
                    source,
                    settings,
                    prior_strength=prior_strength,
                    trust_remote_code=trust_remote_code,
                )
            else:
                checkpoint = train(
                    table,
                    price_list,
                    source,
                    n_clusters=clusters,
                    seed=seed,
                    prior_strength=prior_strength,
                    dtype=dtype,
                    trust_remote_code=trust_remote_code,
                )
            # Embedded once more, through the cache, for what the profile measures.
            given = EmbeddingSource(embeddings=Router(checkpoint, source).vectors(table.prompts, table.embeddings))
        sections["distance_quantiles"] = distance_quantiles(checkpoint, table, given).to_dict()
        if curve_folds:
            prior = DEFAULT_PRIOR_STRENGTH if prior_strength is None else prior_strength
            if selection is not None:
                prior = selection.prior_strength
            try:
                curve, presets = measure_curve(checkpoint, table, given, prior_strength=prior, folds=curve_folds)
            except LumivorError as error:
                click.echo(f"note: no trade curve measured: {shown(str(error))}; {NO_CURVE_NOTE}", err=True)
            else:
                sections.update({CURVE_SECTION: curve.to_dict(), "presets": presets})
                curve_line = _curve_summary(curve, presets)
        lengths = output_lengths(table)
    checkpoints.save(checkpoint, output)
    # What stood beside an earlier checkpoint at this path (presets above all) no longer holds.
    if selection is not None:
        sections["model_selection"] = selection.to_dict()
    profile = update_profile(output, fresh=True, **sections)
    save_output_lengths(output, lengths)
    if selection is not None:
        click.echo(
            f"cross-validation over {len(selection.candidates)} candidates chose {selection.n_clusters} clusters "
            f"and prior strength {selection.prior_strength:g} (every score: {profile})",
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


@main.command("add-model")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.argument("outcomes", type=click.Path(path_type=Path))
@click.option("--model", required=True, help="The new model's id, as in OUTCOMES.")
@click.option("--input-price", type=float, required=True, help="USD per 1M input tokens.")
@click.option("--output-price", type=float, required=True, help="USD per 1M output tokens.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@click.option("--prior-strength", type=float, default=DEFAULT_PRIOR_STRENGTH, show_default=True)
@_with(precomputed_options)
@_with(embedding_options)
@_fail_cleanly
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
    price = _price(model, input_price, output_price)
    with _source(table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url) as source:
        updated = add_model(loaded, table, model, price, source, prior_strength=prior_strength)
    checkpoints.save(updated, output)
    click.echo(f"wrote {output}: {len(updated.models)} models", err=True)


@main.command("remove-model")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--model", required=True)
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@_fail_cleanly
def remove_model_command(checkpoint: Path, model: str, output: Path) -> None:
    """Remove a model from a checkpoint."""
    checkpoints.save(remove_model(checkpoints.load(checkpoint), model), output)


@main.command("reprice")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@click.option("--model", required=True)
@click.option("--input-price", type=float, required=True, help="USD per 1M input tokens.")
@click.option("--output-price", type=float, required=True, help="USD per 1M output tokens.")
@click.option("-o", "--output", required=True, type=click.Path(path_type=Path))
@_fail_cleanly
def reprice_command(checkpoint: Path, model: str, input_price: float, output_price: float, output: Path) -> None:
    """Change a model's prices."""
    updated = reprice(checkpoints.load(checkpoint), model, _price(model, input_price, output_price))
    checkpoints.save(updated, output)


@main.command("route")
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
@_with(ray_options)
@_with(embedding_options)
@_fail_cleanly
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
    if budget is not None and cost_biases:
        raise LumivorError("give either --budget or --cost-bias, not both")
    if use_ray or ray_address:
        if embeddings_file is not None or embed_url is not None or trust_remote_code or output_format != "jsonl":
            raise LumivorError("with --ray, give embeddings with --embeddings-column; output is Parquet")
        if output is None:
            raise LumivorError("with --ray, give -o FOLDER for the Parquet files of the decisions")
        with _ray(ray_address) as distributed:
            dataset = distributed.read_parquet(prompts)
            cache = _cache_file(no_cache, cache_dir)
            given = dict(embeddings_column=embeddings_column, models=_parse_models(models), cache=cache)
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
    with _source(len(texts), embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url) as source:
        router = Router.from_checkpoint(checkpoint, source)
        biases = [router.bias(b) for b in cost_biases or ("0.5",)]  # bad biases fail before any embedding
        filter_ = router.check_models(_parse_models(models))
        vectors = router.vectors(texts)
    if budget is not None:
        sums = cluster_costs(router, vectors, texts, read_output_lengths(checkpoint))
        choice = choose_bias(router, sums, budget, filter_)
        click.echo(json.dumps({"budget": choice.to_dict()}), err=True)
        biases = [choice.cost_bias]
    decisions = router.decisions(vectors, biases, prompt_ids=ids, models=filter_)
    if output_format == "table":
        lines = _decision_table(decisions)
    else:
        lines = "".join(json.dumps(d.to_dict()) + "\n" for d in decisions)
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


@main.command("inspect")
@click.argument("checkpoint", type=click.Path(path_type=Path))
@_fail_cleanly
def inspect_command(checkpoint: Path) -> None:
    """Summarise a checkpoint: settings, models, prices, errors, cluster sizes, and the cost bias ->
    (quality, cost) curve that training measured, with the presets."""
    text = checkpoints.describe(checkpoints.load(checkpoint))
    curve, presets = load_curve(checkpoint), load_presets(checkpoint)
    if curve is not None:
        text += "\n\n" + curve.describe(presets)
    elif presets:
        text += "\n\npresets: " + ", ".join(f"{shown(name)} = {bias:.4g}" for name, bias in sorted(presets.items()))
    write_stdout(text + "\n")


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


@main.command("evaluate")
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
@_with(ray_options)
@_with(precomputed_options)
@_with(embedding_options)
@_fail_cleanly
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
        with _ray(ray_address) as distributed:
            report = distributed.evaluate_dataset(
                checkpoint,
                distributed.read_parquet(outcomes),
                biases=biases,
                refine=refine,
                embeddings_column=embeddings_column,
                cache=_cache_file(no_cache, cache_dir),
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
        with _source(table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url) as source:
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


@main.command("calibrate")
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
@_with(precomputed_options)
@_with(embedding_options)
@_fail_cleanly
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
    with _source(table.n_prompts, embeddings_file, cache_dir, no_cache, trust_remote_code, embed_url) as source:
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


from .serve.command import serve_command  # noqa: E402  (click only; the serve extra loads when it runs)

main.add_command(serve_command)
