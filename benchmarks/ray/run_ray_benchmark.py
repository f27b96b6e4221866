"""Rows per second and peak memory per worker of `lumivor route --ray` against `lumivor route`, in one run.

    .venv/bin/python benchmarks/ray/run_ray_benchmark.py            # about 15 minutes on 2 cores
    .venv/bin/python benchmarks/ray/run_ray_benchmark.py --rows 100000 --texts 10000   # quicker

Two inputs, both made from the bundled real data (examples/data/llmrouter_dc):

- `embeddings`: --rows precomputed embeddings (the training prompts' own, with a little noise so
  that no two are alike), routed by `lumivor.ray.route_dataset(embeddings_column=...)` and by
  `lumivor route --embeddings FILE.npy`;
- `texts`: --texts prompt texts (the training prompts, numbered so that each is new), embedded
  by the default embedder without a cache and routed; again on the Python path (`texts, python
  path`: the `tokenizers` library and NumPy, which the package uses for a tokenizer file the
  engine does not read) for comparison. --rows 0 leaves out the embeddings.

Each is routed at one cost bias by Ray Data with 1 and 2 routing actors of one CPU each, on a
local Ray of 3 logical CPUs (2 actors holding 2 CPUs of 2 would leave none to the tasks that read
and write the Parquet files, and the run would stall), and by the single-process command. Rows per second count
the whole run from input files to output files, Ray's start excluded. Peak memory per worker is
the largest resident set of a Ray worker process seen during the run (sampled every 0.2 s); for
the single process, its own peak (VmHWM). Results go to docs/benchmarks/ray.json and are printed as a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import platform
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "data" / "llmrouter_dc"
LUMIVOR = [sys.executable, "-m", "lumivor"]
PYTHON_PATH_MAIN = (
    "import sys; from lumivor.embedders import native; native.load = lambda *args: None; "
    "from lumivor.cli import main; sys.argv[0] = 'lumivor'; main()"
)


def python_path() -> None:
    """In a Ray worker as it starts: embedders built there embed in Python, not in the engine."""
    from lumivor.embedders import native

    native.load = lambda *args: None  # type: ignore[assignment]


def _cpu() -> str:
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


class WorkerMemory:
    """Polls the resident set (VmRSS) of Ray's worker processes while a run goes on and keeps each
    one's largest (Ray reuses worker processes across runs, so their lifetime peaks would mix runs)."""

    def __init__(self) -> None:
        self.peaks: dict[int, int] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self) -> None:
        while not self._stop.wait(0.2):
            for proc in Path("/proc").iterdir():
                if not proc.name.isdigit():
                    continue
                try:
                    command = (proc / "cmdline").read_bytes()
                    if not command.startswith(b"ray::"):
                        continue
                    for line in (proc / "status").read_text().splitlines():
                        if line.startswith("VmRSS:"):
                            kib = int(line.split()[1])
                            self.peaks[int(proc.name)] = max(self.peaks.get(int(proc.name), 0), kib)
                except OSError:
                    continue

    def __enter__(self) -> WorkerMemory:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()

    @property
    def peak_mib(self) -> float:
        return max(self.peaks.values(), default=0) / 1024


