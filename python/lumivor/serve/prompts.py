"""What the gateway embeds of a request: the text it routes on.

`last-user` (the default) routes on the last user message: in a conversation, the newest turn
says what the model must do now, and older turns would pull every long chat toward the same
clusters. `conversation` routes on every user turn, joined by blank lines. Only the text parts
of a message count (images and audio are not embedded); the checkpoint's embedder then keeps
as much of the text as it was trained on (its `max_tokens` and `keep` options). A completion
request routes on its `prompt` (several prompts joined), a responses request on its `input` (a
string, or items read as messages). A user turn with no text at all (an image alone) gives an
empty text: such a request is routed by what it needs, not by the embedding of nothing.
"""

from __future__ import annotations

from typing import Any

from ..errors import LumivorError

ROUTE_ON = ("last-user", "conversation")
KINDS = ("chat", "completion", "responses")
TEXT_PARTS = frozenset({"text", "input_text"})


def _content_text(content: Any) -> str:
    """The text of a message's content: a string, or the text parts of a list of parts."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(
            part["text"]
            for part in content
            if isinstance(part, dict) and part.get("type") in TEXT_PARTS and isinstance(part.get("text"), str)
        )
    return ""


def routing_text(payload: dict[str, Any], kind: str, route_on: str = "last-user") -> str:
    """The text to embed of a chat (`messages`), completion (`prompt`) or responses (`input`) request body."""
    if kind == "responses":
        given = payload.get("input")
        if isinstance(given, str):
            return given
        if not isinstance(given, list):
            raise LumivorError("'input' must be a string or a list of input items")
        payload = {
            "messages": [item for item in given if isinstance(item, dict) and item.get("type", "message") == "message"]
        }
    elif kind == "completion":
        prompt = payload.get("prompt")
        if isinstance(prompt, str):
            return prompt
        if isinstance(prompt, list) and prompt and all(isinstance(p, str) for p in prompt):
            return "\n\n".join(prompt)
        raise LumivorError("'prompt' must be a string or a list of strings to be routed; name a model to send tokens")
    messages = payload.get("messages")
    if not isinstance(messages, list):
        raise LumivorError("'messages' must be a list of messages")
    turns = [_content_text(m.get("content")) for m in messages if isinstance(m, dict) and m.get("role") == "user"]
    if not turns:
        raise LumivorError("no user message to route on")
    return turns[-1] if route_on == "last-user" else "\n\n".join(turns)
