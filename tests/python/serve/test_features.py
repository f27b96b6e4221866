"""What teams ask of the gateway, over real HTTP: the Responses API, cost caps, capabilities,
sticky sessions and embeddings passed on."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import openai
import pytest

import lumivor
from conftest import COOKING
from servers import FakeUpstream, ServerThread

Serve = Callable[..., ServerThread]
MATH_PROMPT = "What is the derivative of x^7 plus 4x?"
CHAT = [{"role": "user", "content": MATH_PROMPT}]
IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}


def client(gateway: ServerThread) -> openai.OpenAI:
    return openai.OpenAI(base_url=f"{gateway.url}/v1", api_key="unused", max_retries=0, timeout=20)


def best(router: lumivor.Router, text: str, bias: float, models: list[str] | None = None) -> str:
    return router.decisions(router.vectors([text]), [bias], models=models)[0].selected_model


def route(gateway: ServerThread, body: dict[str, Any], **headers: str) -> Any:
    return gateway.http.post("/v1/route", json={"model": "lumivor:0", **body}, headers=headers)


@pytest.mark.parametrize(
    "given", [MATH_PROMPT, [{"role": "user", "content": [{"type": "input_text", "text": MATH_PROMPT}]}]]
)
def test_the_responses_api_plain_and_streamed(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream, given: Any
) -> None:
    first = best(router, MATH_PROMPT, 0.0)
    second = router.decisions(router.vectors([MATH_PROMPT]), [0.0])[0].alternatives[0]
    gateway = serve({"alpha": "ok", "beta": "ok", "gamma": "ok", first: "fail500"})
    raw = client(gateway).responses.with_raw_response.create(model="lumivor:0", input=given)
    assert raw.parse().output_text == f"answer from {second}-ok"
    assert raw.headers["x-lumivor-model"] == second and raw.headers["x-lumivor-attempts"] == "2"
    assert float(raw.headers["x-lumivor-cost"]) == pytest.approx(
        (10 * lumivor_price(router, second)[0] + 20 * lumivor_price(router, second)[1]) / 1e6
    )
    events = list(client(gateway).responses.create(model="lumivor:0", input=given, stream=True))
    assert [e.type for e in events][-1] == "response.completed"
    assert "".join(e.delta for e in events if e.type == "response.output_text.delta") == f"answer from {second}-ok"
    assert {c["path"] for c in upstream.calls} == {"/v1/responses"}


def lumivor_price(router: lumivor.Router, model: str) -> tuple[float, float]:
    found = router.checkpoint.models[router.models.index(model)]
    return found.cost_per_1m_input_tokens, found.cost_per_1m_output_tokens


def test_a_responses_stream_without_its_last_event_ends_with_an_error(serve: Serve, router: lumivor.Router) -> None:
    gateway = serve({"alpha": "nodone", "beta": "nodone", "gamma": "nodone"})
    answer = gateway.http.post("/v1/responses", json={"model": "alpha", "input": MATH_PROMPT, "stream": True})
    assert "before response.completed" in answer.text and '"code": "stream_failed"' in answer.text


@pytest.fixture
def with_lengths(checkpoint_path: Path, tmp_path: Path) -> Path:
    """A copy of the checkpoint whose models write 1,000 tokens an answer."""
    copy = tmp_path / "lengths.json"
    copy.write_bytes(checkpoint_path.read_bytes())
    lumivor.Profile(output_tokens={"alpha": 1000, "beta": 1000, "gamma": 1000}).save(copy)
    return copy


@pytest.mark.parametrize(
    ("cap", "body", "allowed"),
    [
        (None, {}, ["alpha", "beta", "gamma"]),
        ("0.01", {}, ["beta", "gamma"]),  # alpha's 1,000 tokens cost $0.03
        ("0.001", {}, ["gamma"]),
        ("0.001", {"max_tokens": 10}, ["alpha", "beta", "gamma"]),  # a short answer fits again
        ("0.0001", {}, None),
    ],
)
def test_a_cost_cap_leaves_out_dear_models_before_the_choice(
    serve: Serve, router: lumivor.Router, with_lengths: Path, cap: str | None, body: dict[str, Any],
    allowed: list[str] | None,
) -> None:  # fmt: skip
    gateway = serve(gateway={"checkpoint": with_lengths})
    headers = {} if cap is None else {"x-lumivor-max-cost": cap}
    answer = route(gateway, {"messages": CHAT, **body}, **headers)
    if allowed is None:
        assert answer.status_code == 400
        assert answer.json()["error"]["message"] == (
            "no model fits the cost cap of $0.0001: the cheapest expected cost is $0.00030095 (gamma)"
        )
        return
    trace = answer.json()
    assert sorted(trace["ranking"]) == allowed and trace["ranking"][0] == best(router, MATH_PROMPT, 0.0, allowed)
    tokens = len(MATH_PROMPT) / 4
    price = lumivor_price(router, "alpha")
    output = min(1000, body.get("max_tokens", 1000))
    assert trace["expected_costs"]["alpha"] == pytest.approx((tokens * price[0] + output * price[1]) / 1e6)
    answered = gateway.http.post("/v1/chat/completions", json={"model": "lumivor:0", "messages": CHAT, **body},
                                 headers=headers)  # fmt: skip
    chosen = answered.headers["x-lumivor-model"]
    assert chosen == trace["ranking"][0]
    if cap is None:  # the expected cost is worked out only where a cap asks for it
        assert "x-lumivor-expected-cost" not in answered.headers
    else:
        assert float(answered.headers["x-lumivor-expected-cost"]) == pytest.approx(trace["expected_costs"][chosen])


def test_the_configured_cap_is_a_default_the_header_overrides(serve: Serve, with_lengths: Path) -> None:
    gateway = serve(gateway={"checkpoint": with_lengths}, max_cost=0.001)
    assert route(gateway, {"messages": CHAT}).json()["ranking"] == ["gamma"]
    assert "alpha" in route(gateway, {"messages": CHAT}, **{"x-lumivor-max-cost": "1"}).json()["ranking"]
    assert route(gateway, {"messages": CHAT}, **{"x-lumivor-max-cost": "-1"}).status_code == 400


CAPABLE = {"alpha": {"capabilities": ["tools"], "context_window": 100}, "beta": {"capabilities": ["vision",
           "json_schema"]}}  # fmt: skip
TOOLS = [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]


@pytest.mark.parametrize(
    ("body", "candidates"),
    [
        ({"messages": CHAT}, {"alpha", "beta", "gamma"}),
        ({"messages": CHAT, "tools": TOOLS}, {"alpha", "gamma"}),  # gamma declares nothing: taken as able
        (
            {"messages": [{"role": "user", "content": [{"type": "text", "text": MATH_PROMPT}, IMAGE]}]},
            {"beta", "gamma"},
        ),
        ({"messages": CHAT, "response_format": {"type": "json_schema", "json_schema": {}}}, {"beta", "gamma"}),
        ({"messages": CHAT, "modalities": ["text", "audio"]}, {"gamma"}),
        ({"messages": [{"role": "user", "content": MATH_PROMPT * 12}]}, {"beta", "gamma"}),  # past alpha's window
        ({"input": [{"role": "user", "content": [{"type": "input_image", "image_url": "x"}]}]}, {"beta", "gamma"}),
    ],
)
def test_capabilities_leave_out_models_that_lack_them(serve: Serve, body: dict[str, Any], candidates: set[str]) -> None:
    gateway = serve(fields=CAPABLE)
    assert set(route(gateway, body).json()["ranking"]) == candidates


def test_a_request_no_model_can_take_names_what_it_needs(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve(fields=CAPABLE)
    body = {"model": "lumivor", "messages": CHAT, "tools": TOOLS}
    answer = gateway.http.post("/v1/chat/completions", json=body, headers={"x-lumivor-models": "beta"})
    assert answer.status_code == 400 and answer.json()["error"]["code"] == "no_candidate"
    assert "it needs tools" in answer.json()["error"]["message"] and not upstream.calls


def test_an_image_alone_is_routed_by_what_it_needs(serve: Serve, router: lumivor.Router) -> None:
    gateway = serve(fields=CAPABLE, ood_model="gamma")
    body = {"model": "lumivor", "messages": [{"role": "user", "content": [IMAGE]}]}
    answer = gateway.http.post("/v1/chat/completions", json=body)
    assert answer.status_code == 200 and answer.headers["x-lumivor-model"] == "gamma"  # the ood model, able
    assert "x-lumivor-cluster" not in answer.headers
    trace = route(serve(fields=CAPABLE), {"messages": body["messages"]}).json()
    errors = {m.model_id: sum(m.error_rates) for m in router.checkpoint.models}
    assert trace["ranking"] == sorted(["beta", "gamma"], key=errors.__getitem__)  # quality alone


def test_sticky_sessions_keep_their_model_and_move_when_they_must(serve: Serve, router: lumivor.Router) -> None:
    gateway = serve(options={"sticky": True})
    bias = "0.5"  # where the math prompt goes to gamma and the cooking one to beta
    assert (best(router, MATH_PROMPT, 0.5), best(router, COOKING[4], 0.5)) == ("gamma", "beta")

    def ask(text: str, session: str | None = None, **extra: Any) -> Any:
        headers = {"x-lumivor-cost-bias": extra.pop("bias", bias), **extra.pop("headers", {})}
        if session is not None:
            headers["x-session-id"] = session
        body = {"model": "lumivor", "messages": [{"role": "user", "content": text}], **extra}
        return gateway.http.post("/v1/chat/completions", json=body, headers=headers)

    first = ask(MATH_PROMPT, "s1")
    assert first.headers["x-lumivor-model"] == "gamma" and "x-lumivor-sticky" not in first.headers
    kept = ask(COOKING[4], "s1")
    assert kept.headers["x-lumivor-model"] == "gamma" and kept.headers["x-lumivor-sticky"] == "1"
    assert ask(COOKING[4], "s2").headers["x-lumivor-model"] == "beta"  # another session
    assert ask(COOKING[4]).headers["x-lumivor-model"] == "beta"  # no session
    assert ask(COOKING[4], "s3", user="s1").headers["x-lumivor-model"] == "beta"  # the header names the session
    assert ask(COOKING[4], None, user="s1").headers["x-lumivor-model"] == "gamma"  # else the body's user
    # Another cost bias routes afresh; a filter without the session's model moves it.
    assert "x-lumivor-sticky" not in ask(COOKING[4], "s1", bias="0.1").headers
    moved = ask(COOKING[4], "s1", headers={"x-lumivor-models": "alpha,beta"})
    assert moved.headers["x-lumivor-model"] == "beta" and "x-lumivor-sticky" not in moved.headers
    assert ask(MATH_PROMPT, "s1").headers["x-lumivor-model"] == "beta"  # the session moved with it
    text = gateway.http.get("/metrics").text
    assert "lumivor_sticky_total 3.0" in text


def test_embeddings_are_passed_to_the_configured_endpoint(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve(embeddings={"base_url": f"{upstream.url}/v1", "model": "embedder-1"})
    result = client(gateway).embeddings.create(model="anything", input=["a", "b"])
    assert [d.embedding for d in result.data] == [[0.5, 0.25]] * 2
    assert upstream.calls[0]["body"]["model"] == "embedder-1"
    missing = serve().http.post("/v1/embeddings", json={"model": "x", "input": "a"})
    assert missing.status_code == 404 and "no embeddings endpoint" in missing.json()["error"]["message"]
