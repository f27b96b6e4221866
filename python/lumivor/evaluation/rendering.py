"""The report as files: report.json, report.md (tables to read) and curve.png."""

from __future__ import annotations

import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from ..errors import LumivorError
from ..outputs import write_files
from .costs import COST_SOURCES
from .curves import QUALITY_FRACTIONS
from .report import COARSE_STEP, MIN_COVERAGE, Report


def plot(report: Report, path: str | Path) -> None:
    """Draw quality against cost per 1,000 requests (PNG or any format matplotlib knows by suffix)."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        raise LumivorError('plotting needs matplotlib: pip install "lumivor-core[train]"') from None
    figure = Figure(figsize=(9, 6.5), dpi=120, layout="constrained")
    FigureCanvasAgg(figure)  # a canvas of its own: pyplot's global backend stays untouched
    axes = figure.add_subplot()

    models = [(m, v) for m, v in report.models.items() if v["quality"] is not None]
    model_x = np.array([v["cost_per_request"] for _, v in models]) * 1000
    model_y = np.array([v["quality"] for _, v in models])
    full = np.array([v["baseline"] for _, v in models], dtype=bool)
    axes.scatter(model_x[full], model_y[full], s=18, color="0.45", zorder=3, label="single models")
    if not full.all():
        axes.scatter(
            model_x[~full],
            model_y[~full],
            s=18,
            facecolors="none",
            edgecolors="0.45",
            zorder=3,
            label=f"single models scored on under {MIN_COVERAGE:.0%} of the prompts",
        )
    for (model, _), x, y in zip(models, model_x, model_y):
        axes.annotate(model, (x, y), xytext=(3, 2), textcoords="offset points", fontsize=6, color="0.3")

    vertex_x = np.array([v["cost_per_request"] for v in report.hull]) * 1000
    vertex_y = np.array([v["quality"] for v in report.hull])
    # A mix is linear in cost, so on a log axis its segments bend: draw them through many points.
    right = max(model_x.max(), vertex_x[-1])
    dense = [vertex_x, np.linspace(vertex_x[0], right, 200)]
    lowest = max(vertex_x[0], vertex_x[vertex_x > 0].min(initial=right))
    if right > 0:
        dense.append(np.geomspace(lowest, right, 400))
    hull_x = np.unique(np.concatenate(dense))
    axes.plot(
        hull_x,
        np.interp(hull_x, vertex_x, vertex_y),
        "--",
        color="tab:gray",
        lw=1.2,
        label="best fixed mix of single models (hull)",
    )

    curve = [p for p in report.curve if p["quality"] is not None]
    curve_x = np.array([p["cost_per_request"] for p in curve]) * 1000
    curve_y = np.array([p["quality"] for p in curve])
    axes.plot(curve_x, curve_y, "-o", color="tab:blue", ms=2.5, lw=1.5, zorder=4, label="router (cost bias 0 to 1)")
    offsets = {0.0: (0, 7), 0.5: (-5, 7), 1.0: (0, -12)}  # apart, as 0.5 and 1 often land close
    for p, x, y in zip(curve, curve_x, curve_y):
        for bias, offset in offsets.items():
            if abs(p["cost_bias"] - bias) < 1e-9:
                axes.annotate(
                    f"bias {bias:g}",
                    (x, y),
                    xytext=offset,
                    textcoords="offset points",
                    fontsize=7,
                    color="tab:blue",
                    ha="center",
                )

    oracle = report.oracle
    axes.scatter(
        [oracle["cost_per_request"] * 1000],
        [oracle["quality"]],
        marker="*",
        s=120,
        color="tab:red",
        zorder=5,
        label="oracle (cheapest best model per prompt)",
    )

    every_x = np.concatenate([model_x, curve_x, [oracle["cost_per_request"] * 1000]])
    positive = every_x[every_x > 0]
    if positive.size and positive.max() / positive.min() > 20:  # costs span decades
        if (every_x <= 0).any():  # free models: linear near zero, logarithmic beyond the cheapest paid one
            decade = 10.0 ** math.floor(math.log10(positive.min()))
            axes.set_xscale("symlog", linthresh=decade, linscale=1.0)
        else:
            axes.set_xscale("log")
        axes.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}"))
        if positive.max() / positive.min() < 300:  # few decades: label 2 and 5 between them too
            axes.xaxis.set_minor_formatter(FuncFormatter(lambda x, _: f"{x:g}" if f"{x:.0e}"[0] in "25" else ""))
            axes.tick_params(axis="x", which="minor", labelsize=7)
    axes.set_xlabel("cost per 1,000 requests (USD)")
    axes.set_ylabel("quality (mean score)")
    name = "/".join(Path(report.source).parts[-2:])
    axes.set_title(f"{name}: {report.n_prompts} prompts", fontsize=10)
    axes.grid(True, which="both", alpha=0.25)
    figure.legend(fontsize=8, loc="outside lower center", ncols=3)
    figure.savefig(path)


def write_report(report: Report, directory: str | Path) -> list[Path]:
    """Write report.json, report.md and curve.png into the directory; all three or none."""
    return write_files(
        directory,
        {
            "report.json": lambda path: path.write_text(report.to_json() + "\n", encoding="utf-8"),
            "report.md": lambda path: path.write_text(markdown(report), encoding="utf-8"),
            "curve.png": lambda path: plot(report, path),
        },
    )


def _fmt(value: float | None, spec: str = ".3f") -> str:
    return "n/a" if value is None else format(value, spec)


def _with_interval(entry: Mapping[str, Any], spec: str = ".3f", scale: float = 1.0) -> str:
    value, low, high = entry["value"], entry["low"], entry["high"]
    if value is None:
        return "n/a"
    text = format(value * scale, spec)
    if low is not None and high is not None:
        text += f" [{format(low * scale, spec)}, {format(high * scale, spec)}]"
    return text


def markdown(report: Report) -> str:
    s = report.summary
    k = 1000.0
    models = report.models
    best = report.hull[-1]["model"] if report.hull else "n/a"
    cheapest = report.hull[0]["model"] if report.hull else "n/a"
    resamples = report.bootstrap["resamples"]
    intervals = (
        f"{report.bootstrap['confidence']:.0%} intervals from {resamples} bootstrap resamples of the "
        "prompts in brackets"
        if resamples
        else "no bootstrap intervals"
    )
    lines = [
        f"# Routing evaluation: {report.source}",
        "",
        f"{report.n_prompts} prompts, {len(models)} models, {len(report.curve)} cost biases "
        f"from {report.curve[0]['cost_bias']:g} to {report.curve[-1]['cost_bias']:g}. "
        f"Costs are USD per 1,000 requests; {intervals}.",
        "",
        "Cost of each (prompt, model) cell: "
        + ", ".join(f"{report.cost_sources.get(k_, 0)} {k_.replace('_', ' ')}" for k_ in COST_SOURCES)
        + ".",
    ]
    if report.ignored_models:
        lines += ["", f"Left out (not in the checkpoint): {', '.join(report.ignored_models)}."]
    guarded = report.out_of_distribution
    if guarded:
        lines += [
            "",
            f"Out of distribution: {guarded['share']:.1%} of the prompts lie farther from their cluster's centre "
            f"than {guarded['quantile']:.1%} of its training prompts did.",
        ]
    step = report.largest_step
    if step and step["cost_share"] > COARSE_STEP:
        lines += [
            "",
            f"The curve's widest step: between cost biases {step['from_bias']:g} and {step['to_bias']:g} the "
            f"cost moves by {step['cost_share']:.0%} of its whole span (with the grid completed, one change "
            "of routing: no bias lies between).",
        ]
    lines += [
        "",
        "| | quality | cost / 1,000 requests |",
        "|---|---|---|",
        f"| router at cost bias {_fmt(s['bias']['value'], 'g')} | {_with_interval(s['quality_at_bias'])} | {_with_interval(s['cost_at_bias'], '.4g', k)} |",
        f"| best fixed mix at the router's cost (hull) | {_with_interval(s['hull_quality_at_bias'])} | |",
        f"| best fixed mix at the router's quality (hull) | | {_with_interval(s['hull_cost_at_bias'], '.4g', k)} |",
        f"| best single model ({best}) | {_with_interval(s['best_quality'])} | {_with_interval(s['best_cost'], '.4g', k)} |",
        f"| cheapest single model ({cheapest}) | {_with_interval(s['cheapest_quality'])} | {_with_interval(s['cheapest_cost'], '.4g', k)} |",
        f"| oracle | {report.oracle['quality']:.3f} | {report.oracle['cost_per_request'] * k:.4g} |",
        "",
        "| figure | value |",
        "|---|---|",
        f"| APGR (share of the cheapest-to-best quality gap recovered, mean over cost) | {_with_interval(s['apgr'])} |",
        f"| APGR of the hull (a fixed mix) | {_with_interval(s['apgr_hull'])} |",
        f"| area under the router's curve (mean quality over the cost range) | {_with_interval(s['auc_router'])} |",
        f"| area under the hull | {_with_interval(s['auc_hull'])} |",
        f"| quality at the cheapest model's cost | {_with_interval(s['quality_at_cheapest_cost'])} |",
    ]
    for fraction in QUALITY_FRACTIONS:
        key = f"{round(fraction * 100)}"
        lines.append(
            f"| cost for {fraction:.0%} of the best model's quality (cost bias {_fmt(s[f'bias_at_{key}']['value'], '.3g')}) "
            f"| {_with_interval(s[f'cost_at_{key}'], '.4g', k)}; saving {_with_interval(s[f'saving_at_{key}'], '.1%')} |"
        )
    lines += [
        "",
        "## Single models",
        "",
        f"Models scored on under {MIN_COVERAGE:.0%} as many prompts as the best-covered one are no baseline.",
        "",
        "| model | quality | cost / 1,000 requests | scored prompts | baseline | on the hull |",
        "|---|---|---|---|---|---|",
    ]
    on_hull = {v["model"] for v in report.hull}
    for model, v in sorted(models.items(), key=lambda item: item[1]["cost_per_request"]):
        lines.append(
            f"| {model} | {_fmt(v['quality'])} | {v['cost_per_request'] * k:.4g} | {v['n']} "
            f"| {'yes' if v['baseline'] else 'no'} | {'yes' if model in on_hull else ''} |"
        )
    lines += [
        "",
        "## The router's curve",
        "",
        "| cost bias | quality | random router, same shares | cost / 1,000 requests | unscored | largest shares |",
        "|---|---|---|---|---|---|",
    ]
    every = max(1, (len(report.curve) - 1) // 10)
    shown = sorted(set(range(0, len(report.curve), every)) | {len(report.curve) - 1})
    for i in shown:
        p = report.curve[i]
        top = sorted(p["share"].items(), key=lambda item: -item[1])[:3]
        lines.append(
            f"| {p['cost_bias']:.4g} | {_fmt(p['quality'])} | {_fmt(p['random_quality'])} | {p['cost_per_request'] * k:.4g} "
            f"| {p['unscored']} | {', '.join(f'{m} {f:.0%}' for m, f in top)} |"
        )
    return "\n".join(lines) + "\n"
