"""Ray Data: routing, embedding, evaluating, training and budgets over folders of several files (CSV,
JSON Lines, Parquet), in batches small enough that every run adds up many parts, give what the
single-machine functions give on the same table; bad input gives the package's one-line error.

One local Ray (2 CPUs), started by the package, serves the module: it is slow to start. Without Ray
installed the module is skipped; a Ray that is installed but broken fails it.
"""

from __future__ import annotations

import hashlib
import importlib.util
import json
import math
import os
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
from lumivor.budget import choose_bias, cluster_costs
from lumivor.profile import Profile
from lumivor.data import outcomes_from_frame, parse_prices
from lumivor.embedders import DEFAULT_EMBEDDER, EmbeddingCache, EmbeddingSource
from lumivor.routing import Router
from lumivor.training import Settings, train, train_with_evidence

if importlib.util.find_spec("ray") is None:
    pytest.skip("Ray is not installed", allow_module_level=True)

import lumivor.ray as distributed  # noqa: E402
import ray  # noqa: E402

# Rows per batch: every dataset of these tests spans several batches, so that per-batch sums are
# added up and decision rows of several batches come back in order. Tests of sums use one actor
# (workers=1): the sums are the same, and each actor costs seconds to start on a small machine.
BATCH = 64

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


@pytest.fixture(scope="module", autouse=True)
def local_ray() -> Iterator[None]:
    with distributed.session(num_cpus=2):
        ray.data.DataContext.get_current().enable_progress_bars = False
        yield


def _listening_hosts(port: int) -> set[str]:
    """The local addresses of the sockets listening on `port` (from /proc/net/tcp and tcp6)."""
    hosts = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, _, hex_port = local.partition(":")
            if state == "0A" and int(hex_port, 16) == port:
                hosts.add(address)
    return hosts


def test_a_local_ray_listens_on_loopback_only() -> None:
    host, _, port = ray.get_runtime_context().gcs_address.rpartition(":")
    (node,) = ray.nodes()
    assert host == node["NodeManagerAddress"] == "127.0.0.1"
    for listening in (int(port), node["NodeManagerPort"], node["ObjectManagerPort"]):
        # 127.0.0.1, as IPv4 or mapped into IPv6 (::ffff:127.0.0.1); never every interface (0.0.0.0, ::).
        assert _listening_hosts(listening) <= {"0100007F", "0000000000000000FFFF00000100007F"}
        assert _listening_hosts(listening), listening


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
        text = " ".join(words) + ("\n" if p % 5 == 0 else " ") + f"#{p}"  # CSV quotes the line breaks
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


WRITERS = {
    "parquet": lambda frame, path: frame.to_parquet(path, index=False),
    "csv": lambda frame, path: frame.to_csv(path, index=False),
    "jsonl": lambda frame, path: frame.to_json(path, orient="records", lines=True),
}


def _folder(frame: pd.DataFrame, folder: Path, parts: int = 4, kind: str = "parquet") -> Path:
    """The frame as several files in a folder, in order (CSV holds embeddings as JSON text)."""
    folder.mkdir()
    for i, chunk in enumerate(np.array_split(np.arange(len(frame)), parts)):
        WRITERS[kind](frame.iloc[chunk], folder / f"part-{i}.{kind}")
    return folder


