"""What a hostile or broken client or upstream must not do to the gateway: leak its slots, hold
its descriptors, reach other origins, fill its memory, pass garbage or keys on as answers."""

from __future__ import annotations

import json
import socket
import time
from collections.abc import Callable
from typing import Any
from urllib.parse import quote

import httpx
import openai
import pytest

import lumivor
from conftest import KEY_ENV
from servers import HUGE, FakeUpstream, ServerThread

Serve = Callable[..., ServerThread]
MATH_PROMPT = "What is the derivative of x^7 plus 4x?"
CHAT = [{"role": "user", "content": MATH_PROMPT}]
SMALL_ANSWERS = {"max_answer_size": HUGE // 3}


def ranking(router: lumivor.Router, text: str, bias: float) -> list[str]:
    decision = router.decisions(router.vectors([text]), [bias])[0]
    return [decision.selected_model, *decision.alternatives]


def metric(gateway: ServerThread, name: str) -> float:
    text = gateway.http.get("/metrics").text
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(name))


def raw(gateway: ServerThread, data: bytes, wait: float = 5.0) -> bytes:
    """Send bytes on a connection of its own; what the gateway answers before it closes (or `wait` passes)."""
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=wait) as sock:
        sock.sendall(data)
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except TimeoutError:
            pass
    return received


@pytest.mark.parametrize(
    ("failing", "reason", "stream"),
    [
        ("timeout408", "408", False),
        ("html", "invalid", False),
        ("html", "invalid", True),
        ("badjson", "invalid", False),
        ("huge", "too_large", False),
        ("moved", "302", False),
        ("reposted", "307", True),
    ],
)
def test_answers_that_are_not_answers_fall_back(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream, failing: str, reason: str, stream: bool
) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: failing, second: "ok", third: "ok"}, options=SMALL_ANSWERS)
    answer = gateway.http.post("/v1/chat/completions", json={"model": "lumivor:0", "messages": CHAT, "stream": stream})
    assert answer.status_code == 200 and f"{second}-ok" in answer.text
    assert answer.headers["x-lumivor-model"] == second and answer.headers["x-lumivor-attempts"] == "2"
    assert metric(gateway, f'lumivor_fallbacks_total{{model="{first}",reason="{reason}"}}') == 1
    assert "/internal" not in [c["path"] for c in upstream.calls]  # a redirect is never followed


@pytest.mark.parametrize(
    ("behaviour", "fields", "cause"),
    [
        ("nodone", {}, "before [DONE]"),
        ("stallafter", {"read_timeout": 1}, "stream failed"),
        ("hugeline", {}, "an event larger than"),
        ("drop", {}, "stream failed"),
    ],
)
def test_a_stream_cut_after_its_start_ends_with_an_error_event(
    serve: Serve, router: lumivor.Router, upstream: FakeUpstream, behaviour: str, fields: dict[str, Any], cause: str
) -> None:
    first = ranking(router, MATH_PROMPT, 0.0)[0]
    gateway = serve({"alpha": "ok", "beta": "ok", "gamma": "ok", first: behaviour}, fields={first: fields},
                    options=SMALL_ANSWERS)  # fmt: skip
    body = {"model": "lumivor:0", "messages": CHAT, "stream": True}
    with gateway.http.stream("POST", "/v1/chat/completions", json=body) as answer:
        text = answer.read().decode()
    assert answer.status_code == 200 and '"code": "stream_failed"' in text and cause in text
    assert len(text) < HUGE // 2 and upstream.names() == [f"{first}-{behaviour}"]  # never asked twice
    assert metric(gateway, "lumivor_stream_errors_total") == 1


