"""The gateway's decision log over real HTTP: one row per routed request however it ends, feedback, spend."""

from __future__ import annotations

import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import httpx
import numpy as np
import openai
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.cli.serve import serve_command
from lumivor.serve.app import Service
from lumivor.store import DecisionRecord, Store, checkpoint_sha256, read_decisions
from conftest import PRICES
from servers import FakeUpstream, ServerThread

Serve = Callable[..., ServerThread]
PROMPT = "What is the derivative of x^7 plus 4x?"
CHAT = [{"role": "user", "content": PROMPT}]
ROUTED = {"model": "lumivor:0", "messages": CHAT}


def client(gateway: ServerThread, key: str = "unused") -> openai.OpenAI:
    return openai.OpenAI(base_url=f"{gateway.url}/v1", api_key=key, max_retries=0, timeout=20)


def service(gateway: ServerThread) -> Service:
    found: Service = gateway.server.config.app.state.service
    return found


def rows(gateway: ServerThread, path: Path, count: int) -> list[DecisionRecord]:
    """The log's rows once `count` are written (a stream's row is queued just after its last byte)."""
    log = service(gateway).decision_log
    assert log is not None
    deadline = time.monotonic() + 10
    found: list[DecisionRecord] = []
    for _ in range(200):
        log.writer.flush(2.0)
        with Store(path) as store:
            found = list(read_decisions(store))
        if len(found) >= count or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(found) == count
    return found


def metric(gateway: ServerThread, name: str) -> float:
    """A sample's value by its exact name and labels; 0 when it is not there."""
    for line in gateway.http.get("/metrics").text.splitlines():
        if line.rsplit(" ", 1)[0] == name:
            return float(line.rsplit(" ", 1)[1])
    return 0.0


def price(model: str, tokens_in: int, tokens_out: int) -> float:
    return (tokens_in * PRICES[model].input + tokens_out * PRICES[model].output) / 1e6


def quality_ranking(router: lumivor.Router) -> list[str]:
    decision = router.decisions(router.vectors([PROMPT]), [0.0])[0]
    return [decision.selected_model, *decision.alternatives]


@pytest.fixture
def store_path(tmp_path: Path) -> Path:
    return tmp_path / "decisions.sqlite"


@pytest.fixture
def logged(serve: Serve, store_path: Path) -> Callable[..., ServerThread]:
    """serve(...) with the decision log in an SQLite file."""

    def start(behaviours: dict[str, str] | None = None, **options: Any) -> ServerThread:
        return serve(behaviours, options={"store": str(store_path), **options})

    return start


def test_an_answered_request_is_logged_whole(
    logged: Callable[..., ServerThread], store_path: Path, router: lumivor.Router, checkpoint_path: Path
) -> None:
    gateway = logged()
    answer = client(gateway).chat.completions.with_raw_response.create(model="lumivor:0", messages=CHAT)
    [row] = rows(gateway, store_path, 1)
    ranking = quality_ranking(router)
    decision = router.decisions(router.vectors([PROMPT]), [0.0])[0]
    assert row.request_id == answer.headers["x-request-id"]
    assert row.checkpoint_sha256 == checkpoint_sha256(checkpoint_path)
    assert list(row.ranking) == ranking
    assert (row.chosen_model, row.answered_model, row.chosen_probability) == (ranking[0], ranking[0], 1.0)
    assert (row.cluster, row.cost_bias, row.ood) == (decision.cluster_id, 0.0, False)
    assert row.distance == pytest.approx(decision.cluster_distance, rel=1e-5)
    assert (row.attempts, row.status, row.stream_cut) == (1, 200, False)
    assert (row.input_tokens, row.output_tokens) == (1, 3)
    assert row.cost_usd == pytest.approx(price(ranking[0], 1, 3))
    assert row.latency_ms is not None and row.latency_ms > 0
    vector = row.vector()
    assert vector is not None
    np.testing.assert_allclose(vector, router.vectors([PROMPT])[0], atol=2e-3)
    assert row.prompt is None


