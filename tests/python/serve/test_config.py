"""Bad serve configurations fail at start with one line naming the file and the line; good ones read as written."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
from click.testing import CliRunner

import lumivor
from conftest import KEY, KEY_ENV
from lumivor.cli import main
from lumivor.serve.config import load_config

MODELS = ["alpha", "beta", "gamma"]
GOOD = f"""\
upstreams:
  alpha: {{base_url: "https://llm.example.com/v1/", model: "alpha-2024", api_key_env: {KEY_ENV}, timeout: 30}}
  beta:
    base_url: http://127.0.0.1:9000/v1
    model: beta-small
    max_concurrency: 4
default_cost_bias: 0.4
presets: {{q95: 0.3}}
ood_model: alpha
"""


def test_a_good_file_reads_as_written(tmp_path: Path) -> None:
    path = tmp_path / "upstreams.yaml"
    path.write_text(GOOD)
    config = load_config(path, MODELS, {KEY_ENV: KEY})
    alpha, beta = config.upstreams["alpha"], config.upstreams["beta"]
    assert (alpha.base_url, alpha.model, alpha.api_key, alpha.timeout) == (
        "https://llm.example.com/v1",
        "alpha-2024",
        KEY,
        30,
    )
    assert (beta.api_key, beta.max_concurrency) == (None, 4)
    assert (config.default_cost_bias, config.presets, config.ood_model) == (0.4, {"q95": 0.3}, "alpha")
    assert (config.baseline_model, config.explore, config.explore_budget) == (None, None, None)
    assert config.warnings == (f"{path}: no upstream for gamma; left out of routing",)
    assert KEY not in repr(config)


def test_json_works_too(tmp_path: Path) -> None:
    path = tmp_path / "upstreams.json"
    path.write_text('{"upstreams": {"beta": {"base_url": "http://h/v1", "model": "b"}}}')
    assert load_config(path, MODELS, {}).upstreams["beta"].model == "b"


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (("timeout: 30", "timout: 30"), "line 2: unknown key 'timout' in upstream 'alpha'"),
        (("  beta:\n", "  delta:\n"), "line 3: model 'delta' is not in the checkpoint; it has: alpha, beta, gamma"),
        (
            (f"api_key_env: {KEY_ENV}", "api_key_env: NOT_SET_ANYWHERE"),
            "line 2: the environment variable NOT_SET_ANYWHERE is not set",
        ),
        (("ood_model: alpha", "ood_model: gamma"), "line 9: ood_model 'gamma' has no upstream"),
        (("ood_model: alpha", "odd_model: alpha"), "line 9: unknown key 'odd_model' in the serve configuration"),
        (
            ("ood_model: alpha", "ood_model: alpha\nbaseline_model: delta"),
            "line 10: baseline_model 'delta' is not in the checkpoint; it has: alpha, beta, gamma",
        ),
        (("ood_model: alpha", "ood_model: alpha\nexplore: 1.5"), "line 10: explore must be the share of requests"),
        (("ood_model: alpha", "ood_model: alpha\nexplore: often"), "line 10: explore must be a number"),
        (
            ("ood_model: alpha", "ood_model: alpha\nexplore_budget: -1"),
            "line 10: explore_budget must be a non-negative number of USD a day",
        ),
        (
            ("default_cost_bias: 0.4", "default_cost_bias: 1.5"),
            "line 7: default_cost_bias: 1.5 is not a cost bias",
        ),
        (("q95: 0.3", "q95: [0.3]"), "line 8: q95: [0.3] is not a cost bias, a number in [0, 1]"),
        (("q95: 0.3", "q95: 1.3"), "line 8: q95: 1.3 is not a cost bias"),
        (("q95: 0.3", "'0.3': 0.3"), "line 8: preset name '0.3' reads as a number"),
        (("    model: beta-small\n", ""), "line 3: upstream 'beta' needs 'model'"),
        (("http://127.0.0.1:9000/v1", "127.0.0.1:9000/v1"), "line 4: base_url must start with http:// or https://"),
        (("max_concurrency: 4", "max_concurrency: 0"), "line 6: max_concurrency must be a positive integer"),
        (
            ("max_concurrency: 4", "max_concurrency: 4\n    stream_usage: sometimes"),
            "line 7: stream_usage must be true or false",
        ),
        (("timeout: 30", "timeout: -1"), "line 2: timeout must be a positive number"),
        (("presets: {q95: 0.3}", "presets: {q95: 0.3"), "line 9: not valid YAML or JSON"),
        ((GOOD, "- a list\n"), "the serve configuration must be a mapping"),
        ((GOOD, "default_cost_bias: 0.5\n"), "no 'upstreams' mapping"),
    ],
)
def test_bad_files_name_the_line(tmp_path: Path, change: tuple[str, str], message: str) -> None:
    path = tmp_path / "upstreams.yaml"
    assert change[0] in GOOD
    path.write_text(GOOD.replace(*change))
    with pytest.raises(lumivor.LumivorError) as error:
        load_config(path, MODELS, {KEY_ENV: KEY})
    assert str(error.value).startswith(str(path)) and message in str(error.value)


def test_the_command_refuses_a_bad_file_before_serving(
    tmp_path: Path, checkpoint_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv(KEY_ENV, raising=False)
    path = tmp_path / "upstreams.yaml"
    path.write_text(GOOD)
    result = CliRunner().invoke(main, ["serve", str(checkpoint_path), "--upstreams", str(path), "--port", "1"])
    assert result.exit_code == 1
    assert result.output == f"Error: {path}, line 2: the environment variable {KEY_ENV} is not set\n"
    result = CliRunner().invoke(main, ["serve", str(tmp_path / "none.json"), "--upstreams", str(path)])
    assert result.exit_code == 1 and "no such checkpoint file" in result.output


# The command line without the serve extra: its packages made unimportable before `lumivor` loads.
WITHOUT_EXTRA = """
import sys
for name in ("starlette", "uvicorn", "aiohttp", "prometheus_client", "yaml"):
    sys.modules[name] = None
from lumivor.cli import main
main(sys.argv[1:], prog_name="lumivor")
"""


@pytest.mark.parametrize(
    ("args", "code", "expected"),
    [
        (["--help"], 0, "serve"),
        (["serve", "--help"], 0, "--trust-remote-code"),
        (["serve", "router.json", "--upstreams", "upstreams.yaml"], 1, 'pip install "lumivor-core[serve]"'),
    ],
)
def test_the_command_line_needs_the_serve_extra_only_to_serve(args: list[str], code: int, expected: str) -> None:
    run = subprocess.run(
        [sys.executable, "-c", WITHOUT_EXTRA, *args], capture_output=True, text=True, timeout=120, check=False
    )
    assert run.returncode == code, run.stderr
    assert expected in run.stdout + run.stderr
    assert "Traceback" not in run.stderr


def test_a_checkpoint_the_gateway_cannot_embed_for_is_refused_in_its_terms(
    tmp_path: Path, checkpoint_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv(KEY_ENV, KEY)
    path = tmp_path / "upstreams.yaml"
    path.write_text(GOOD)
    document = json.loads(checkpoint_path.read_text())
    document["embedding"]["model"] = "precomputed"
    precomputed = tmp_path / "precomputed.json"
    precomputed.write_text(json.dumps(document))
    result = CliRunner().invoke(main, ["serve", str(precomputed), "--upstreams", str(path), "--port", "1"])
    assert result.exit_code == 1 and result.output.count("\n") == 1
    assert "serve one trained with an embedder (train --embedder NAME)" in result.output
    assert "--embeddings" not in result.output  # the routing command's way out, not the gateway's
