"""The gateway over real HTTP: the official client, routing, forwarding, fallbacks down the ranking, limits."""

from __future__ import annotations

import dataclasses
import json
import logging
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import httpx
import numpy as np
import openai
import pytest

import lumivor
from lumivor.profile import save_presets
from lumivor.serve.app import create_app
from lumivor.serve.gateway import load_gateway
from lumivor.serve.options import GatewayOptions, ServeOptions
from conftest import COOKING, KEY, KEY_ENV, MATH, write_config
from servers import FakeUpstream, ServerThread

Serve = Callable[..., ServerThread]
MATH_PROMPT = "What is the derivative of x^7 plus 4x?"
CHAT = [{"role": "user", "content": MATH_PROMPT}]


def client(gateway: ServerThread, key: str = "unused") -> openai.OpenAI:
    return openai.OpenAI(base_url=f"{gateway.url}/v1", api_key=key, max_retries=0, timeout=20)


def ranking(router: lumivor.Router, text: str, bias: float, models: list[str] | None = None) -> list[str]:
    decision = router.decisions(router.vectors([text]), [bias], models=models)[0]
    return [decision.selected_model, *decision.alternatives]


def post(gateway: ServerThread, body: dict[str, Any], path: str = "chat/completions", **headers: str) -> httpx.Response:
    return gateway.http.post(f"/v1/{path}", json=body, headers=headers)


def metric(gateway: ServerThread, name: str) -> float:
    """The sum of a metric's samples whose line starts with `name` (labels included)."""
    text = gateway.http.get("/metrics").text
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(name))


def test_the_official_client_plain_and_streamed(serve: Serve, router: lumivor.Router, upstream: FakeUpstream) -> None:
    gateway = serve()
    best = ranking(router, MATH_PROMPT, 0.5, ["alpha", "beta", "gamma"])[0]
    raw = client(gateway).chat.completions.with_raw_response.create(model="lumivor", messages=CHAT)  # type: ignore[arg-type]
    assert raw.parse().choices[0].message.content == f"answer from {best}-ok"
    assert raw.headers["x-lumivor-model"] == best and raw.headers["x-lumivor-attempts"] == "1"
    assert raw.headers["x-lumivor-cost-bias"] == "0.5" and raw.headers["x-lumivor-cluster"].isdigit()
    assert "x-lumivor-ood" not in raw.headers

    stream = client(gateway).chat.completions.create(model="lumivor", messages=CHAT, stream=True)  # type: ignore[arg-type]
    assert "".join(c.choices[0].delta.content or "" for c in stream) == f"answer from {best}-ok"

    text = client(gateway).completions.create(model="lumivor", prompt=MATH_PROMPT)
    assert text.choices[0].text == f"answer from {best}-ok"
    pieces = client(gateway).completions.create(model="lumivor", prompt=MATH_PROMPT, stream=True)
    assert sum(1 for _ in pieces) == 4
    assert [c["path"] for c in upstream.calls] == ["/v1/chat/completions"] * 2 + ["/v1/completions"] * 2


@pytest.mark.parametrize(
    ("model", "headers", "bias", "models"),
    [
        ("lumivor", {}, 0.25, None),  # the configured default
        ("lumivor:0", {}, 0.0, None),
        ("lumivor:1", {}, 1.0, None),
        ("lumivor:frugal", {}, 0.9, None),  # a preset
        ("lumivor:frugal", {"x-lumivor-cost-bias": "0"}, 0.0, None),  # the header wins
        ("lumivor:0", {"x-lumivor-models": "beta, gamma"}, 0.0, ["beta", "gamma"]),
    ],
)
@pytest.mark.parametrize("prompt", [MATH[3], COOKING[4]])
def test_routing_by_bias_preset_and_headers(
    serve: Serve,
    router: lumivor.Router,
    model: str,
    headers: dict[str, str],
    bias: float,
    models: list[str] | None,
    prompt: str,
) -> None:
    gateway = serve(default_cost_bias=0.25, presets={"frugal": 0.9})
    body = {
        "model": model,
        "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": prompt}],
    }
    trace = post(gateway, body, "route", **headers).json()
    expected = ranking(router, prompt, bias, models or ["alpha", "beta", "gamma"])
    assert (trace["cost_bias"], trace["ranking"]) == (bias, expected)
    assert [c["model"] for c in trace["candidates"]] == expected
    answer = post(gateway, body, **headers)
    assert answer.status_code == 200
    assert answer.headers["x-lumivor-model"] == expected[0] and float(answer.headers["x-lumivor-cost-bias"]) == bias


