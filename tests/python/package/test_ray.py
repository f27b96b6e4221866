"""Ray Data: routing, evaluating, training and budgets over a Parquet folder of several files give what
the single-machine functions give on the same table; bad input gives the package's one-line error.

One local Ray (2 CPUs) serves the whole test session: it is slow to start.
"""

from __future__ import annotations

import hashlib
import json
import logging
import math
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from click.testing import CliRunner

import lumivor
from lumivor import checkpoints, evaluation
from lumivor.cli import main
from lumivor.budget import choose_bias, cluster_costs, read_output_lengths
from lumivor.data import outcomes_from_frame, parse_prices
from lumivor.embedding_source import EmbeddingSource
from lumivor.routing import Router
from lumivor.training import train

ray = pytest.importorskip("ray")
distributed = pytest.importorskip("lumivor.ray")

PRICES = parse_prices(
    {
        "small": {"input": 0.1, "output": 0.4},
        "medium": {"input": 1.0, "output": 2.0},
        "large": {"input": 5.0, "output": 15.0},
    }
)
MODELS = list(PRICES)
TOPICS = {
    "maths": "integral derivative equation matrix vector proof theorem algebra",
    "cooking": "recipe oven garlic butter simmer flour sauce onion",
    "travel": "flight hotel passport luggage airport train ticket beach",
}


@pytest.fixture(scope="session", autouse=True)
def local_ray() -> Iterator[None]:
    ray.init(num_cpus=2, include_dashboard=False, logging_level=logging.WARNING, log_to_driver=False)
    ray.data.DataContext.get_current().enable_progress_bars = False
    yield
    ray.shutdown()


def _table(rng: np.random.Generator, n_prompts: int = 240, dim: int = 8) -> pd.DataFrame:
    """A long outcome table: three topics (texts and embeddings apart), models good on different ones,
    observed costs on some rows, token counts on others, nothing on the rest, one model the
    checkpoint will not know."""
    centres = rng.normal(size=(len(TOPICS), dim)) * 4
    skill = {"small": [0.8, 0.3, 0.2], "medium": [0.6, 0.8, 0.5], "large": [0.9, 0.9, 0.9], "other": [0.5, 0.5, 0.5]}
    rows = []
    for p in range(n_prompts):
        topic = p % len(TOPICS)
        words = list(rng.choice(list(TOPICS.values())[topic].split(), size=int(rng.integers(3, 12))))
        text = " ".join(words) + f" #{p}"
        vector = (centres[topic] + rng.normal(size=dim)).tolist()
        for model, rates in skill.items():
            if model == "medium" and p % 7 == 0:
                continue  # not every model answers every prompt
            row: dict[str, Any] = {
                "prompt_id": f"p{p:04d}",
                "prompt": text,
                "model": model,
                "score": float(rng.random() < rates[topic]) if p % 11 else None,
                "embedding": vector,
                "tag": f"t{p % 5}",
                "cost": float(rng.uniform(0.001, 0.01)) if p % 3 == 0 else None,
                "input_tokens": float(len(text) / 4) if p % 3 == 1 else None,
                "output_tokens": float(rng.integers(50, 400)) if p % 2 else None,
            }
            rows.append(row)
    frame = pd.DataFrame(rows)
    # Every prompt needs a scored model: the prompts left without scores get the large model's.
    unscored = frame.groupby("prompt_id")["score"].transform(lambda s: s.isna().all())
    frame.loc[unscored & (frame["model"] == "large"), "score"] = 1.0
    return frame


def _folder(frame: pd.DataFrame, folder: Path, parts: int = 4) -> Path:
    """The frame as several Parquet files in a folder, in order."""
    folder.mkdir()
    for i, chunk in enumerate(np.array_split(np.arange(len(frame)), parts)):
        frame.iloc[chunk].to_parquet(folder / f"part-{i}.parquet", index=False)
    return folder


