"""Learning while serving: a round learns from the store, and a promoted checkpoint is swapped in."""

from __future__ import annotations

import logging
import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import httpx
import numpy as np
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.cli.serve import serve_command
from lumivor.errors import LumivorError
from lumivor.profile import Profile
from lumivor.serve.learning import parse_period
from lumivor.serve.options import LOGGER
from lumivor.store import DecisionRecord, Store, checkpoint_sha256, half_precision, record_feedback
from lumivor.store.decisions import insert_decisions
from lumivor.training import Settings, train_with_evidence

from conftest import COOKING, KEY, KEY_ENV, MATH, PRICES, _outcomes, write_config
from servers import FakeUpstream, ServerThread

Serve = Callable[..., ServerThread]
MODELS = ["alpha", "beta", "gamma"]


@pytest.mark.parametrize(
    ("text", "seconds"),
    [("30m", 1800.0), ("2h", 7200.0), ("1d", 86400.0), ("90s", 90.0), ("45", 45.0), ("1.5h", 5400.0)],
)
def test_periods(text: str, seconds: float) -> None:
    assert parse_period(text) == seconds


@pytest.mark.parametrize("text", ["0m", "", "soon", "-5m", "3w"])
def test_a_period_that_is_not_a_duration_is_refused(text: str) -> None:
    with pytest.raises(LumivorError, match="not a positive duration"):
        parse_period(text)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--learn-every", "30m"], "give --store too"),
        (["--store", "{store}", "--learn-half-life", "7"], "give --learn-every too"),
    ],
)
def test_learning_needs_a_store_and_a_period(
    tmp_path: Path, checkpoint_path: Path, arguments: list[str], message: str
) -> None:
    upstreams = tmp_path / "upstreams.yaml"
    upstreams.write_text("upstreams: {alpha: {base_url: 'http://127.0.0.1:9/v1', model: a}}\n")
    given = [a.format(store=tmp_path / "decisions.sqlite") for a in arguments]
    result = CliRunner().invoke(serve_command, [str(checkpoint_path), "--upstreams", str(upstreams), *given])
    assert result.exit_code != 0 and message in result.output


@pytest.fixture
def learning_gateway(serve: Serve, tmp_path: Path) -> tuple[ServerThread, Path, Path]:
    """A gateway serving a checkpoint with its evidence, on a store, learning only when told."""
    path = tmp_path / "router.json"
    trained = train_with_evidence(_outcomes(), PRICES, settings=Settings(n_clusters=2, seed=0))
    lumivor.save_checkpoint(trained.checkpoint, path)
    Profile(evidence=trained.evidence).save(path)
    store = tmp_path / "decisions.sqlite"
    gateway = serve(
        gateway={"checkpoint": path}, options={"store": str(store), "learn_every": 3600.0, "learn_half_life": 3650.0}
    )
    return gateway, path, store


def _log(store_path: Path, checkpoint: Path, scores: Callable[[str, np.random.Generator], float | None]) -> None:
    """An exploring router's traffic on the training prompts (each model with probability 1/3), with feedback."""
    router = lumivor.Router.from_checkpoint(checkpoint)
    texts = (MATH + COOKING) * 4
    routes = router.routes(router.vectors(texts), 0.0)
    vectors = router.vectors(texts)
    rng = np.random.default_rng(0)
    sha = checkpoint_sha256(checkpoint)
    records, given = [], {}
    for i in range(len(texts)):
        chosen = MODELS[int(rng.integers(3))]
        records.append(
            DecisionRecord(
                request_id=f"r{i}", checkpoint_sha256=sha, ranking=[chosen, *(m for m in MODELS if m != chosen)],
                chosen_model=chosen, chosen_probability=1 / 3, cluster=int(routes.cluster[i]), ood=False,
                cost_bias=0.0, answered_model=chosen, embedding=half_precision(vectors[i]),
            )
        )  # fmt: skip
        given[f"r{i}"] = scores(chosen, rng)
    with Store(store_path) as store:
        insert_decisions(store, records)
        for request_id, score in given.items():
            if score is not None:
                record_feedback(store, request_id, score)


def _served(url: str) -> str:
    sha: str = httpx.get(f"{url}/readyz", timeout=10).json()["checkpoint_sha256"]
    return sha