def test_presets_of_the_checkpoint_and_of_the_serve_configuration(
    serve: Serve, checkpoint_path: Path, tmp_path: Path
) -> None:
    copy = tmp_path / "calibrated.json"
    copy.write_bytes(checkpoint_path.read_bytes())
    save_presets(copy, {"q95": 0.3, "shared": 0.1})  # as `lumivor calibrate` leaves them beside a checkpoint
    gateway = serve(gateway={"checkpoint": copy}, presets={"shared": 0.7, "frugal": 1.0})
    for model, bias in (("lumivor:q95", 0.3), ("lumivor:shared", 0.7), ("lumivor:frugal", 1.0)):
        assert post(gateway, {"model": model, "prompt": MATH[0]}, "route").json()["cost_bias"] == bias
    names = [m["id"] for m in gateway.http.get("/v1/models").json()["data"]]
    assert names[:4] == ["lumivor", "lumivor:q95", "lumivor:shared", "lumivor:frugal"]
    # Without a default in the serve configuration, plain "lumivor" routes at the checkpoint's q95.
    assert post(gateway, {"model": "lumivor", "prompt": MATH[0]}, "route").json()["cost_bias"] == 0.3
    fixed = serve(gateway={"checkpoint": copy}, default_cost_bias="shared", presets={"shared": 0.7})
    assert post(fixed, {"model": "lumivor", "prompt": MATH[0]}, "route").json()["cost_bias"] == 0.7


def test_the_bias_changes_the_choice(router: lumivor.Router) -> None:
    # The table above means something only if cost bias moves this router's choices.
    assert ranking(router, MATH[3], 0.0)[0] == "alpha" and ranking(router, MATH[3], 1.0)[0] != "alpha"


