"""`lumivor learn` on real stores: which feedback counts, that it counts once, the rates it gives,
and promotion judged off-policy."""

from __future__ import annotations

import json
from collections.abc import Sequence
from dataclasses import replace
from datetime import datetime, timedelta, timezone
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
from lumivor import checkpoints
from lumivor.cli import main
from lumivor.evidence import Evidence
from lumivor.learning import decay, learn, learnt_checkpoint, with_feedback
from lumivor.learning.learn import MIN_PROMOTION_ROWS
from lumivor.learning.traffic import Traffic
from lumivor.presets import TradeCurve
from lumivor.profile import Profile
from lumivor.store import DecisionRecord, Store, checkpoint_sha256, half_precision, record_feedback
from lumivor.store.decisions import insert_decisions
from lumivor.training import add_model_with_evidence

NOW = datetime(2025, 6, 1, tzinfo=timezone.utc)
MODELS = ["dear", "cheap"]
CENTRES = np.eye(4)[:2]
# Training says 'dear' is better on both clusters; traffic says 'cheap' is better on cluster 0.
EVIDENCE = Evidence.of_arrays(MODELS, np.array([[8.0, 8.0], [5.0, 5.0]]), np.full((2, 2), 10.0), 10.0)
TRUTH = np.array([[0.5, 0.8], [0.9, 0.4]])  # mean score of (model, cluster)


def run(*args: str | Path) -> tuple[int, str]:
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    return result.exit_code, result.output


def save_router(path: Path, evidence: Evidence = EVIDENCE) -> Path:
    """A checkpoint of two clusters and two models, its rates those of the evidence, which its profile keeps."""
    rates = lumivor.estimates.error_rates_of_sums(*evidence.arrays(MODELS), evidence.prior_strength)
    built = checkpoints.build(CENTRES, MODELS, [(4.0, 8.0), (0.5, 1.0)], rates, embedding_model="precomputed")
    checkpoints.save(built, path)
    Profile(presets={"q95": 0.0}, evidence=evidence).save(path)
    return path


def log_traffic(store: Store, checkpoint: Path, n: int, *, noise: bool = False, seed: int = 0, start: int = 0) -> None:
    """n decisions of an exploring router (each model with probability 0.5) and their feedback:
    Bernoulli scores of the true means, or with `noise` uniform scores that say nothing."""
    rng = np.random.default_rng(seed)
    sha = checkpoint_sha256(checkpoint)
    records = []
    scores = {}
    for i in range(start, start + n):
        cluster = i % 2
        chosen = MODELS[int(rng.integers(2))]
        vector = CENTRES[cluster] + rng.normal(0, 0.01, 4)
        records.append(
            DecisionRecord(
                request_id=f"r{i}",
                checkpoint_sha256=sha,
                ranking=[chosen, *[m for m in MODELS if m != chosen]],
                chosen_model=chosen,
                chosen_probability=0.5,
                cluster=cluster,
                ood=False,
                cost_bias=0.0,
                answered_model=chosen,
                embedding=half_precision(vector),
                time=NOW - timedelta(hours=i),
            )
        )
        mean = TRUTH[MODELS.index(chosen), cluster]
        scores[f"r{i}"] = float(rng.uniform()) if noise else float(rng.uniform() < mean)
    insert_decisions(store, records)
    for request_id, score in scores.items():
        record_feedback(store, request_id, score)


def rates_of(path: Path) -> np.ndarray:
    return np.array([m.error_rates for m in checkpoints.load(path).models])


@pytest.mark.parametrize(
    ("ages", "half_life", "weights"),
    [
        ([0.0, 1.0, 2.0, 3.5], 1.0, [1.0, 0.5, 0.25, 0.5**3.5]),
        ([0.0, 7.0, 14.0], 7.0, [1.0, 0.5, 0.25]),
        ([0.0, 400.0], None, [1.0, 1.0]),
    ],
)
def test_feedback_decays_by_half_for_each_half_life_of_age(
    ages: list[float], half_life: float | None, weights: list[float]
) -> None:
    np.testing.assert_allclose(decay(np.array(ages), half_life), weights, rtol=1e-15)


