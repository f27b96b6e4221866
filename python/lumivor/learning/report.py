"""A learn's report: a short table for the terminal, and the same as Markdown or JSON."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from ..errors import LumivorError, shown
from ..outputs import write_files
from .learn import Learnt
from .off_policy import LEVEL, Interval

REPORT_SUFFIXES = (".md", ".json")


def to_dict(learnt: Learnt) -> dict[str, Any]:
    """The report as its JSON file holds it."""
    estimate = learnt.off_policy
    return {
        "metric": learnt.metric,
        "half_life_days": learnt.half_life_days,
        "feedback_folded": dict(sorted(learnt.folded.items())),
        "left_out": dict(sorted(learnt.skipped.items())),
        "off_policy": None
        if estimate is None
        else {
            "rows": estimate.rows,
            "matched": estimate.matched,
            "unsupported": estimate.unsupported,
            "level": LEVEL,
            "resamples": estimate.resamples,
            "seed": estimate.seed,
            "served": estimate.served.to_dict(),
            "snips": estimate.snips.to_dict(),
            "dr": estimate.dr.to_dict(),
            "snips_gain": estimate.snips_gain.to_dict(),
            "dr_gain": estimate.dr_gain.to_dict(),
        },
        "promoted": learnt.promoted,
        "verdict": learnt.verdict,
    }


def _rows(learnt: Learnt) -> list[tuple[str, str, str]]:
    estimate = learnt.off_policy
    if estimate is None:
        return []

    def cells(name: str, interval: Interval) -> tuple[str, str, str]:
        return name, f"{interval.value:.4f}", f"[{interval.low:.4f}, {interval.high:.4f}]"

    return [
        cells("served", estimate.served),
        cells("new (SNIPS)", estimate.snips),
        cells("new (DR)", estimate.dr),
        cells("gain (SNIPS)", estimate.snips_gain),
        cells("gain (DR)", estimate.dr_gain),
    ]


def _summary(learnt: Learnt) -> str:
    folded = sum(learnt.folded.values())
    left = sum(learnt.skipped.values())
    estimate = learnt.off_policy
    judged = (
        ""
        if estimate is None
        else f"; {estimate.rows} rows judged, {estimate.matched} where the new router agrees, "
        f"{estimate.unsupported} where it picks a model the served router could not have"
    )
    return f"{folded} feedback scores on '{shown(learnt.metric)}' folded in, {left} left out{judged}"


def describe(learnt: Learnt) -> str:
    """The report as a few lines and a table of the estimates."""
    lines = [_summary(learnt)]
    rows = _rows(learnt)
    if rows:
        header = ("estimate", "value", f"{LEVEL:.0%} interval")
        widths = [max(len(r[i]) for r in [header, *rows]) for i in range(3)]
        lines += ["", *("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in [header, *rows]), ""]
    lines.append(learnt.verdict)
    return "\n".join(lines)


def to_markdown(learnt: Learnt) -> str:
    """The report as a Markdown page."""
    lines = ["# Learning from feedback", "", _summary(learnt) + ".", ""]
    rows = _rows(learnt)
    if rows:
        lines += [f"| estimate | value | {LEVEL:.0%} interval |", "|---|---:|---:|"]
        lines += [f"| {a} | {b} | {c} |" for a, b, c in rows]
        lines.append("")
    lines += [f"**{learnt.verdict}**", ""]
    return "\n".join(lines)


def write_report(learnt: Learnt, path: str | Path) -> Path:
    """Write the report as Markdown (.md) or JSON (.json), by the file's suffix."""
    path = Path(path)
    if path.suffix not in REPORT_SUFFIXES:
        raise LumivorError(f"{path}: write the report as .md or .json")
    if path.suffix == ".json":
        text = json.dumps(to_dict(learnt), indent=2, allow_nan=False) + "\n"
    else:
        text = to_markdown(learnt)
    write_files(path.parent, {path.name: lambda target: target.write_text(text, encoding="utf-8")})
    return path
