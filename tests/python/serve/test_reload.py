"""Reloading checkpoint and upstreams while serving, and several workers behind one port."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import httpx
import yaml

from conftest import KEY, KEY_ENV, MATH, write_config
from servers import FakeUpstream, ServerThread

Serve = Callable[..., ServerThread]
CHAT = {"model": "lumivor", "messages": [{"role": "user", "content": MATH[0]}]}  # a training prompt: not flagged
ADMIN = "admin-token-for-tests"


def _metric(url: str, name: str) -> float:
    text = httpx.get(f"{url}/metrics", timeout=10).text
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(name))


def _reload(url: str) -> httpx.Response:
    return httpx.post(f"{url}/admin/reload", headers={"authorization": f"Bearer {ADMIN}"}, timeout=60)


def test_reloads_under_load_lose_no_request(serve: Serve, upstream: FakeUpstream, tmp_path: Path) -> None:
    gateway = serve(default_cost_bias=0.0, options={"admin_token": ADMIN})
    config = tmp_path / "upstreams.yaml"
    good = {bias: yaml.safe_load(config.read_text()) | {"default_cost_bias": bias} for bias in (0.0, 1.0)}
    statuses: list[int] = []
    biases: list[str] = []
    stop = threading.Event()

    def client() -> None:
        with httpx.Client(base_url=gateway.url, timeout=30) as http:
            for _ in range(500):  # bounded, and stopped once the reloads are done
                if stop.is_set():
                    return
                answer = http.post("/v1/chat/completions", json=CHAT)
                statuses.append(answer.status_code)
                biases.append(answer.headers.get("x-lumivor-cost-bias", "?"))

    clients = [threading.Thread(target=client) for _ in range(4)]
    for thread in clients:
        thread.start()
    try:
        for step, (content, bias) in enumerate(
            [
                (good[1.0], "1"),
                ("upstreams: {alpha: [", "1"),
                (good[0.0], "0"),
                ({"upstreams": {"omega": {}}}, "0"),
                (good[1.0], "1"),
            ]
        ):
            config.write_text(content if isinstance(content, str) else yaml.safe_dump(content))
            answer = _reload(gateway.url)
            ok = step % 2 == 0
            assert answer.status_code == (200 if ok else 422) and answer.json()["ok"] is ok
            ready = httpx.get(f"{gateway.url}/readyz").json()
            assert ready["ready"] and ready["last_reload"]["ok"] is ok
            assert _metric(gateway.url, "lumivor_reload_failed") == (0 if ok else 1)
            served = len(statuses)
            while len(statuses) < served + 8:  # the clients go on, on the router that won
                time.sleep(0.01)
            assert httpx.post(f"{gateway.url}/v1/chat/completions", json=CHAT).headers["x-lumivor-cost-bias"] == bias
    finally:
        stop.set()
        for thread in clients:
            thread.join()
    assert len(statuses) >= 40 and set(statuses) == {200}
    assert set(biases) == {"0", "1"}
    assert _metric(gateway.url, 'lumivor_reloads_total{result="ok"}') == 3
    assert _metric(gateway.url, 'lumivor_reloads_total{result="failed"}') == 2


def test_reloading_needs_the_admin_token(serve: Serve) -> None:
    assert _reload(serve().url).status_code == 403  # no token set: reloading over HTTP is off
    gateway = serve(options={"admin_token": ADMIN})
    assert httpx.post(f"{gateway.url}/admin/reload", headers={"authorization": "Bearer nope"}).status_code == 401


def _free_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as sock:
        return int(sock.getsockname()[1])


def _start_workers(checkpoint_path: Path, config: Path) -> tuple[subprocess.Popen[str], str]:
    """`lumivor serve --workers 2`, once both workers have loaded the router."""
    port = _free_port()
    url = f"http://127.0.0.1:{port}"
    env = {**os.environ, KEY_ENV: KEY, "LUMIVOR_ADMIN_TOKEN": ADMIN}
    command = [sys.executable, "-m", "lumivor", "serve", str(checkpoint_path), "--upstreams", str(config)]
    process = subprocess.Popen(
        [*command, "--port", str(port), "--workers", "2"], env=env, stderr=subprocess.PIPE, text=True
    )
    _wait_for(process, url, 2)
    return process, url


def _wait_for(process: subprocess.Popen[str], url: str, ready: int) -> None:
    deadline = time.monotonic() + 120
    while True:
        assert process.poll() is None, process.stderr.read() if process.stderr else ""
        assert time.monotonic() < deadline, "the gateway did not start"
        try:
            if _metric(url, "lumivor_ready") == ready:  # so many workers have loaded the router
                return
        except httpx.TransportError:
            pass
        time.sleep(0.2)


def _workers(url: str) -> set[int]:
    """The worker processes, as they answer on new connections."""
    return {httpx.get(f"{url}/readyz", timeout=10).json()["worker"] for _ in range(30)}


def _gone(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/status").read_text().split("State:")[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, IndexError):
        return True


def test_two_workers_share_the_port_the_metrics_and_sighup(
    checkpoint_path: Path, upstream: FakeUpstream, tmp_path: Path
) -> None:
    config = write_config(tmp_path, upstream.url, {"alpha": "ok", "beta": "ok", "gamma": "ok"})
    process, url = _start_workers(checkpoint_path, config)
    try:
        for _ in range(40):  # a new connection each: the two workers share them
            assert httpx.post(f"{url}/v1/chat/completions", json=CHAT, timeout=30).status_code == 200
        # Whichever worker answers /metrics, it counts every worker's requests.
        for _ in range(4):
            assert _metric(url, 'lumivor_requests_total{endpoint="chat/completions",status="200"}') == 40
        process.send_signal(signal.SIGHUP)  # passed on to both workers: one reload each
        deadline = time.monotonic() + 60
        while _metric(url, 'lumivor_reloads_total{result="ok"}') < 2:
            assert time.monotonic() < deadline, "the workers did not reload"
            time.sleep(0.2)
        assert httpx.post(f"{url}/v1/chat/completions", json=CHAT, timeout=30).status_code == 200
        # Through the endpoint: answered once both workers have reloaded, each of them once.
        config.write_text(config.read_text() + "default_cost_bias: 1.0\n")
        answer = _reload(url)
        assert answer.status_code == 200 and answer.json()["ok"] and answer.json()["workers"] == 2
        assert _metric(url, 'lumivor_reloads_total{result="ok"}') == 4
        biases = {httpx.post(f"{url}/v1/route", json=CHAT).headers["x-lumivor-cost-bias"] for _ in range(20)}
        assert biases == {"1"}  # whichever worker answers
    finally:
        process.send_signal(signal.SIGTERM)
        _, log = process.communicate(timeout=60)
    assert process.returncode == 0, log
    assert KEY not in log and '"endpoint": "chat/completions"' in log


def test_workers_that_crash_are_replaced_and_die_with_their_supervisor(
    checkpoint_path: Path, upstream: FakeUpstream, tmp_path: Path
) -> None:
    config = write_config(tmp_path, upstream.url, {"alpha": "ok", "beta": "ok", "gamma": "ok"})
    process, url = _start_workers(checkpoint_path, config)
    try:
        for _ in range(2):  # a worker killed, then the one that replaced it, soon after its start
            victim = min(_workers(url))
            os.kill(victim, signal.SIGKILL)
            deadline = time.monotonic() + 60
            while victim in (workers := _workers(url)) or len(workers) < 2:
                assert process.poll() is None and time.monotonic() < deadline, "the server did not recover"
                time.sleep(0.2)
        assert httpx.post(f"{url}/v1/chat/completions", json=CHAT, timeout=30).status_code == 200
        workers = _workers(url)
        process.kill()  # the supervisor, without a chance to stop its workers
        process.wait(timeout=10)
        deadline = time.monotonic() + 10
        while not all(_gone(pid) for pid in workers):
            assert time.monotonic() < deadline, "workers served on without their supervisor"
            time.sleep(0.1)
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=60)