@pytest.mark.parametrize("half_life", [0.0, -1.0, float("inf"), float("nan")])
def test_a_half_life_that_is_not_a_positive_number_is_refused(half_life: float) -> None:
    with pytest.raises(lumivor.LumivorError, match="half-life must be a positive number"):
        decay(np.zeros(2), half_life)


def _traffic(answered: Sequence[str | None], cluster: Sequence[int], score: Sequence[float]) -> Traffic:
    n = len(answered)
    return Traffic(
        [f"r{i}" for i in range(n)], np.zeros(n), np.array(cluster), ["dear"] * n, list(answered),
        np.ones(n), np.zeros(n), [tuple(MODELS)] * n, [None] * n, np.array(score, dtype=float),
    )  # fmt: skip


def test_weighted_feedback_adds_to_the_answering_models_sums_and_counts() -> None:
    traffic = _traffic(["cheap", "cheap", "dear", None, "gone"], [0, 0, 1, 0, 1], [1.0, 0.0, 0.5, 1.0, 1.0])
    weights = np.array([1.0, 0.5, 0.25, 1.0, 1.0])
    learnt = with_feedback(EVIDENCE, MODELS, traffic, weights)
    assert learnt.sums == {"dear": (8.0, 8.125), "cheap": (6.0, 5.0)}
    assert learnt.counts == {"dear": (10.0, 10.25), "cheap": (11.5, 10.0)}
    assert learnt.prior_strength == EVIDENCE.prior_strength


def test_without_feedback_the_rates_are_the_checkpoints_bit_for_bit(tmp_path: Path) -> None:
    # A trained checkpoint, and one more model added without outcomes to it.
    rng = np.random.default_rng(3)
    embeddings = np.vstack([rng.normal(c * 5, 1, (30, 4)) for c in range(3)])
    rows = [
        (f"p{i}", f"prompt {i}", model, float(rng.uniform() < 0.3 + 0.2 * j + 0.1 * (i % 3)))
        for i in range(90)
        for j, model in enumerate(["a", "b", "c"])
    ]
    frame = pd.DataFrame(rows, columns=["prompt_id", "prompt", "model", "score"])
    outcomes = lumivor.data.outcomes_from_frame(frame, "table")
    prices = {m: lumivor.Price(1.0 + j, 2.0) for j, m in enumerate("abc")}
    trained = lumivor.training.train_with_evidence(
        outcomes, prices, lumivor.EmbeddingSource(embeddings=embeddings), lumivor.Settings(n_clusters=3)
    )
    added = add_model_with_evidence(trained.checkpoint, None, "new", lumivor.Price(0.1, 0.1))
    evidence = trained.evidence.adding(added.evidence)
    for checkpoint in (trained.checkpoint, added.checkpoint):
        again = learnt_checkpoint(checkpoint, evidence, evidence)
        assert again.to_json_string() == checkpoint.to_json_string()


def test_a_model_without_training_evidence_shrinks_toward_the_others_on_each_cluster() -> None:
    rates = lumivor.estimates.error_rates_of_sums(*EVIDENCE.arrays(MODELS), 10.0)
    built = checkpoints.build(CENTRES, MODELS, [(4.0, 8.0), (0.5, 1.0)], rates, embedding_model="precomputed")
    added = add_model_with_evidence(built, None, "new", lumivor.Price(0.1, 0.1))
    base = EVIDENCE.adding(added.evidence)
    # Feedback for 'new' on cluster 0 only: four scores of 1.
    learnt = with_feedback(base, [*MODELS, "new"], _traffic(["new"] * 4, [0] * 4, [1.0] * 4), np.ones(4))
    new = learnt_checkpoint(added.checkpoint, base, learnt).models[-1].error_rates
    others = np.array([m.error_rates for m in added.checkpoint.models[:2]]).mean(axis=0)
    assert new[0] == pytest.approx(1 - (4 + 10 * (1 - others[0])) / (4 + 10), rel=1e-6)
    assert new[1] == pytest.approx(others[1], rel=1e-7)  # no feedback there: still the prior