def test_forwarding_replaces_the_model_and_sets_the_key_only(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve({"alpha": "ok", "beta": "ok", "gamma": "ok"})
    body = {
        "model": "lumivor:0",
        "messages": CHAT,
        "temperature": 0.3,
        "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
        "x_vendor_field": {"kept": [1, 2.5, None]},
    }
    assert post(gateway, body, authorization="Bearer client-key", cookie="a=b").status_code == 200
    (call,) = upstream.calls
    assert call["body"] == {**body, "model": "alpha-ok"}
    assert call["headers"]["authorization"] == f"Bearer {KEY}" and "cookie" not in call["headers"]


@pytest.mark.parametrize("name", ["beta", "beta-ok"])  # the checkpoint's id or the upstream's own name
def test_a_named_model_passes_through_unrouted(serve: Serve, upstream: FakeUpstream, name: str) -> None:
    gateway = serve()
    answer = post(gateway, {"model": name, "messages": CHAT})
    assert answer.json()["choices"][0]["message"]["content"] == "answer from beta-ok"
    assert answer.headers["x-lumivor-model"] == "beta" and "x-lumivor-cluster" not in answer.headers
    assert upstream.names() == ["beta-ok"]


def test_model_ids_outside_latin1_travel_percent_encoded_in_headers(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream, tmp_path: Path
) -> None:
    name = "gámma-模型/v2"
    gamma = router.checkpoint.models[router.models.index("gamma")]
    renamed = lumivor.checkpoints.with_model(
        lumivor.checkpoints.without_model(router.checkpoint, "gamma"),
        name,
        (gamma.cost_per_1m_input_tokens, gamma.cost_per_1m_output_tokens),
        np.asarray(gamma.error_rates),
    )
    path = tmp_path / "renamed.json"
    lumivor.save_checkpoint(renamed, path)
    gateway = serve({"alpha": "ok", "beta": "ok", name: "ok"}, gateway={"checkpoint": path})
    encoded = "g%C3%A1mma-%E6%A8%A1%E5%9E%8B/v2"
    raw = client(gateway).chat.completions.with_raw_response.create(
        model="lumivor:1", messages=CHAT, extra_headers={"x-lumivor-models": encoded}
    )
    assert raw.headers["x-lumivor-model"] == encoded
    assert raw.parse().choices[0].message.content == f"answer from {name}-ok"
    assert upstream.names() == [f"{name}-ok"]


class MeetingEmbedder:
    """The checkpoint's embedder, but each call waits until a second call is under way: it can
    only return when the gateway embeds two requests at once, off its event loop."""

    def __init__(self, inner: Any) -> None:
        self.inner, self.spec, self.trust_remote_code = inner, inner.spec, False
        self.meeting = threading.Barrier(2, timeout=5)

    def embed(self, texts: Any) -> Any:
        self.meeting.wait()
        return self.inner.embed(texts)


def test_an_embedder_that_blocks_embeds_off_the_event_loop(
    upstream: FakeUpstream, checkpoint_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv(KEY_ENV, KEY)
    config = write_config(tmp_path, upstream.url, {"alpha": "ok", "beta": "ok", "gamma": "ok"})
    options = ServeOptions(GatewayOptions(checkpoint_path, config), reload_on_sighup=False)
    loaded = load_gateway(options.gateway)
    assert not loaded.blocking  # the bundled embedder runs on the loop
    source = lumivor.EmbeddingSource(embedder=MeetingEmbedder(loaded.router.embedder))
    gateway = dataclasses.replace(loaded, router=lumivor.Router(loaded.router.checkpoint, source))
    assert gateway.blocking
    with ServerThread(create_app(options, gateway)) as server:
        answers: list[int] = []
        calls = [
            threading.Thread(
                target=lambda: answers.append(post(server, {"model": "lumivor", "messages": CHAT}).status_code)
            )
            for _ in range(2)
        ]
        for call in calls:
            call.start()
        for call in calls:
            call.join()
    assert answers == [200, 200]


FAILURES = [("fail500", "5xx"), ("busy429", "429"), ("slow", "timeout"), ("closed", "connection")]


@pytest.mark.parametrize(
    ("failing", "reason", "stream"),
    [(f, r, s) for f, r in FAILURES for s in (False, True)]
    + [("stall", "timeout", True), ("empty", "connection", True)],
)
def test_each_failure_falls_back_to_the_next_model(
    serve: Serve, router: lumivor.Router, failing: str, reason: str, stream: bool
) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: failing, second: "ok", third: "ok"})
    body = {"model": "lumivor:0", "messages": CHAT, "stream": stream}
    with httpx.stream("POST", f"{gateway.url}/v1/chat/completions", json=body, timeout=20) as answer:
        text = answer.read().decode()
    assert answer.status_code == 200 and f"{second}-ok" in text
    assert answer.headers["x-lumivor-model"] == second and answer.headers["x-lumivor-attempts"] == "2"
    assert metric(gateway, f'lumivor_fallbacks_total{{model="{first}",reason="{reason}"}}') == 1


def test_an_upstream_at_its_concurrency_limit_is_passed_over(serve: Serve, router: lumivor.Router) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: "trickle", second: "ok", third: "ok"}, fields={first: {"max_concurrency": 1}})
    body = {"model": first, "messages": CHAT, "stream": True}
    with gateway.http.stream("POST", "/v1/chat/completions", json=body) as held:  # three seconds on the only slot
        chunks = held.iter_bytes()
        assert held.status_code == 200 and next(chunks)
        answer = post(gateway, {"model": "lumivor:0", "messages": CHAT})  # waits its timeout for the slot
        assert answer.headers["x-lumivor-model"] == second and answer.headers["x-lumivor-attempts"] == "2"
        assert answer.json()["choices"][0]["message"]["content"] == f"answer from {second}-ok"
        assert b"data: [DONE]" in b"".join(chunks)  # the held stream, unharmed
    assert metric(gateway, f'lumivor_fallbacks_total{{model="{first}",reason="timeout"}}') == 1