@pytest.mark.parametrize(
    ("behaviours", "body", "status", "answered", "attempts", "stream_cut"),
    [
        ({"alpha": "fail500", "beta": "ok", "gamma": "ok"}, ROUTED, 200, "second", 2, False),
        ({"alpha": "fail500", "beta": "fail500", "gamma": "fail500"}, ROUTED, 502, None, 3, False),
        ({"alpha": "ok", "beta": "ok", "gamma": "ok"}, {**ROUTED, "stream": True}, 200, "first", 1, False),
        ({"alpha": "drop", "beta": "drop", "gamma": "drop"}, {**ROUTED, "stream": True}, 200, "first", 1, True),
        (
            {"alpha": "ok", "beta": "ok", "gamma": "ok"},
            {"model": "lumivor:0", "prompt": PROMPT},
            200,
            "first",
            1,
            False,
        ),
    ],
    ids=["fallback", "all-failed", "stream", "stream-dropped", "completion"],
)
def test_one_row_whatever_happens(
    logged: Callable[..., ServerThread],
    store_path: Path,
    router: lumivor.Router,
    behaviours: dict[str, str],
    body: dict[str, Any],
    status: int,
    answered: str | None,
    attempts: int,
    stream_cut: bool,
) -> None:
    gateway = logged(behaviours)
    path = "completions" if "prompt" in body else "chat/completions"
    with gateway.http.stream("POST", f"/v1/{path}", json=body) as answer:
        answer.read()
    assert answer.status_code == status
    [row] = rows(gateway, store_path, 1)
    ranking = quality_ranking(router)
    expected = {"first": ranking[0], "second": ranking[1], None: None}[answered]
    assert (row.request_id, row.status, row.attempts) == (answer.headers["x-request-id"], status, attempts)
    assert (row.chosen_model, row.answered_model, row.stream_cut) == (ranking[0], expected, stream_cut)


def test_a_client_that_leaves_is_logged(
    logged: Callable[..., ServerThread], store_path: Path, upstream: FakeUpstream
) -> None:
    gateway = logged({"alpha": "hang", "beta": "hang", "gamma": "hang"})
    with pytest.raises(httpx.ReadTimeout):
        httpx.post(f"{gateway.url}/v1/chat/completions", json=ROUTED, headers={"x-request-id": "gone-1"}, timeout=0.5)
    [row] = rows(gateway, store_path, 1)
    assert (row.request_id, row.status, row.answered_model, row.stream_cut) == ("gone-1", 499, None, False)


def test_a_stream_whose_client_leaves_is_cut(logged: Callable[..., ServerThread], store_path: Path) -> None:
    gateway = logged({"alpha": "hang", "beta": "hang", "gamma": "hang"}, log_prompts=True)
    body = {**ROUTED, "stream": True}
    with pytest.raises(httpx.ReadTimeout):
        with httpx.stream("POST", f"{gateway.url}/v1/chat/completions", json=body, timeout=0.5) as answer:
            answer.read()
    [row] = rows(gateway, store_path, 1)
    assert (row.status, row.stream_cut, row.prompt) == (499, True, PROMPT)


@pytest.mark.parametrize(("log_embeddings", "log_prompts"), [(False, True), (True, False)])
def test_embeddings_and_prompts_only_when_asked(
    logged: Callable[..., ServerThread], store_path: Path, log_embeddings: bool, log_prompts: bool
) -> None:
    gateway = logged(log_embeddings=log_embeddings, log_prompts=log_prompts)
    client(gateway).chat.completions.create(model="lumivor", messages=CHAT)
    [row] = rows(gateway, store_path, 1)
    assert (row.embedding is not None, row.prompt == PROMPT) == (log_embeddings, log_prompts)


def test_what_is_not_routed_is_not_logged(logged: Callable[..., ServerThread], store_path: Path) -> None:
    gateway = logged()
    client(gateway).chat.completions.create(model="alpha", messages=CHAT)  # named: not routed
    assert gateway.http.post("/v1/chat/completions", json={"model": "nonesuch", "messages": CHAT}).status_code == 404
    route = gateway.http.post("/v1/route", json={"messages": CHAT})  # decided: logged, answered by none
    [row] = rows(gateway, store_path, 1)
    assert (row.request_id, row.answered_model, row.attempts) == (route.headers["x-request-id"], None, 0)
    assert metric(gateway, "lumivor_decisions_written_total") == 1
    assert metric(gateway, "lumivor_decisions_dropped_total") == 0


def test_feedback(logged: Callable[..., ServerThread], store_path: Path) -> None:
    gateway = logged()
    request_id = (
        client(gateway)
        .chat.completions.with_raw_response.create(model="lumivor", messages=CHAT)
        .headers["x-request-id"]
    )

    def feedback(score: object, **more: Any) -> httpx.Response:
        return gateway.http.post("/v1/feedback", json={"request_id": request_id, "score": score, **more})

    # No flush first: the row may still be queued, which the gateway waits for.
    steps = [
        (1.0, {}, "recorded"),
        (True, {}, "unchanged"),
        (0.25, {}, "replaced"),
        (0, {"metric": "thumbs"}, "recorded"),
    ]
    for score, more, result in steps:
        answer = feedback(score, **more)
        assert answer.status_code == 200
        assert answer.json() == {"request_id": request_id, "metric": more.get("metric", "default"), "result": result}
    with Store(store_path) as store, store.transaction(write=False) as cursor:
        cursor.execute("SELECT metric, score FROM feedback ORDER BY metric")
        assert cursor.fetchall() == [("default", 0.25), ("thumbs", 0.0)]


