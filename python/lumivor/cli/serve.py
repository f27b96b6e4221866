"""`lumivor serve`: check everything at start, then serve the gateway with one process or several."""

from __future__ import annotations

import os
from pathlib import Path

import click

from ..errors import EmbeddingsRequired, LumivorError
from ..ood import DEFAULT_QUANTILE
from ..serve.options import (
    ADMIN_TOKEN_ENV,
    DEFAULT_BODY_TIMEOUT,
    DEFAULT_EMBED_DEADLINE,
    DEFAULT_HEADER_TIMEOUT,
    DEFAULT_MAX_ATTEMPTS,
    DEFAULT_MAX_BODY,
    DEFAULT_MAX_CONCURRENCY,
    GatewayOptions,
    ServeOptions,
)
from ..serve.prompts import ROUTE_ON
from ..serve.sessions import DEFAULT_TTL
from .common import COMMAND_LINE_REMEDIES, command_errors, embed_url_option, trust_remote_code_option

CLIENT_KEYS_ENV = "LUMIVOR_CLIENT_KEYS"
# The gateway embeds text itself: given embeddings are no way out here.
SERVE_REMEDIES = {
    **COMMAND_LINE_REMEDIES,
    EmbeddingsRequired: "serve one trained with an embedder (train --embedder NAME)",
}


