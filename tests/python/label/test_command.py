"""`lumivor label` on the command line: its summary, its errors, and a run killed and started again."""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pandas as pd
from click.testing import CliRunner

from lumivor.cli import main
from lumivor.labelling.inputs import read_prompt_log
from lumivor.labelling.run import store_path

from fakes import KEY, KEY_ENV, Files, FakeUpstream


def _arguments(paths: dict[str, Path], *more: str) -> list[str]:
    return [
        "label", str(paths["prompts"]), "--upstreams", str(paths["upstreams"]), "--prices", str(paths["prices"]),
        "-o", str(paths["output"]), *more,
    ]  # fmt: skip


def test_the_summary_says_what_was_done_and_what_failed(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok", "locked": "refused"})
    result = CliRunner().invoke(main, _arguments(paths, "--scorer", "contains"))
    assert result.exit_code == 0, result.output
    assert "3 of 6 cells not evaluated" in result.output
    assert "calls: 6 to the models, 0 to the judge" in result.output
    assert "not evaluated for locked: 3 x HTTP 401" in result.output
    assert KEY not in result.output


def test_a_dry_run_prints_the_estimate_per_model(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok", "beta": "ok"})
    result = CliRunner().invoke(main, _arguments(paths, "--dry-run", "--max-tokens", "500"))
    assert result.exit_code == 0, result.output
    lines = result.output.splitlines()
    assert lines[0].startswith("dry run: 3 prompts x 2 models, 0 answered already")
    assert [line.split()[0] for line in lines[1:]] == ["alpha", "beta", "total"]
    assert not upstream.calls and not paths["output"].exists()


def test_the_cap_says_how_to_continue(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok"})
    result = CliRunner().invoke(main, _arguments(paths, "--scorer", "contains", "--max-cost", "0.000001"))
    assert result.exit_code == 0, result.output
    assert "stopped at the cost cap" in result.output and "Run the same command again to continue" in result.output
    assert not upstream.calls


def test_a_bad_log_is_one_line_naming_the_row(files: Files, upstream: FakeUpstream) -> None:
    paths = files({"alpha": "ok"}, pd.DataFrame({"prompt": ["fine", None], "reference": ["a", "b"]}))
    result = CliRunner().invoke(main, _arguments(paths))
    assert result.exit_code == 1
    assert (
        result.output.strip() == f"Error: {paths['prompts']}, row 2, column 'prompt': empty; every row needs a prompt"
    )


def _stored_prompts(store: Path) -> set[str]:
    if not store.exists():
        return set()
    with sqlite3.connect(store) as db:
        try:
            return {row[0] for row in db.execute("SELECT prompt FROM answers")}
        except sqlite3.OperationalError:  # not created yet
            return set()


def test_a_run_killed_and_started_again_asks_nothing_already_answered(files: Files, upstream: FakeUpstream) -> None:
    prompts = pd.DataFrame({"prompt": [f"question {i:02d}" for i in range(40)], "reference": ["question"] * 40})
    paths = files({"alpha": "slow"}, prompts)
    command = [sys.executable, "-m", "lumivor", *_arguments(paths, "--scorer", "contains", "--concurrency", "2")]
    environment = {**os.environ, KEY_ENV: KEY}
    store = store_path(paths["output"])

    first = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for _ in range(600):  # at most a minute
            if len(_stored_prompts(store)) >= 4 or first.poll() is not None:
                break
            time.sleep(0.1)
    finally:
        first.send_signal(signal.SIGKILL)
        first.communicate(timeout=30)
    kept = _stored_prompts(store)
    assert 4 <= len(kept) < 40 and not paths["output"].exists()
    asked_first = len(upstream.calls)

    second = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)
    assert second.returncode == 0, second.stderr
    keys = {p.text: p.key for p in read_prompt_log(paths["prompts"])}
    asked_again = {keys[c.prompt] for c in upstream.calls[asked_first:]}
    assert not asked_again & kept  # nothing stored was asked again
    assert asked_again | kept == set(keys.values())
    assert len(pd.read_csv(paths["output"])) == 40
    assert KEY not in second.stdout + second.stderr
