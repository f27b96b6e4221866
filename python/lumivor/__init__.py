"""Lumivor: train LLM routers on your own outcome data, route prompts, and check that routing pays.

import lumivor
outcomes = lumivor.read_outcomes("outcomes.csv")
checkpoint = lumivor.train(outcomes, lumivor.read_prices("prices.json"), settings=lumivor.Settings(seed=7))
lumivor.save_checkpoint(checkpoint, "router.json")
router = lumivor.Router.from_checkpoint("router.json")
router.route("What is the derivative of x**3?", cost_bias=0.3).selected_model
curve, presets = lumivor.measure_curve(checkpoint, outcomes)  # cost bias -> quality and cost, held out
lumivor.save_curve("router.json", curve, presets)  # then cost_bias="q95" or "q0.93" routes by quality
report = lumivor.evaluate(router, lumivor.read_outcomes("held_out.csv"))
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from .checkpoints import load as load_checkpoint
from .checkpoints import save as save_checkpoint
from .data import Outcomes, Price, read_outcomes, read_prices, read_prompts
from .embedders import DEFAULT_EMBEDDER, Embedder, EmbeddingCache, EmbeddingSource, make_embedder
from .errors import LumivorError
from .estimates import Settings
from .evaluation import Calibration, Report, calibrate_router, evaluate, write_report
from .labelling import label
from .presets import DEFAULT_TARGET, TradeCurve
from .profile import Profile, load_curve, load_presets, save_curve, save_presets
from .routing import Candidate, Decision, Rankings, Route, Router, Routes
from .trade_curve import measure_curve
from .training import add_model, remove_model, reprice, train

try:
    __version__ = version("lumivor-core")
except PackageNotFoundError:  # run from a source tree
    __version__ = "0+unknown"

__all__ = [
    "Calibration",
    "Candidate",
    "Decision",
    "DEFAULT_EMBEDDER",
    "DEFAULT_TARGET",
    "Embedder",
    "EmbeddingCache",
    "EmbeddingSource",
    "LumivorError",
    "Outcomes",
    "Price",
    "Profile",
    "Report",
    "Rankings",
    "Route",
    "Router",
    "Routes",
    "Settings",
    "TradeCurve",
    "add_model",
    "calibrate_router",
    "evaluate",
    "label",
    "load_checkpoint",
    "load_curve",
    "load_presets",
    "make_embedder",
    "measure_curve",
    "read_outcomes",
    "read_prices",
    "read_prompts",
    "remove_model",
    "reprice",
    "save_curve",
    "save_checkpoint",
    "save_presets",
    "train",
    "write_report",
]