@pytest.mark.parametrize("max_attempts", [2, 3])
def test_when_every_attempt_fails_502_lists_them(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream, max_attempts: int
) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: "fail500", second: "busy429", third: "closed"}, gateway={"max_attempts": max_attempts})
    answer = post(gateway, {"model": "lumivor:0", "messages": CHAT})
    assert answer.status_code == 502 and answer.headers["x-lumivor-attempts"] == str(max_attempts)
    error = answer.json()["error"]
    assert error["type"] == "upstream_error" and error["code"] == "all_attempts_failed"
    expected = [
        {"model": first, "status": 500},
        {"model": second, "status": 429},
        {"model": third, "reason": "connection"},
    ]
    assert error["attempts"] == expected[:max_attempts]
    assert upstream.names() == [f"{first}-fail500", f"{second}-busy429"]  # nothing more than the limit
    with pytest.raises(openai.InternalServerError, match="every attempt failed"):
        client(gateway).chat.completions.create(model="lumivor:0", messages=CHAT)  # type: ignore[arg-type]


@pytest.mark.parametrize("stream", [False, True])
def test_client_errors_come_back_as_they_came(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream, stream: bool
) -> None:
    first = ranking(router, MATH_PROMPT, 0.0)[0]
    gateway = serve({"alpha": "ok", "beta": "ok", "gamma": "ok", first: "bad400"})
    answer = post(gateway, {"model": "lumivor:0", "messages": CHAT, "stream": stream})
    assert answer.status_code == 400 and answer.json()["error"]["message"] == "bad temperature"
    assert answer.headers["x-lumivor-model"] == first and len(upstream.calls) == 1


def test_no_fallback_once_a_stream_has_begun(serve: Serve, router: lumivor.Router, upstream: FakeUpstream) -> None:
    first = ranking(router, MATH_PROMPT, 0.0)[0]
    gateway = serve({"alpha": "ok", "beta": "ok", "gamma": "ok", first: "drop"})
    received = []
    with pytest.raises(openai.APIError, match="the answer is incomplete"):
        for chunk in client(gateway).chat.completions.create(model="lumivor:0", messages=CHAT, stream=True):  # type: ignore[arg-type]
            received.append(chunk.choices[0].delta.content)
    assert received == ["answer ", "from "] and upstream.names() == [f"{first}-drop"]
    assert metric(gateway, "lumivor_stream_errors_total") == 1


def test_retry_after_puts_an_upstream_on_a_cooldown(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream
) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: "busy429", second: "ok", third: "ok"})
    for _ in range(3):
        assert post(gateway, {"model": "lumivor:0", "messages": CHAT}).headers["x-lumivor-model"] == second
    # Only the first request tried the busy upstream; routing skipped it after its Retry-After.
    assert upstream.names() == [f"{first}-busy429", f"{second}-ok", f"{second}-ok", f"{second}-ok"]
    assert post(gateway, {"model": "lumivor:0", "messages": CHAT}, "route").json()["ranking"][0] == second
    assert metric(gateway, f'lumivor_cooldowns_total{{model="{first}"}}') == 1


def test_a_client_model_filter_holds_while_its_models_cool_down(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve({"alpha": "ok", "beta": "busy429", "gamma": "ok"})
    for _ in range(2):  # the first puts beta on a cooldown; the second may still ask only beta
        answer = post(gateway, {"model": "lumivor", "messages": CHAT}, **{"x-lumivor-models": "beta"})
        assert answer.status_code == 429 and answer.headers["x-lumivor-attempts"] == "1"
    assert upstream.names() == ["beta-busy429"] * 2


def test_repeated_failures_put_an_upstream_on_a_cooldown(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream
) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: "fail500", second: "ok", third: "ok"})
    for _ in range(5):
        post(gateway, {"model": "lumivor:0", "messages": CHAT})
    assert upstream.names().count(f"{first}-fail500") == 3  # three failures in a row, then skipped


@pytest.fixture
def everything_far(checkpoint_path: Any, tmp_path: Any) -> Any:
    """A copy of the checkpoint whose profile puts every cluster's 99th percentile at distance 0."""
    copy = tmp_path / "far.json"
    copy.write_bytes(checkpoint_path.read_bytes())
    checkpoint = lumivor.load_checkpoint(copy)
    n = checkpoint.n_clusters
    lumivor.Profile(distance_quantiles=lumivor.ood.distance_quantiles(checkpoint, list(range(n)), [0.0] * n)).save(copy)
    return copy