def test_a_promoted_checkpoint_is_written_beside_and_served(learning_gateway: tuple[ServerThread, Path, Path]) -> None:
    gateway, path, store = learning_gateway
    assert _served(gateway.url) == checkpoint_sha256(path)
    # The cheapest model turns out to answer everything well, the others nothing.
    _log(store, path, lambda model, rng: 1.0 if model == "gamma" else 0.0)
    learner = gateway.server.config.app.state.service.learner
    promoted = learner.learn_once()
    assert promoted is not None and promoted.parent == path.parent and promoted.name.startswith("router.learnt-")
    learning = Profile.load(promoted).learning
    assert learning is not None and learning.half_life_days == 3650.0
    sha = checkpoint_sha256(promoted)
    deadline = time.monotonic() + 30
    while _served(gateway.url) != sha:  # the reload runs on the gateway's loop
        assert time.monotonic() < deadline, "the promoted checkpoint was not swapped in"
        time.sleep(0.05)
    metrics = httpx.get(f"{gateway.url}/metrics", timeout=10).text
    assert f'lumivor_checkpoint_info{{sha256="{sha}"}} 1.0' in metrics
    assert f'lumivor_checkpoint_info{{sha256="{checkpoint_sha256(path)}"}} 0.0' in metrics
    chat = {"model": "lumivor:0", "messages": [{"role": "user", "content": MATH[0]}]}
    assert gateway.http.post("/v1/chat/completions", json=chat).json()["model"] == "gamma-ok"
    learning = Profile.load(promoted).learning
    assert learning is not None and learning.lineage == (checkpoint_sha256(path),)
    # The next round learns from the checkpoint served now, counting the same feedback once:
    # the same checkpoint again, which is not written or swapped in twice.
    assert learner.learn_once() is None and _served(gateway.url) == sha
    assert len(list(path.parent.glob("router.learnt-*Z.json"))) == 1


@pytest.mark.parametrize(("feedback", "said"), [("noise", '"promoted": false'), ("none", "no feedback on the metric")])
def test_a_round_that_promotes_nothing_changes_nothing(
    learning_gateway: tuple[ServerThread, Path, Path], feedback: str, said: str, caplog: pytest.LogCaptureFixture
) -> None:
    gateway, path, store = learning_gateway
    _log(store, path, lambda model, rng: float(rng.uniform()) if feedback == "noise" else None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert gateway.server.config.app.state.service.learner.learn_once() is None
    assert said in caplog.text
    assert _served(gateway.url) == checkpoint_sha256(path)
    assert sorted(p.name for p in path.parent.glob("router*")) == ["router.json", "router.json.profile.json"]


def test_with_workers_the_supervisor_learns_once_and_every_worker_swaps(
    tmp_path: Path, upstream: FakeUpstream, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = tmp_path / "router.json"
    trained = train_with_evidence(_outcomes(), PRICES, settings=Settings(n_clusters=2, seed=0))
    lumivor.save_checkpoint(trained.checkpoint, path)
    Profile(evidence=trained.evidence).save(path)
    store = tmp_path / "decisions.sqlite"
    _log(store, path, lambda model, rng: 1.0 if model == "gamma" else 0.0)
    config = write_config(tmp_path, upstream.url, {"alpha": "ok", "beta": "ok", "gamma": "ok"})
    port = _free_port()
    url = f"http://127.0.0.1:{port}"
    command = [sys.executable, "-m", "lumivor", "serve", str(path), "--upstreams", str(config), "--port", str(port)]
    command += ["--workers", "2", "--store", str(store), "--learn-every", "1s"]
    process = subprocess.Popen(command, env={**os.environ, KEY_ENV: KEY}, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while len(learnt := list(tmp_path.glob("router.learnt-*Z.json"))) != 1 or _reloads(url) < 2:
            assert process.poll() is None and time.monotonic() < deadline, "no promotion reached the workers"
            time.sleep(0.2)
        sha = checkpoint_sha256(learnt[0])
        answers = [httpx.get(f"{url}/readyz", timeout=10).json() for _ in range(30)]  # new connections: both workers
        assert {a["checkpoint_sha256"] for a in answers} == {sha} and len({a["worker"] for a in answers}) == 2
        assert _reloads(url) == 2  # one reload in each worker
    finally:
        process.send_signal(signal.SIGTERM)
        _, log = process.communicate(timeout=60)
    assert log.count('"event": "learn"') >= 1 and log.count(f'"written": "{learnt[0]}"') == 1


def _reloads(url: str) -> float:
    try:
        text = httpx.get(f"{url}/metrics", timeout=10).text
    except httpx.TransportError:
        return 0.0
    prefix = 'lumivor_reloads_total{result="ok"}'
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(prefix))


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port
