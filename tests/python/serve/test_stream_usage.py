"""The usage of streamed answers: asked of the upstream, counted and logged, and shown only to clients that asked."""

from __future__ import annotations

import asyncio
import json
from collections.abc import AsyncIterator, Callable
from pathlib import Path
from typing import Any

import httpx
import pytest

from lumivor.serve.streams import CHAT_ENDS, ask_for_usage, relay_events, without_usage
from lumivor.serve.upstreams import Answer
from servers import FakeUpstream, ServerThread
from test_store import CHAT, client, metric, price, rows

Serve = Callable[..., ServerThread]
ASKED = {"include_usage": True}


def chunk(text: str, **more: Any) -> bytes:
    body = {"id": "c", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"content": text}}]}
    return f"data: {json.dumps({**body, **more})}\n\n".encode()


USAGE = {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12}
# A stream as an upstream asked for usage sends it, and as it sends it when not asked.
ASKED_STREAM = (
    chunk("answer ", usage=None)
    + chunk("from beta", usage=None)
    + b'data: {"id": "c", "object": "chat.completion.chunk", "choices": [], "usage": ' + json.dumps(USAGE).encode()
    + b"}\n\ndata: [DONE]\n\n"
)  # fmt: skip
PLAIN_STREAM = chunk("answer ") + chunk("from beta") + b"data: [DONE]\n\n"


class Pieces(Answer):
    """A streamed answer that arrives in the given reads."""

    def __init__(self, reads: list[bytes]) -> None:
        super().__init__("beta", 200, "text/event-stream", reads[0], None, lambda: None)
        self.reads = reads

    async def chunks(self) -> AsyncIterator[bytes]:
        for read in self.reads:
            yield read


def relayed(reads: list[bytes], hide_usage: bool) -> tuple[bytes, list[tuple[int, int]], dict[str, Any]]:
    """What the relay passes on of these reads, the usage it reports, and its record."""
    used: list[tuple[int, int]] = []
    record: dict[str, Any] = {}

    async def run() -> bytes:
        events = relay_events(Pieces(reads), record, CHAT_ENDS, 1 << 20, lambda model: None, used.append, hide_usage)
        return b"".join([event async for event in events])

    return asyncio.run(run()), used, record


@pytest.fixture
def store_path(tmp_path: Path) -> Path:
    return tmp_path / "decisions.sqlite"


def stream(gateway: ServerThread, **options: Any) -> tuple[str, list[Any]]:
    """The text and chunks of a streamed chat answer through the official client."""
    chunks = list(client(gateway).chat.completions.create(model="beta", messages=CHAT, stream=True, **options))
    return "".join(c.choices[0].delta.content or "" for c in chunks if c.choices), chunks


@pytest.mark.parametrize("behaviour", ["ok", "split"])
@pytest.mark.parametrize("asked", [False, True], ids=["not-asked", "asked"])
def test_the_client_sees_the_stream_the_upstream_would_send_it(
    serve: Serve, upstream: FakeUpstream, behaviour: str, asked: bool
) -> None:
    gateway = serve({"beta": behaviour})
    body: dict[str, Any] = {"model": "beta", "messages": CHAT, "stream": True}
    if asked:
        body["stream_options"] = ASKED
    with gateway.http.stream("POST", "/v1/chat/completions", json=body) as answer:
        through = answer.read()
    direct = httpx.post(f"{upstream.url}/v1/chat/completions", json={**body, "model": f"beta-{behaviour}"}).content
    assert through == direct
    assert (b'"usage"' in through) == asked
    assert upstream.calls[0]["body"]["stream_options"] == ASKED  # asked of the upstream either way


@pytest.mark.parametrize("options", [{}, {"stream_options": ASKED}], ids=["not-asked", "asked"])
def test_the_official_client_gets_usage_only_when_it_asks(serve: Serve, options: dict[str, Any]) -> None:
    gateway = serve({"beta": "ok"})
    text, chunks = stream(gateway, **options)
    assert text == "answer from beta-ok"
    usages = [(c.usage.prompt_tokens, c.usage.completion_tokens) for c in chunks if c.usage is not None]
    assert usages == ([(5, 7)] if options else [])
    assert all(c.choices for c in chunks) != bool(options)  # the usage chunk has no choices


@pytest.mark.parametrize(
    ("behaviour", "tokens"), [("ok", (5, 7)), ("split", (5, 7)), ("nousage", None)], ids=["honours", "split", "ignores"]
)
def test_a_stream_is_logged_and_spent_with_its_usage(
    serve: Serve, store_path: Path, behaviour: str, tokens: tuple[int, int] | None
) -> None:
    gateway = serve({"alpha": behaviour, "beta": behaviour, "gamma": behaviour}, options={"store": str(store_path)})
    chunks = list(client(gateway).chat.completions.create(model="lumivor:1", messages=CHAT, stream=True))
    assert all(c.usage is None for c in chunks)
    [row] = rows(gateway, store_path, 1)
    model = row.answered_model
    assert model is not None and row.stream_cut is False
    assert (row.input_tokens, row.output_tokens) == (tokens or (None, None))
    spent = metric(gateway, f'lumivor_spend_usd_total{{model="{model}"}}')
    if tokens is None:
        assert row.cost_usd is None and spent == 0
    else:
        assert row.cost_usd == pytest.approx(price(model, *tokens))
        assert spent == pytest.approx(price(model, *tokens))


