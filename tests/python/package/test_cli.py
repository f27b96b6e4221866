"""The `lumivor` command end to end on the bundled real data, and its answers to bad input."""

from __future__ import annotations

import json
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
from lumivor.cli import main

DEMO = Path(__file__).resolve().parents[3] / "examples" / "data" / "llmrouter_dc"
PRICES = json.loads((DEMO / "prices.json").read_text())
MODELS = sorted(PRICES)


def run(*args: str | Path) -> tuple[int, str]:
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    return result.exit_code, result.output


@pytest.fixture(scope="module")
def workspace(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A router trained by the command line on the bundled data (real default embedder)."""
    folder = tmp_path_factory.mktemp("cli")
    code, output = run(
        "train",
        DEMO / "train.parquet",
        "--prices",
        DEMO / "prices.json",
        "-o",
        folder / "router.json",
        "--clusters",
        "12",
        "--cache-dir",
        folder / "cache",
    )
    assert code == 0, output
    return folder


def test_train_route_inspect_on_real_data(workspace: Path) -> None:
    router = workspace / "router.json"
    checkpoint = lumivor.load_checkpoint(router)
    assert checkpoint.n_clusters == 12 and checkpoint.metrics.n_samples == 1500
    assert sorted(m.model_id for m in checkpoint.models) == MODELS

    decisions_file = workspace / "decisions.jsonl"
    code, output = run(
        "route",
        router,
        DEMO / "prompts.jsonl",
        "--cost-bias",
        "0",
        "--cost-bias",
        "1",
        "-o",
        decisions_file,
        "--cache-dir",
        workspace / "cache",
    )
    assert code == 0, output
    decisions = [json.loads(line) for line in decisions_file.read_text().splitlines()]
    ids = [json.loads(line)["prompt_id"] for line in (DEMO / "prompts.jsonl").read_text().splitlines()]
    assert [(d["prompt_id"], d["cost_bias"]) for d in decisions] == [(i, b) for i in ids for b in (0.0, 1.0)]
    # Training measured its prompts' distances to their centres: routes are checked against them.
    assert {d["ood"] for d in decisions} <= {True, False}
    for d in decisions:
        assert sorted([d["selected_model"], *d["alternatives"]]) == MODELS
        assert [c["model"] for c in d["candidates"]] == [d["selected_model"], *d["alternatives"]]
        assert set(d["candidates"][0]) == {"model", "error_rate", "normalized_cost", "score"}
    # At bias 1 the router leans to cheap models: the average price of the choices drops.
    mean_price = {m: (p["input"] + p["output"]) / 2 for m, p in PRICES.items()}
    by_bias = {b: [mean_price[d["selected_model"]] for d in decisions if d["cost_bias"] == b] for b in (0.0, 1.0)}
    assert sum(by_bias[1.0]) < sum(by_bias[0.0])

    # The same routes from an outcome table (one row per model) and a model filter.
    code, output = run(
        "route",
        router,
        DEMO / "test.parquet",
        "--models",
        "gemma-2-9b-it,codegemma-7b",
        "--cache-dir",
        workspace / "cache",
    )
    lines = [json.loads(line) for line in output.splitlines()]
    assert code == 0 and len(lines) == 500
    assert {d["selected_model"] for d in lines} <= {"gemma-2-9b-it", "codegemma-7b"}
    # Held-out prompts beyond the 99th percentile of their cluster's training distances: a few.
    assert 0 < sum(d["ood"] for d in lines) < 50

    code, output = run("inspect", router)
    assert code == 0 and "12 clusters x 256 dims" in output and all(m in output for m in MODELS)


def test_train_saves_a_held_out_curve_that_quality_targets_read(workspace: Path, tmp_path: Path) -> None:
    router, cache = workspace / "router.json", workspace / "cache"
    curve, presets = lumivor.load_curve(router), lumivor.load_presets(router)
    assert curve is not None and (curve.method["folds"], curve.method["n_prompts"]) == (5, 1500)
    assert set(presets) == {"q99", "q95", "q90"} and presets["q99"] <= presets["q95"] <= presets["q90"]
    code, output = run(
        "route", router, DEMO / "prompts.jsonl", "--cost-bias", "q95", "--cost-bias", "q0.93", "--cache-dir", cache
    )
    assert code == 0, output
    assert {json.loads(line)["cost_bias"] for line in output.splitlines()} == {presets["q95"], curve.bias_for(0.93)}
    code, output = run("inspect", router)
    assert code == 0 and "held-out folds of the training prompts (5-fold" in output
    assert any(line.split()[:1] == [f"{presets['q95']:.3g}"] and line.endswith("q95") for line in output.splitlines())

    # Without the curve: the same checkpoint, byte for byte, and quality targets say how to get one.
    plain = tmp_path / "plain.json"
    options = ["--prices", DEMO / "prices.json", "--clusters", "12", "--cache-dir", cache]
    code, output = run("train", DEMO / "train.parquet", *options, "-o", plain, "--curve-folds", "0")
    assert code == 0 and plain.read_bytes() == router.read_bytes()
    assert lumivor.load_curve(plain) is None and lumivor.load_presets(plain) == {}
    code, output = run("route", plain, DEMO / "prompts.jsonl", "--cost-bias", "q0.93", "--cache-dir", cache)
    assert code == 1 and "has no trade curve" in output and "--relative-quality 0.93 --preset q0.93" in output

    few = _outcomes(tmp_path, lambda f: f, name="few.jsonl")  # 10 prompts
    code, output = run("train", few, *options[:2], "--clusters", "2", "-o", plain, "--curve-folds", "20", "--no-cache")
    assert code == 0 and "note: no trade curve measured: 10 prompts are too few to fold 20 ways" in output
    assert lumivor.load_curve(plain) is None


def test_add_remove_reprice_through_the_command_line(workspace: Path) -> None:
    router = workspace / "router.json"
    code, _ = run("remove-model", router, "--model", "gemma-2-9b-it", "-o", workspace / "without.msgpack")
    assert code == 0
    code, output = run(
        "add-model",
        workspace / "without.msgpack",
        DEMO / "test.parquet",
        "--model",
        "gemma-2-9b-it",
        "--input-price",
        "0.1",
        "--output-price",
        "0.1",
        "-o",
        workspace / "with.json",
        "--cache-dir",
        workspace / "cache",
    )
    assert code == 0, output
    code, _ = run(
        "reprice",
        workspace / "with.json",
        "--model",
        "gemma-2-9b-it",
        "--input-price",
        "0.3",
        "--output-price",
        "0.5",
        "-o",
        workspace / "repriced.json",
    )
    assert code == 0
    models = {m.model_id: m for m in lumivor.load_checkpoint(workspace / "repriced.json").models}
    assert list(models)[-1] == "gemma-2-9b-it"
    assert (models["gemma-2-9b-it"].cost_per_1m_input_tokens, models["gemma-2-9b-it"].cost_per_1m_output_tokens) == (
        pytest.approx(0.3),
        0.5,
    )


def _outcomes(tmp: Path, change: Callable[[pd.DataFrame], pd.DataFrame], name: str = "bad.csv") -> Path:
    frame = change(pd.read_parquet(DEMO / "train.parquet").head(90).copy())
    path = tmp / name
    if name.endswith(".csv"):
        frame.to_csv(path, index=False)
    else:
        frame.to_json(path, orient="records", lines=True)
    return path


def _set(column: str, row: int, value: object) -> Callable[[pd.DataFrame], pd.DataFrame]:
    def change(frame: pd.DataFrame) -> pd.DataFrame:
        frame[column] = frame[column].astype(object)
        frame.iloc[row, frame.columns.get_loc(column)] = value
        return frame

    return change


BAD_TRAINING = [
    ("missing column", lambda t: _outcomes(t, lambda f: f.drop(columns="score")), [], "missing column 'score'"),
    (
        "score not a number",
        lambda t: _outcomes(t, _set("score", 4, "yes")),
        [],
        "row 5: score 'yes' is not a number in [0, 1]",
    ),
    ("score above 1", lambda t: _outcomes(t, _set("score", 7, 1.5)), [], "row 8: score 1.5 is not a number"),
    (
        "negative cost",
        lambda t: _outcomes(t, lambda f: f.assign(cost=-1.0)),
        [],
        "row 1: cost -1.0 is not a number of at least 0",
    ),
    (
        "prompt never scored",
        lambda t: _outcomes(t, lambda f: f.assign(score=f["score"].where(f["prompt_id"] != f["prompt_id"].iloc[9]))),
        [],
        "has no scored model",
    ),
    ("empty prompt", lambda t: _outcomes(t, _set("prompt", 2, ""), "bad.jsonl"), [], "row 3: the prompt is empty"),
    (
        "model never scored",
        lambda t: _outcomes(t, lambda f: f.assign(score=f["score"].where(f["model"] != "codegemma-7b"))),
        [],
        "model 'codegemma-7b' has no scored prompt",
    ),
    ("empty prompt id", lambda t: _outcomes(t, _set("prompt_id", 6, None)), [], "row 7: the prompt_id is empty"),
    (
        "embedding column not numbers",
        lambda t: _outcomes(t, lambda f: f.assign(vector="[1, 2]").pipe(_set("vector", 0, '["a", 2]')), "bad.jsonl"),
        ["--embeddings-column", "vector"],
        """column 'vector' must hold lists of numbers; prompt 1 holds '["a", 2]'""",
    ),
    ("model without a price", lambda t: _outcomes(t, _set("model", 0, "gpt-9")), [], "no price for model 'gpt-9'"),
    (
        "fewer prompts than clusters",
        lambda t: _outcomes(t, lambda f: f),
        ["--clusters", "11"],
        "10 prompts are fewer than the 11 clusters",
    ),
    (
        "empty file",
        lambda t: (t / "empty.csv").write_text("") and t / "empty.csv" or t / "empty.csv",
        [],
        "the file is empty",
    ),
    (
        "header only",
        lambda t: (t / "head.csv").write_text("prompt,model,score\n") and t / "head.csv",
        [],
        "the table has no rows",
    ),
    ("unknown format", lambda t: (t / "data.xlsx").write_text("x") and t / "data.xlsx", [], "unknown table format"),
    ("missing file", lambda t: t / "nowhere.csv", [], "nowhere.csv: no such file"),
    (
        "unknown embedder",
        lambda t: _outcomes(t, lambda f: f),
        ["--embedder", "word2vec:x"],
        "unknown embedder 'word2vec:x'",
    ),
    (
        "bad embedder option",
        lambda t: _outcomes(t, lambda f: f),
        ["--embedder", "wordllama:l2_supercat_256?keep=middle"],
        "keep must be",
    ),
    (
        "embedder not installed",
        lambda t: _outcomes(t, lambda f: f),
        ["--embedder", "wordllama:nope_64"],
        "no such wordllama model",
    ),
]


@pytest.mark.parametrize(("case", "make", "options", "message"), BAD_TRAINING, ids=[c[0] for c in BAD_TRAINING])
def test_train_fails_with_one_line_and_writes_nothing(
    tmp_path: Path, case: str, make: Callable[[Path], Path], options: list[str], message: str
) -> None:
    outcomes = make(tmp_path)
    target = tmp_path / "router.json"
    code, output = run("train", outcomes, "--prices", DEMO / "prices.json", "-o", target, "--no-cache", *options)
    assert code == 1
    assert output.startswith("Error: ") and output.count("\n") == 1, output
    assert message in output
    assert not target.exists()


def test_bad_prices_name_the_file_and_the_model(tmp_path: Path) -> None:
    outcomes = _outcomes(tmp_path, lambda f: f)
    for document, message in [
        ("[1, 2]", "expected a JSON object"),
        ('{"gemma-2-9b-it": {"input": 1}}', '\'gemma-2-9b-it\' needs "input" and "output" prices'),
        ('{"gemma-2-9b-it": {"input": -1, "output": 1}}', "input price -1 must be finite and non-negative"),
        ('{"gemma-2-9b-it": {"input": "1", "output": 1}}', "input price '1' is not a number"),
        ("{oops", "cannot read the price file"),
    ]:
        prices = tmp_path / "prices.json"
        prices.write_text(document)
        code, output = run("train", outcomes, "--prices", prices, "-o", tmp_path / "r.json", "--no-cache")
        assert (code, output.count("\n")) == (1, 1) and str(prices) in output and message in output, output


def test_route_and_edits_refuse_bad_input_and_keep_the_old_output(workspace: Path, tmp_path: Path) -> None:
    router = workspace / "router.json"
    no_prompt = tmp_path / "questions.csv"
    pd.DataFrame({"question": ["hi"]}).to_csv(no_prompt, index=False)
    untrusted = tmp_path / "untrusted.json"
    document = json.loads(router.read_text())
    document["embedding"] = {
        "model": "sentence-transformers:someone/model",
        "dtype": "float32",
        "trust_remote_code": True,
    }
    untrusted.write_text(json.dumps(document))
    precomputed = tmp_path / "precomputed.json"
    document["embedding"] = {"model": "precomputed", "dtype": "float32", "trust_remote_code": False}
    precomputed.write_text(json.dumps(document))
    missing_embedder = tmp_path / "missing.json"
    document["embedding"] = {"model": "wordllama:nope_64", "dtype": "float32", "trust_remote_code": False}
    missing_embedder.write_text(json.dumps(document))
    broken = tmp_path / "broken.json"
    broken.write_text(router.read_text()[:1000])
    kept = tmp_path / "kept.json"
    kept.write_text("old")
    n_prompts = len((DEMO / "prompts.jsonl").read_text().splitlines())
    nan_rows, narrow = tmp_path / "nan.npy", tmp_path / "narrow.npy"
    rows = np.ones((n_prompts, 256))
    rows[1, 3] = np.nan
    np.save(nan_rows, rows)
    np.save(narrow, np.ones((n_prompts, 8)))
    add = ["add-model", router, DEMO / "test.parquet", "--input-price", "1", "--output-price", "1", "-o", kept]
    for args, message in [
        (["route", router, no_prompt], "missing column 'prompt'"),
        (["route", untrusted, DEMO / "prompts.jsonl"], "pass --trust-remote-code or set LUMIVOR_TRUST_REMOTE_CODE=1"),
        (["route", missing_embedder, DEMO / "prompts.jsonl"], "cannot load the embedder"),
        (["route", precomputed, DEMO / "prompts.jsonl"], "give --embeddings FILE.npy or --embeddings-column NAME"),
        (["route", router, DEMO / "prompts.jsonl", "--cost-bias", "7"], "cost bias 7.0 is not a number in [0, 1]"),
        (["route", router, DEMO / "prompts.jsonl", "--cost-bias", "nan"], "cost bias nan is not a number in [0, 1]"),
        (["route", router, DEMO / "prompts.jsonl", "--cost-bias", "-0.1"], "is not a number in [0, 1]"),
        (["route", router, DEMO / "prompts.jsonl", "--cost-bias", "fast"], "neither a number in [0, 1] nor a preset"),
        (["route", router, DEMO / "prompts.jsonl", "--embeddings", nan_rows], "embedding row 1 holds NaN"),
        (["route", router, DEMO / "prompts.jsonl", "--embeddings", narrow], "the checkpoint needs (n, 256)"),
        (["route", broken, DEMO / "prompts.jsonl"], "not a valid checkpoint"),
        (["route", router, DEMO / "prompts.jsonl", "--models", "gpt-9"], "model 'gpt-9' is not in the checkpoint"),
        (["route", router, DEMO / "prompts.jsonl", "-o", kept, "--models", "gpt-9"], "is not in the checkpoint"),
        ([*add, "--model", "gpt-9"], "no rows for model 'gpt-9'"),
        ([*add, "--model", "gemma-2-9b-it"], "already in the checkpoint"),
        (
            ["reprice", router, "--model", "gemma-2-9b-it", "--input-price", "-2", "--output-price", "1", "-o", kept],
            "input price -2.0 must be finite and non-negative",
        ),
        (["remove-model", router, "--model", "gpt-9", "-o", kept], "'gpt-9' is not in the checkpoint"),
        (["inspect", tmp_path / "nothing.json"], "no such checkpoint file"),
    ]:
        code, output = run(*args, "--cache-dir", workspace / "cache") if args[0] == "route" else run(*args)
        assert code == 1 and output.count("\n") == 1 and message in output, (args, output)
    assert kept.read_text() == "old"


def test_nonsense_checkpoints_are_refused_in_one_line(workspace: Path, tmp_path: Path) -> None:
    document = json.loads((workspace / "router.json").read_text())

    def variant(name: str, change: Callable[[dict], None]) -> Path:
        edited = json.loads(json.dumps(document))
        change(edited)
        path = tmp_path / name
        path.write_text(json.dumps(edited))
        return path

    cases = [
        (
            variant("backwards.json", lambda d: d["routing"].update(cost_bias_min=1.0, cost_bias_max=0.5)),
            "not 0 <= min <= max",
        ),
        (variant("negative.json", lambda d: d["routing"].update(cost_bias_max=-1.0)), "not 0 <= min <= max"),
        (variant("twice.json", lambda d: d["models"][1].update(model_id=d["models"][0]["model_id"])), "appears twice"),
        (variant("empty.json", lambda d: d["models"][0].update(model_id="")), "model id '' is empty"),
        (
            variant("escape.json", lambda d: d["models"][0].update(model_id="evil\x1b[2J\nError: fake")),
            r"model id 'evil\x1b[2J\nError: fake' is empty or holds control characters",
        ),
        (tmp_path, "is a folder, not a checkpoint file"),
    ]
    garbage = tmp_path / "garbage.msgpack"
    garbage.write_bytes(b"\x93\x01\x02\x03")
    cases.append((garbage, "the MessagePack data does not hold a checkpoint"))
    for path, message in cases:
        code, output = run("inspect", path)
        assert code == 1 and output.count("\n") == 1 and message in output, (path, output)
    code, output = run("inspect", variant("future.json", lambda d: d.update(version="9.9")))
    assert code == 0 and "warning: " in output and "version '9.9' is not one this package knows" in output
    assert sum("version '9.9'" in line for line in output.splitlines()) == 1


@pytest.mark.parametrize("redirect", [">/dev/full", ">&-"])  # a full disk, a closed standard output
def test_output_that_cannot_be_written_is_a_one_line_error(workspace: Path, redirect: str) -> None:
    """Run as a user would: the installed command, its standard output redirected by the shell."""
    router = workspace / "router.json"
    lumivor_command = Path(sys.executable).with_name("lumivor")
    for args in [["inspect", router], ["route", router, DEMO / "prompts.jsonl", "--cache-dir", workspace / "cache"]]:
        completed = subprocess.run(
            ["sh", "-c", f'"$0" "$@" {redirect}', str(lumivor_command), *map(str, args)],
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
        assert completed.returncode == 1, (args, completed.stderr)
        assert completed.stderr.count("\n") == 1 and completed.stderr.startswith("Error: "), completed.stderr


def test_folders_given_as_files_are_one_line_errors(workspace: Path, tmp_path: Path) -> None:
    router = workspace / "router.json"
    folders = {name: tmp_path / name for name in ("prompts.jsonl", "outcomes.parquet", "prices.json", "router.json")}
    for folder in folders.values():
        folder.mkdir()
    for args, message in [
        (["route", router, folders["prompts.jsonl"]], "is a folder, not a table file"),
        (["route", folders["router.json"], DEMO / "prompts.jsonl"], "is a folder, not a checkpoint file"),
        (["evaluate", router, folders["outcomes.parquet"], "-o", tmp_path / "r"], "is a folder, not a table"),
        (["train", folders["outcomes.parquet"], "--prices", DEMO / "prices.json", "-o", tmp_path / "x.json"], "folder"),
        (["train", DEMO / "train.parquet", "--prices", folders["prices.json"], "-o", tmp_path / "x.json"], "folder"),
    ]:
        code, output = run(*args)
        assert code == 1 and output.count("\n") == 1 and message in output, (args, output)


def test_training_again_drops_what_stood_beside_the_old_checkpoint(workspace: Path, tmp_path: Path) -> None:
    output = tmp_path / "router.json"
    output.write_text((workspace / "router.json").read_text())
    lumivor.save_presets(output, {"q95": 0.2})
    args = ["--prices", DEMO / "prices.json", "-o", output, "--clusters", "4", "--cache-dir", workspace / "cache"]
    code, text = run("train", DEMO / "train.parquet", *args)
    assert code == 0, text
    curve = lumivor.load_curve(output)
    assert curve is not None and lumivor.load_presets(output)["q95"] == curve.biases[curve.reached(0.95)] != 0.2


def test_train_keeps_the_evidence_that_gives_its_error_rates(workspace: Path) -> None:
    router = workspace / "router.json"
    loaded = lumivor.load_checkpoint(router)
    evidence = lumivor.Profile.load(router).evidence
    assert evidence is not None and evidence.prior_strength == 10.0
    sums, counts = evidence.arrays(lumivor.checkpoints.model_ids(loaded))
    assert counts.sum() == (~np.isnan(lumivor.read_outcomes(DEMO / "train.parquet").scores)).sum()
    rates = lumivor.estimates.error_rates_of_sums(sums, counts, evidence.prior_strength)
    assert lumivor.checkpoints.with_error_rates(loaded, rates).to_json_string() == loaded.to_json_string()
