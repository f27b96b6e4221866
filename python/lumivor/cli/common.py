"""What the commands share: options, embedding sources, Ray sessions, and errors in the command line's terms."""

from __future__ import annotations

import contextlib
import functools
import sys
import warnings
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any, TypeVar

import click
import numpy as np

from ..data import Price, parse_prices
from ..embedders import EmbeddingCache, EmbeddingSource
from ..errors import EmbeddingsRequired, LumivorError, RemoteCodeNotAllowed, shown
from ..estimates import (
    AUTO,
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


@contextlib.contextmanager
def command_errors(remedies: Remedies = COMMAND_LINE_REMEDIES) -> Iterator[None]:
    """Turn the package's errors into a one-line message and exit status 1, with the way out in `remedies`' terms."""
    try:
        yield
    except LumivorError as error:
        raise click.ClickException(shown(" ".join(command_line_text(error, remedies).split()))) from None


def fail_cleanly(command: F) -> F:
    """Turn the package's errors into a one-line message and exit status 1, and warnings (the
    package's and its libraries') into one line each."""

    @functools.wraps(command)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("default")
            for library_notice in (DeprecationWarning, PendingDeprecationWarning, FutureWarning):
                warnings.simplefilter("ignore", library_notice)
            try:
                with command_errors():
                    return command(*args, **kwargs)
            finally:
                for warning in caught:
                    text = " ".join(str(warning.message).split())
                    click.echo(f"warning: {shown(text)}", err=True)

    return wrapper  # type: ignore[return-value]


def embedding_cache(no_cache: bool, cache_dir: Path | None) -> EmbeddingCache | None:
    if no_cache:
        return None
    return EmbeddingCache.in_folder(cache_dir)


@contextlib.contextmanager
def embedding_source(
    n_prompts: int,
    embeddings_file: Path | None,
    cache_dir: Path | None,
    no_cache: bool,
    trust_remote_code: bool,
    embed_url: str | None,
) -> Iterator[EmbeddingSource]:
    """The embedding source the options describe, with a progress bar that is closed at the end."""
    progress = Progress(n_prompts, "embedding")
    try:
        yield EmbeddingSource(
            cache=embedding_cache(no_cache, cache_dir),
            progress=progress,
            embeddings=load_embeddings(embeddings_file),
            allow_remote_code=trust_remote_code,
            base_url=embed_url,
        )
    finally:
        progress.close()


class Progress:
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


def load_embeddings(path: Path | None) -> np.ndarray | None:
    if path is None:
        return None
    try:
        loaded: np.ndarray = np.load(path, allow_pickle=False)
        return loaded
    except (OSError, ValueError) as error:
        raise LumivorError(f"{path}: cannot read the embeddings (.npy): {error}") from None


def price_of(model: str, input_price: float, output_price: float) -> Price:
    return parse_prices({model: {"input": input_price, "output": output_price}}, "--input-price/--output-price")[model]


def parse_models(models: str | None) -> list[str] | None:
    return [m.strip() for m in models.split(",") if m.strip()] if models else None


# How a command embeds text itself: a model's own code allowed, or an embeddings API.
trust_remote_code_option = click.option(
    "--trust-remote-code", is_flag=True, help="Allow a sentence-transformers model to run code that comes with it."
)
embed_url_option = click.option(
    "--embed-url",
    default=None,
    metavar="URL",
    help="Base URL of an OpenAI-compatible embeddings API [env LUMIVOR_EMBEDDINGS_URL].",
)

embedding_options = [
    click.option(
        "--cache-dir",
        type=click.Path(file_okay=False, path_type=Path),
        default=None,
        help="Where embeddings are cached [default: $LUMIVOR_CACHE_DIR or ~/.cache/lumivor].",
    ),
    click.option("--no-cache", is_flag=True, help="Neither read nor write the embedding cache."),
    trust_remote_code_option,
    embed_url_option,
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


def parse_clusters(ctx: click.Context, param: click.Parameter, value: str | None) -> int | str | None:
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
def ray_session(ray_address: str | None) -> Iterator[Any]:
    """The `lumivor.ray` module, with Ray running for the command; Ray's own logs only for its errors."""
    import logging

    from .. import ray as distributed

    with distributed.session(ray_address):
        # A failed batch comes back as the package's one-line error; Ray's log of it would repeat it.
        logging.getLogger("ray").setLevel(logging.ERROR)
        logging.getLogger("ray.data").setLevel(logging.CRITICAL)
        yield distributed


def cache_file(no_cache: bool, cache_dir: Path | None) -> str | None:
    cache = embedding_cache(no_cache, cache_dir)
    return None if cache is None else str(cache.path)


def with_options(options: list[Callable[[F], F]]) -> Callable[[F], F]:
    def decorate(command: F) -> F:
        for option in reversed(options):
            command = option(command)
        return command

    return decorate
