"""The labelling tests' fixtures: the fake upstream of `fakes`, cleared for each test, and the files a run reads."""

from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path

import pandas as pd
import pytest
import yaml
from fakes import KEY, KEY_ENV, FakeUpstream, Files, ServerThread

from lumivor.labelling import asking


@pytest.fixture(scope="session")
def _server() -> Iterator[FakeUpstream]:
    fake = FakeUpstream()
    with ServerThread(fake.app()) as server:
        fake.url = server.url
        yield fake


@pytest.fixture
def upstream(_server: FakeUpstream, monkeypatch: pytest.MonkeyPatch) -> FakeUpstream:
    """The fake upstream, its record cleared; the key in the environment, retries quick."""
    _server.calls.clear()
    monkeypatch.setenv(KEY_ENV, KEY)
    monkeypatch.setattr(asking, "FIRST_PAUSE", 0.05)
    return _server


@pytest.fixture
def files(tmp_path: Path, upstream: FakeUpstream) -> Files:
    """files(behaviours, prompts=..., timeout=...): the upstreams file, prices and prompt log of a run.

    `behaviours` maps model ids to what their fake does; every model costs 1 USD per million
    input tokens and 2 per million output tokens.
    """

    def make(
        behaviours: dict[str, str],
        prompts: pd.DataFrame | None = None,
        timeout: float = 2.0,
    ) -> dict[str, Path]:
        upstreams = {
            model: {
                "base_url": f"{upstream.url}/v1",
                "model": f"{model}-{behaviour}",
                "api_key_env": KEY_ENV,
                "timeout": timeout,
                "read_timeout": timeout,
            }
            for model, behaviour in behaviours.items()
        }
        paths = {
            "upstreams": tmp_path / "upstreams.yaml",
            "prices": tmp_path / "prices.json",
            "prompts": tmp_path / "prompts.csv",
            "output": tmp_path / "out" / "outcomes.csv",
        }
        paths["upstreams"].write_text(yaml.safe_dump({"upstreams": upstreams}))
        paths["prices"].write_text(json.dumps({m: {"input": 1.0, "output": 2.0} for m in behaviours}))
        if prompts is None:
            prompts = pd.DataFrame(
                {
                    "prompt_id": ["p1", "p2", "p3"],
                    "prompt": ["What is 2+2?", "Capital of France?", "Name a prime."],
                    "reference": ["2+2", "france", "prime"],
                }
            )
        prompts.to_csv(paths["prompts"], index=False)
        return paths

    return make
