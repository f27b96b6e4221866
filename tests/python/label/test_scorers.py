"""The scorers on real-looking answers, and the judge's rubric and verdicts."""

from __future__ import annotations

import textwrap
from pathlib import Path

import pytest

from lumivor import LumivorError
from lumivor.labelling.judge import DEFAULT_RUBRIC, judge_prompt, read_rubric, verdict_score
from lumivor.labelling.scorers import choice, choice_letter, contains, exact, last_number, make_scorer, number


@pytest.mark.parametrize(
    ("answer", "letter"),
    [
        ("(B)", "B"),
        ("B", "B"),
        ("b.", "B"),
        ("Answer: B", "B"),
        ("**Answer: C**", "C"),
        ("the answer is b.", "B"),
        ("The correct answer is option D.", "D"),
        ("answer: (b) because the others are wrong", "B"),
        ("Final answer: [E]", "E"),
        ("B) Paris is the capital.", "B"),
        ("A. 42", "A"),
        ("Between (A) and (C), (A) is too small, so (C).", "C"),
        ("(A) looks tempting, but the answer is B", "B"),
        ("The answer is a bit subtle: (D)", "D"),  # "a bit" is not the letter A
        ("I am not sure.", None),
        ("It depends on the context.", None),
    ],
)
def test_the_letter_an_answer_settles_on(answer: str, letter: str | None) -> None:
    assert choice_letter(answer) == letter


@pytest.mark.parametrize(
    ("answer", "value"),
    [
        ("42", 42.0),
        ("The total is 1,234.50 dollars.", 1234.5),
        ("It weighs 12 kg", 12.0),
        ("The answer is 42, since 40 + 2 = 42 and 7 * 6 = 42", 42.0),
        ("First 3, then 5, so the answer is: 8 apples (not 9)", 8.0),
        ("3 + 4 = 7", 7.0),
        ("x = −7", -7.0),
        ("about 3.5e2 metres", 350.0),
        ("12.5%", 12.5),
        ("no number here", None),
    ],
)
def test_the_number_an_answer_gives(answer: str, value: float | None) -> None:
    assert last_number(answer) == value


@pytest.mark.parametrize(
    ("scorer", "answer", "reference", "score"),
    [
        (exact, "  Paris. ", "paris", 1.0),
        (exact, '"Paris"', "Paris", 1.0),
        (exact, "Paris, France", "Paris", 0.0),
        (exact, "anything", None, None),
        (contains, "It is  PARIS, of course.", "paris", 1.0),
        (contains, "It is Lyon.", "Paris", 0.0),
        (choice, "Answer: (c)", "C", 1.0),
        (choice, "the answer is b.", "(C)", 0.0),
        (choice, "I don't know", "C", 0.0),  # settles on nothing: wrong, not unevaluated
        (number, "So it costs $1,000.00.", "1000", 1.0),
        (number, "0.33333", "1/3 = 0.333333", 1.0),
        (number, "0.33", "0.333333", 0.0),
        (number, "I cannot compute that", "12", 0.0),
        (number, "12", None, None),
    ],
)
def test_scorers_on_real_answers(scorer, answer: str, reference: str | None, score: float | None) -> None:  # type: ignore[no-untyped-def]
    assert scorer("the prompt", answer, reference) == score


@pytest.mark.parametrize(("scorer", "reference"), [(choice, "Paris"), (number, "twelve")])
def test_a_reference_that_cannot_be_compared_is_an_error(scorer, reference: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(LumivorError, match="reference"):
        scorer("p", "an answer", reference)


@pytest.fixture
def team_scorers(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> str:
    (tmp_path / "team_scores.py").write_text(
        textwrap.dedent(
            """
            def length(prompt, answer, reference):
                return min(1.0, len(answer) / 10)

            def none(prompt, answer, reference):
                return None

            def too_big(prompt, answer, reference):
                return 2

            def text(prompt, answer, reference):
                return "yes"
            """
        )
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    return "python:team_scores"


def test_a_team_scorer_is_called_and_checked(team_scorers: str) -> None:
    assert make_scorer(f"{team_scorers}:length")("p", "12345", None) == 0.5
    assert make_scorer(f"{team_scorers}:none")("p", "12345", None) is None
    for bad in ("too_big", "text"):
        with pytest.raises(LumivorError, match=f"{bad} returned .*a number in \\[0, 1\\] or None"):
            make_scorer(f"{team_scorers}:{bad}")("p", "a", None)


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("python:team_scores:missing", "has no function missing"),
        ("python:no_such_module_here:f", "cannot import no_such_module_here"),
        ("python:team_scores", "write python:MODULE:FUNCTION"),
        ("fuzzy", "unknown scorer 'fuzzy'"),
    ],
)
def test_unknown_scorers_are_named(team_scorers: str, name: str, message: str) -> None:
    with pytest.raises(LumivorError, match=message):
        make_scorer(name)


@pytest.mark.parametrize(
    ("reply", "score"),
    [
        ('{"score": 8, "reason": "right"}', 0.8),
        ('```json\n{"score": 10, "reason": "all there"}\n```', 1.0),
        ('Here is my verdict: {"score": 0, "reason": "wrong"} Thanks!', 0.0),
        ('{"score": "7", "reason": "ok"}', 0.7),
        ('{"score": 7.5}', 0.75),
        ('{"score": 11, "reason": "too good"}', None),
        ('{"score": -1}', None),
        ('{"score": true}', None),
        ('{"score": "high"}', None),
        ('{"reason": "no score"}', None),
        ('{"score": 8, "reason": "cut off', None),
        ("8/10", None),
        ("[8]", None),
        ("", None),
    ],
)
def test_verdicts_read_only_a_score_from_0_to_10(reply: str, score: float | None) -> None:
    assert verdict_score(reply) == (None if score is None else pytest.approx(score))


def test_the_rubric_fills_only_its_fields() -> None:
    rubric = 'Q: {prompt}\nA: {answer}\nR: {reference}\nReply {"score": N} {other}'
    filled = judge_prompt(rubric, "What is {answer}?", "It is {prompt}", None)
    assert filled == 'Q: What is {answer}?\nA: It is {prompt}\nR: (none given)\nReply {"score": N} {other}'
    assert all(field in DEFAULT_RUBRIC for field in ("{prompt}", "{answer}", "{reference}"))


def test_a_rubric_file_must_place_the_answer(tmp_path: Path) -> None:
    path = tmp_path / "rubric.txt"
    path.write_text("Grade the answer.")
    with pytest.raises(LumivorError, match=r"rubric.txt: the judge prompt must hold \{answer\}"):
        read_rubric(path)
    with pytest.raises(LumivorError, match="cannot read the judge prompt"):
        read_rubric(tmp_path / "missing.txt")
