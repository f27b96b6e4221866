"""Times lumivor_core_ext against general-purpose nearest-centre tools, checks that they agree,
and writes the results.

    bash scripts/benchmark.sh                  # installs the pinned tools, pins CPU 0, runs this
    .venv/bin/python benchmarks/python/run_benchmarks.py --help

Measures microseconds per embedding for routing one embedding per call and a batch of 1024
rows per call, at several checkpoint sizes (clusters x dimensions):

  - lumivor_core_ext: Lumivor32 / Lumivor64 `route` and `route_batch`, called from Python;
  - NumPy: squared distances to every centre, argmin, then the same model ranking as the engine;
  - FAISS IndexFlatL2, USearch exact search and scikit-learn KMeans.predict, each followed by
    that same NumPy ranking;

and the time `load_checkpoint` takes for MessagePack and JSON files. Every competitor's cluster
and model ranking is compared with the engine's on the same random embeddings.

Whatever `lumivor_core_ext` is installed is measured, so rerunning after a change of the module
regenerates every number. Timings use adaptive repetition counts: each measurement runs for
about --seconds in --rounds rounds (at least three rounds and one call each) after a warm-up
call, and reports the median round. Everything runs on one thread.
"""

from __future__ import annotations

import os

# One thread everywhere; these must be set before NumPy, SciPy or FAISS load their libraries.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import argparse  # noqa: E402
import datetime  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any, Callable  # noqa: E402

import numpy as np  # noqa: E402
import threadpoolctl  # noqa: E402

import lumivor_core_ext as lc  # noqa: E402
from harness import (  # noqa: E402
    CLOCKS,
    ROOT,
    Timing,
    git_state,
    library_details,
    log,
    machine_info,
    measure,
    module_info,
    package_versions,
)
from problems import (  # noqa: E402
    BATCH_ROWS,
    COST_BIAS,
    DEFAULT_SIZES,
    JSON_MAX_VALUES,
    N_MODELS,
    NUMPY,
    OURS32,
    OURS64,
    POOL_SIZE,
    SEED,
    SINGLE_CHECK_ROWS,
    Ranking,
    Tool,
    agreement,
    faiss_tool,
    make_problem,
    merge_agreement,
    numpy_tools,
    routed_from_ours,
    routed_from_tool,
    routed_from_tool_batch,
    size_label,
    sklearn_tool,
    usearch_tool,
)
from reports import markdown_report, plot, terminal_report, update_readme  # noqa: E402


