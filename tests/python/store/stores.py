"""Decision records for the store's tests."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

from lumivor.store import DecisionRecord

CHECKPOINT = "0f" * 32
T0 = datetime(2025, 3, 1, 12, 0, 0, 250_000, tzinfo=timezone.utc)


def record(number: int, **given: object) -> DecisionRecord:
    """A decision for request `r{number}`, a second after the previous number's."""
    values: dict[str, object] = dict(
        request_id=f"r{number}",
        checkpoint_sha256=CHECKPOINT,
        ranking=["alpha", "beta", "gamma"],
        chosen_model="alpha",
        time=T0 + timedelta(seconds=number),
    )
    values.update(given)
    return DecisionRecord(**values)  # type: ignore[arg-type]
