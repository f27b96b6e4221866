"""Training with a prompt log beside the outcomes: centres from every prompt, error rates from the labelled."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import lumivor
import lumivor_core_ext as lc
from lumivor.cli import main
from lumivor.data import outcomes_from_frame, read_prices
from lumivor.estimates import default_n_clusters, error_rates
from lumivor.model_selection import train_selected
from lumivor.training import distance_quantiles

DEMO = Path(__file__).resolve().parents[3] / "examples" / "data" / "llmrouter_dc"


@pytest.fixture(scope="module")
def frame() -> pd.DataFrame:
    """The first 240 prompts of the bundled training outcomes, every model's row of each."""
    data = pd.read_parquet(DEMO / "train.parquet")
    keep = data["prompt_id"].drop_duplicates().iloc[:240]
    return data[data["prompt_id"].isin(keep)].reset_index(drop=True)


@pytest.fixture(scope="module")
def prices() -> dict[str, lumivor.Price]:
    return read_prices(DEMO / "prices.json")


@pytest.fixture(scope="module")
def source(tmp_path_factory: pytest.TempPathFactory) -> lumivor.EmbeddingSource:
    """The default embedder, its cache shared by the tests of this module."""
    return lumivor.EmbeddingSource(cache=lumivor.EmbeddingCache(tmp_path_factory.mktemp("cache") / "cache.sqlite"))


def _labelled(frame: pd.DataFrame, n: int) -> lumivor.Outcomes:
    """The outcomes of the first `n` prompts of the frame."""
    keep = frame["prompt_id"].drop_duplicates().iloc[:n]
    return outcomes_from_frame(frame[frame["prompt_id"].isin(keep)], "labelled")


def _bytes(checkpoint: lc.LumivorCheckpoint, path: Path) -> bytes:
    lumivor.save_checkpoint(checkpoint, path)
    return path.read_bytes()


def test_prompts_that_are_all_labelled_change_nothing(
    frame: pd.DataFrame, prices: dict[str, lumivor.Price], source: lumivor.EmbeddingSource, tmp_path: Path
) -> None:
    outcomes = outcomes_from_frame(frame, "all")
    settings = lumivor.Settings(n_clusters=6)
    plain = lumivor.train(outcomes, prices, source, settings)
    # Reordered and repeated texts are the same set of prompts: each is fitted on once, labelled rows first.
    shuffled = [*reversed(outcomes.prompts), *outcomes.prompts[:10]]
    with_log = lumivor.train(outcomes, prices, source, settings, prompts=shuffled)
    assert _bytes(with_log, tmp_path / "log.json") == _bytes(plain, tmp_path / "plain.json")


def test_centres_and_the_default_k_come_from_every_prompt(
    frame: pd.DataFrame, prices: dict[str, lumivor.Price], source: lumivor.EmbeddingSource
) -> None:
    everything = outcomes_from_frame(frame, "all")
    outcomes = _labelled(frame, 60)
    settings = lumivor.Settings(dtype="float64")
    alone = lumivor.train(outcomes, prices, source, settings)
    checkpoint = lumivor.train(outcomes, prices, source, settings, prompts=everything.prompts)
    pool = len(set(everything.prompts))
    assert alone.n_clusters == default_n_clusters(60) < checkpoint.n_clusters == default_n_clusters(pool)
    assert checkpoint.metrics.n_samples == pool == sum(checkpoint.metrics.cluster_sizes or [])
    # Error rates are the labelled prompts' scores in the cluster whose centre is nearest to each.
    router = lumivor.Router(checkpoint, source)
    labels = router.clusters(router.embed(outcomes.prompts))
    expected = error_rates(outcomes.scores, labels, checkpoint.n_clusters, settings.prior)
    trained = np.array([m.error_rates for m in checkpoint.models])
    assert trained == pytest.approx(expected, abs=1e-6)  # stored in single precision
    # The guard's distances are measured over every prompt the centres were fitted on.
    counts = distance_quantiles(checkpoint, outcomes, source, prompts=everything.prompts).counts
    assert list(counts) == checkpoint.metrics.cluster_sizes
    assert sum(distance_quantiles(checkpoint, outcomes, source).counts) == 60