@pytest.fixture(scope="module")
def data(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """The table, its Parquet folders (outcomes; one row per prompt) and a checkpoint trained on it by `train`."""
    root = tmp_path_factory.mktemp("ray")
    frame = _table(np.random.default_rng(7))
    known = frame[frame["model"] != "other"]
    outcomes = outcomes_from_frame(known, "table", embedding_column="embedding")
    checkpoint = train(outcomes, PRICES, n_clusters=4)
    checkpoints.save(checkpoint, root / "router.json")
    lumivor.budget.save_output_lengths(root / "router.json", lumivor.budget.output_lengths(outcomes))
    prompts = frame.drop_duplicates("prompt_id")[["prompt_id", "prompt", "embedding", "tag"]].reset_index(drop=True)
    return {
        "root": root,
        "frame": frame,
        "known": known,
        "outcomes": outcomes,
        "checkpoint": root / "router.json",
        "outcomes_dir": _folder(frame, root / "outcomes"),
        "known_dir": _folder(known, root / "known"),
        "prompts": prompts,
        "prompts_dir": _folder(prompts, root / "prompts", parts=3),
    }


DECISION_FIELDS = ["prompt_id", *distributed.DECISION_COLUMNS]


def _decisions(table: pa.Table) -> list[dict[str, Any]]:
    """The decision rows of a routed dataset as the JSON objects of `lumivor route`, by prompt and bias."""
    return sorted(table.select(DECISION_FIELDS).to_pylist(), key=lambda d: (d["prompt_id"], d["cost_bias"]))


def _arrow(ds: Any) -> pa.Table:
    return pa.concat_tables(ray.get(ds.to_arrow_refs()))


def test_route_dataset_equals_routing_on_one_machine(data: dict[str, Any]) -> None:
    prompts = data["prompts"]
    router = Router.from_checkpoint(data["checkpoint"])
    biases = [0.0, 0.3, 1.0]
    expected = router.decisions(
        router.prepare(np.vstack(prompts["embedding"])), biases, prompt_ids=list(prompts["prompt_id"])
    )
    ds = distributed.read_parquet(data["prompts_dir"])
    routed = _arrow(distributed.route_dataset(ds, data["checkpoint"], biases=biases, embeddings_column="embedding"))
    assert routed.num_rows == 3 * len(prompts)
    assert _decisions(routed) == sorted((d.to_dict() for d in expected), key=lambda d: (d["prompt_id"], d["cost_bias"]))
    # Every input column is kept, row by row.
    tags = dict(zip(prompts["prompt_id"], prompts["tag"]))
    assert all(row["tag"] == tags[row["prompt_id"]] for row in routed.select(["prompt_id", "tag"]).to_pylist())
    # A model filter and a single bias, as `route --models`.
    filtered = _arrow(
        distributed.route_dataset(
            ds, data["checkpoint"], 0.5, embeddings_column="embedding", models=["small", "medium"]
        )
    )
    expected = router.decisions(
        router.prepare(np.vstack(prompts["embedding"])),
        [0.5],
        prompt_ids=list(prompts["prompt_id"]),
        models=["small", "medium"],
    )
    assert _decisions(filtered) == sorted((d.to_dict() for d in expected), key=lambda d: d["prompt_id"])


def test_route_command_on_ray_writes_the_json_lines_fields_as_parquet(data: dict[str, Any], tmp_path: Path) -> None:
    """Text through the default embedder and its cache, from the command line, against plain `route`."""
    known = data["known"]
    outcomes = outcomes_from_frame(known, "table")
    checkpoints.save(train(outcomes, PRICES, n_clusters=3), tmp_path / "text.json")
    common = ["--cost-bias", "0.2", "--cost-bias", "0.9", "--cache-dir", str(tmp_path / "cache")]
    single = CliRunner().invoke(
        main, ["route", str(tmp_path / "text.json"), str(data["prompts_dir"] / "part-1.parquet"), *common]
    )
    assert single.exit_code == 0, single.output
    expected = sorted(
        (json.loads(line) for line in single.output.splitlines()), key=lambda d: (d["prompt_id"], d["cost_bias"])
    )
    result = CliRunner().invoke(
        main,
        [
            "route",
            str(tmp_path / "text.json"),
            str(data["prompts_dir"] / "part-1.parquet"),
            "--ray",
            "-o",
            str(tmp_path / "out"),
            *common,
        ],
    )
    assert result.exit_code == 0, result.output
    assert _decisions(pq.read_table(tmp_path / "out")) == expected


def test_embed_dataset_gives_the_embedders_vectors(data: dict[str, Any], tmp_path: Path) -> None:
    from lumivor.embedders import DEFAULT_EMBEDDER, EmbeddingCache

    cache = tmp_path / "cache.sqlite"
    ds = distributed.read_parquet(data["prompts_dir"])
    embedded = distributed.embed_dataset(ds.drop_columns(["embedding"]), cache=cache).to_pandas()
    source = EmbeddingSource()
    expected = source.embed(source.embedder_for(DEFAULT_EMBEDDER), list(embedded["prompt"]))
    np.testing.assert_array_equal(np.vstack(embedded["embedding"]), expected)
    keys = [hashlib.sha256(t.encode()).digest() for t in embedded["prompt"]]
    assert len(EmbeddingCache(cache).get(source.embedder_for(DEFAULT_EMBEDDER).spec, keys)) == len(keys)


def _same(got: Any, want: Any, path: str = "") -> None:
    """Equal structures; floats equal to the rounding of a different order of summation."""
    if isinstance(want, dict):
        assert set(got) == set(want), path
        for key in want:
            _same(got[key], want[key], f"{path}.{key}")
    elif isinstance(want, list):
        assert len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            _same(g, w, f"{path}[{i}]")
    elif isinstance(want, float) and not isinstance(got, int | type(None)):
        assert math.isclose(got, want, rel_tol=1e-12, abs_tol=1e-15), (path, got, want)
    else:
        assert got == want, path


def test_evaluate_dataset_gives_the_single_machine_report(data: dict[str, Any]) -> None:
    router = Router.from_checkpoint(data["checkpoint"])
    table = outcomes_from_frame(data["frame"], str(data["outcomes_dir"]), embedding_column="embedding")
    expected = evaluation.evaluate(router, table, biases="0:1:11", bootstrap=0).to_dict()
    ds = distributed.read_parquet(data["outcomes_dir"])
    report = distributed.evaluate_dataset(
        data["checkpoint"], ds, biases="0:1:11", embeddings_column="embedding", source=str(data["outcomes_dir"])
    ).to_dict()
    assert report["ignored_models"] == ["other"]
    assert set(report["cost_sources"].values()) != {0} and report["cost_sources"] == expected["cost_sources"]
    _same(report, expected)


def test_train_dataset_equals_train_on_everything_and_samples_otherwise(data: dict[str, Any], tmp_path: Path) -> None:
    ds = distributed.read_parquet(data["known_dir"])
    checkpoint, lengths = distributed.train_dataset(ds, PRICES, n_clusters=4, embeddings_column="embedding")
    checkpoints.save(checkpoint, tmp_path / "ray.json")
    assert (tmp_path / "ray.json").read_text() == data["checkpoint"].read_text()
    assert lengths == read_output_lengths(data["checkpoint"]) and set(lengths) == set(MODELS)

    sampled, _ = distributed.train_dataset(ds, PRICES, n_clusters=4, embeddings_column="embedding", sample=100)
    sizes = sampled.metrics.cluster_sizes
    assert sampled.metrics.n_samples == sum(sizes) == data["outcomes"].n_prompts and min(sizes) > 0
    # Prompts outside the sample go to their nearest centre, as routing assigns them; the sample's
    # own keep their k-means labels, which on these well-separated topics are their nearest centres too.
    router = Router(sampled)
    clusters = router.clusters(router.prepare(data["outcomes"].embeddings))
    assert np.abs(np.bincount(clusters, minlength=4) - np.asarray(sizes)).sum() <= 4


def test_budget_holds_grows_with_quality_and_matches_on_ray(data: dict[str, Any]) -> None:
    router = Router.from_checkpoint(data["checkpoint"])
    prompts = data["prompts"]
    vectors = router.prepare(np.vstack(prompts["embedding"]))
    sums = cluster_costs(router, vectors, list(prompts["prompt"]), read_output_lengths(data["checkpoint"]))
    clusters = np.arange(len(sums.cost))
    cheapest = float(sums.cost[clusters, router.rankings(1.0).best].sum())
    most = float(sums.cost[clusters, router.rankings(0.0).best].sum())
    assert choose_bias(router, sums, most).cost_bias == 0.0 and cheapest < most
    choices = [choose_bias(router, sums, b) for b in np.linspace(cheapest, most, 8)]
    for choice in choices:
        assert choice.expected_cost <= choice.budget
        assert sum(choice.share.values()) == pytest.approx(1.0)
    qualities = [c.expected_quality for c in choices]
    assert qualities == sorted(qualities) and qualities[-1] > qualities[0]
    with pytest.raises(lumivor.LumivorError, match=f"least the router can spend .* is {cheapest:.6g} USD"):
        choose_bias(router, sums, cheapest * 0.99)

    ds = distributed.read_parquet(data["prompts_dir"])
    budget = (cheapest + most) / 2
    on_ray = distributed.budget_dataset(ds, data["checkpoint"], budget, embeddings_column="embedding")
    here = choose_bias(router, sums, budget)
    assert on_ray.cost_bias == here.cost_bias and on_ray.share == here.share
    assert on_ray.expected_cost == pytest.approx(here.expected_cost, rel=1e-12)
    routed = distributed.route_dataset(ds, data["checkpoint"], budget=budget, embeddings_column="embedding")
    assert set(_arrow(routed).column("cost_bias").to_pylist()) == {here.cost_bias}


def _bad_file(folder: Path) -> Path:
    (folder / "bad").mkdir()
    (folder / "bad" / "part-0.parquet").write_bytes(b"PAR1 this is not parquet")
    return folder / "bad"


BAD_INPUT = [
    ("missing column", lambda d, t: d["prompts_dir"], ["--embeddings-column", "vector"], "missing column 'vector'"),
    (
        "no text column",
        lambda d, t: _folder(d["prompts"].drop(columns="prompt"), t / "p"),
        [],
        "missing column 'prompt'",
    ),
    (
        "wrong width",
        lambda d, t: _folder(d["prompts"].assign(embedding=[[1.0, 2.0]] * len(d["prompts"])), t / "w"),
        ["--embeddings-column", "embedding"],
        "the checkpoint needs (n, 8)",
    ),
    (
        "a row holds NaN",
        lambda d, t: _folder(d["prompts"].assign(embedding=[[math.nan] * 8] * len(d["prompts"])), t / "n"),
        ["--embeddings-column", "embedding"],
        "holds NaN or infinite values",
    ),
    ("unreadable file", lambda d, t: _bad_file(t), [], "cannot read the Parquet data"),
    ("no such folder", lambda d, t: t / "nowhere", [], "no such file or folder"),
    ("glob matching nothing", lambda d, t: t / "*.parquet", [], "no files match"),
]


@pytest.mark.parametrize(("case", "make", "options", "message"), BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_gives_one_line(
    data: dict[str, Any], tmp_path: Path, case: str, make: Any, options: list[str], message: str
) -> None:
    source = make(data, tmp_path)
    result = CliRunner().invoke(
        main,
        ["route", str(data["checkpoint"]), str(source), "--ray", "-o", str(tmp_path / "out"), "--no-cache", *options],
    )
    assert result.exit_code == 1
    assert result.output.startswith("Error: ") and result.output.count("\n") == 1, result.output
    assert message in result.output