def test_learning_twice_counts_each_score_once(store: Store, tmp_path: Path) -> None:
    first = save_router(tmp_path / "router.json")
    log_traffic(store, first, 40)
    once = learn(first, store, now=NOW, resamples=50)
    second = tmp_path / "once.json"
    checkpoints.save(once.checkpoint, second)
    once.profile.save(second)
    twice = learn(second, store, now=NOW, resamples=50)
    assert twice.checkpoint.to_json_string() == once.checkpoint.to_json_string()
    assert twice.profile.evidence == once.profile.evidence and sum(twice.folded.values()) == 40
    assert twice.profile.learning is not None and once.profile.learning is not None
    assert twice.profile.learning.base == once.profile.learning.base == EVIDENCE
    assert twice.profile.learning.lineage == (checkpoint_sha256(first), checkpoint_sha256(second))
    # The learnt checkpoint's own decisions count the next time, alongside its parent's.
    log_traffic(store, second, 10, start=40)
    thrice = learn(second, store, now=NOW, resamples=50)
    assert sum(thrice.folded.values()) == 50
    evidence = once.profile.evidence
    assert evidence is not None and thrice.profile.evidence is not None
    assert sum(map(sum, thrice.profile.evidence.counts.values())) == sum(map(sum, evidence.counts.values())) + 10


def test_decisions_out_of_distribution_without_a_cluster_or_on_other_centres_do_not_count(
    store: Store, tmp_path: Path
) -> None:
    path = save_router(tmp_path / "router.json")
    log_traffic(store, path, 6)
    sha = checkpoint_sha256(path)
    odd = [
        DecisionRecord(
            request_id="ood", checkpoint_sha256=sha, ranking=MODELS, chosen_model="dear", cluster=0, ood=True
        ),
        DecisionRecord(request_id="lost", checkpoint_sha256=sha, ranking=MODELS, chosen_model="dear", cluster=None),
        DecisionRecord(request_id="other", checkpoint_sha256="ab" * 32, ranking=MODELS, chosen_model="dear", cluster=0),
    ]
    insert_decisions(store, [replace(r, answered_model="dear", time=NOW) for r in odd])
    for request_id in ("ood", "lost", "other"):
        record_feedback(store, request_id, 0.0)
    learnt = learn(path, store, now=NOW, resamples=50)
    assert sum(learnt.folded.values()) == 6
    assert learnt.skipped == {"out of distribution": 1, "no cluster": 1, "decided on other centres": 1}


def test_too_few_rows_promote_nothing(store: Store, target: str, tmp_path: Path) -> None:
    path = save_router(tmp_path / "router.json")
    log_traffic(store, path, MIN_PROMOTION_ROWS - 1, seed=5)  # informative, but too little of it
    output = tmp_path / "new.json"
    code, text = run("learn", path, "--store", target, "-o", output, "--promote", "--seed", "1")
    assert code == 0 and not output.exists(), text
    assert f"fewer than the {MIN_PROMOTION_ROWS} a promotion needs" in text


@pytest.mark.parametrize(("noise", "promoted"), [(False, True), (True, False)], ids=["informative", "noise"])
def test_promotion_follows_the_lower_end_of_the_dr_gain(
    store: Store, target: str, tmp_path: Path, noise: bool, promoted: bool
) -> None:
    path = save_router(tmp_path / "router.json")
    log_traffic(store, path, 400, noise=noise, seed=5)
    output, report = tmp_path / "new.json", tmp_path / "report.json"
    code, text = run("learn", path, "--store", target, "-o", output, "--promote", "--report", report, "--seed", "1")
    assert code == 0, text
    document = json.loads(report.read_text())
    assert document["promoted"] is promoted and output.exists() is promoted
    gain = document["off_policy"]["dr_gain"]
    assert (gain["low"] > 0) is promoted and gain["low"] <= gain["value"] <= gain["high"]
    verdict = [line for line in text.splitlines() if "promoted: DR gain" in line]
    assert len(verdict) == 1 and verdict[0].startswith("promoted:" if promoted else "not promoted:")
    if promoted:
        # Feedback says 'cheap' is better on cluster 0: the learnt router now sends it there.
        router = lumivor.Router.from_checkpoint(output)
        assert [d.selected_model for d in router.decisions(CENTRES, [0.0])] == ["cheap", "dear"]
        assert document["off_policy"]["dr"]["value"] == pytest.approx(0.85, abs=0.06)
    else:
        assert "not written" in text


