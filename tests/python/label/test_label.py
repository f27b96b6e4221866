"""`label` over real HTTP against the fake upstream: answers, failures, retries, the store, the cap."""

from __future__ import annotations

import json
import math
import sqlite3
from pathlib import Path

import pandas as pd
import pytest

import lumivor
from lumivor.labelling import run, runner
from lumivor.labelling.cost import most_input_tokens, usd
from lumivor.labelling.table import COLUMNS

from fakes import KEY, Files, FakeUpstream

PRICE = lumivor.Price(1.0, 2.0)


def _label(paths: dict[str, Path], **options: object) -> lumivor.labelling.Labelled:
    return lumivor.label(paths["prompts"], paths["upstreams"], paths["prices"], paths["output"], **options)  # type: ignore[arg-type]


def test_a_run_writes_the_table_train_reads(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok", "beta": "nousage"})
    done = _label(paths, scorer="contains")

    table = pd.read_csv(paths["output"])
    assert list(table.columns) == list(COLUMNS)
    assert len(table) == 6 and done.rows == 6 and done.not_evaluated == 0
    assert (table["score"] == 1.0).all()
    alpha = table[table.model == "alpha"]
    assert (alpha.cost == usd(PRICE, 10, 5)).all()
    assert (alpha.input_tokens == 10).all() and (alpha.finish_reason == "stop").all()
    beta = table[table.model == "beta"]
    assert beta.input_tokens.isna().all() and (beta.cost > 0).all()  # estimated from the texts
    assert done.spent == pytest.approx(table.cost.sum())
    outcomes = lumivor.read_outcomes(paths["output"])
    assert outcomes.models == ["alpha", "beta"] and outcomes.prompt_ids == ["p1", "p2", "p3"]
    assert sorted(upstream.asked("alpha-ok")) == sorted(["What is 2+2?", "Capital of France?", "Name a prime."])


def test_a_chat_is_sent_whole_and_known_by_its_last_user_turn(files: Files, upstream: FakeUpstream) -> None:
    chat = [
        {"role": "system", "content": "Answer in one word."},
        {"role": "user", "content": "Capital of France?"},
        {"role": "assistant", "content": "Paris."},
        {"role": "user", "content": "And of Italy?"},
    ]
    paths = files({"alpha": "ok"}, pd.DataFrame({"messages": [json.dumps(chat)], "reference": ["italy"]}))
    _label(paths, scorer="contains")
    (call,) = upstream.calls
    assert call.roles == ("system", "user", "assistant", "user") and call.prompt == "And of Italy?"
    table = pd.read_csv(paths["output"])
    assert table.prompt.tolist() == ["And of Italy?"] and table.prompt_id.tolist() == [0]


def test_a_failing_model_leaves_its_cells_not_evaluated_and_says_why(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok", "broken": "fail", "locked": "refused"})
    done = _label(paths, scorer="contains")

    table = pd.read_csv(paths["output"])
    assert set(table.model) == {"alpha"}  # no row, never a 0
    assert done.not_evaluated == 6
    assert done.failures["broken"] == {"HTTP 500 (4 attempts)": 3}
    assert done.failures["locked"] == {"HTTP 401": 3}
    assert len(upstream.asked("broken-fail")) == 12 and len(upstream.asked("locked-refused")) == 3


def test_a_model_failing_every_time_is_given_up(files: Files, upstream: FakeUpstream) -> None:
    prompts = pd.DataFrame({"prompt": [f"question {i}" for i in range(20)], "reference": ["x"] * 20})
    paths = files({"broken": "refused"}, prompts)
    done = _label(paths, scorer="contains", concurrency=1)
    assert len(upstream.asked("broken-refused")) == runner.GIVE_UP_AFTER
    assert sum(done.failures["broken"].values()) == 20


def test_429_is_asked_again_after_its_retry_after(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "busy"}, pd.DataFrame({"prompt": ["one"], "reference": ["one"]}))
    done = _label(paths, scorer="contains")
    first, second = [c.at for c in upstream.calls]
    assert second - first >= 0.9  # Retry-After: 1, not the quick pause of other retries
    assert done.rows == 1 and not done.failures


def test_a_slow_upstream_times_out_as_a_failure(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "hang"}, pd.DataFrame({"prompt": ["one"], "reference": ["one"]}), timeout=0.2)
    done = _label(paths, scorer="contains")
    assert done.rows == 0 and done.failures == {"alpha": {"timeout (4 attempts)": 1}}