def bench_size(size: tuple[int, int], seconds: float, rounds: int, clock: str, results: dict[str, Any]) -> None:
    n_clusters, dim = size
    label = size_label(size)
    log(f"\n[{label}] building checkpoint ({n_clusters * dim * 4 / 1e6:.1f} MB of float32 centres) and engines")
    problem = make_problem(n_clusters, dim)
    engine32 = lc.Lumivor32.from_checkpoint(lc.LumivorCheckpoint.from_msgpack_bytes(problem.msgpack32))
    engine64 = lc.Lumivor64.from_checkpoint(lc.LumivorCheckpoint.from_msgpack_bytes(problem.msgpack64))
    assert engine32.n_clusters == n_clusters and engine32.embedding_dim == dim
    ranking = Ranking(problem)
    pool32 = problem.pool
    pool64 = [row.astype(np.float64) for row in pool32]
    batch32 = problem.batch
    batch64 = batch32.astype(np.float64)
    check_rows = np.stack(pool32[:SINGLE_CHECK_ROWS])

    entry: dict[str, Any] = {
        "n_clusters": n_clusters,
        "dim": dim,
        "centres_mb_float32": n_clusters * dim * 4 / 1e6,
        "single": {},
        "batch": {},
        "agreement": {},
        "notes": {},
    }
    results["sizes"][label] = entry

    def record(kind: str, name: str, timing: Timing, note: str = "") -> None:
        entry[kind][name] = timing.as_dict() | ({"form": note} if note else {})
        busy = (
            ""
            if timing.cpu0 is None
            else f"; CPU 0 to others {100 * timing.cpu0['others']:.0f}%, steal {100 * timing.cpu0['steal']:.0f}%"
        )
        log(
            f"  {name:24} {kind:6} {timing.median_us:12.2f} us/embedding "
            f"({len(timing.per_item)} rounds of {timing.calls_per_round} calls{busy})"
        )

    # The engine, both precisions.
    timing, _ = measure(lambda e: engine32.route(e, COST_BIAS), pool32, 1, seconds, rounds, clock)
    record("single", OURS32, timing)
    timing, _ = measure(lambda e: engine64.route(e, COST_BIAS), pool64, 1, seconds, rounds, clock)
    record("single", OURS64, timing)
    timing, ours_batch = measure(
        lambda b: engine32.route_batch(b, COST_BIAS), [batch32], BATCH_ROWS, seconds, rounds, clock
    )
    record("batch", OURS32, timing)
    timing, ours64_batch = measure(
        lambda b: engine64.route_batch(b, COST_BIAS), [batch64], BATCH_ROWS, seconds, rounds, clock
    )
    record("batch", OURS64, timing)

    ours = {
        "single": routed_from_ours([engine32.route(e, COST_BIAS) for e in check_rows]),
        "batch": routed_from_ours(ours_batch),
    }
    ours64 = {
        "single": routed_from_ours([engine64.route(e.astype(np.float64), COST_BIAS) for e in check_rows]),
        "batch": routed_from_ours(ours64_batch),
    }
    entry["agreement"][OURS64] = merge_agreement(
        [
            agreement(ours["single"], ours64["single"], problem.centres, check_rows),
            agreement(ours["batch"], ours64["batch"], problem.centres, batch32),
        ]
    )

    # Competitors.
    tools: list[Tool] = []
    difference, norms = numpy_tools(problem, ranking)
    for make in (faiss_tool, usearch_tool, sklearn_tool):
        try:
            tools.append(make(problem, ranking))
        except Exception as error:  # a missing or broken tool skips its column, not the run
            log(f"  {make.__name__}: unavailable ({type(error).__name__}: {error})")
            results["errors"].append(f"{label} {make.__name__}: {type(error).__name__}: {error}")

    # NumPy for one embedding: both forms are timed, the faster one is reported.
    forms = {}
    for tool in (difference, norms):
        timing, _ = measure(tool.single, pool32, 1, seconds, rounds, clock)
        forms[tool.note] = timing
    best_form = min(forms, key=lambda name: forms[name].median_us)
    entry["notes"]["numpy_single_forms_us"] = {name: t.median_us for name, t in forms.items()}
    record("single", NUMPY, forms[best_form], best_form)
    numpy_single = difference if best_form == difference.note else norms
    timing, numpy_batch = measure(norms.batch, [batch32], BATCH_ROWS, seconds, rounds, clock)
    record("batch", NUMPY, timing, norms.note)
    checks = {NUMPY: (numpy_single, numpy_batch)}

    for tool in tools:
        timing, _ = measure(tool.single, pool32, 1, seconds, rounds, clock)
        record("single", tool.name, timing)
        timing, first = measure(tool.batch, [batch32], BATCH_ROWS, seconds, rounds, clock)
        record("batch", tool.name, timing)
        checks[tool.name] = (tool, first)

    for name, (tool, first_batch) in checks.items():
        single = routed_from_tool([tool.single(e) for e in check_rows])
        entry["agreement"][name] = merge_agreement(
            [
                agreement(ours["single"], single, problem.centres, check_rows),
                agreement(ours["batch"], routed_from_tool_batch(first_batch), problem.centres, batch32),
            ]
        )
    for name, found in entry["agreement"].items():
        log(
            f"  agreement with {OURS32}: {name:24} clusters {found['same_cluster']}/"
            f"{found['rows']}, rankings {found['same_ranking']}/{found['rows']}"
        )
    results["versions"].update({tool.name: tool.version for tool in tools})


# --------------------------------------------------------------------------------------------
# Checkpoint loading


def bench_loading(
    sizes: list[tuple[int, int]], seconds: float, rounds: int, clock: str, results: dict[str, Any]
) -> None:
    """load_checkpoint of MessagePack and JSON files, and from_msgpack_bytes of the same bytes
    already in memory, which separates reading the file from decoding it."""
    log("\n[loading] load_checkpoint from files in the page cache, from_msgpack_bytes")
    loads = results["loading"]
    largest = max(sizes, key=lambda s: s[0] * s[1])
    with tempfile.TemporaryDirectory(prefix="lumivor-bench-") as folder:
        for size in sizes:
            problem = make_problem(*size)
            encodings: list[tuple[str, str, bytes | None]] = [("msgpack", "float32", problem.msgpack32)]
            if size == largest:
                encodings.append(("msgpack", "float64", problem.msgpack64))
            if size[0] * size[1] <= JSON_MAX_VALUES:
                encodings.append(("json", "float32", None))
            for encoding, dtype, data in encodings:
                path = Path(folder) / f"checkpoint-{size[0]}x{size[1]}-{dtype}.{encoding}"
                if data is not None:
                    path.write_bytes(data)
                else:  # JSON as the library writes it
                    lc.LumivorCheckpoint.from_msgpack_bytes(problem.msgpack32).to_json_file(str(path))
                cases: list[tuple[str, Callable[[Any], Any], Any]] = [
                    (f"{encoding} file", lc.load_checkpoint, str(path))
                ]
                if data is not None:
                    cases.append(("msgpack bytes", lc.LumivorCheckpoint.from_msgpack_bytes, data))
                megabytes = path.stat().st_size / 1e6
                for source, load, argument in cases:
                    timing, checkpoint = measure(load, [argument], 1, seconds, rounds, clock)
                    assert checkpoint.n_clusters == size[0] and checkpoint.feature_dim == size[1]
                    del checkpoint
                    milliseconds = timing.median_us / 1000
                    loads.append(
                        {
                            "size": size_label(size),
                            "source": source,
                            "encoding": encoding,
                            "dtype": dtype,
                            "file_mb": megabytes,
                            "median_ms": milliseconds,
                            "mb_per_s": megabytes / (milliseconds / 1000),
                            "timing": timing.as_dict(),
                        }
                    )
                    log(
                        f"  {size_label(size):12} {source:14} {dtype}: {megabytes:8.2f} MB "
                        f"{milliseconds:10.2f} ms {megabytes / (milliseconds / 1000):9.1f} MB/s"
                        f" (CPU 0 to others {100 * timing.others:.0f}%)"
                    )
                path.unlink()


