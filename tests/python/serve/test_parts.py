"""The gateway's parts on their own: cooldowns, header values, the access log's sampling, coalesced reloads."""

from __future__ import annotations

import asyncio
import logging
from pathlib import Path
from urllib.parse import unquote

import pytest

from lumivor import LumivorError
from lumivor.cli.serve import access_log_sample
from lumivor.serve.exchange import AccessLog
from lumivor.serve.gateway import header_value
from lumivor.serve.options import GatewayOptions, ServeOptions
from lumivor.serve.reloads import Reloads
from lumivor.serve.upstreams import COOLDOWN_SECONDS, MAX_COOLDOWN_SECONDS, Cooldowns, Failure


class Clock:
    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


@pytest.mark.parametrize(
    ("events", "cooling_for"),
    [
        (["fail", "fail", "fail"], COOLDOWN_SECONDS),
        (["fail", "fail", "ok", "fail"], None),  # a success starts the count again
        (["fail", "fail"], None),
        ([5.0], 5.0),  # a Retry-After, however short
        ([5000.0], MAX_COOLDOWN_SECONDS),  # capped
        ([0.0], None),
    ],
)
def test_cooldowns(events: list[str | float], cooling_for: float | None) -> None:
    clock = Clock()
    cooldowns = Cooldowns(clock)
    for event in events:
        if event == "ok":
            cooldowns.succeeded("m")
        else:
            retry_after = event if isinstance(event, float) else None
            cooldowns.failed(Failure("m", "status", 429 if retry_after is not None else 500, retry_after))
    if cooling_for is None:
        assert cooldowns.cooling() == set()
        return
    clock.now = cooling_for - 0.01
    assert cooldowns.cooling() == {"m"}
    clock.now = cooling_for
    assert cooldowns.cooling() == set()


@pytest.mark.parametrize("model", ["plain-ascii", "gámma-模型/v2", "ü%41", "100%-ü"])
def test_header_values_carry_any_model_id(model: str) -> None:
    value = header_value(model)
    assert value.isascii() and value.isprintable()
    assert value == model if model.isascii() else unquote(value) == model


@pytest.mark.parametrize(("setting", "sample"), [("on", 1.0), ("off", 0.0), ("sample 0.25", 0.25), ("sample 1", 1.0)])
def test_access_log_settings(setting: str, sample: float) -> None:
    assert access_log_sample(setting) == sample


@pytest.mark.parametrize("setting", ["sometimes", "sample", "sample 2", "sample x", "on off"])
def test_bad_access_log_settings(setting: str) -> None:
    with pytest.raises(LumivorError, match="--access-log"):
        access_log_sample(setting)


def test_a_sampled_access_log_keeps_every_failure(caplog: pytest.LogCaptureFixture) -> None:
    draws = iter([0.05, 0.5, 0.95] * 2)
    log = AccessLog(logging.getLogger("lumivor.test"), 0.1, lambda: next(draws))
    with caplog.at_level(logging.INFO, logger="lumivor.test"):
        for status in (200, 200, 200, 502, 502, 502):
            log.write({"status": status})
    assert [r.getMessage() for r in caplog.records] == ['{"status": 200}'] + ['{"status": 502}'] * 3


def test_a_storm_of_reloads_is_coalesced(tmp_path: Path) -> None:
    options = ServeOptions(GatewayOptions(tmp_path / "c.json", tmp_path / "u.yaml"))
    swaps = 0

    async def swap() -> list[str]:
        nonlocal swaps
        swaps += 1
        await asyncio.sleep(0.05)
        return []

    async def storm() -> list[dict[str, object]]:
        reloads = Reloads(options, swap)
        first = asyncio.ensure_future(reloads.here("SIGHUP"))
        await asyncio.sleep(0.01)  # under way
        rest = [asyncio.ensure_future(reloads.here("SIGHUP")) for _ in range(300)]
        return await asyncio.gather(first, *rest)

    results = asyncio.run(storm())
    assert swaps == 2 and all(r["ok"] for r in results)
    # Each caller got a reload that started after it asked: the last 300 share the second.
    assert results[1] is results[-1] and results[0]["at"] < results[1]["at"]  # type: ignore[operator]
