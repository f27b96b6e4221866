"""The decision log on a PostgreSQL store over real HTTP: two gateways sharing it, and the server
stopped and started again under a bounded load."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest

from lumivor.store import Store, read_decisions
from postgres import PostgresServer
from servers import ServerThread
from test_store import CHAT, client, metric, service

Serve = Callable[..., ServerThread]


def ask(gateway: ServerThread, stream: bool = False) -> str:
    """A routed chat request through the official client, read to its end; its request id."""
    raw = client(gateway).chat.completions.with_raw_response.create(model="lumivor:0", messages=CHAT, stream=stream)
    answer: Any = raw.parse()
    if stream:
        assert "".join(c.choices[0].delta.content or "" for c in answer if c.choices).startswith("answer from ")
    else:
        assert answer.choices[0].message.content.startswith("answer from ")
    return str(raw.headers["x-request-id"])


def logged_ids(url: str) -> list[str]:
    with Store(url) as store:
        return [row.request_id for row in read_decisions(store)]


def flushed(*gateways: ServerThread) -> None:
    for gateway in gateways:
        log = service(gateway).decision_log
        assert log is not None
        assert log.writer.flush(60)


def test_two_gateways_log_into_one_postgresql_store(serve: Serve, postgres_url: str) -> None:
    gateways = (serve(options={"store": postgres_url}), serve(options={"store": postgres_url}))
    asked = [(number % 2, ask(gateways[number % 2], stream=number % 3 == 0)) for number in range(12)]
    flushed(*gateways)
    ids = logged_ids(postgres_url)
    assert sorted(ids) == sorted(request_id for _, request_id in asked)  # one row per request
    for number, (which, request_id) in enumerate(asked):
        other = gateways[1 - which]  # feedback through the gateway that did not answer
        answer = other.http.post("/v1/feedback", json={"request_id": request_id, "score": number / 12})
        assert answer.status_code == 200 and answer.json()["result"] == "recorded"
    with Store(postgres_url) as store, store.transaction(write=False) as cursor:
        cursor.execute("SELECT request_id, score FROM feedback")
        scores = dict(cursor.fetchmany(100))
    assert scores == {request_id: pytest.approx(number / 12) for number, (_, request_id) in enumerate(asked)}
    assert [metric(g, "lumivor_decisions_written_total") for g in gateways] == [6, 6]


def test_an_outage_of_the_store_fails_no_request_and_loses_no_row(
    serve: Serve, postgres_url: str, postgres_server: PostgresServer
) -> None:
    if postgres_server.folder is None:
        pytest.skip("stopping the server needs one the tests started (LUMIVOR_TEST_POSTGRES is set)")
    gateway = serve(options={"store": postgres_url})
    log = service(gateway).decision_log
    assert log is not None
    before = [ask(gateway) for _ in range(10)]
    flushed(gateway)
    assert sorted(logged_ids(postgres_url)) == sorted(before)

    during: list[str] = []
    stopped = threading.Event()

    def load(number: int) -> str:
        if number == 4:
            assert stopped.wait(120)  # the rest go to a gateway whose store is down, or coming back
        request_id = ask(gateway, stream=number % 2 == 0)
        during.append(request_id)
        return request_id

    with ThreadPoolExecutor(2) as pool:
        answered = pool.map(load, range(30))
        postgres_server.run("stop")
        stopped.set()
        for _ in range(200):  # some requests answered while it is down; a bounded wait
            if len(during) >= 16:
                break
            time.sleep(0.05)
        assert not log.writer.flush(1.5)  # their rows were tried, and could not be written
        postgres_server.run("start")
        answered_ids = list(answered)  # every request answered: ask() raises on any failure
    after = [ask(gateway) for _ in range(10)]

    flushed(gateway)
    every = before + answered_ids + after
    ids = logged_ids(postgres_url)
    dropped = metric(gateway, "lumivor_decisions_dropped_total")
    assert len(ids) == len(set(ids))  # no row twice
    assert set(before) <= set(ids) <= set(every)
    assert len(ids) + dropped == len(every)  # a row not written is counted as dropped
    assert dropped == 0  # the queue had room for every row of the outage
    assert metric(gateway, "lumivor_decisions_written_total") == len(every)