@pytest.mark.parametrize("options", [{}, {"stream_options": ASKED}], ids=["not-asked", "asked"])
def test_an_upstream_that_refuses_the_option_gets_the_clients_body(
    serve: Serve, upstream: FakeUpstream, options: dict[str, Any]
) -> None:
    gateway = serve({"beta": "ok"}, fields={"beta": {"stream_usage": False}})
    text, chunks = stream(gateway, **options)
    assert text == "answer from beta-ok"
    assert upstream.calls[0]["body"].get("stream_options") == options.get("stream_options")
    assert any(c.usage is not None for c in chunks) == bool(options)


def test_completion_streams_ask_for_usage_and_responses_do_not(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve({"beta": "ok"})
    list(client(gateway).completions.create(model="beta", prompt="Say hi", stream=True))
    list(client(gateway).responses.create(model="beta", input="Say hi", stream=True))
    client(gateway).chat.completions.create(model="beta", messages=CHAT)
    sent = [call["body"] for call in upstream.calls]
    assert [body.get("stream_options") for body in sent] == [ASKED, None, None]
    assert metric(gateway, 'lumivor_spend_usd_total{model="beta"}') == pytest.approx(
        price("beta", 5, 7) + price("beta", 10, 20) + price("beta", 1, 3)
    )


@pytest.mark.parametrize(
    ("given", "sent", "hidden"),
    [
        ({}, {"stream_options": ASKED}, True),
        ({"stream_options": None}, {"stream_options": ASKED}, True),
        ({"stream_options": {"include_usage": False}}, {"stream_options": ASKED}, True),
        ({"stream_options": {"include_obfuscation": False}}, {"stream_options": {"include_obfuscation": False, **ASKED}},
         True),
        ({"stream_options": ASKED}, {"stream_options": ASKED}, False),
        ({"stream_options": "usage"}, {"stream_options": "usage"}, False),  # the upstream's to refuse
    ],
)  # fmt: skip
def test_asking_for_usage(given: dict[str, Any], sent: dict[str, Any], hidden: bool) -> None:
    payload = {"model": "m", "stream": True, **given}
    assert ask_for_usage(payload) is hidden
    assert payload == {"model": "m", "stream": True, **sent}


@pytest.mark.parametrize(
    ("events", "passed"),
    [
        (chunk("a", usage=None), chunk("a")),
        (b'data: {"usage": null, "id": "c", "choices": []}\n\n', b'data: {"id": "c", "choices": []}\n\n'),
        (b'data: {"id":"c","usage":null,"choices":[]}\r\n\r\n', b'data: {"id":"c","choices":[]}\r\n\r\n'),
        (chunk('say "usage": null, "usage":null'), chunk('say "usage": null, "usage":null')),  # text is kept
        (chunk("a", usage=USAGE), chunk("a", usage=USAGE)),  # a usage beside choices is the upstream's own
        (ASKED_STREAM, PLAIN_STREAM),
        (b"event: chunk\n" + ASKED_STREAM, b"event: chunk\n" + PLAIN_STREAM),
        (ASKED_STREAM[:-2], PLAIN_STREAM[:-2]),  # the last event without its blank line
    ],
    ids=["null-last", "null-first", "crlf", "text", "usage-with-choices", "stream", "named-event", "unended"],
)
def test_what_asking_for_usage_added_is_taken_out(events: bytes, passed: bytes) -> None:
    assert without_usage(events) == passed


def test_the_relay_takes_usage_out_however_the_reads_split_the_events() -> None:
    cuts = [[ASKED_STREAM[:i], ASKED_STREAM[i:]] for i in range(1, len(ASKED_STREAM))]
    for reads in [*cuts, [bytes([b]) for b in ASKED_STREAM]]:
        passed, used, record = relayed(reads, hide_usage=True)
        assert (passed, used, record) == (PLAIN_STREAM, [(5, 7)], {}), reads
        assert relayed(reads, hide_usage=False)[:2] == (ASKED_STREAM, [(5, 7)]), reads


def test_a_relay_not_asked_to_hide_passes_everything_on() -> None:
    running = chunk("a") + b'data: {"choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 1}}\n\n'
    passed, used, _ = relayed([running, b"data: [DONE]\n\n"], hide_usage=False)
    assert (passed, used) == (running + b"data: [DONE]\n\n", [(5, 1)])
