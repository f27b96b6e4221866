"""Decision records: what a record accepts, and every field written and read back alike on both backends."""

from __future__ import annotations

import hashlib

from datetime import datetime, timedelta, timezone
from pathlib import Path

import numpy as np
import pytest

from lumivor.errors import LumivorError
from lumivor.store import Store, checkpoint_sha256, half_precision, read_decisions
from lumivor.store.decisions import insert_decisions
from stores import T0, record

FULL = dict(
    chosen_probability=0.25,
    cluster=7,
    distance=0.125,
    ood=True,
    cost_bias=0.4,
    answered_model="beta",
    attempts=2,
    status=200,
    stream_cut=True,
    input_tokens=2**40,
    output_tokens=17,
    cost_usd=0.000123,
    latency_ms=812.5,
    embedding=half_precision([0.5, -1.25, 3e-4]),
    prompt="naïve prompt, 漢字",
)


@pytest.mark.parametrize(
    ("given", "field"),
    [
        ({"request_id": ""}, "request_id"),
        ({"request_id": "x" * 257}, "request_id"),
        ({"checkpoint_sha256": "0F" * 32}, "checkpoint_sha256"),
        ({"ranking": "alpha"}, "ranking"),
        ({"ranking": []}, "ranking"),
        ({"ranking": ["alpha", ""]}, "ranking"),
        ({"chosen_probability": 1.5}, "chosen_probability"),
        ({"chosen_probability": float("nan")}, "chosen_probability"),
        ({"distance": -0.1}, "distance"),
        ({"cost_usd": float("inf")}, "cost_usd"),
        ({"cost_bias": float("-inf")}, "cost_bias"),
        ({"cluster": 2**31}, "cluster"),
        ({"attempts": -1}, "attempts"),
        ({"attempts": True}, "attempts"),
        ({"status": 1000}, "status"),
        ({"input_tokens": 1.5}, "input_tokens"),
        ({"ood": 1}, "ood"),
        ({"stream_cut": None}, "stream_cut"),
        ({"embedding": b"\x00\x3c\x00"}, "embedding"),
        ({"time": datetime(2025, 1, 1)}, "time"),
    ],
)
def test_a_record_names_the_field_it_refuses(given: dict[str, object], field: str) -> None:
    with pytest.raises(LumivorError, match=f"decision record: {field}"):
        record(1, **given)


def test_a_record_keeps_its_time_in_utc_and_says_whether_it_fell_back() -> None:
    east = record(1, time=datetime(2025, 1, 1, 3, 0, tzinfo=timezone(timedelta(hours=3))), answered_model="beta")
    assert east.time == datetime(2025, 1, 1, 0, 0, tzinfo=timezone.utc) and east.time.utcoffset() == timedelta(0)
    assert east.fallback and not record(2, answered_model="alpha").fallback and not record(3).fallback
    assert np.array_equal(record(4, embedding=half_precision([1, 2])).vector(), np.array([1, 2], np.float16))


def test_every_field_reads_back_as_written(store: Store) -> None:
    written = [record(1, **FULL), record(2), record(3, prompt="a\x00b", ranking=["m\x00", "n"], chosen_model="n")]
    assert insert_decisions(store, written) == 3
    read = list(read_decisions(store))
    assert read[:2] == written[:2]
    # PostgreSQL cannot hold NUL in text: both backends keep U+FFFD in its place.
    assert (read[2].prompt, read[2].ranking) == ("a\ufffdb", ("m\ufffd", "n"))


def test_a_request_id_is_logged_once(store: Store) -> None:
    assert insert_decisions(store, [record(1)]) == 1
    assert insert_decisions(store, [record(1, chosen_model="beta"), record(2)]) == 1
    assert [(r.request_id, r.chosen_model) for r in read_decisions(store)] == [("r1", "alpha"), ("r2", "alpha")]


def test_a_large_batch_goes_in_whole_and_counts_only_new_rows(store: Store) -> None:
    # More rows than one statement takes, with a request id repeated inside a statement and across two.
    insert_decisions(store, [record(7)])
    batch = [record(n) for n in range(2500)] + [record(2100), record(1)]
    assert insert_decisions(store, batch) == 2499
    assert len(list(read_decisions(store))) == 2500


def test_since_keeps_the_later_decisions_in_time_order(store: Store) -> None:
    insert_decisions(store, [record(n) for n in (3, 1, 4, 2)])
    since = T0 + timedelta(seconds=2)
    assert [r.request_id for r in read_decisions(store, since)] == ["r2", "r3", "r4"]
    in_another_zone = since.astimezone(timezone(timedelta(hours=-5)))
    assert [r.request_id for r in read_decisions(store, in_another_zone)] == ["r2", "r3", "r4"]
    with pytest.raises(LumivorError, match="time zone"):
        list(read_decisions(store, datetime(2025, 1, 1)))


def test_the_checkpoint_is_named_by_the_sha256_of_its_file(tmp_path: Path) -> None:
    path = tmp_path / "router.json"
    path.write_bytes(b'{"a": 1}' * 300_000)
    assert checkpoint_sha256(path) == hashlib.sha256(path.read_bytes()).hexdigest()


def test_a_log_longer_than_a_fetch_reads_back_whole(store: Store) -> None:
    insert_decisions(store, [record(n) for n in range(2345)])
    assert [r.request_id for r in read_decisions(store)] == [f"r{n}" for n in range(2345)]