def make_inputs(folder: Path, rows: int, texts: int, checkpoint: Path) -> dict[str, Path]:
    """The Parquet folders and the single-process inputs of both cases."""
    from lumivor.embedders import DEFAULT_EMBEDDER, EmbeddingSource

    prompts = pd.read_parquet(DEMO / "train.parquet").drop_duplicates("prompt_id")["prompt"].tolist()
    source = EmbeddingSource()
    base = source.embed(source.embedder_for(DEFAULT_EMBEDDER), prompts)
    rng = np.random.default_rng(0)
    picks = rng.integers(0, len(base), rows)
    embeddings = (base[picks] + rng.normal(scale=0.01, size=(rows, base.shape[1]))).astype(np.float32)
    ids = [f"e{i:07d}" for i in range(rows)]
    out = {"embeddings_dir": folder / "embeddings", "texts_dir": folder / "texts"}
    out["embeddings_dir"].mkdir()
    for part, chunk in enumerate(np.array_split(np.arange(rows), 8)):
        frame = pd.DataFrame({"prompt_id": [ids[i] for i in chunk], "prompt": [ids[i] for i in chunk]})
        frame["embedding"] = list(embeddings[chunk])
        frame.to_parquet(out["embeddings_dir"] / f"part-{part}.parquet", index=False)
    np.save(folder / "embeddings.npy", embeddings)
    pd.DataFrame({"prompt_id": ids, "prompt": ids}).to_parquet(folder / "embedding_prompts.parquet", index=False)
    out["embeddings_npy"], out["embedding_prompts"] = folder / "embeddings.npy", folder / "embedding_prompts.parquet"

    text_rows = pd.DataFrame(
        {
            "prompt_id": [f"t{i:07d}" for i in range(texts)],
            "prompt": [f"{prompts[i % len(prompts)]} ({i})" for i in range(texts)],
        }
    )
    out["texts_dir"].mkdir()
    for part, chunk in enumerate(np.array_split(np.arange(texts), 8)):
        text_rows.iloc[chunk].to_parquet(out["texts_dir"] / f"part-{part}.parquet", index=False)
    text_rows.to_parquet(folder / "texts.parquet", index=False)
    out["texts_file"] = folder / "texts.parquet"
    return out


