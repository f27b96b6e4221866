"""The Grafana dashboard shipped in docs/grafana asks only for metrics the gateway exports."""

from __future__ import annotations

import json
import re
from pathlib import Path

from lumivor.serve.metrics import Metrics

DASHBOARD = Path(__file__).parents[3] / "docs" / "grafana" / "lumivor-dashboard.json"
SUFFIXES = {"counter": ("_total",), "histogram": ("_bucket", "_sum", "_count"), "gauge": ("",)}


def _exported() -> set[str]:
    names = set()
    for family in Metrics().registry.collect():
        names.update(family.name + suffix for suffix in SUFFIXES[family.type])
    return names


def test_every_query_names_an_exported_metric() -> None:
    dashboard = json.loads(DASHBOARD.read_text())
    queries = [target["expr"] for panel in dashboard["panels"] for target in panel["targets"]]
    named = {name for query in queries for name in re.findall(r"\blumivor_[a-z_]+", query)}
    assert named and named <= _exported(), sorted(named - _exported())
    assert len({panel["id"] for panel in dashboard["panels"]}) == len(dashboard["panels"])