@pytest.fixture(scope="module")
def data(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """The table, its Parquet folders (outcomes; one row per prompt) and a checkpoint trained on it by `train`."""
    root = tmp_path_factory.mktemp("ray")
    frame = _table(np.random.default_rng(7))
    known = frame[frame["model"] != "other"]
    outcomes = outcomes_from_frame(known, "table", embedding_column="embedding")
    trained = train_with_evidence(outcomes, PRICES, settings=Settings(n_clusters=4))
    checkpoints.save(trained.checkpoint, root / "router.json")
    lengths = lumivor.budget.output_lengths(outcomes)
    lumivor.Profile(output_tokens=lengths, evidence=trained.evidence).save(root / "router.json")
    prompts = frame.drop_duplicates("prompt_id")[["prompt_id", "prompt", "embedding", "tag"]].reset_index(drop=True)
    return {
        "root": root,
        "frame": frame,
        "known": known,
        "outcomes": outcomes,
        "checkpoint": root / "router.json",
        "outcomes_dir": _folder(frame, root / "outcomes"),
        "outcomes_csv": _folder(frame, root / "outcomes_csv", kind="csv"),
        "known_dir": _folder(known, root / "known"),
        "prompts": prompts,
        "prompts_dir": _folder(prompts, root / "prompts", parts=3),
        "prompts_jsonl": _folder(prompts, root / "prompts_jsonl", parts=3, kind="jsonl"),
    }


DECISION_FIELDS = ["prompt_id", *distributed.DECISION_COLUMNS]


def _decisions(table: pa.Table) -> list[dict[str, Any]]:
    """The decision rows of a routed dataset as the JSON objects of `lumivor route`, by prompt and bias."""
    return sorted(table.select(DECISION_FIELDS).to_pylist(), key=lambda d: (d["prompt_id"], d["cost_bias"]))


def _arrow(ds: Any) -> pa.Table:
    return pa.concat_tables(ray.get(ds.to_arrow_refs()))


def test_route_dataset_equals_routing_on_one_machine_row_by_row(data: dict[str, Any]) -> None:
    prompts = data["prompts"]
    router = Router.from_checkpoint(data["checkpoint"])
    biases = [0.0, 0.3, 1.0]
    expected = router.decisions(
        router.prepare(np.vstack(prompts["embedding"])), biases, prompt_ids=list(prompts["prompt_id"])
    )
    ds = distributed.read_dataset(data["prompts_dir"])
    routed = distributed.route_dataset(
        ds, data["checkpoint"], biases=biases, embeddings_column="embedding", batch_size=BATCH
    )
    routed.context.execution_options.preserve_order = True
    table = _arrow(routed)
    # In the input's order, across files and batches: prompt by prompt, bias by bias.
    assert table.select(DECISION_FIELDS).to_pylist() == [d.to_dict() for d in expected]
    # Every input column is kept, row by row.
    assert table.column("tag").to_pylist() == [tag for tag in prompts["tag"] for _ in biases]
    # A model filter and a single bias, as `route --models`.
    filtered = _arrow(
        distributed.route_dataset(
            ds, data["checkpoint"], 0.5, embeddings_column="embedding", models=["small", "medium"], batch_size=BATCH
        )
    )
    expected = router.decisions(
        router.prepare(np.vstack(prompts["embedding"])),
        [0.5],
        prompt_ids=list(prompts["prompt_id"]),
        models=["small", "medium"],
    )
    assert _decisions(filtered) == sorted((d.to_dict() for d in expected), key=lambda d: d["prompt_id"])


def test_route_command_on_ray_reads_csv_and_writes_the_json_lines_fields_as_parquet(
    data: dict[str, Any], tmp_path: Path
) -> None:
    """A CSV file of text, through the default embedder and its cache, from the command line, against plain `route`."""
    known = data["known"]
    outcomes = outcomes_from_frame(known, "table")
    checkpoints.save(train(outcomes, PRICES, settings=Settings(n_clusters=3)), tmp_path / "text.json")
    data["prompts"].iloc[80:160][["prompt_id", "prompt", "tag"]].to_csv(tmp_path / "prompts.csv", index=False)
    common = ["--cost-bias", "0.2", "--cost-bias", "0.9", "--cache-dir", str(tmp_path / "cache")]
    single = CliRunner().invoke(main, ["route", str(tmp_path / "text.json"), str(tmp_path / "prompts.csv"), *common])
    assert single.exit_code == 0, single.output
    expected = sorted(
        (json.loads(line) for line in single.output.splitlines()), key=lambda d: (d["prompt_id"], d["cost_bias"])
    )
    result = CliRunner().invoke(
        main,
        [
            "route",
            str(tmp_path / "text.json"),
            str(tmp_path / "prompts.csv"),
            "--ray",
            "-o",
            str(tmp_path / "out"),
            *common,
        ],
    )
    assert result.exit_code == 0, result.output
    assert _decisions(pq.read_table(tmp_path / "out")) == expected and len(expected) == 160


def test_embed_dataset_gives_the_embedders_vectors(data: dict[str, Any], tmp_path: Path) -> None:
    cache = tmp_path / "cache.sqlite"
    ds = distributed.read_dataset(data["prompts_jsonl"])
    embedded = distributed.embed_dataset(ds.drop_columns(["embedding"]), cache=cache, batch_size=BATCH).to_pandas()
    assert len(embedded) == len(data["prompts"])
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


def test_evaluate_dataset_of_csv_files_gives_the_single_machine_report(data: dict[str, Any]) -> None:
    router = Router.from_checkpoint(data["checkpoint"])
    source = str(data["outcomes_csv"])
    table = outcomes_from_frame(data["frame"], source, embedding_column="embedding")
    expected = evaluation.evaluate(router, table, biases="0:1:11", bootstrap=0).to_dict()
    ds = distributed.read_dataset(data["outcomes_csv"])
    report = distributed.evaluate_dataset(
        data["checkpoint"],
        ds,
        biases="0:1:11",
        embeddings_column="embedding",
        source=source,
        batch_size=BATCH,
        workers=1,
    ).to_dict()
    assert report["ignored_models"] == ["other"]
    assert set(report["cost_sources"].values()) != {0} and report["cost_sources"] == expected["cost_sources"]
    _same(report, expected)


def test_train_dataset_equals_train_on_everything_and_samples_otherwise(data: dict[str, Any], tmp_path: Path) -> None:
    ds = distributed.read_dataset(data["known_dir"])
    trained, lengths = distributed.train_dataset(
        ds, PRICES, Settings(n_clusters=4), embeddings_column="embedding", batch_size=BATCH, workers=1
    )
    checkpoints.save(trained.checkpoint, tmp_path / "ray.json")
    assert (tmp_path / "ray.json").read_text() == data["checkpoint"].read_text()
    assert lengths == Profile.load(data["checkpoint"]).output_lengths and set(lengths) == set(MODELS)
    assert trained.evidence == Profile.load(data["checkpoint"]).evidence

    sampled = distributed.train_dataset(
        ds, PRICES, Settings(n_clusters=4), embeddings_column="embedding", sample=100, batch_size=BATCH, workers=1
    )[0].checkpoint
    sizes = sampled.metrics.cluster_sizes
    assert sampled.metrics.n_samples == sum(sizes) == data["outcomes"].n_prompts and min(sizes) > 0
    # Prompts outside the sample go to their nearest centre, as routing assigns them; the sample's
    # own keep their k-means labels, which on these well-separated topics are their nearest centres too.
    router = Router(sampled)
    clusters = router.clusters(router.prepare(data["outcomes"].embeddings))
    assert np.abs(np.bincount(clusters, minlength=4) - np.asarray(sizes)).sum() <= 4


def _log(data: dict[str, Any], folder: Path) -> Path:
    """A prompt log in three JSON Lines files: new texts (some repeated), outcome texts among them."""
    rng = np.random.default_rng(11)
    labelled = list(data["prompts"]["prompt"])
    texts = []
    for i in range(90):
        words = rng.choice(list(TOPICS.values())[i % len(TOPICS)].split(), size=6)
        texts.append(" ".join(words) + f" log{i}")
    log = texts + labelled[::4] + texts[:20] + labelled[:5]
    order = rng.permutation(len(log))
    return _folder(pd.DataFrame({"prompt": [log[i] for i in order], "tag": "x"}), folder, parts=3, kind="jsonl")


def test_train_dataset_with_a_prompt_log_equals_train_with_prompts(data: dict[str, Any], tmp_path: Path) -> None:
    folder = _log(data, tmp_path / "log")
    log = list(pd.read_json(folder / "part-0.jsonl", lines=True)["prompt"])
    log += [t for part in (1, 2) for t in pd.read_json(folder / f"part-{part}.jsonl", lines=True)["prompt"]]
    cache = tmp_path / "cache.sqlite"
    outcomes = outcomes_from_frame(data["known"], "table")
    source = EmbeddingSource(cache=EmbeddingCache(cache))
    expected = train(outcomes, PRICES, source, Settings(), prompts=log)
    checkpoints.save(expected, tmp_path / "one.json")
    n_all = outcomes.n_prompts + 90
    assert expected.metrics.n_samples == n_all

    ds = distributed.read_dataset(data["known_dir"]).drop_columns(["embedding"])
    given = {"cache": cache, "batch_size": BATCH, "workers": 1, "prompts": distributed.read_dataset(folder)}
    checkpoint = distributed.train_dataset(ds, PRICES, Settings(), **given)[0].checkpoint
    checkpoints.save(checkpoint, tmp_path / "ray.json")
    assert (tmp_path / "ray.json").read_text() == (tmp_path / "one.json").read_text()

    sampled = distributed.train_dataset(ds, PRICES, Settings(n_clusters=4), sample=120, **given)[0].checkpoint
    assert sampled.metrics.n_samples == sum(sampled.metrics.cluster_sizes) == n_all


def test_train_on_ray_refuses_a_log_it_cannot_fit_on(data: dict[str, Any], tmp_path: Path) -> None:
    folder = _log(data, tmp_path / "log")
    chats = tmp_path / "chats.jsonl"
    chats.write_text(json.dumps({"messages": [{"role": "user", "content": "hello"}]}) + "\n")
    known = tmp_path / "known.parquet"
    data["known"].to_parquet(known)
    common = ["train", str(known), "--prices", str(tmp_path / "prices.json"), "--ray", "-o", str(tmp_path / "r.json")]
    (tmp_path / "prices.json").write_text(
        json.dumps({m: {"input": p.input, "output": p.output} for m, p in PRICES.items()})
    )
    cases = [
        (["--prompts", str(chats)], "needs a 'prompt' column of texts"),
        (["--prompts", str(folder), "--embeddings-column", "embedding"], "have no precomputed embeddings"),
        (["--prompts", str(folder), "--clusters", "auto"], "--clusters auto runs on one machine"),
    ]
    for options, message in cases:
        result = CliRunner().invoke(main, [*common, "--no-cache", *options])
        assert result.exit_code == 1 and result.output.startswith("Error: "), result.output
        assert message in result.output and result.output.count("\n") == 1, result.output
    assert not (tmp_path / "r.json").exists()


def test_budget_holds_grows_with_quality_and_matches_on_ray(data: dict[str, Any]) -> None:
    router = Router.from_checkpoint(data["checkpoint"])
    prompts = data["prompts"]
    vectors = router.prepare(np.vstack(prompts["embedding"]))
    sums = cluster_costs(router, vectors, list(prompts["prompt"]), Profile.load(data["checkpoint"]).output_lengths)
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

    ds = distributed.read_dataset(data["prompts_dir"])
    budget = (cheapest + most) / 2
    on_ray = distributed.budget_dataset(
        ds, data["checkpoint"], budget, embeddings_column="embedding", batch_size=BATCH, workers=1
    )
    here = choose_bias(router, sums, budget)
    assert on_ray.cost_bias == here.cost_bias and on_ray.share == here.share
    assert on_ray.expected_cost == pytest.approx(here.expected_cost, rel=1e-12)
    routed = distributed.route_dataset(
        ds, data["checkpoint"], budget=budget, embeddings_column="embedding", batch_size=BATCH, workers=1
    )
    assert set(_arrow(routed).column("cost_bias").to_pylist()) == {here.cost_bias}


def _bad_file(prompts: pd.DataFrame, folder: Path, kind: str, text: bytes) -> Path:
    """A folder of two files of the kind: a good one, and `part-1` holding `text`."""
    _folder(prompts, folder, parts=1, kind=kind)
    (folder / f"part-1.{kind}").write_bytes(text)
    return folder


def _not_a_table(folder: Path) -> Path:
    folder.mkdir()
    (folder / "notes.txt").write_text("prompt\nhello\n")
    return folder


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
    (
        "unreadable Parquet file",
        lambda d, t: _bad_file(d["prompts"], t / "p", "parquet", b"PAR1 this is not parquet"),
        [],
        "p/part-1.parquet: cannot read the Parquet file",
    ),
    (
        "unreadable CSV file",
        lambda d, t: _bad_file(d["prompts"], t / "c", "csv", b"prompt,tag\nhello,t1,extra\n"),
        [],
        "c/part-1.csv: cannot read the CSV file",
    ),
    ("a folder without tables", lambda d, t: _not_a_table(t / "notes"), [], "holds no table files"),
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


def test_write_parquet_puts_only_a_complete_folder_in_place(data: dict[str, Any], tmp_path: Path) -> None:
    def routed(folder: Path) -> Any:
        ds = distributed.read_dataset(folder)
        return distributed.route_dataset(
            ds, data["checkpoint"], 0.5, embeddings_column="embedding", batch_size=BATCH, workers=1
        )

    distributed.write_parquet(routed(data["prompts_dir"]), tmp_path / "routed")
    assert pq.read_table(tmp_path / "routed").num_rows == len(data["prompts"])
    narrow = _folder(data["prompts"].assign(embedding=[[1.0, 2.0]] * len(data["prompts"])), tmp_path / "narrow")
    with pytest.raises(lumivor.LumivorError, match=r"the checkpoint needs \(n, 8\)"):
        distributed.write_parquet(routed(narrow), tmp_path / "failed")
    assert sorted(os.listdir(tmp_path)) == ["narrow", "routed"]