def read_client_keys(path: Path | None, environ: dict[str, str] | os._Environ[str]) -> tuple[str, ...]:
    """Client bearer tokens: one per line of the file (blank lines and # comments skipped) and $LUMIVOR_CLIENT_KEYS."""
    keys = [k.strip() for k in environ.get(CLIENT_KEYS_ENV, "").split(",") if k.strip()]
    if path is not None:
        try:
            lines = path.read_text(encoding="utf-8").splitlines()
        except OSError as error:
            raise LumivorError(f"{path}: cannot read the client keys: {error.strerror or error}") from None
        keys += [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    return tuple(keys)


def access_log_sample(setting: str) -> float:
    """The share of requests logged for --access-log: "on" (1), "off" (0) or "sample RATE"."""
    words = setting.split()
    if words == ["on"]:
        return 1.0
    if words == ["off"]:
        return 0.0
    if len(words) == 2 and words[0] == "sample":
        try:
            rate = float(words[1])
        except ValueError:
            rate = -1.0
        if 0 <= rate <= 1:
            return rate
    raise LumivorError(f"--access-log {setting!r}? Use on, off or 'sample RATE' with RATE in [0, 1]")


@click.command("serve")
@click.argument("checkpoint", type=click.Path(dir_okay=False, path_type=Path))
@click.option(
    "--upstreams",
    required=True,
    type=click.Path(dir_okay=False, path_type=Path),
    help="YAML or JSON file: each checkpoint model's upstream (base_url, model, api_key_env, timeout, "
    "max_concurrency), default_cost_bias, presets, ood_model.",
)
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on.")
@click.option("--port", type=click.IntRange(0, 65535), default=8000, show_default=True)
@click.option("--workers", type=click.IntRange(min=1), default=1, show_default=True, help="Worker processes.")
@click.option(
    "--route-on",
    type=click.Choice(ROUTE_ON),
    default="last-user",
    show_default=True,
    help="Embed the last user message, or every user turn of the conversation.",
)
@click.option(
    "--max-attempts",
    type=click.IntRange(min=1),
    default=DEFAULT_MAX_ATTEMPTS,
    show_default=True,
    help="Models tried down the ranking before answering 502.",
)
@click.option(
    "--ood-quantile",
    type=float,
    default=DEFAULT_QUANTILE,
    show_default=True,
    help="Flag prompts farther from their cluster's centre than this quantile of its training prompts.",
)
@click.option(
    "--client-keys",
    type=click.Path(dir_okay=False, path_type=Path),
    default=None,
    help=f"File of accepted client bearer tokens, one per line (also ${CLIENT_KEYS_ENV}, comma-separated); "
    "without any, no key is asked for.",
)
@click.option(
    "--max-body-size",
    type=click.IntRange(min=1),
    default=DEFAULT_MAX_BODY,
    show_default=True,
    help="Largest request body in bytes (413 beyond).",
)
@click.option(
    "--max-concurrency",
    type=click.IntRange(min=1),
    default=DEFAULT_MAX_CONCURRENCY,
    show_default=True,
    help="Requests in flight per worker (429 with Retry-After beyond).",
)
@click.option(
    "--store",
    default=None,
    metavar="FILE|URL",
    help="Log every routed request's decision and outcome to this store (an SQLite file, or a postgresql:// URL) "
    "and take feedback at POST /v1/feedback.",
)
@click.option(
    "--learn-every",
    default=None,
    metavar="PERIOD",
    help="With --store: every PERIOD (30m, 2h, 1d) learn the error rates again from the store's feedback and "
    "swap in the result when the off-policy estimate promotes it (see docs/learn.md).",
)
@click.option(
    "--learn-half-life",
    type=click.FloatRange(min=0, min_open=True),
    default=None,
    metavar="DAYS",
    help="With --learn-every: feedback counts half as much for each DAYS of its decision's age "
    "[default: all counts fully].",
)
@click.option(
    "--no-log-embeddings", is_flag=True, help="Leave the prompts' embeddings out of the decision log (--store)."
)
@click.option("--log-prompts", is_flag=True, help="Put the routed text in the request log and the decision log.")
@click.option(
    "--sticky",
    is_flag=True,
    help="Keep each session (x-session-id, else the body's user) on the model of its first routed turn; with --store, across workers and gateways.",
)
@click.option(
    "--sticky-ttl",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_TTL,
    show_default=True,
    help="Seconds a session is kept after its last turn.",
)
@click.option(
    "--explore",
    type=click.FloatRange(0, 1),
    default=None,
    metavar="RATE",
    help="Share of routed requests sent to a model drawn from the posteriors of quality, the probability "
    "logged [default: the upstreams file's explore, else 0].",
)
@click.option(
    "--explore-budget",
    type=click.FloatRange(min=0),
    default=None,
    metavar="USD",
    help="USD a UTC day exploring may add over the greedy choices, shared by the workers "
    "[default: the upstreams file's explore_budget, else no cap].",
)
@trust_remote_code_option
@embed_url_option
@click.option(
    "--embed-deadline",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_EMBED_DEADLINE,
    show_default=True,
    help="Seconds the embeddings API has for one request's prompt, retries included.",
)
@click.option(
    "--header-timeout",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_HEADER_TIMEOUT,
    show_default=True,
    help="Seconds a client has to send a request's headers.",
)
@click.option(
    "--body-timeout",
    type=click.FloatRange(min=0, min_open=True),
    default=DEFAULT_BODY_TIMEOUT,
    show_default=True,
    help="Seconds a client has to send a request's body (408 beyond).",
)
@click.option(
    "--access-log",
    default="on",
    show_default=True,
    metavar="on|off|sample RATE",
    help="The JSON line of each request: every one, none, or a share (e.g. 'sample 0.1'; failures always).",
)
def serve_command(
    checkpoint: Path,
    upstreams: Path,
    host: str,
    port: int,
    workers: int,
    route_on: str,
    max_attempts: int,
    ood_quantile: float,
    client_keys: Path | None,
    max_body_size: int,
    max_concurrency: int,
    log_prompts: bool,
    trust_remote_code: bool,
    embed_url: str | None,
    embed_deadline: float,
    header_timeout: float,
    body_timeout: float,
    access_log: str,
    sticky: bool,
    sticky_ttl: float,
    store: str | None,
    no_log_embeddings: bool,
    explore: float | None,
    explore_budget: float | None,
    learn_every: str | None,
    learn_half_life: float | None,
) -> None:
    """Serve an OpenAI-compatible gateway that routes each request with CHECKPOINT and falls back down the ranking.

    Send `model: "lumivor"` (the default cost bias), "lumivor:0.3" or "lumivor:PRESET"; the
    headers x-lumivor-cost-bias and x-lumivor-models override. A model named directly is passed
    through. SIGHUP or POST /admin/reload (token in $LUMIVOR_ADMIN_TOKEN) reloads both files.
    """
    try:  # the serve extra's packages load when the command runs: the rest of the command line needs none
        from ..serve.decision_log import open_store
        from ..serve.gateway import load_gateway
        from ..serve.learning import parse_period
        from ..serve.processes import run
    except ImportError as error:
        raise click.ClickException(f'`lumivor serve` needs {error.name}: pip install "lumivor-core[serve]"') from None
    with command_errors(SERVE_REMEDIES):
        gateway_options = GatewayOptions(
            checkpoint,
            upstreams,
            route_on,
            max_attempts,
            ood_quantile,
            trust_remote_code,
            embed_url,
            embed_deadline,
            explore=explore,
            explore_budget=explore_budget,
        )
        options = ServeOptions(
            gateway_options,
            client_keys=read_client_keys(client_keys, os.environ),
            admin_token=os.environ.get(ADMIN_TOKEN_ENV) or None,
            max_body_size=max_body_size,
            max_concurrency=max_concurrency,
            log_prompts=log_prompts,
            header_timeout=header_timeout,
            body_timeout=body_timeout,
            access_log_sample=access_log_sample(access_log),
            sticky=sticky,
            sticky_ttl=sticky_ttl,
            store=store,
            log_embeddings=not no_log_embeddings,
            workers=workers,
            learn_every=None if learn_every is None else parse_period(learn_every),
            learn_half_life=learn_half_life,
        )
        if learn_every is not None and store is None:
            raise LumivorError("--learn-every learns from the decision log: give --store too")
        if learn_half_life is not None and learn_every is None:
            raise LumivorError("--learn-half-life weighs the feedback of --learn-every: give --learn-every too")
        # Everything is checked here, before any worker starts, so that a fault is one clear error.
        gateway = load_gateway(gateway_options)
        if store is not None:  # each worker opens it again at its start
            open_store(store).close()
    for warning in gateway.warnings:
        click.echo(f"warning: {warning}", err=True)
    with command_errors(SERVE_REMEDIES):
        run(options, gateway, host, port, workers)