def test_a_second_run_and_a_rescore_ask_no_model_again(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok", "beta": "ok"})
    _label(paths, scorer="contains")
    asked = len(upstream.calls)
    again = _label(paths, scorer="exact")
    assert len(upstream.calls) == asked and again.calls == 0
    assert (pd.read_csv(paths["output"]).score == 0.0).all()
    rescored = _label(paths, scorer="contains", rescore=True, models=["alpha", "beta"])
    assert len(upstream.calls) == asked and rescored.rows == 6
    assert (pd.read_csv(paths["output"]).score == 1.0).all()


def test_rescore_leaves_cells_never_answered_not_evaluated(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok"})
    done = _label(paths, scorer="contains", rescore=True)
    assert not upstream.calls and done.rows == 0 and done.not_evaluated == 3


def test_other_asking_settings_are_asked_anew(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok"})
    _label(paths, scorer="contains")
    _label(paths, scorer="contains", max_tokens=64)
    assert len(upstream.calls) == 6


@pytest.mark.parametrize(
    ("judge", "scores", "judge_calls", "reason"),
    [
        ("judge", [0.8, 0.8, 0.8], 3, None),
        ("judgeflaky", [0.3, 0.3, 0.3], 6, None),
        ("judgeodd", [math.nan] * 3, 6, "no score from 0 to 10 in its reply, asked 2 times"),
    ],
)
def test_the_judge_scores_and_is_asked_once_more_when_unreadable(
    files: Files, upstream: FakeUpstream, judge: str, scores: list[float], judge_calls: int, reason: str | None
) -> None:
    paths = files({"alpha": "ok", "referee": judge})
    done = _label(paths, models=["alpha"], judge="referee")
    table = pd.read_csv(paths["output"])
    assert table.score.tolist() == pytest.approx(scores, nan_ok=True)
    assert done.judge_calls == judge_calls and done.calls == 3
    assert done.judge_spent == pytest.approx(judge_calls * usd(PRICE, 10, 5))
    assert done.spent == pytest.approx(done.judge_spent + table.cost.sum())
    assert (done.failures.get("referee") or None) == (None if reason is None else {reason: 3})
    # Kept: a rescore with the same judge asks nobody.
    asked = len(upstream.calls)
    _label(paths, models=["alpha"], judge="referee", rescore=True)
    assert len(upstream.calls) == asked


def test_a_judge_prompt_fills_its_fields(files: Files, upstream: FakeUpstream, tmp_path: Path) -> None:
    rubric = tmp_path / "rubric.txt"
    rubric.write_text('Q={prompt} A={answer} R={reference} {"score": N}')
    paths = files({"alpha": "ok", "referee": "judge"}, pd.DataFrame({"prompt": ["hi"], "reference": ["hello"]}))
    _label(paths, models=["alpha"], judge="referee", judge_prompt=rubric)
    assert upstream.asked("referee-judge") == ['Q=hi A=answer to: hi R=hello {"score": N}']


def test_the_cost_cap_is_never_crossed_with_calls_in_flight(files: Files, upstream: FakeUpstream) -> None:
    prompts = pd.DataFrame({"prompt": [f"question {i:02d}" for i in range(30)], "reference": ["x"] * 30})
    paths = files({"alpha": "slow"}, prompts)
    worst = usd(PRICE, most_input_tokens([{"role": "user", "content": "question 00"}]), 100)
    cap = 3.5 * worst
    done = _label(paths, scorer="contains", max_cost=cap, concurrency=16, max_tokens=100)
    assert done.capped and len(upstream.calls) == 3 and done.rows == 3
    assert done.spent <= cap
    assert len(pd.read_csv(paths["output"])) == 3
    # Each run spends up to its cap; what earlier runs got stays in the table.
    again = _label(paths, scorer="contains", max_cost=cap, concurrency=16, max_tokens=100)
    assert again.capped and len(upstream.calls) == 6 and again.rows == 6 and again.spent <= cap
    _label(paths, scorer="contains", max_cost=1.0, max_tokens=100)
    assert sorted(upstream.asked("alpha-slow")) == sorted(prompts.prompt)  # nothing asked twice
    assert len(pd.read_csv(paths["output"])) == 30


def test_a_dry_run_estimates_and_asks_nothing(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok", "referee": "judge"})
    done = _label(paths, models=["alpha"], judge="referee", dry_run=True, max_tokens=1000)
    assert not upstream.calls and not paths["output"].exists() and not done.store.exists()
    assert set(done.estimates) == {"alpha", "referee (judge)"}
    assert done.estimates["alpha"] == pytest.approx(
        3 * 2000 / 1e6, rel=0.05
    )  # output dominates: 1000 tokens at 2 USD/1M
    assert done.estimates["referee (judge)"] > 0
    _label(paths, models=["alpha"], scorer="contains")
    again = _label(paths, models=["alpha"], scorer="contains", dry_run=True)
    assert again.already_answered == 3 and again.estimates == {"alpha": 0.0}


def test_keys_never_reach_the_table_the_store_or_the_summary(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"leaky": "leaky", "locked": "refused"})
    done = _label(paths, scorer="contains")
    assert {c.prompt for c in upstream.calls} and done.rows == 3
    with sqlite3.connect(run.store_path(paths["output"])) as db:
        stored = repr(db.execute("SELECT * FROM answers").fetchall())
    assert "my key is ***" in stored
    for text in (stored, paths["output"].read_text(), repr(done)):
        assert KEY not in text


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"scorer": "judge"}, "needs a judge"),
        ({"judge": "nobody"}, "no upstream for model 'nobody'"),
        ({"models": ["alpha", "gamma"]}, "no upstream for model 'gamma'"),
        ({"scorer": "nonsense"}, "unknown scorer 'nonsense'"),
        ({"max_cost": 0.0}, "cost cap must be a positive"),
    ],
)
def test_bad_settings_fail_before_asking(
    files: Files, upstream: FakeUpstream, options: dict[str, object], message: str
) -> None:
    paths = files({"alpha": "ok"})
    with pytest.raises(lumivor.LumivorError, match=message):
        _label(paths, **options)
    assert not upstream.calls


def test_a_model_without_a_price_fails_before_asking(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok"})
    with pytest.raises(lumivor.LumivorError, match="no price for model 'alpha'"):
        lumivor.label(paths["prompts"], paths["upstreams"], {"beta": PRICE}, paths["output"], scorer="contains")
    assert not upstream.calls


def test_comparing_scorers_need_a_reference(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok"}, pd.DataFrame({"prompt": ["a", "b"]}))
    with pytest.raises(lumivor.LumivorError, match="needs a 'reference' column"):
        _label(paths, scorer="exact")