def parse_size(text: str) -> tuple[int, int]:
    clusters, dim = text.lower().split("x")
    return int(clusters), int(dim)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--sizes",
        default=",".join(f"{c}x{d}" for c, d in DEFAULT_SIZES),
        help="comma-separated CLUSTERSxDIM (default: %(default)s)",
    )
    parser.add_argument(
        "--seconds", type=float, default=0.5, help="time per measurement, all rounds together (default: %(default)s)"
    )
    parser.add_argument("--rounds", type=int, default=5, help="rounds per measurement")
    parser.add_argument(
        "--output-dir",
        type=Path,
        default=ROOT / "docs" / "benchmarks",
        help="where results.json, results.md and results.png go",
    )
    parser.add_argument("--no-plot", action="store_true", help="skip the PNG")
    parser.add_argument(
        "--clock",
        choices=sorted(CLOCKS),
        default="cpu",
        help="report process CPU time (default; steady when other processes "
        "share the core) or wall-clock time; results.json has both",
    )
    parser.add_argument(
        "--readme",
        type=Path,
        default=None,
        help="Markdown page whose benchmark tables to rewrite (default: docs/benchmarks.md, "
        "when the results go to docs/benchmarks)",
    )
    parser.add_argument(
        "--from-json",
        type=Path,
        default=None,
        metavar="RESULTS_JSON",
        help="measure nothing: write the reports of an earlier run's results.json",
    )
    args = parser.parse_args()
    if args.from_json is not None:
        return report(
            json.loads(args.from_json.read_text()),
            args.output_dir,
            args.readme,
            plot_name=None if args.no_plot else "results.png",
        )
    sizes = [parse_size(text) for text in args.sizes.split(",") if text]

    threadpoolctl.threadpool_limits(1)
    started = time.perf_counter()
    results: dict[str, Any] = {
        "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "settings": {
            "seconds": args.seconds,
            "rounds": args.rounds,
            "batch_rows": BATCH_ROWS,
            "clock": args.clock,
            "pool_size": POOL_SIZE,
            "single_check_rows": SINGLE_CHECK_ROWS,
            "n_models": N_MODELS,
            "cost_bias": COST_BIAS,
            "seed": SEED,
            "sizes": [size_label(size) for size in sizes],
            "command": " ".join(["bash scripts/benchmark.sh", *sys.argv[1:]]),
        },
        "machine": machine_info(),
        "module": module_info(),
        "packages": package_versions(),
        "libraries": {},
        "git": git_state(),
        "versions": {},
        "sizes": {},
        "loading": [],
        "errors": [],
    }
    if results["machine"]["affinity"] not in ([0], None):
        log(f"note: running on CPUs {results['machine']['affinity']}; scripts/benchmark.sh pins CPU 0")
    for size in sizes:
        bench_size(size, args.seconds, args.rounds, args.clock, results)
    bench_loading(sizes, args.seconds, args.rounds, args.clock, results)
    results["libraries"] = library_details()
    results["machine"]["load_average_at_end"] = list(os.getloadavg())
    results["run_seconds"] = time.perf_counter() - started

    print(terminal_report(results))
    return report(results, args.output_dir, args.readme, plot_name=None if args.no_plot else "results.png")


def report(results: dict[str, Any], output_dir: Path, readme: Path | None, plot_name: str | None) -> int:
    """Write results.json, results.md, the plot and, for the project's own results, the tables
    of docs/benchmarks.md."""
    output_dir.mkdir(parents=True, exist_ok=True)
    if plot_name:
        plot(results, output_dir / plot_name)
    (output_dir / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    (output_dir / "results.md").write_text(markdown_report(results, plot_name))
    written = [output_dir / "results.json", output_dir / "results.md"]
    written += [output_dir / plot_name] if plot_name else []
    if readme is None and output_dir.resolve() == (ROOT / "docs" / "benchmarks").resolve():
        readme = ROOT / "docs" / "benchmarks.md"
    if readme is not None:
        if update_readme(readme, results):
            written.append(readme)
        else:
            log(f"note: {readme} has no benchmark-table markers; left as it is")
    print("\nwrote " + ", ".join(map(str, written)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