@pytest.mark.parametrize(
    ("body", "status", "says"),
    [
        ({"request_id": "never-seen", "score": 1}, 404, "x-request-id of a routed request"),
        ({"request_id": "r", "score": 1.5}, 400, "'score'"),
        ({"request_id": "r", "score": "yes"}, 400, "'score'"),
        ({"request_id": "r", "score": None}, 400, "'score'"),
        ({"score": 1}, 400, "'request_id'"),
        ({"request_id": "r", "score": 1, "metric": ""}, 400, "'metric'"),
        ({"request_id": "r", "score": 1, "rating": 5}, 400, "unknown field 'rating'"),
    ],
)
def test_feedback_that_cannot_be_recorded(
    logged: Callable[..., ServerThread], body: dict[str, Any], status: int, says: str
) -> None:
    answer = logged().http.post("/v1/feedback", json=body)
    assert answer.status_code == status
    assert says in answer.json()["error"]["message"]


def test_feedback_without_a_store_or_a_key(serve: Serve, logged: Callable[..., ServerThread]) -> None:
    answer = serve().http.post("/v1/feedback", json={"request_id": "r", "score": 1})
    assert answer.status_code == 404
    assert "--store" in answer.json()["error"]["message"]
    keyed = logged(client_keys=("k-1",))
    assert keyed.http.post("/v1/feedback", json={"request_id": "r", "score": 1}).status_code == 401
    known = keyed.http.post(
        "/v1/feedback", json={"request_id": "r", "score": 1}, headers={"authorization": "Bearer k-1"}
    )
    assert known.status_code == 404


def test_a_store_that_cannot_be_opened_stops_the_start(tmp_path: Path, checkpoint_path: Path) -> None:
    upstreams = tmp_path / "upstreams.yaml"
    upstreams.write_text("upstreams: {alpha: {base_url: 'http://127.0.0.1:9/v1', model: a}}\n")
    store = tmp_path / "no-such-folder" / "decisions.sqlite"
    result = CliRunner().invoke(
        serve_command, [str(checkpoint_path), "--upstreams", str(upstreams), "--store", str(store)]
    )
    assert result.exit_code != 0
    assert "--store" in result.output and "folder that exists" in result.output


def test_spend_is_usage_at_the_prices(serve: Serve) -> None:
    gateway = serve({"beta": "ok", "gamma": "running"}, baseline_model="alpha")  # the baseline needs no upstream
    openai_client = client(gateway)
    openai_client.chat.completions.create(model="gamma", messages=CHAT)  # 1 in, 3 out
    stream = openai_client.chat.completions.create(
        model="beta", messages=CHAT, stream=True, stream_options={"include_usage": True}
    )  # 5 in, 7 out
    assert [chunk.usage for chunk in stream][-1] is not None
    openai_client.responses.create(model="beta", input=PROMPT)  # 10 in, 20 out
    list(openai_client.chat.completions.create(model="beta", messages=CHAT, stream=True))  # asked of beta: 5, 7
    list(openai_client.chat.completions.create(model="gamma", messages=CHAT, stream=True))  # running: its last, 5 and 3
    spend_beta = 2 * price("beta", 5, 7) + price("beta", 10, 20)
    spend_gamma = price("gamma", 1, 3) + price("gamma", 5, 3)
    assert metric(gateway, 'lumivor_spend_usd_total{model="gamma"}') == pytest.approx(spend_gamma)
    assert metric(gateway, 'lumivor_spend_usd_total{model="beta"}') == pytest.approx(spend_beta)
    baseline = price("alpha", 1, 3) + 2 * price("alpha", 5, 7) + price("alpha", 10, 20) + price("alpha", 5, 3)
    assert metric(gateway, "lumivor_baseline_spend_usd_total") == pytest.approx(baseline)


def test_no_baseline_model_no_baseline_spend(serve: Serve) -> None:
    gateway = serve()
    client(gateway).chat.completions.create(model="gamma", messages=CHAT)
    assert metric(gateway, 'lumivor_spend_usd_total{model="gamma"}') > 0
    assert metric(gateway, "lumivor_baseline_spend_usd_total") == 0