@pytest.mark.parametrize("ood_model", ["gamma", None])
def test_out_of_distribution_prompts(
    serve: Serve, router: lumivor.Router, everything_far: Any, ood_model: str | None
) -> None:
    top = {"ood_model": ood_model} if ood_model else {}
    gateway = serve(gateway={"checkpoint": everything_far}, **top)
    answer = post(gateway, {"model": "lumivor:1", "messages": CHAT})
    assert answer.headers["x-lumivor-ood"] == "1"
    trace = post(gateway, {"model": "lumivor:1", "messages": CHAT}, "route").json()
    assert trace["ood"] is True
    if ood_model:  # the configured model first, then the ranking at the asked bias
        expected = [ood_model, *(m for m in ranking(router, MATH_PROMPT, 1.0) if m != ood_model)]
        assert answer.headers["x-lumivor-cost-bias"] == "1"
    else:  # routed for quality alone
        expected = ranking(router, MATH_PROMPT, 0.0)
        assert answer.headers["x-lumivor-cost-bias"] == "0"
    assert trace["ranking"] == expected and answer.headers["x-lumivor-model"] == expected[0]
    assert metric(gateway, "lumivor_ood_flags_total") == 2


def test_training_prompts_are_mostly_in_distribution(serve: Serve) -> None:
    gateway = serve()
    flags = [post(gateway, {"model": "lumivor", "prompt": p}, "route").json()["ood"] for p in MATH + COOKING]
    assert sum(flags) <= 2  # the 99th percentile of each cluster


@pytest.mark.parametrize(
    ("authorization", "status"),
    [
        (None, 401),
        ("Bearer wrong-key", 401),
        ("Basic client-key-2", 401),
        ("Bearer client-key-1", 200),
        ("Bearer client-key-2", 200),
    ],
)
def test_client_keys(serve: Serve, authorization: str | None, status: int) -> None:
    gateway = serve(options={"client_keys": ("client-key-1", "client-key-2")})
    headers = {"authorization": authorization} if authorization else {}
    for path, body in (("chat/completions", {"model": "lumivor", "messages": CHAT}), ("route", {"prompt": "x"})):
        assert post(gateway, body, path, **headers).status_code == status
    assert httpx.get(f"{gateway.url}/v1/models", headers=headers).status_code == status
    assert httpx.get(f"{gateway.url}/healthz").status_code == 200


def test_the_official_client_with_a_client_key(serve: Serve) -> None:
    gateway = serve(options={"client_keys": ("client-key-1",)})
    with pytest.raises(openai.AuthenticationError):
        client(gateway, "nope").chat.completions.create(model="lumivor", messages=CHAT)  # type: ignore[arg-type]
    assert client(gateway, "client-key-1").models.list().data[0].id == "lumivor"