def _peak_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def single_process(args: list[str | Path], rows: int, command: list[str] = LUMIVOR) -> dict[str, float]:
    started = time.perf_counter()
    process = subprocess.Popen([*command, *map(str, args)], stdout=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        peak = max(peak, _peak_kib(process.pid))
        time.sleep(0.1)
    seconds = time.perf_counter() - started
    if process.returncode:
        raise SystemExit(f"lumivor {args[0]} failed with status {process.returncode}")
    result = {"seconds": seconds, "rows_per_second": rows / seconds, "peak_mib_per_worker": peak / 1024}
    print(f"single process, {args[2]}: {json.dumps(result)}", flush=True)
    return result


def on_ray(workers: int, checkpoint: Path, folder: Path, output: Path, rows: int, **given: Any) -> dict[str, float]:
    import lumivor.ray as distributed

    with WorkerMemory() as memory:
        started = time.perf_counter()
        with distributed.clear_errors():
            ds = distributed.read_parquet(folder)
            distributed.route_dataset(ds, checkpoint, 0.5, workers=workers, **given).write_parquet(str(output))
        seconds = time.perf_counter() - started
    result = {"seconds": seconds, "rows_per_second": rows / seconds, "peak_mib_per_worker": memory.peak_mib}
    print(f"Ray, {workers} workers, {folder.name}: {json.dumps(result)}", flush=True)
    return result


def breakdown(checkpoint: Path, inputs: dict[str, Path]) -> dict[str, float]:
    """Milliseconds per batch of 4,096 rows of each step an actor takes, in this process."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    import lumivor.ray as distributed
    from lumivor.routing import Router

    router = Router.from_checkpoint(checkpoint)
    batch = pq.read_table(next(iter(sorted(inputs["embeddings_dir"].glob("*.parquet"))))).slice(0, 4096)
    texts = pq.read_table(inputs["texts_file"]).slice(0, 4096)
    router.embed(["warm up"])

    def ms(step: Any) -> float:
        started = time.perf_counter()
        for _ in range(3):
            result = step()
        ms.last = result  # type: ignore[attr-defined]
        return (time.perf_counter() - started) / 3 * 1000

    steps = {}
    if batch.num_rows:  # not with --rows 0
        steps["Arrow list column to a checked, normalised array"] = ms(
            lambda: router.prepare(distributed.matrix(batch, "embedding"))
        )
        vectors = ms.last  # type: ignore[attr-defined]
        steps["the engine's routing (route_batch)"] = ms(lambda: router.routes(vectors, 0.5))
        steps["the decision columns (Arrow)"] = ms(
            lambda: distributed.decision_table(router, batch, vectors, [0.5], [])
        )
        table = ms.last  # type: ignore[attr-defined]
        steps["writing them as Parquet"] = ms(lambda: pq.write_table(table, pa.BufferOutputStream()))
    steps["embedding 4,096 prompt texts (default embedder)"] = ms(
        lambda: router.embed([str(t) for t in texts.column("prompt").to_pylist()])
    )
    return steps


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="precomputed embeddings to route")
    parser.add_argument("--texts", type=int, default=100_000, help="prompt texts to embed and route")
    parser.add_argument("--output", type=Path, default=ROOT / "docs" / "benchmarks" / "ray.json")
    options = parser.parse_args()

    import ray

    import lumivor

    with tempfile.TemporaryDirectory(prefix="lumivor-ray-bench-") as temporary:
        folder = Path(temporary)
        checkpoint = folder / "router.json"
        subprocess.run(
            [
                *LUMIVOR,
                "train",
                DEMO / "train.parquet",
                "--prices",
                DEMO / "prices.json",
                "-o",
                checkpoint,
                "--no-cache",
            ],
            check=True,
        )
        inputs = make_inputs(folder, options.rows, options.texts, checkpoint)
        steps = breakdown(checkpoint, inputs)
        print(json.dumps(steps), flush=True)
        results: dict[str, dict[str, Any]] = {"embeddings": {}, "texts": {}, "texts, python path": {}}
        if options.rows:
            results["embeddings"]["single process"] = single_process(
                [
                    "route",
                    checkpoint,
                    inputs["embedding_prompts"],
                    "--embeddings",
                    inputs["embeddings_npy"],
                    "-o",
                    folder / "single.jsonl",
                ],
                options.rows,
            )
        else:
            del results["embeddings"]
        for case, command in (("texts", LUMIVOR), ("texts, python path", [sys.executable, "-c", PYTHON_PATH_MAIN])):
            results[case]["single process"] = single_process(
                ["route", checkpoint, inputs["texts_file"], "--no-cache", "-o", folder / "single_texts.jsonl"],
                options.texts,
                command,
            )
        for case, hook in (("texts", None), ("texts, python path", python_path)):
            ray.init(
                num_cpus=3,
                include_dashboard=False,
                log_to_driver=False,
                runtime_env={"worker_process_setup_hook": hook} if hook else None,
            )
            ray.data.DataContext.get_current().enable_progress_bars = False
            try:
                for workers in (1, 2):
                    run = f"Ray, {workers} worker{'s' if workers > 1 else ''}"
                    if case == "texts" and options.rows:
                        results["embeddings"][run] = on_ray(
                            workers,
                            checkpoint,
                            inputs["embeddings_dir"],
                            folder / f"e{workers}",
                            options.rows,
                            embeddings_column="embedding",
                        )
                    results[case][run] = on_ray(
                        workers, checkpoint, inputs["texts_dir"], folder / f"t{workers}-{hook is None}", options.texts
                    )
            finally:
                ray.shutdown()
        size = checkpoint.stat().st_size
    document = {
        "cpu": _cpu(),
        "cores": len(__import__("os").sched_getaffinity(0)),
        "lumivor": lumivor.__version__,
        "ray": ray.__version__,
        "rows": options.rows,
        "texts": options.texts,
        "checkpoint_bytes": size,
        "results": results,
        "milliseconds_per_batch_of_4096": steps,
    }
    options.output.parent.mkdir(parents=True, exist_ok=True)
    options.output.write_text(json.dumps(document, indent=2) + "\n")
    print(f"CPU: {document['cpu']}, {document['cores']} cores; checkpoint {size / 1024:.0f} KiB")
    print("| step of one actor, per batch of 4,096 rows | ms |")
    print("|---|---:|")
    for step, value in steps.items():
        print(f"| {step} | {value:.1f} |")
    print()
    print("| input | run | rows/s | seconds | peak MiB per worker |")
    print("|---|---|---:|---:|---:|")
    for case, runs in results.items():
        for name, r in runs.items():
            count = options.rows if case == "embeddings" else options.texts
            print(
                f"| {count:,} {case} | {name} | {r['rows_per_second']:,.0f} | {r['seconds']:.1f} | "
                f"{r['peak_mib_per_worker']:,.0f} |"
            )


if __name__ == "__main__":
    main()
