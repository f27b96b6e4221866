"""Exploration over real HTTP: the probability logged for each choice is the policy's, the cases
never explored log 1.0, and the daily budget stops exploring."""

from __future__ import annotations

import dataclasses
import re
from collections import Counter
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import numpy as np
import openai
import pytest

import lumivor
from lumivor.evidence import Evidence
from lumivor.serve.exploring import Explorer
from lumivor.serve.gateway import load_gateway
from lumivor.serve.metrics import Metrics
from lumivor.serve.options import GatewayOptions
from conftest import write_config
from servers import FakeUpstream, ServerThread
from test_store import client, metric, rows, service

Serve = Callable[..., ServerThread]
PROMPT = "What is the derivative of x^7 plus 4x?"
MODELS = ["alpha", "beta", "gamma"]
IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}


def unsure_copy(checkpoint_path: Path, folder: Path, *, far: bool = False) -> Path:
    """A copy of the checkpoint whose profile's evidence is one outcome per model and cluster
    under a prior of 1, so that every posterior is wide; `far`: every prompt out of distribution."""
    copy = folder / "unsure.json"
    copy.write_bytes(checkpoint_path.read_bytes())
    profile = lumivor.Profile.load(checkpoint_path)
    k = lumivor.load_checkpoint(copy).n_clusters
    if far:
        quantiles = lumivor.ood.distance_quantiles(lumivor.load_checkpoint(copy), list(range(k)), [0.0] * k)
        profile = dataclasses.replace(profile, distance_quantiles=quantiles)
    evidence = Evidence.of_arrays(MODELS, np.full((3, k), 0.5), np.ones((3, k)), prior_strength=1.0)
    dataclasses.replace(profile, evidence=evidence).save(copy)
    return copy


def checkpoint_of(gateway: ServerThread) -> Path:
    loaded = service(gateway).gateway
    assert loaded is not None
    return loaded.options.checkpoint


def greedy_ranking(checkpoint: Path, text: str, bias: float) -> list[str]:
    decision = lumivor.Router.from_checkpoint(checkpoint).route(text, bias)
    return [decision.selected_model, *decision.alternatives]


@pytest.fixture
def exploring(serve: Serve, checkpoint_path: Path, tmp_path: Path) -> Callable[..., tuple[ServerThread, Path]]:
    """serve(...) on the unsure copy with the decision log in SQLite, exploring at `rate` with a fixed seed."""

    def start(rate: float | None, *, far: bool = False, options: dict[str, Any] | None = None, **top: Any) -> Any:
        store = tmp_path / "decisions.sqlite"
        gateway = {"checkpoint": unsure_copy(checkpoint_path, tmp_path, far=far), "explore": rate}
        settings = {"store": str(store), "explore_seed": 7, **(options or {})}
        return serve(gateway=gateway, options=settings, **top), store

    return start


def ask(gateway: ServerThread, model: str = "lumivor:0", content: Any = PROMPT, **headers: str) -> Any:
    return client(gateway).chat.completions.with_raw_response.create(
        model=model, messages=[{"role": "user", "content": content}], extra_headers=headers
    )


@pytest.mark.parametrize("rate", [1.0, 0.5])
def test_logged_probabilities_are_the_frequencies_of_the_choices(
    exploring: Callable[..., tuple[ServerThread, Path]], rate: float
) -> None:
    gateway, store = exploring(rate)
    n = 200
    answers = [ask(gateway) for _ in range(n)]
    logged = rows(gateway, store, n)
    greedy = greedy_ranking(checkpoint_of(gateway), PROMPT, 0.0)
    probability: dict[str, float] = {}
    for row in logged:
        # One prompt, one cluster, the same candidates: each model has one probability throughout.
        assert probability.setdefault(row.chosen_model, row.chosen_probability) == row.chosen_probability
        assert row.answered_model == row.chosen_model
        assert list(row.ranking) == [row.chosen_model, *(m for m in greedy if m != row.chosen_model)]
    # (1 - rate) on the greedy choice plus rate times the policy's vector: 1 over the models drawn.
    assert len(probability) >= 2 and 0.98 < sum(probability.values()) <= 1 + 1e-9
    assert probability[greedy[0]] >= 1 - rate
    counts = Counter(row.chosen_model for row in logged)
    for model, p in probability.items():
        assert abs(counts[model] / n - p) <= 4 * np.sqrt(p * (1 - p) / n) + 0.01, (model, counts, probability)
    explored = [a for a in answers if a.headers.get("x-lumivor-explored") == "1"]
    assert len(explored) == sum(counts[m] for m in counts if m != greedy[0])
    assert all(a.headers["x-lumivor-model"] != greedy[0] for a in explored)
    for model in MODELS:
        if model != greedy[0]:
            assert metric(gateway, f'lumivor_explored_total{{model="{model}"}}') == counts[model]
            assert metric(gateway, f'lumivor_decisions_total{{model="{model}"}}') == counts[model]


@pytest.mark.parametrize("top", [{}, {"explore": 0}])
def test_at_rate_0_every_choice_is_greedy_and_certain(
    exploring: Callable[..., tuple[ServerThread, Path]], top: dict[str, Any]
) -> None:
    gateway, store = exploring(None, **top)
    answers = [ask(gateway) for _ in range(10)]
    greedy = greedy_ranking(checkpoint_of(gateway), PROMPT, 0.0)
    assert all(row.chosen_probability == 1.0 and list(row.ranking) == greedy for row in rows(gateway, store, 10))
    assert not any("x-lumivor-explored" in a.headers for a in answers)