def test_body_size_limit(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve(options={"max_body_size": 2000})
    small = {"model": "lumivor", "messages": [{"role": "user", "content": "x" * 1000}]}
    large = {"model": "lumivor", "messages": [{"role": "user", "content": "x" * 3000}]}
    assert post(gateway, small).status_code == 200
    assert post(gateway, large).status_code == 413
    exact = json.dumps(small).encode()
    exact = exact.replace(b"x" * 1000, b"x" * (1000 + 2000 - len(exact)))
    for body, status in ((exact, 200), (exact.replace(b"xx", b"xxx", 1), 413)):  # the limit itself, one past it
        assert len(body) in (2000, 2001)
        assert gateway.http.post("/v1/chat/completions", content=body).status_code == status
    # Without a length up front (chunked), the limit holds while reading.
    chunks = iter([json.dumps(large).encode()[i : i + 500] for i in range(0, 3100, 500)])
    answer = httpx.post(f"{gateway.url}/v1/chat/completions", content=chunks, timeout=20)
    assert answer.status_code == 413 and len(upstream.calls) == 2


def test_concurrency_limit_answers_429(serve: Serve) -> None:
    gateway = serve({"alpha": "slow", "beta": "slow", "gamma": "slow"}, options={"max_concurrency": 1})
    start = threading.Barrier(4)
    answers: list[httpx.Response] = []

    def send() -> None:  # each holds its slot a second, until alpha's timeout
        start.wait()
        answers.append(post(gateway, {"model": "alpha", "messages": CHAT}))

    threads = [threading.Thread(target=send) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    refused = [a for a in answers if a.status_code == 429]
    assert refused and {a.status_code for a in answers} == {429, 502}
    assert refused[0].headers["retry-after"] == "1" and refused[0].json()["error"]["type"] == "rate_limit_error"


@pytest.mark.parametrize(
    ("body", "headers", "status", "message"),
    [
        ({"messages": CHAT}, {}, 400, "'model' is missing"),
        ({"model": "nope", "messages": CHAT}, {}, 404, "the model 'nope' does not exist"),
        ({"model": "lumivor:bogus", "messages": CHAT}, {}, 400, "'bogus' is neither a number in [0, 1] nor a preset"),
        ({"model": "lumivor:nan", "messages": CHAT}, {}, 400, "cost bias nan is not a number in [0, 1]"),
        ({"model": "lumivor:1.5", "messages": CHAT}, {}, 400, "cost bias 1.5 is not a number in [0, 1]"),
        ({"model": "lumivor", "messages": CHAT}, {"x-lumivor-cost-bias": "cheap"}, 400, "neither a number in"),
        ({"model": "lumivor", "messages": CHAT}, {"x-lumivor-models": "alpha,omega"}, 400, "'omega' is not a routed"),
        ({"model": "lumivor", "messages": [{"role": "system", "content": "x"}]}, {}, 400, "no user message"),
        ({"model": "lumivor", "messages": "hi"}, {}, 400, "must be a list"),
    ],
)
def test_bad_requests_say_what_is_wrong(
    serve: Serve, upstream: FakeUpstream, body: dict[str, Any], headers: dict[str, str], status: int, message: str
) -> None:
    gateway = serve()
    answer = post(gateway, body, **headers)
    assert answer.status_code == status and message in answer.json()["error"]["message"]
    assert not upstream.calls


@pytest.mark.parametrize("log_prompts", [False, True])
def test_request_logs_are_json_lines_without_prompts_or_keys(
    serve: Serve, caplog: pytest.LogCaptureFixture, log_prompts: bool
) -> None:
    gateway = serve({"alpha": "fail500", "beta": "ok", "gamma": "ok"}, options={"log_prompts": log_prompts})
    with caplog.at_level(logging.INFO, logger="lumivor.serve"):
        post(gateway, {"model": "lumivor:0", "messages": CHAT}, **{"x-request-id": "req-1"})
        post(gateway, {"model": "alpha", "messages": CHAT})
    records = [json.loads(r.getMessage()) for r in caplog.records if r.name == "lumivor.serve"]
    records = [r for r in records if "endpoint" in r]  # the requests', not the start's
    assert [r["id"] for r in records][0] == "req-1" and len(records) == 2
    assert {"endpoint", "status", "model", "attempts", "ms"} <= set(records[0])
    assert ("prompt" in records[0]) == log_prompts
    assert (MATH_PROMPT in caplog.text) == log_prompts
    assert KEY not in caplog.text and KEY not in httpx.get(f"{gateway.url}/metrics").text
    assert records[1]["status"] == 502 and records[1]["attempts"] == [{"model": "alpha", "status": 500}]


IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}
CONVERSATION = [
    {"role": "system", "content": "be brief"},
    {"role": "user", "content": MATH[0]},
    {"role": "assistant", "content": "an answer that is not embedded"},
    {"role": "user", "content": [{"type": "text", "text": COOKING[0]}, IMAGE, {"type": "text", "text": "thanks"}]},
]


@pytest.mark.parametrize(
    ("route_on", "body", "embedded"),
    [
        ("last-user", {"messages": CONVERSATION}, f"{COOKING[0]}\nthanks"),
        ("conversation", {"messages": CONVERSATION}, f"{MATH[0]}\n\n{COOKING[0]}\nthanks"),
        ("last-user", {"prompt": MATH[1]}, MATH[1]),
        ("last-user", {"prompt": [MATH[1], COOKING[1]]}, f"{MATH[1]}\n\n{COOKING[1]}"),
    ],
)
def test_what_is_embedded(
    serve: Serve, router: lumivor.Router, route_on: str, body: dict[str, Any], embedded: str
) -> None:
    gateway = serve(gateway={"route_on": route_on})
    trace = post(gateway, {"model": "lumivor", **body}, "route").json()
    decision = router.decisions(router.vectors([embedded]), [0.5], models=["alpha", "beta", "gamma"])[0]
    assert (trace["cluster_id"], trace["cluster_distance"]) == (decision.cluster_id, decision.cluster_distance)