def test_without_promote_the_new_checkpoint_is_written_with_a_markdown_report(
    store: Store, target: str, tmp_path: Path
) -> None:
    path = save_router(tmp_path / "router.json")
    curve = TradeCurve((0.0, 1.0), (0.9, 0.6), (0.01, 0.001), 0.9, "dear", {"method": "cross-validation"})
    lumivor.save_curve(path, curve, {"q90": 0.5})
    log_traffic(store, path, 60, noise=True)
    output, report = tmp_path / "new.json", tmp_path / "report.md"
    code, text = run("learn", path, "--store", target, "-o", output, "--report", report, "--half-life", "3650")
    assert code == 0, text
    assert output.exists() and "| gain (DR) |" in report.read_text() and "gain (DR)" in text
    learning = Profile.load(output).learning
    assert learning is not None and learning.half_life_days == 3650.0 and learning.metric == "default"
    # Quality targets keep resolving on the learnt checkpoint (a hot swap must not break them).
    assert Profile.load(output).trade_curve == curve and lumivor.load_presets(output)["q90"] == 0.5
    assert not np.array_equal(rates_of(output), rates_of(path))


@pytest.mark.parametrize(
    ("setup", "arguments", "message"),
    [
        ("none", ["--store", "{missing}"], "no store there"),
        (
            "logged",
            ["--store", "{target}", "--metric", "thumbs"],
            "no feedback on the metric 'thumbs'; it has feedback on: default",
        ),
        ("foreign", ["--store", "{target}"], "nothing to learn"),
        ("logged", ["--store", "{target}", "--report", "{tmp}/report.txt"], "write the report as .md or .json"),
        ("untrained", ["--store", "{target}"], "keeps no evidence"),
    ],
)
def test_the_commands_errors_are_one_line(
    store: Store, target: str, tmp_path: Path, setup: str, arguments: list[str], message: str
) -> None:
    path = save_router(tmp_path / "router.json")
    if setup == "logged":
        log_traffic(store, path, 4)
    elif setup == "foreign":
        other = save_router(tmp_path / "other.json", replace(EVIDENCE, sums={"dear": (1.0, 2.0), "cheap": (3.0, 4.0)}))
        log_traffic(store, other, 4)
    elif setup == "untrained":
        Profile().save(path)
    given = [a.format(missing=tmp_path / "missing.sqlite", target=target, tmp=tmp_path) for a in arguments]
    code, text = run("learn", path, *given, "-o", tmp_path / "new.json")
    assert code == 1 and message in text and len(text.strip().splitlines()) == 1, text
    assert not (tmp_path / "new.json").exists()


@pytest.mark.parametrize("seed", range(6))
def test_feedback_that_only_confirms_training_promotes_nothing(store: Store, tmp_path: Path, seed: int) -> None:
    # A greedy router, and feedback drawn from the very means training measured: no router is
    # better. Switching where the served model's scores dipped by chance must not look like a gain.
    k = 8
    centres = np.eye(k)
    quality = np.array([[0.62] * k, [0.6] * k])
    evidence = Evidence.of_arrays(MODELS, 10.0 * quality, np.full((2, k), 10.0), 10.0)
    rates = lumivor.estimates.error_rates_of_sums(*evidence.arrays(MODELS), evidence.prior_strength)
    path = tmp_path / "router.json"
    checkpoints.save(checkpoints.build(centres, MODELS, [(1.0, 1.0)] * 2, rates, embedding_model="precomputed"), path)
    Profile(evidence=evidence).save(path)
    rng, sha = np.random.default_rng(seed), checkpoint_sha256(path)
    records = [
        DecisionRecord(
            request_id=f"r{i}", checkpoint_sha256=sha, ranking=MODELS, chosen_model="dear", chosen_probability=1.0,
            cluster=i % k, ood=False, cost_bias=0.0, answered_model="dear",
            embedding=half_precision(centres[i % k]), time=NOW,
        )
        for i in range(800)
    ]  # fmt: skip
    insert_decisions(store, records)
    for record in records:
        record_feedback(store, record.request_id, float(rng.uniform() < quality[0, record.cluster]))
    learnt = learn(path, store, now=NOW, resamples=200)
    assert not learnt.promoted, learnt.verdict