def test_the_file_explores_unless_the_command_line_says_otherwise(
    exploring: Callable[..., tuple[ServerThread, Path]],
) -> None:
    gateway, store = exploring(None, explore=1.0)
    for _ in range(10):
        ask(gateway)
    assert any(row.chosen_probability < 1.0 for row in rows(gateway, store, 10))


NEVER: dict[str, tuple[dict[str, Any], dict[str, str], Any]] = {
    "asked not to": ({}, {"x-lumivor-explore": "0"}, PROMPT),
    "no text": ({}, {}, [IMAGE]),
    "sticky, kept": ({"options": {"sticky": True}}, {"x-session-id": "s1"}, PROMPT),
    "out of distribution": ({"far": True}, {}, PROMPT),
    "out of distribution, ood model": ({"far": True, "ood_model": "gamma"}, {}, PROMPT),
}


@pytest.mark.parametrize("case", list(NEVER))
def test_requests_never_explored_log_certainty(exploring: Callable[..., tuple[ServerThread, Path]], case: str) -> None:
    setup, headers, content = NEVER[case]
    gateway, store = exploring(1.0, **setup)
    first = ask(gateway, content=content, **headers)  # a session's first turn may be explored
    answers = [ask(gateway, content=content, **headers) for _ in range(8)]
    logged = rows(gateway, store, 9)[1:]
    assert all(row.chosen_probability == 1.0 for row in logged), [r.chosen_probability for r in logged]
    assert len({row.chosen_model for row in logged}) == 1
    assert not any("x-lumivor-explored" in a.headers for a in answers)
    if case.startswith("sticky"):
        assert all(a.headers["x-lumivor-sticky"] == "1" for a in answers)
        assert all(a.headers["x-lumivor-model"] == first.headers["x-lumivor-model"] for a in answers)


def test_a_trace_and_a_named_model_are_not_explored(
    exploring: Callable[..., tuple[ServerThread, Path]], upstream: FakeUpstream
) -> None:
    gateway, store = exploring(1.0)
    for _ in range(5):
        trace = gateway.http.post("/v1/route", json={"model": "lumivor:0", "prompt": PROMPT})
        assert trace.status_code == 200 and "x-lumivor-explored" not in trace.headers
    named = [ask(gateway, model="beta") for _ in range(5)]
    assert not any("x-lumivor-explored" in a.headers for a in named)
    assert upstream.names() == ["beta-ok"] * 5
    logged = rows(gateway, store, 5)  # the named model's requests are not routed, not logged
    assert all(row.chosen_probability == 1.0 for row in logged)


def test_a_malformed_explore_header_is_refused(exploring: Callable[..., tuple[ServerThread, Path]]) -> None:
    gateway, _ = exploring(1.0)
    with pytest.raises(openai.BadRequestError, match="x-lumivor-explore: 'yes'"):
        ask(gateway, **{"x-lumivor-explore": "yes"})


@pytest.mark.parametrize("budget", [0.0, 1e-12])
def test_the_budget_stops_exploring_and_the_log_says_certain(
    exploring: Callable[..., tuple[ServerThread, Path]], budget: float
) -> None:
    # At bias 1 the greedy choice is the cheapest model: any other costs more, and spends the budget.
    gateway, store = exploring(1.0, explore_budget=budget)  # the budget from the upstreams file
    n = 40
    answers = [ask(gateway, model="lumivor:1") for _ in range(n)]
    logged = rows(gateway, store, n)
    explored = [i for i, a in enumerate(answers) if a.headers.get("x-lumivor-explored") == "1"]
    spent = metric(gateway, "lumivor_explore_spend_usd_total")
    if budget == 0:
        assert not explored and spent == 0
        assert all(row.chosen_probability == 1.0 for row in logged)
        return
    assert len(explored) == 1 and spent > budget  # the request that crossed the line was the last
    before, after = logged[: explored[0] + 1], logged[explored[0] + 1 :]
    assert all(row.chosen_probability < 1.0 for row in before)
    assert after and all(row.chosen_probability == 1.0 for row in after)
    assert len({row.chosen_model for row in after}) == 1


def test_each_worker_explores_within_its_share_until_the_next_day(
    checkpoint_path: Path, tmp_path: Path, upstream: FakeUpstream, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("LUMIVOR_TEST_UPSTREAM_KEY", "key")
    config = write_config(tmp_path, upstream.url, {m: "ok" for m in MODELS})
    gateway = load_gateway(GatewayOptions(checkpoint_path, config, explore=0.5, explore_budget=1.0))
    explorer = Explorer(Metrics(), workers=4)
    assert explorer.exploring(gateway)
    explorer.spent = 0.25  # a quarter of the day's budget: this worker's share
    assert not explorer.exploring(gateway)
    explorer.day = datetime.now(timezone.utc).date() - timedelta(days=1)
    assert explorer.exploring(gateway) and explorer.spent == 0.0
    assert load_gateway(GatewayOptions(checkpoint_path, config)).exploration is None  # rate 0: nothing to do


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"explore": 1.5}, "the exploration rate must be in [0, 1], got 1.5"),
        ({"explore_budget": -1.0}, "the exploration budget must be a non-negative number of USD a day"),
        ({"explore_budget": float("nan")}, "the exploration budget must be a non-negative number"),
    ],
)
def test_bad_exploration_settings_are_refused(checkpoint_path: Path, settings: dict[str, float], message: str) -> None:
    with pytest.raises(lumivor.LumivorError, match=re.escape(message)):
        GatewayOptions(checkpoint_path, checkpoint_path, **settings)