def test_auto_clusters_are_chosen_on_the_labelled_and_fitted_on_all(
    frame: pd.DataFrame, prices: dict[str, lumivor.Price], source: lumivor.EmbeddingSource
) -> None:
    everything = outcomes_from_frame(frame, "all")
    outcomes = _labelled(frame, 90)
    chosen, selection = train_selected(
        outcomes, prices, source, lumivor.Settings(n_clusters="auto"), prompts=everything.prompts
    )
    # 90 labelled prompts in 3 folds leave 60 to fit on: at most 6 clusters are tried.
    assert {c.n_clusters for c in selection.candidates} <= set(range(1, 7))
    assert chosen.n_clusters == selection.n_clusters
    assert chosen.metrics.n_samples == len(set(everything.prompts))


def test_prompts_without_outcomes_cannot_take_precomputed_embeddings(
    frame: pd.DataFrame, prices: dict[str, lumivor.Price]
) -> None:
    outcomes = _labelled(frame, 20)
    given = lumivor.EmbeddingSource(embeddings=np.random.default_rng(0).normal(size=(20, 8)))
    settings = lumivor.Settings(n_clusters=2)
    with pytest.raises(lumivor.LumivorError, match=r"no precomputed embeddings; .* \(give no precomputed"):
        lumivor.train(outcomes, prices, given, settings, prompts=["a prompt nobody scored"])
    # Prompts the outcomes all have need no embedding of their own.
    assert lumivor.train(outcomes, prices, given, settings, prompts=outcomes.prompts).n_clusters == 2


def _run(*args: str | Path) -> tuple[int, str]:
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    return result.exit_code, result.output


def test_command_line_fits_the_centres_on_the_log(frame: pd.DataFrame, tmp_path: Path) -> None:
    outcomes = tmp_path / "outcomes.parquet"
    frame[frame["prompt_id"].isin(frame["prompt_id"].unique()[:100])].to_parquet(outcomes)
    log = tmp_path / "log.jsonl"
    chats = [{"messages": [{"role": "user", "content": text}]} for text in frame["prompt"].unique()]
    log.write_text("".join(json.dumps(chat) + "\n" for chat in chats))
    common = ["--prices", DEMO / "prices.json", "--curve-folds", "2", "--cache-dir", tmp_path / "cache"]
    code, output = _run("train", outcomes, "-o", tmp_path / "alone.json", *common)
    assert code == 0, output
    code, output = _run("train", outcomes, "--prompts", log, "-o", tmp_path / "log.json", *common)
    assert code == 0, output
    alone, with_log = (lumivor.load_checkpoint(tmp_path / name) for name in ("alone.json", "log.json"))
    assert with_log.metrics.n_samples == len(chats) and with_log.n_clusters > alone.n_clusters
    profile = json.loads((tmp_path / "log.json.profile.json").read_text())
    assert sum(profile["distance_quantiles"]["counts"]) == len(chats)
    # The trade curve can only be measured where there are outcomes.
    assert profile["trade_curve"]["n_prompts"] == 100 and profile["presets"]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ('{"prompt": "fine"}\n{"prompt": ""}\n', "log.jsonl, row 2, column 'prompt': empty"),
        ('{"prompt": "fine"}\n{"prompt": 7}\n', "log.jsonl, row 2, column 'prompt': expected text"),
        ('{"messages": "[{]"}\n', "log.jsonl, row 1, column 'messages': messages is not JSON"),
        ('{"text": "fine"}\n', "log.jsonl: needs a 'prompt' or a 'messages' column"),
    ],
)
def test_a_bad_prompt_log_is_named_by_file_row_and_column(tmp_path: Path, content: str, message: str) -> None:
    log = tmp_path / "log.jsonl"
    log.write_text(content)
    target = tmp_path / "router.json"
    code, output = _run(
        "train", DEMO / "train.parquet", "--prices", DEMO / "prices.json", "--prompts", log, "-o", target
    )
    assert code == 1 and output.startswith("Error: ") and message in output, output
    assert not target.exists()


def test_auto_clusters_with_prompts_are_refused_on_ray(tmp_path: Path) -> None:
    log = tmp_path / "log.jsonl"
    log.write_text('{"prompt": "fine"}\n')
    code, output = _run(
        "train",
        DEMO / "train.parquet",
        "--prices",
        DEMO / "prices.json",
        "--prompts",
        log,
        "--clusters",
        "auto",
        "--ray",
        "-o",
        tmp_path / "r",
    )
    assert code == 1 and "--clusters auto runs on one machine" in output, output
