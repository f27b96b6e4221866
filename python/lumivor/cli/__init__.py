"""The `lumivor` command: a thin layer over the package's functions, one module per command."""

from __future__ import annotations

import click

from .. import __version__
from .edit import add_model_command, inspect_command, remove_model_command, reprice_command
from .evaluate import calibrate_command, evaluate_command
from .label import label_command
from .learn import learn_command
from .report import report_command
from .route import route_command
from .serve import serve_command
from .store import decisions_command, feedback_command
from .train import train_command


@click.group(context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100})
@click.version_option(__version__, prog_name="lumivor")
def main() -> None:
    """Train LLM routers on your own outcome data and route prompts with them.

    The API key of an embeddings endpoint is read from LUMIVOR_EMBEDDINGS_API_KEY (or
    OPENAI_API_KEY), never from a checkpoint or an option.
    """


for command in (
    train_command, add_model_command, remove_model_command, reprice_command, route_command, inspect_command,
    evaluate_command, calibrate_command, serve_command, label_command, decisions_command, feedback_command,
    report_command, learn_command,
):  # fmt: skip
    main.add_command(command)
