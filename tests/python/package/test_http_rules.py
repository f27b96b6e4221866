"""What every HTTP client of the package agrees on: retryable statuses, Retry-After, masked keys."""

from __future__ import annotations

import email.utils
import json
import time
from urllib.parse import quote

import pytest

from lumivor.http_rules import masker, retry_after_seconds, retryable


@pytest.mark.parametrize(
    ("status", "again"), [(408, True), (429, True), (500, True), (503, True), (599, True), (400, False),
                          (401, False), (404, False), (302, False), (307, False), (200, False)],
)  # fmt: skip
def test_retryable_statuses(status: int, again: bool) -> None:
    assert retryable(status) is again


@pytest.mark.parametrize(
    ("value", "seconds"),
    [(None, None), ("", None), ("7", 7.0), (" 2.5 ", 2.5), ("-1", None), ("nan", None), ("inf", None),
     ("soon", None), (email.utils.formatdate(time.time() - 60, usegmt=True), 0.0)],
)  # fmt: skip
def test_retry_after(value: str | None, seconds: float | None) -> None:
    assert retry_after_seconds(value) == seconds


def test_retry_after_as_a_date_in_the_future() -> None:
    wait = retry_after_seconds(email.utils.formatdate(time.time() + 120, usegmt=True))
    assert wait is not None and 100 < wait <= 120


@pytest.mark.parametrize("key", ['sk-"quoted"/and+plus', "sk-plain-0123", "kéy with space"])
def test_a_masked_key_shows_in_no_form(key: str) -> None:
    mask = masker([key, ""])
    forms = (key, json.dumps(key)[1:-1], json.dumps(key, ensure_ascii=False)[1:-1], quote(key, safe=""))
    text = mask(" | ".join(f"key {form}" for form in forms))
    assert all(form not in text for form in forms) and text.count("***") == len(forms)
    assert masker([])("nothing to hide") == "nothing to hide"
