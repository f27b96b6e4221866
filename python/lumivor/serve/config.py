"""The serve configuration: which upstream answers for each checkpoint model, and the named cost biases.

A YAML (or JSON) file:

    upstreams:
      gpt-4o: {base_url: "https://llm.example.com/v1", model: "gpt-4o-2024-08-06", api_key_env: LLM_KEY}
      small-model: {base_url: "http://127.0.0.1:9000/v1", model: "small", timeout: 30, max_concurrency: 16,
                    capabilities: [tools, json_schema], context_window: 8192}
    default_cost_bias: q95
    presets: {quality: 0.0, thrifty: 0.01}
    ood_model: gpt-4o
    embeddings: {base_url: "https://llm.example.com/v1", api_key_env: LLM_KEY}
    baseline_model: gpt-4o
    explore: 0.02
    explore_budget: 5.0

Keys never sit in the file: `api_key_env` names the environment variable that holds one.
Errors name the file and the line.

Each upstream waits `connect_timeout` seconds for a connection, `timeout` for the first byte of
the answer (for an answer that is not streamed, its headers), and `read_timeout` between two
reads after that: an answer that keeps coming is never cut. A request's `deadline` bounds the
time until an answer begins, fallbacks included; `fallback_on_timeout: false` answers 504 at the
first timeout instead of asking the next model (a slow model may still be working, and paid).
An upstream that declares no `capabilities` or `context_window` is taken to have them all.
A streamed chat or completion asks its upstream for usage (`stream_options.include_usage`), so
that spend counts streams; `stream_usage: false` leaves the option out for an upstream that
refuses it (its streams then count no spend unless the client asks for usage).
`baseline_model` (a checkpoint model, with or without an upstream) prices every answer's usage
as if that model had given it: the spend routing is compared with. `explore` is the share of
routed requests sent to a model drawn from the posteriors of quality, and `explore_budget` the
USD a day exploring may add over the greedy choices (`lumivor.serve.exploring`).
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import yaml

from ..errors import LumivorError
from ..presets import check_name
from ..routing import Bias, check_bias

# As the official clients: an answer that is not streamed may take minutes to write.
DEFAULT_TIMEOUT = 600.0
DEFAULT_CONNECT_TIMEOUT = 10.0
DEFAULT_READ_TIMEOUT = 120.0
TOP_KEYS = (
    "upstreams", "default_cost_bias", "presets", "ood_model", "max_cost", "deadline", "fallback_on_timeout",
    "embeddings", "baseline_model", "explore", "explore_budget",
)  # fmt: skip
UPSTREAM_KEYS = (
    "base_url", "model", "api_key_env", "timeout", "connect_timeout", "read_timeout", "max_concurrency",
    "capabilities", "context_window", "stream_usage",
)  # fmt: skip
EMBEDDINGS_KEYS = ("base_url", "model", "api_key_env", "timeout")
CAPABILITIES = ("tools", "vision", "json_schema", "audio")


@dataclass(frozen=True)
class Upstream:
    """An OpenAI-compatible endpoint that answers for one checkpoint model (or, with no
    `model_id`, the gateway's embeddings); `capabilities` None means all of them."""

    model_id: str
    base_url: str
    model: str
    api_key: str | None = field(default=None, repr=False)
    timeout: float = DEFAULT_TIMEOUT
    max_concurrency: int | None = None
    connect_timeout: float = DEFAULT_CONNECT_TIMEOUT
    read_timeout: float = DEFAULT_READ_TIMEOUT
    capabilities: frozenset[str] | None = None
    context_window: int | None = None
    stream_usage: bool = True  # ask for a stream's usage (`stream_options.include_usage`)


@dataclass(frozen=True)
class ServeConfig:
    """A validated serve configuration; `warnings` lists checkpoint models left out of routing."""

    source: str
    upstreams: dict[str, Upstream]
    default_cost_bias: Bias | None = None  # None: the package's default target
    presets: dict[str, float] = field(default_factory=dict)
    ood_model: str | None = None
    warnings: tuple[str, ...] = ()
    max_cost: float | None = None
    deadline: float | None = None
    fallback_on_timeout: bool = True
    embeddings: Upstream | None = None
    baseline_model: str | None = None
    explore: float | None = None
    explore_budget: float | None = None


def _lines(node: yaml.Node, path: tuple[str, ...], out: dict[tuple[str, ...], int]) -> None:
    """The line (from 1) of every mapping key, by its path of keys."""
    if isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            if isinstance(key, yaml.ScalarNode):
                out[(*path, str(key.value))] = key.start_mark.line + 1
                _lines(value, (*path, str(key.value)), out)


class _Reader:
    """Checks values of the parsed document, naming the file and the line of each fault."""

    def __init__(self, source: str, lines: dict[tuple[str, ...], int]) -> None:
        self.source = source
        self.lines = lines

    def fail(self, path: tuple[str, ...], message: str) -> LumivorError:
        line = self.lines.get(path)
        where = f"{self.source}, line {line}" if line else self.source
        return LumivorError(f"{where}: {message}")

    def mapping(self, value: Any, path: tuple[str, ...], what: str) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(path, f"{what} must be a mapping")
        return {str(k): v for k, v in value.items()}

    def known(self, value: Mapping[str, Any], keys: Sequence[str], path: tuple[str, ...], what: str) -> None:
        for key in value:
            if key not in keys:
                raise self.fail((*path, key), f"unknown key '{key}' in {what}; known: {', '.join(keys)}")

    def number(self, value: Any, path: tuple[str, ...], what: str) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise self.fail(path, f"{what} must be a number, got {value!r}")
        return float(value)

    def bias(self, value: Any, path: tuple[str, ...]) -> float:
        try:
            return check_bias(self.number(value, path, path[-1]))
        except LumivorError:
            raise self.fail(path, f"{path[-1]}: {value!r} is not a cost bias, a number in [0, 1]") from None

    def text(self, value: Any, path: tuple[str, ...], what: str) -> str:
        if not isinstance(value, str) or not value.strip():
            raise self.fail(path, f"{what} must be a non-empty string")
        return value.strip()

    def seconds(self, fields: Mapping[str, Any], key: str, default: float, at: tuple[str, ...]) -> float:
        value = self.number(fields.get(key, default), (*at, key), key)
        if value <= 0:
            raise self.fail((*at, key), f"{key} must be a positive number of seconds")
        return value

    def count(self, value: Any, path: tuple[str, ...]) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise self.fail(path, f"{path[-1]} must be a positive integer, got {value!r}")
        return value

    def upstream(
        self, model_id: str, entry: Any, at: tuple[str, ...], keys: Sequence[str], environ: Mapping[str, str]
    ) -> Upstream:
        """One upstream entry, checked; the embeddings' entry may leave `model` to the request."""
        what = f"upstream '{model_id}'" if model_id else "'embeddings'"
        fields = self.mapping(entry, at, what)
        self.known(fields, keys, at, what)
        for required in ("base_url", "model") if model_id else ("base_url",):
            if required not in fields:
                raise self.fail(at, f"{what} needs '{required}'")
        base_url = self.text(fields["base_url"], (*at, "base_url"), "base_url").rstrip("/")
        if not base_url.startswith(("http://", "https://")):
            raise self.fail((*at, "base_url"), f"base_url must start with http:// or https://, got '{base_url}'")
        api_key = None
        if "api_key_env" in fields:
            variable = self.text(fields["api_key_env"], (*at, "api_key_env"), "api_key_env")
            if variable not in environ:
                raise self.fail((*at, "api_key_env"), f"the environment variable {variable} is not set")
            api_key = environ[variable]
        limit = fields.get("max_concurrency")
        capabilities = None
        if "capabilities" in fields:
            given = fields["capabilities"]
            if not isinstance(given, list) or not all(isinstance(c, str) for c in given):
                raise self.fail((*at, "capabilities"), f"capabilities must be a list of: {', '.join(CAPABILITIES)}")
            unknown = [c for c in given if c not in CAPABILITIES]
            if unknown:
                raise self.fail(
                    (*at, "capabilities"), f"unknown capability '{unknown[0]}'; known: {', '.join(CAPABILITIES)}"
                )
            capabilities = frozenset(given)
        window = fields.get("context_window")
        stream_usage = fields.get("stream_usage", True)
        if not isinstance(stream_usage, bool):
            raise self.fail((*at, "stream_usage"), "stream_usage must be true or false")
        return Upstream(
            model_id,
            base_url,
            self.text(fields["model"], (*at, "model"), "model") if "model" in fields else "",
            api_key,
            self.seconds(fields, "timeout", DEFAULT_TIMEOUT, at),
            None if limit is None else self.count(limit, (*at, "max_concurrency")),
            self.seconds(fields, "connect_timeout", DEFAULT_CONNECT_TIMEOUT, at),
            self.seconds(fields, "read_timeout", DEFAULT_READ_TIMEOUT, at),
            capabilities,
            None if window is None else self.count(window, (*at, "context_window")),
            stream_usage,
        )


def load_config(
    path: str | Path, checkpoint_models: Sequence[str], environ: Mapping[str, str] | None = None
) -> ServeConfig:
    """Read and check a serve configuration against the checkpoint's model ids; keys come from `environ`."""
    environ = os.environ if environ is None else environ
    source = str(path)
    try:
        text = Path(path).read_text(encoding="utf-8")
    except OSError as error:
        raise LumivorError(f"{source}: cannot read the serve configuration: {error.strerror or error}") from None
    try:
        loader = yaml.SafeLoader(text)  # one parse: the nodes give the lines, then the values
        try:
            node = loader.get_single_node()
            document = loader.construct_document(node) if node is not None else None
        finally:
            loader.dispose()
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        where = f"{source}, line {mark.line + 1}" if mark is not None else source
        raise LumivorError(f"{where}: not valid YAML or JSON: {getattr(error, 'problem', error)}") from None
    lines: dict[tuple[str, ...], int] = {}
    if node is not None:
        _lines(node, (), lines)
    read = _Reader(source, lines)
    top = read.mapping(document, (), "the serve configuration")
    read.known(top, TOP_KEYS, (), "the serve configuration")
    if "upstreams" not in top:
        raise read.fail((), "no 'upstreams' mapping: give each checkpoint model to serve its base_url and model")
    entries = read.mapping(top["upstreams"], ("upstreams",), "'upstreams'")
    if not entries:
        raise read.fail(("upstreams",), "'upstreams' is empty: give at least one model its upstream")

    upstreams = {}
    for model_id, entry in entries.items():
        at = ("upstreams", model_id)
        if model_id not in checkpoint_models:
            raise read.fail(at, f"model '{model_id}' is not in the checkpoint; it has: {', '.join(checkpoint_models)}")
        upstreams[model_id] = read.upstream(model_id, entry, at, UPSTREAM_KEYS, environ)

    bias: Bias | None = None
    if "default_cost_bias" in top:
        given = top["default_cost_bias"]
        if isinstance(given, str):  # a preset: the checkpoint's, or one of this file
            bias = read.text(given, ("default_cost_bias",), "default_cost_bias")
        else:
            bias = read.bias(given, ("default_cost_bias",))
    presets = {}
    for name, value in read.mapping(top.get("presets", {}), ("presets",), "'presets'").items():
        try:
            check_name(name)
        except LumivorError as error:
            raise read.fail(("presets", name), str(error)) from None
        presets[name] = read.bias(value, ("presets", name))
    ood_model = top.get("ood_model")
    if ood_model is not None:
        ood_model = read.text(ood_model, ("ood_model",), "ood_model")
        if ood_model not in upstreams:
            raise read.fail(("ood_model",), f"ood_model '{ood_model}' has no upstream; give it one under 'upstreams'")
    max_cost = None
    if top.get("max_cost") is not None:
        max_cost = read.number(top["max_cost"], ("max_cost",), "max_cost")
        if max_cost <= 0:
            raise read.fail(("max_cost",), "max_cost must be a positive number of USD")
    deadline = None if top.get("deadline") is None else read.seconds(top, "deadline", 0, ())
    fallback_on_timeout = top.get("fallback_on_timeout", True)
    if not isinstance(fallback_on_timeout, bool):
        raise read.fail(("fallback_on_timeout",), "fallback_on_timeout must be true or false")
    embeddings = None
    if "embeddings" in top:
        embeddings = read.upstream("", top["embeddings"], ("embeddings",), EMBEDDINGS_KEYS, environ)
    baseline_model = top.get("baseline_model")
    if baseline_model is not None:
        baseline_model = read.text(baseline_model, ("baseline_model",), "baseline_model")
        if baseline_model not in checkpoint_models:
            raise read.fail(
                ("baseline_model",),
                f"baseline_model '{baseline_model}' is not in the checkpoint; it has: {', '.join(checkpoint_models)}",
            )
    explore = None
    if top.get("explore") is not None:
        explore = read.number(top["explore"], ("explore",), "explore")
        if not 0 <= explore <= 1:
            raise read.fail(("explore",), "explore must be the share of requests explored, a number in [0, 1]")
    explore_budget = None
    if top.get("explore_budget") is not None:
        explore_budget = read.number(top["explore_budget"], ("explore_budget",), "explore_budget")
        if explore_budget < 0:
            raise read.fail(("explore_budget",), "explore_budget must be a non-negative number of USD a day")
    left_out = [m for m in checkpoint_models if m not in upstreams]
    warnings = (f"{source}: no upstream for {', '.join(left_out)}; left out of routing",) if left_out else ()
    return ServeConfig(
        source,
        upstreams,
        bias,
        presets,
        ood_model,
        warnings,
        max_cost,
        deadline,
        fallback_on_timeout,
        embeddings,
        baseline_model,
        explore,
        explore_budget,
    )
