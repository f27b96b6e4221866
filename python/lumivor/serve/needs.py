"""What a request needs of the model that answers it, read from its body before routing: the
capabilities it uses, how long its prompt is, and how much it may write.

A request uses `tools` when it sends tools or functions, `vision` or `audio` when a message or
input item holds an image or audio part (or it asks for audio out), and `json_schema` when its
response format is a JSON schema. Its prompt's length counts every text of the request: a model
whose context window cannot hold it is no candidate.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

IMAGE_PARTS = frozenset({"image_url", "input_image", "image"})
AUDIO_PARTS = frozenset({"input_audio", "audio"})
OUTPUT_LIMITS = ("max_tokens", "max_completion_tokens", "max_output_tokens")


@dataclass(frozen=True)
class Needs:
    """The capabilities a request uses, its prompt's characters, and the output tokens it allows (None: no limit)."""

    capabilities: frozenset[str] = frozenset()
    prompt_chars: int = 0
    max_output_tokens: int | None = None


NO_NEEDS = Needs()


def _parts(value: Any) -> Iterator[dict[str, Any]]:
    """Every content part (a mapping with a `type`) inside messages or input items."""
    if isinstance(value, list):
        for item in value:
            yield from _parts(item)
    elif isinstance(value, dict):
        if isinstance(value.get("type"), str):
            yield value
        content = value.get("content")
        if isinstance(content, list):
            yield from _parts(content)


def _texts(value: Any) -> Iterator[str]:
    """Every text of a prompt, messages or input: strings, `content` strings and text parts."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from _texts(item)
    elif isinstance(value, dict):
        for key in ("content", "text"):
            if isinstance(value.get(key), (str, list)):
                yield from _texts(value[key])


def needs_of(payload: dict[str, Any]) -> Needs:
    """What a chat, completion or responses request body needs of its model."""
    used = set()
    if payload.get("tools") or payload.get("functions"):
        used.add("tools")
    conversation = [payload.get(key) for key in ("messages", "input", "prompt") if key in payload]
    kinds = {part["type"] for part in _parts(conversation)}
    if kinds & IMAGE_PARTS:
        used.add("vision")
    modalities = payload.get("modalities")
    if kinds & AUDIO_PARTS or payload.get("audio") or (isinstance(modalities, list) and "audio" in modalities):
        used.add("audio")
    response_format = payload.get("response_format")
    text_format = payload.get("text", {}).get("format") if isinstance(payload.get("text"), dict) else None
    if any(isinstance(f, dict) and f.get("type") == "json_schema" for f in (response_format, text_format)):
        used.add("json_schema")
    chars = sum(len(text) for text in _texts([*conversation, payload.get("instructions")]))
    limits = [v for v in (payload.get(key) for key in OUTPUT_LIMITS) if type(v) is int and v > 0]
    return Needs(frozenset(used), chars, min(limits) if limits else None)
