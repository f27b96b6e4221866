"""A tiny router trained on two topics with the default embedder, a fake upstream, and gateways over real HTTP."""

from __future__ import annotations

import contextlib
import functools
import socket
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pandas as pd
import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parent))

import lumivor  # noqa: E402
from lumivor import ood  # noqa: E402
from lumivor.data import outcomes_from_frame  # noqa: E402
from lumivor.serve.app import create_app  # noqa: E402
from lumivor.serve.options import GatewayOptions, ServeOptions  # noqa: E402
from lumivor.serve.server import uvicorn_config  # noqa: E402
from servers import FakeUpstream, ServerThread  # noqa: E402

KEY_ENV = "LUMIVOR_TEST_UPSTREAM_KEY"
KEY = "sk-test-0123456789-secret"
MATH = [
    *(f"What is the derivative of x^{k} plus {k + 3}x?" for k in range(2, 12)),
    *(f"Solve the equation {a}x + {a + 5} = 0 for x and explain each step" for a in range(2, 12)),
    *(f"Compute the integral of sin({k}x) times cos(x) from 0 to pi" for k in range(2, 12)),
]
COOKING = [
    *(f"How long should I bake sourdough bread at {t} degrees in the oven?" for t in range(180, 230, 5)),
    *(f"Give me a recipe for {dish} soup with fresh herbs" for dish in "tomato onion pumpkin leek carrot "
      "mushroom lentil pea bean potato".split()),
    *(f"How do I season a cast iron pan before frying {food}?" for food in "eggs steak fish tofu bacon "
      "onions potatoes pancakes chicken rice".split()),
]  # fmt: skip
PRICES = {"alpha": lumivor.Price(10.0, 30.0), "beta": lumivor.Price(1.0, 3.0), "gamma": lumivor.Price(0.1, 0.3)}


def _outcomes() -> lumivor.Outcomes:
    """alpha (dear) is right on both topics, beta (middling) on cooking, gamma (cheap) half the time."""
    rows = []
    for i, prompt in enumerate(MATH + COOKING):
        math = prompt in MATH
        rows += [
            (f"p{i}", prompt, "alpha", 1.0 if i % 10 else 0.0),
            (f"p{i}", prompt, "beta", (0.2 if math else 0.9) if i % 3 else 0.5),
            (f"p{i}", prompt, "gamma", float(i % 2)),
        ]
    return outcomes_from_frame(pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"]), "two topics")


@pytest.fixture(scope="session")
def checkpoint_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The trained checkpoint, with the distance profile of its training prompts beside it."""
    path = tmp_path_factory.mktemp("serve") / "router.json"
    checkpoint = lumivor.train(_outcomes(), PRICES, settings=lumivor.Settings(n_clusters=2, seed=0))
    lumivor.save_checkpoint(checkpoint, path)
    router = lumivor.Router.from_checkpoint(path)
    decisions = router.decisions(router.vectors(MATH + COOKING), [0.5])
    quantiles = ood.distance_quantiles(
        checkpoint, [d.cluster_id for d in decisions], [d.cluster_distance for d in decisions]
    )
    lumivor.Profile(distance_quantiles=quantiles).save(path)
    return path


@pytest.fixture(scope="session")
def router(checkpoint_path: Path) -> lumivor.Router:
    return lumivor.Router.from_checkpoint(checkpoint_path)


@pytest.fixture(scope="session")
def _upstream_server() -> Iterator[tuple[FakeUpstream, ServerThread]]:
    fake = FakeUpstream()
    with ServerThread(fake.app()) as server:
        fake.url = server.url
        yield fake, server


@pytest.fixture
def upstream(_upstream_server: tuple[FakeUpstream, ServerThread]) -> Iterator[FakeUpstream]:
    fake, server = _upstream_server
    fake.calls.clear()
    fake.left.clear()
    yield fake
    fake.calls.clear()
    fake.left.clear()


Behaviours = dict[str, str]


@functools.cache
def _closed_port() -> socket.socket:
    """A port where nothing listens, held for the whole run.

    The socket is bound but never listening, so connections are refused; a port merely closed
    again could be handed to the next server a test starts, the gateway itself included.
    """
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


def write_config(
    folder: Path, upstream_url: str, behaviours: Behaviours, fields: dict[str, dict[str, Any]] | None = None, **top: Any
) -> Path:
    """An upstreams file: each checkpoint model answered by the fake upstream as `<model>-<behaviour>`.

    `fields` adds settings to some models' entries.
    """
    closed = f"http://127.0.0.1:{_closed_port().getsockname()[1]}"
    upstreams = {
        model: {
            "base_url": f"{closed if behaviour == 'closed' else upstream_url}/v1",
            "model": f"{model}-{behaviour}",
            "api_key_env": KEY_ENV,
            "timeout": 1,
            **(fields or {}).get(model, {}),
        }
        for model, behaviour in behaviours.items()
    }
    path = folder / "upstreams.yaml"
    path.write_text(yaml.safe_dump({"upstreams": upstreams, **top}))
    return path


@pytest.fixture
def serve(
    tmp_path: Path, checkpoint_path: Path, upstream: FakeUpstream, monkeypatch: pytest.MonkeyPatch
) -> Iterator[Callable[..., ServerThread]]:
    """Start a gateway: serve(behaviours, top-level config keys..., options=dict(ServeOptions fields))."""
    monkeypatch.setenv(KEY_ENV, KEY)
    stack = contextlib.ExitStack()

    def start(
        behaviours: Behaviours | None = None,
        *,
        gateway: dict[str, Any] | None = None,
        options: dict[str, Any] | None = None,
        fields: dict[str, dict[str, Any]] | None = None,
        **top: Any,
    ) -> ServerThread:
        behaviours = behaviours or {"alpha": "ok", "beta": "ok", "gamma": "ok"}
        config = write_config(tmp_path, upstream.url, behaviours, fields, **top)
        serve_options = ServeOptions(
            GatewayOptions(**{"checkpoint": checkpoint_path, "upstreams": config, **(gateway or {})}),
            reload_on_sighup=False,
            **(options or {}),
        )
        app = create_app(serve_options)
        # The gateway's own protocol and settings, on the tests' event loop.
        config = uvicorn_config(app, "127.0.0.1", 0, serve_options, loop="asyncio")
        return stack.enter_context(ServerThread(app, config))

    yield start
    stack.close()
