"""Does routing pay? Cost-quality curves of a router on held-out outcomes, baselines, calibration.

- `run`: routing held-out outcomes over a grid of cost biases (`evaluate`);
- `costs`: the cost per request of each (prompt, model) cell;
- `curves`: Pareto points, the hull of single models, the summary figures;
- `report`: the `Report`, with bootstrap intervals;
- `calibration`: the cost bias that meets a target, as a checkpoint or a preset;
- `rendering`: report.json, report.md and curve.png.
"""

from __future__ import annotations

from .calibration import (
    Calibration,
    Target,
    calibrate,
    calibrate_router,
    calibrated_checkpoint,
    preset_name,
    save_calibration,
)
from .costs import COST_SOURCES, request_costs
from .curves import QUALITY_FRACTIONS, figures, pareto_points, upper_hull
from .rendering import markdown, plot, write_report
from .report import COARSE_STEP, CONFIDENCE, DEFAULT_BOOTSTRAP, MIN_COVERAGE, Report, measure
from .run import DEFAULT_BIASES, REFINE_LIMIT, check_biases, complete_grid, evaluate, parse_biases, route_grid

__all__ = [
    "COARSE_STEP",
    "CONFIDENCE",
    "COST_SOURCES",
    "DEFAULT_BIASES",
    "DEFAULT_BOOTSTRAP",
    "MIN_COVERAGE",
    "QUALITY_FRACTIONS",
    "REFINE_LIMIT",
    "Calibration",
    "Report",
    "Target",
    "calibrate",
    "calibrate_router",
    "calibrated_checkpoint",
    "check_biases",
    "complete_grid",
    "evaluate",
    "figures",
    "markdown",
    "measure",
    "pareto_points",
    "parse_biases",
    "plot",
    "preset_name",
    "request_costs",
    "route_grid",
    "save_calibration",
    "upper_hull",
    "write_report",
]
