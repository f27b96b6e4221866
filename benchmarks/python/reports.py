"""Reports of a run: the terminal summary, results.md, the plot, and the benchmark tables of
docs/benchmarks.md, all from the results a run gathered (or its results.json)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from harness import CLOCKS, DISTURBED
from problems import (
    BATCH_ROWS,
    COMPETITORS,
    COST_BIAS,
    FAISS,
    JSON_MAX_VALUES,
    N_MODELS,
    NUMPY,
    OURS32,
    OURS64,
    POOL_SIZE,
    SINGLE_CHECK_ROWS,
    SKLEARN,
    TOOLS,
    USEARCH,
)

README_START = "<!-- benchmark tables: written by scripts/benchmark.sh from docs/benchmarks/results.json -->"
README_END = "<!-- end of benchmark tables -->"


def fmt_us(value: float | None) -> str:
    if value is None:
        return "-"
    if value >= 1000:
        return f"{value:,.0f}"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def mark(timing: dict[str, Any]) -> str:
    """A star for a measurement during which others took over 10% of CPU 0."""
    share = timing.get("cpu0_share_others")
    return "*" if share is not None and share > DISTURBED else ""


def timing_rows(results: dict[str, Any], kind: str) -> tuple[list[str], list[list[str]]]:
    labels = list(results["sizes"])
    header = ["tool"] + labels
    rows = []
    for tool in TOOLS:
        cells = [results["sizes"][label][kind].get(tool) for label in labels]
        if any(cell is not None for cell in cells):
            rows.append([tool] + ["-" if cell is None else fmt_us(cell["median_us"]) + mark(cell) for cell in cells])
    ratio = ["fastest other / lumivor f32 (>1: lumivor faster)"]
    for label in labels:
        data = results["sizes"][label][kind]
        others = [data[t]["median_us"] for t in COMPETITORS if t in data]
        ratio.append(f"{min(others) / data[OURS32]['median_us']:.2f}x" if others and OURS32 in data else "-")
    rows.append(ratio)
    return header, rows


def agreement_rows(results: dict[str, Any]) -> tuple[list[str], list[list[str]]]:
    labels = list(results["sizes"])
    header = [f"vs {OURS32}"] + labels
    rows = []
    for tool in (OURS64, *COMPETITORS):
        cells = []
        present = False
        for label in labels:
            found = results["sizes"][label]["agreement"].get(tool)
            if found is None:
                cells.append("-")
                continue
            present = True
            cell = f"{100 * found['cluster_agreement']:.2f}% / {100 * found['ranking_agreement']:.2f}%"
            if found["disagreement_max_relative_gap"] is not None:
                cell += f" (gap <= {found['disagreement_max_relative_gap']:.1e})"
            cells.append(cell)
        if present:
            rows.append([tool] + cells)
    return header, rows


def loading_rows(results: dict[str, Any]) -> tuple[list[str], list[list[str]]]:
    header = ["source", "centres", "dtype", "MB", "ms", "MB/s"]
    rows = [
        [
            load["source"],
            load["size"],
            load["dtype"],
            f"{load['file_mb']:.2f}",
            f"{load['median_ms']:.2f}" + mark(load["timing"]),
            f"{load['mb_per_s']:.0f}",
        ]
        for load in results["loading"]
    ]
    return header, rows


def disturbed(results: dict[str, Any]) -> tuple[int, int]:
    """How many measurements (of all) ran while others took over 10% of CPU 0."""
    timings = [
        timing for entry in results["sizes"].values() for kind in ("single", "batch") for timing in entry[kind].values()
    ]
    timings += [load["timing"] for load in results["loading"]]
    return sum(1 for timing in timings if mark(timing)), len(timings)


def text_table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    line = lambda cells: "  ".join(  # noqa: E731
        str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(cells, widths))
    )
    return "\n".join([line(header), "  ".join("-" * w for w in widths), *map(line, rows)])


def markdown_table(header: list[str], rows: list[list[str]]) -> str:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|"]
    out += ["| " + " | ".join(cell.replace("*", "\\*") for cell in row) + " |" for row in rows]
    return "\n".join(out)


def terminal_report(results: dict[str, Any]) -> str:
    parts = [
        f"lumivor_core_ext {results['module']['version']} ({results['module']['file']}), "
        f"{results['machine'].get('cpu', '?')}, affinity {results['machine']['affinity']}",
        "",
        f"Single embedding per call, us per embedding (median round, {CLOCKS[results['settings']['clock']]}):",
        text_table(*timing_rows(results, "single")),
        "",
        f"Batch of {BATCH_ROWS} per call, us per embedding (median round, {CLOCKS[results['settings']['clock']]}):",
        text_table(*timing_rows(results, "batch")),
        "",
        "Checkpoint loading (load_checkpoint, file in the page cache):",
        text_table(*loading_rows(results)),
        "",
        "Agreement with lumivor f32 (same cluster / same full model ranking):",
        text_table(*agreement_rows(results)),
    ]
    count, total = disturbed(results)
    parts += ["", f"* other processes took over 10% of CPU 0 during the measurement ({count} of {total} measurements)"]
    if results["errors"]:
        parts += ["", "Errors:", *results["errors"]]
    parts += ["", f"total run time {results['run_seconds']:.0f} s"]
    return "\n".join(parts)


def last_level_cache(machine: dict[str, Any]) -> str:
    caches = machine.get("caches_cpu0", {})
    return caches[max(caches)] if caches else "unknown size"


STAR_NOTE = "\\* measured while other processes took over 10% of CPU 0 (see Method)."


def markdown_report(results: dict[str, Any], plot_name: str | None) -> str:
    machine = results["machine"]
    numpy_forms = {label: entry["single"].get(NUMPY, {}).get("form", "-") for label, entry in results["sizes"].items()}
    largest = max(e["n_clusters"] * e["dim"] for e in results["sizes"].values())
    count, total = disturbed(results)
    clock = results["settings"]["clock"]
    json_sizes = sorted(
        {load["size"] for load in results["loading"] if load["encoding"] == "json"},
        key=lambda s: int(s.split(" x ")[0]) * int(s.split(" x ")[1]),
    )
    lines = [
        "# Benchmarks",
        "",
        f"Generated by `{results['settings']['command']}` on {results['started']} "
        f"(total run time {results['run_seconds']:.0f} s). Every number is also in "
        "[`results.json`](results.json).",
        "",
        f"- **Module**: `lumivor_core_ext` {results['module']['version']}, "
        f"`{Path(results['module']['file']).name}` built {results['module']['modified']} "
        f"(sha256 {results['module']['sha256'][:12]})",
        f"- **Machine**: {machine.get('cpu', '?')} ({', '.join(machine.get('cpu_simd_flags', []))}"
        f"), caches {', '.join(f'{k} {v}' for k, v in machine['caches_cpu0'].items())}, "
        f"{machine['platform']}, Python {machine['python']}",
        f"- **Pinned**: CPU {machine['affinity']}, one thread (OMP/OpenBLAS/MKL = 1, "
        "`faiss.omp_set_num_threads(1)`, USearch `threads=1`, threadpoolctl limit 1)",
        "- **Versions**: " + ", ".join(f"{k} {v}" for k, v in results["packages"].items()),
        f"- **Kernels**: FAISS `{results['libraries'].get('faiss_compile_options')}`, USearch "
        f"`{results['libraries'].get('usearch_kernel')}`",
        "- **BLAS** (the matrix products of NumPy and FAISS): "
        + ", ".join(
            f"{pool.get('internal_api')} {pool.get('version')} for "
            f"{pool.get('architecture') or 'its default'} (`{pool.get('library')}`)"
            for pool in results["libraries"].get("threadpools", [])
            if pool.get("internal_api") != "openmp"
        ),
        "",
        "## Routing time, microseconds per embedding (lower is better)",
        "",
        f"Random unit-length centres and embeddings, {N_MODELS} models, cost bias {COST_BIAS}, "
        "float32 unless marked f64. Every tool ends with the engine's model ranking (error rate "
        "on the cluster + weight x normalised price, stable sort), done in Python and NumPy for "
        "the competitors, and returns the cluster, its distance and the ranked model ids. "
        f"Each figure is the median round of {CLOCKS[clock]} per embedding"
        + (" (see Method for why CPU time; wall-clock medians are in `results.json`)." if clock == "cpu" else "."),
        "",
        "### One embedding per call",
        "",
        f"Called from Python, cycling through {POOL_SIZE} distinct embeddings.",
        "",
        markdown_table(*timing_rows(results, "single")),
        "",
        STAR_NOTE,
        "",
        "NumPy form reported (the faster of `((C - e)**2).sum(1)` and `|c|^2 - 2 C.e` with "
        "`|c|^2` computed once): " + ", ".join(f"{k}: `{v}`" for k, v in numpy_forms.items()) + ".",
        "",
        f"### Batch of {BATCH_ROWS} embeddings per call",
        "",
        markdown_table(*timing_rows(results, "batch")),
        "",
        STAR_NOTE,
        "",
        "NumPy batch: `|c|^2 - 2 E C^T` (one matrix product), argmin per row.",
        "",
    ]
    if plot_name:
        lines += [f"![us per embedding, log scale]({plot_name})", ""]
    lines += [
        "## Checkpoint loading",
        "",
        "`load_checkpoint(path)` of a file already in the page cache (so this is parsing and "
        "copying, not disk speed), and `LumivorCheckpoint.from_msgpack_bytes(data)` of the same "
        "bytes in memory. MessagePack at every size, float64 too at the largest; "
        + (
            f"JSON only up to {JSON_MAX_VALUES:,} centre values ({', '.join(json_sizes) or 'none'}"
            f"): the largest checkpoint would hold {largest / 1e6:.1f} million numbers as text, "
            "and JSON loads at tens of MB/s, so it would take longer than the rest of the run."
            if largest > JSON_MAX_VALUES
            else "JSON at every size."
        ),
        "",
        markdown_table(*loading_rows(results)),
        "",
        STAR_NOTE,
        "",
        "## Agreement with lumivor f32",
        "",
        f"Share of embeddings ({SINGLE_CHECK_ROWS} routed one by one plus the batch of "
        f"{BATCH_ROWS}) on which each tool picks the same cluster / the same full model ranking. "
        "Where clusters differ, *gap* is the largest relative difference between the exact "
        "(float64) distances to the two chosen centres: a gap near float32 rounding (1e-7 to "
        "1e-5) means a near-tie that either answer gets right.",
        "",
        markdown_table(*agreement_rows(results)),
        "",
        "## Method",
        "",
        "- Each measurement: one warm-up call, a calibration pass, then rounds whose call count "
        "makes all rounds together take about "
        f"{results['settings']['seconds']} s ({results['settings']['rounds']} rounds; calls "
        "slower than a round get three rounds of one call). The median round is reported; "
        "`results.json` has every round. The garbage collector is off during a round.",
        "- Clocks: every round is timed both in wall-clock time and in this process's CPU "
        "time; `--clock` picks the one reported (CPU time by default) and `results.json` has "
        "both. All tools run one thread pinned to CPU 0, so on an idle core the two agree "
        "(within a few per cent; compare the undisturbed entries of `results.json`); when "
        "other processes share the core, wall-clock time also counts the slices they take, "
        "while CPU time only suffers their effect on caches and memory bandwidth.",
        "- CPU 0's time taken by other processes or the hypervisor (steal) during each "
        "measurement is read from `/proc/stat` and kept in `results.json`. A measurement "
        "during which "
        "others took over 10% of CPU 0 is run once more if it takes under 5 s, and the less "
        f"disturbed attempt kept; cells marked \\* were still disturbed ({count} of {total} "
        "measurements). Load average at start "
        f"{results['machine']['load_average_at_start'][0]:.2f}, at end "
        f"{results['machine']['load_average_at_end'][0]:.2f} (both CPUs).",
        f"- Centres of the largest size take {largest * 4 / 1e6:.1f} MB in float32, against a "
        f"last-level cache of {last_level_cache(machine)}: "
        "over that size a route streams the centres from memory.",
        "- scikit-learn's KMeans is fitted on the centres with `init=centres, n_init=1, "
        "max_iter=1` (each centre stays its own cluster; checked), then `cluster_centers_` is "
        "set to the given centres exactly, undoing the fit's rounding; its distances come from "
        "one extra row difference per embedding.",
        "- The model ranking of the competitors keeps the price term per cost bias and sorts "
        "per call (Python's stable sort for one embedding, NumPy's for a batch).",
        "- FAISS `IndexFlatL2` has its centre norms cached (`sync_l2norms`); USearch uses "
        "`usearch.index.search(centres, queries, 1, MetricKind.L2sq, exact=True, threads=1)`.",
    ]
    if results["errors"]:
        lines += ["", "## Errors", "", *[f"- {error}" for error in results["errors"]]]
    return "\n".join(lines) + "\n"


def plot(results: dict[str, Any], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = list(results["sizes"])
    colours = {
        OURS32: "#1b5e20",
        OURS64: "#66bb6a",
        NUMPY: "#1565c0",
        FAISS: "#ef6c00",
        USEARCH: "#8e24aa",
        SKLEARN: "#757575",
    }
    figure, axes = plt.subplots(2, 1, figsize=(12, 10), dpi=110)
    for axis, kind, title in (
        (axes[0], "single", "One embedding per call (from Python)"),
        (axes[1], "batch", f"Batch of {BATCH_ROWS} embeddings per call"),
    ):
        tools = [t for t in TOOLS if any(t in results["sizes"][label][kind] for label in labels)]
        width = 0.8 / len(tools)
        for position, tool in enumerate(tools):
            xs, ys = [], []
            for group, label in enumerate(labels):
                value = results["sizes"][label][kind].get(tool, {}).get("median_us")
                if value is not None:
                    xs.append(group - 0.4 + width * (position + 0.5))
                    ys.append(value)
            bars = axis.bar(xs, ys, width, label=tool, color=colours[tool], edgecolor="black", linewidth=0.4)
            for bar, value in zip(bars, ys):
                axis.annotate(
                    fmt_us(value),
                    (bar.get_x() + bar.get_width() / 2, value),
                    xytext=(0, 2),
                    textcoords="offset points",
                    ha="center",
                    va="bottom",
                    fontsize=7,
                    rotation=90,
                )
        axis.set_yscale("log")
        axis.set_ylabel("microseconds per embedding (log scale)")
        axis.set_title(title)
        axis.set_xticks(range(len(labels)))
        axis.set_xticklabels(
            [f"{label}\n({results['sizes'][label]['centres_mb_float32']:.2f} MB centres)" for label in labels]
        )
        axis.grid(axis="y", which="major", linestyle=":", alpha=0.6)
        low, high = axis.get_ylim()
        axis.set_ylim(low, high * 6)  # room for the value labels
        axis.legend(ncol=3, fontsize=8, loc="upper left")
    figure.suptitle(
        f"lumivor_core_ext {results['module']['version']} (sha256 "
        f"{results['module']['sha256'][:12]}) vs NumPy, FAISS, USearch, scikit-learn\n"
        f"{results['machine'].get('cpu', '?')}, one thread on CPU 0, median "
        f"{CLOCKS[results['settings']['clock']]} per embedding; lower is better",
        fontsize=11,
    )
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def readme_tables(results: dict[str, Any]) -> str:
    """The benchmark page's summary of a run: the two timing tables and the load speed of the largest
    MessagePack checkpoint."""
    machine = results["machine"]
    clock = CLOCKS[results["settings"]["clock"]]
    lines = [
        f"Latest results on this project's machine ({machine.get('cpu', '?')}, one thread, {clock}, "
        "microseconds per embedding; each tool's figure includes ranking the models and handing "
        "back the ids, as `route` does):",
        "",
    ]
    for kind, title in (("single", "one embedding per call"), ("batch", f"batch of {BATCH_ROWS} per call")):
        header, rows = timing_rows(results, kind)
        lines += [markdown_table([title, *header[1:]], rows), ""]
    largest = {}
    for load in results["loading"]:
        if load["encoding"] == "msgpack" and load["dtype"] == "float32":
            largest[load["source"]] = load  # loads come smallest size first
    if {"msgpack bytes", "msgpack file"} <= set(largest):
        from_bytes, from_file = largest["msgpack bytes"], largest["msgpack file"]
        lines += [
            f"Loading a {from_file['size']} float32 MessagePack checkpoint ({from_file['file_mb']:.1f} MB): "
            f"{from_bytes['mb_per_s'] / 1000:.2g} GB/s from `bytes`, {from_file['mb_per_s'] / 1000:.2g} GB/s "
            "from a file in the page cache.",
        ]
    count, total = disturbed(results)
    if count:
        lines += ["", STAR_NOTE.replace("(see Method)", "(see docs/benchmarks/results.md)")]
    return "\n".join(lines)


def update_readme(readme: Path, results: dict[str, Any]) -> bool:
    """Rewrite a page's benchmark tables between their markers; False where it has none."""
    text = readme.read_text()
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        return False
    body = readme_tables(results)
    readme.write_text(f"{text[: start + len(README_START)]}\n{body}\n{text[end:]}")
    return True
