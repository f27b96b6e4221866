"""The serve configuration: which upstream answers for each checkpoint model, and the named cost biases.

A YAML (or JSON) file:

    upstreams:
      gpt-4o: {base_url: "https://llm.example.com/v1", model: "gpt-4o-2024-08-06", api_key_env: LLM_KEY}
      small-model: {base_url: "http://127.0.0.1:9000/v1", model: "small", timeout: 30, max_concurrency: 16}
    default_cost_bias: 0.5
    presets: {quality: 0.0, q95: 0.3}
    ood_model: gpt-4o

Keys never sit in the file: `api_key_env` names the environment variable that holds one.
Errors name the file and the line.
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
from ..routing import check_bias

DEFAULT_TIMEOUT = 60.0
TOP_KEYS = ("upstreams", "default_cost_bias", "presets", "ood_model")
UPSTREAM_KEYS = ("base_url", "model", "api_key_env", "timeout", "max_concurrency")


@dataclass(frozen=True)
class Upstream:
    """An OpenAI-compatible endpoint that answers for one checkpoint model.

    `timeout`: seconds to the first byte of the answer (for an answer that is not streamed,
    the whole answer), and at most between two reads after it.
    """

    model_id: str
    base_url: str
    model: str
    api_key: str | None = field(default=None, repr=False)
    timeout: float = DEFAULT_TIMEOUT
    max_concurrency: int | None = None


@dataclass(frozen=True)
class ServeConfig:
    """A validated serve configuration; `warnings` lists checkpoint models left out of routing."""

    source: str
    upstreams: dict[str, Upstream]
    default_cost_bias: float = 0.5
    presets: dict[str, float] = field(default_factory=dict)
    ood_model: str | None = None
    warnings: tuple[str, ...] = ()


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
        fields = read.mapping(entry, at, f"upstream '{model_id}'")
        read.known(fields, UPSTREAM_KEYS, at, f"upstream '{model_id}'")
        for required in ("base_url", "model"):
            if required not in fields:
                raise read.fail(at, f"upstream '{model_id}' needs '{required}'")
        base_url = read.text(fields["base_url"], (*at, "base_url"), "base_url").rstrip("/")
        if not base_url.startswith(("http://", "https://")):
            raise read.fail((*at, "base_url"), f"base_url must start with http:// or https://, got '{base_url}'")
        api_key = None
        if "api_key_env" in fields:
            variable = read.text(fields["api_key_env"], (*at, "api_key_env"), "api_key_env")
            if variable not in environ:
                raise read.fail((*at, "api_key_env"), f"the environment variable {variable} is not set")
            api_key = environ[variable]
        timeout = read.number(fields.get("timeout", DEFAULT_TIMEOUT), (*at, "timeout"), "timeout")
        if timeout <= 0:
            raise read.fail((*at, "timeout"), "timeout must be a positive number of seconds")
        limit = fields.get("max_concurrency")
        if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int) or limit < 1):
            raise read.fail((*at, "max_concurrency"), f"max_concurrency must be a positive integer, got {limit!r}")
        model = read.text(fields["model"], (*at, "model"), "model")
        upstreams[model_id] = Upstream(model_id, base_url, model, api_key, timeout, limit)

    bias = read.bias(top.get("default_cost_bias", 0.5), ("default_cost_bias",))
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
    left_out = [m for m in checkpoint_models if m not in upstreams]
    warnings = (f"{source}: no upstream for {', '.join(left_out)}; left out of routing",) if left_out else ()
    return ServeConfig(source, upstreams, bias, presets, ood_model, warnings)