def test_an_answer_that_keeps_coming_is_not_cut_or_asked_twice(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve({"alpha": "steady", "beta": "ok", "gamma": "ok"})  # its body takes 2 s; the timeout is 1 s
    answer = gateway.http.post("/v1/chat/completions", json={"model": "alpha", "messages": CHAT})
    assert answer.status_code == 200 and answer.json()["choices"][0]["message"]["content"] == "answer from alpha-steady"
    assert upstream.names() == ["alpha-steady"]


def test_compressed_answers_reach_the_client_readable(serve: Serve, upstream: FakeUpstream) -> None:
    gateway = serve({"alpha": "gzip", "beta": "ok", "gamma": "ok"})
    answer = gateway.http.post(
        "/v1/chat/completions", json={"model": "alpha", "messages": CHAT}, headers={"accept-encoding": "gzip"}
    )
    assert answer.json()["choices"][0]["message"]["content"] == "answer from alpha-gzip"
    assert upstream.calls[0]["headers"]["accept-encoding"] == "identity"
    official = openai.OpenAI(base_url=f"{gateway.url}/v1", api_key="unused", max_retries=0)
    reply = official.chat.completions.create(model="beta", messages=CHAT)  # type: ignore[arg-type]
    assert reply.choices[0].message.content == "answer from beta-ok"


def test_when_every_model_is_rate_limited_the_client_gets_429(serve: Serve, router: lumivor.Router) -> None:
    first, second, third = ranking(router, MATH_PROMPT, 0.0)
    gateway = serve({first: "busy429-30", second: "busy429-5", third: "busy429-12"})
    answer = gateway.http.post("/v1/chat/completions", json={"model": "lumivor:0", "messages": CHAT})
    assert answer.status_code == 429 and answer.headers["retry-after"] == "5"
    assert answer.json()["error"]["message"] == "retry in 5"  # the upstream's own body
    assert answer.headers["x-ratelimit-remaining-requests"] == "0" and answer.headers["x-lumivor-attempts"] == "3"
    official = openai.OpenAI(base_url=f"{gateway.url}/v1", api_key="unused", max_retries=0)
    with pytest.raises(openai.RateLimitError):
        official.chat.completions.create(model="lumivor:0", messages=CHAT)  # type: ignore[arg-type]


@pytest.mark.parametrize(("given", "kept"), [("req-1", True), ("x" * 50_000, False), ("a b\tc", False)])
def test_headers_pass_back_and_the_request_id_goes_on(
    serve: Serve, upstream: FakeUpstream, given: str, kept: bool
) -> None:
    gateway = serve({"alpha": "headers", "beta": "ok", "gamma": "ok"})
    answer = gateway.http.post("/v1/chat/completions", json={"model": "alpha", "messages": CHAT},
                               headers={"x-request-id": given})  # fmt: skip
    assert answer.status_code == 200
    assert answer.headers["x-ratelimit-remaining-tokens"] == "99" and answer.headers["openai-processing-ms"] == "7"
    assert answer.headers["x-lumivor-upstream-request-id"] == "up-1"
    assert (answer.headers["x-request-id"] == given) is kept and len(answer.headers["x-request-id"]) <= 128
    assert upstream.calls[0]["headers"]["x-request-id"] == answer.headers["x-request-id"]


def test_an_upstream_error_that_repeats_the_key_is_masked(serve: Serve, monkeypatch: pytest.MonkeyPatch) -> None:
    key = 'sk-"quoted"/and+plus'  # a key that JSON and URLs quote differently
    monkeypatch.setenv(KEY_ENV, key)
    gateway = serve({"alpha": "echokey", "beta": "ok", "gamma": "ok"})
    answer = gateway.http.post("/v1/chat/completions", json={"model": "alpha", "messages": CHAT})
    assert answer.status_code == 401 and "bad key ***" in answer.json()["error"]["message"]
    for form in (key, json.dumps(key)[1:-1], quote(key, safe="")):
        assert form not in answer.text


@pytest.mark.parametrize("stream", [False, True])
def test_a_client_that_leaves_cancels_the_upstream_call(serve: Serve, upstream: FakeUpstream, stream: bool) -> None:
    gateway = serve({"alpha": "hang", "beta": "ok", "gamma": "ok"}, fields={"alpha": {"timeout": 30}})
    body = {"model": "alpha", "messages": CHAT, "stream": stream}
    with pytest.raises(httpx.ReadTimeout):
        with httpx.stream("POST", f"{gateway.url}/v1/chat/completions", json=body, timeout=0.5) as answer:
            answer.read()
    deadline = time.monotonic() + 5
    while not upstream.left and time.monotonic() < deadline:
        time.sleep(0.05)
    assert upstream.left == ["alpha-hang"]  # the gateway let go of the upstream at once
    assert metric(gateway, "lumivor_in_flight") == 0
    assert metric(gateway, 'lumivor_requests_total{endpoint="chat/completions",status="499"}') == 1


FAILING = {"alpha": "fail500", "beta": "fail500", "gamma": "fail500"}
ROUTED = {"model": "lumivor:0", "messages": CHAT}
# The gateway's own error answers: (path, upstream behaviours, options, body, headers, status, code, headers expected)
OWN_ERRORS = [
    ("chat/completions", None, {}, {"model": "nonesuch", "messages": CHAT}, {}, 404, "model_not_found", {}),
    ("route", None, {}, {"model": "alpha", "messages": CHAT}, {}, 400, None, {}),
    ("chat/completions", None, {}, ROUTED, {"x-lumivor-max-cost": "-1"}, 400, None, {}),
    ("models", None, {"client_keys": ("k-1",)}, None, {"authorization": "Bearer k-2"}, 401, "invalid_api_key", {}),
    (
        "chat/completions", FAILING, {}, ROUTED, {}, 502, "all_attempts_failed",
        {"x-lumivor-attempts": "3", "x-lumivor-cost-bias": "0"},
    ),
]  # fmt: skip


@pytest.mark.parametrize(
    ("path", "behaviours", "options", "body", "headers", "status", "code", "expected"),
    OWN_ERRORS,
    ids=[f"{case[0]}-{case[5]}" for case in OWN_ERRORS],
)
def test_the_gateways_own_errors_carry_the_request_and_count_once(
    serve: Serve,
    path: str,
    behaviours: dict[str, str] | None,
    options: dict[str, object],
    body: dict[str, object] | None,
    headers: dict[str, str],
    status: int,
    code: str | None,
    expected: dict[str, str],
) -> None:
    gateway = serve(behaviours, options=options)
    sent = {"x-request-id": "own-1", **headers}
    if body is None:
        answer = gateway.http.get(f"/v1/{path}", headers=sent)
    else:
        answer = gateway.http.post(f"/v1/{path}", json=body, headers=sent)
    assert answer.status_code == status and answer.json()["error"]["code"] == code
    assert answer.headers["x-request-id"] == "own-1"
    assert {name: answer.headers.get(name) for name in expected} == expected
    assert metric(gateway, f'lumivor_requests_total{{endpoint="{path}",status="{status}"}}') == 1
    assert metric(gateway, "lumivor_in_flight") == 0


NESTED = b"[" * 100_000 + b"]" * 100_000


@pytest.mark.parametrize("path", ["route", "chat/completions"])
def test_refused_bodies_leak_no_slot(serve: Serve, upstream: FakeUpstream, path: str) -> None:
    gateway = serve(options={"max_concurrency": 3})
    for body, message in (
        (NESTED, "nested too deeply"),
        (b'{"model": "lumivor", "prompt": NaN}', "not JSON"),
        (b'{"model": "lumivor", "temperature": Infinity, "prompt": "x"}', "not JSON"),
    ):
        answer = gateway.http.post(f"/v1/{path}", content=body, headers={"content-type": "application/json"})
        assert answer.status_code == 400 and message in answer.json()["error"]["message"]
    head = f"POST /v1/{path} HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 1000\r\n\r\n"
    for _ in range(6):  # clients that leave mid-body, twice the concurrency limit
        raw(gateway, head.encode() + b'{"model": ', wait=0.2)
    time.sleep(0.2)
    assert metric(gateway, "lumivor_in_flight") == 0
    good = gateway.http.post(f"/v1/{path}", json={"model": "lumivor", "messages": CHAT})
    assert good.status_code == 200 and not upstream.calls[1:]


def test_slow_clients_are_cut_off(serve: Serve) -> None:
    gateway = serve(options={"header_timeout": 0.5, "body_timeout": 0.5})
    started = time.monotonic()
    assert raw(gateway, b"POST /v1/route HTTP/1.1\r\nhost: x\r\n") == b""  # headers never finished: closed
    assert time.monotonic() - started < 4
    head = b"POST /v1/route HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n"
    answer = raw(gateway, head + b'{"prompt": ')
    assert answer.startswith(b"HTTP/1.1 408") and b'"body_timeout"' in answer
    assert gateway.http.post("/v1/route", json={"prompt": MATH_PROMPT}).status_code == 200


@pytest.mark.parametrize(
    ("request_bytes", "status", "message"),
    [
        (b"GET /v1/chat/completions HTTP/1.1\r\nhost: x\r\n\r\n", 405, "GET is not allowed here"),
        (b"POST /v2/nothing HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n", 404, "no such endpoint"),
        (b"NONSENSE\r\n\r\n", 400, "not valid HTTP"),
    ],
)
def test_http_errors_are_openai_errors(serve: Serve, request_bytes: bytes, status: int, message: str) -> None:
    answer = raw(serve(), request_bytes, wait=2)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(f"HTTP/1.1 {status}".encode()) and b"application/json" in head.lower()
    assert message in json.loads(body)["error"]["message"]


def test_readiness_shows_files_only_to_the_admin(serve: Serve) -> None:
    gateway = serve(options={"admin_token": "admin-1"})
    public = gateway.http.get("/readyz").json()
    assert public["ready"] and "checkpoint" not in public and "upstreams" not in public
    admin = gateway.http.get("/readyz", headers={"authorization": "Bearer admin-1"}).json()
    assert admin["checkpoint"].endswith("router.json")
