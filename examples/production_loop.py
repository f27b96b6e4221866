"""The production loop on the bundled real outcomes, with the package's own pieces.

    .venv/bin/python examples/production_loop.py [--requests 3000] [--every 500] [--rates 0,0.05,0.1] [--seeds 3]

1. `lumivor train` on examples/data/llmrouter_dc/train.parquet without two models (the best one
   and a good cheap one), then `lumivor add-model` of each without outcomes: unobserved, at
   each cluster's prior.
2. test.parquet's prompts split, per seed, into a traffic half and an evaluation half. Each
   request, drawn from the traffic half, goes through the gateway's decision step
   (`Decisions.decide` with `Explorer`, on a gateway loaded by `load_gateway` with `--explore
   RATE`) and its row into an SQLite store through the gateway's `DecisionLog`; the feedback is
   the table's real score of the chosen model on that prompt (`record_feedback`).
3. Every `--every` requests, the gateway's `Learner` runs one round (`lumivor.learning.learn`
   with promotion, as `serve --learn-every` does), and a promoted checkpoint is loaded as the
   reload does.
4. Per round: greedy quality and cost of the served checkpoint on the evaluation half; the
   traffic-weighted distance of the two added models' per-cluster quality from their real mean
   on test.parquet; the off-policy estimate and verdict; and the learnt router's realised
   quality on the next round's traffic, against its DR estimate.

Upstreams are never called: the answer is the table's row for the chosen model (its input
tokens priced at the checkpoint's prices), so the answered model is the chosen one.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
from click.testing import CliRunner

from lumivor.cli import main as lumivor_command
from lumivor.data import Outcomes, read_outcomes, read_prices
from lumivor.evaluation.run import outcome_table
from lumivor.learning import Learnt
from lumivor.profile import profile_path
from lumivor.routing import Router
from lumivor.serve.decision_log import DecisionLog
from lumivor.serve.decisions import Decisions
from lumivor.serve.exchange import AccessLog, Exchange
from lumivor.serve.exploring import Explorer
from lumivor.serve.gateway import load_gateway
from lumivor.serve.learning import Learner, Served
from lumivor.serve.metrics import Metrics
from lumivor.serve.options import GatewayOptions, ServeOptions
from lumivor.serve.upstreams import Cooldowns
from lumivor.store import DecisionRecord, Store, read_decisions, record_feedback

DEMO = Path(__file__).resolve().parent / "data" / "llmrouter_dc"
ADDED = ("llama-3.1-nemotron-51b-instruct", "gemma-2-9b-it")  # the best model, and a good cheap one
COST_BIAS = 0.05
# The learner's own period never passes: the loop runs its rounds.
_PERIOD = 3600.0


@dataclass(frozen=True)
class Setup:
    """The checkpoints, and the test table as the routers see it (columns in `models` order)."""

    folder: Path
    start: Path
    upstreams: Path
    held_out: Outcomes
    models: tuple[str, ...]
    vectors: np.ndarray  # the test prompts' embeddings, prepared
    clusters: np.ndarray  # each test prompt's cluster on the start's centres (which learning keeps)
    scores: np.ndarray  # test prompts x models
    costs: np.ndarray
    input_tokens: np.ndarray
    truth: np.ndarray  # each model's real mean score per cluster on test.parquet (models x clusters)


@dataclass
class Round:
    """The served checkpoint after `requests` requests, and the learning round that ended there
    (`learnt` None at the start, or when the round failed)."""

    requests: int
    quality: float
    cost: float
    estimate_error: float
    learnt: Learnt | None = None
    promoted: bool = False
    realised_next: float = float("nan")  # the learnt router's greedy quality on the next round's traffic


@dataclass
class Run:
    """One rate and seed: its rounds, and the log as the store holds it at the end."""

    rate: float
    seed: int
    rounds: list[Round] = field(default_factory=list)
    probabilities: list[float] = field(default_factory=list)  # as each decision had it
    explored: int = 0
    served: Path | None = None  # the checkpoint served at the end
    logged: list[DecisionRecord] = field(default_factory=list)


def _lumivor(*arguments: str) -> None:
    """Run a `lumivor` command, as a team would from its shell."""
    result = CliRunner().invoke(lumivor_command, list(arguments))
    if result.exit_code != 0:
        raise SystemExit(f"lumivor {arguments[0]} failed: {result.output}{result.exception or ''}")


def prepare(folder: Path) -> Setup:
    """Train without the two models and add them back without outcomes with the command line; the
    test table as the routers see it."""
    folder.mkdir(parents=True, exist_ok=True)
    prices = str(DEMO / "prices.json")
    frame = pq.read_table(DEMO / "train.parquet")
    reduced = folder / "reduced.parquet"
    keep = pc.invert(pc.is_in(frame["model"], pa.array(ADDED)))
    pq.write_table(frame.filter(keep), reduced)
    _lumivor("train", str(reduced), "--prices", prices, "-o", str(folder / "trained.json"))
    price = read_prices(DEMO / "prices.json")
    source = folder / "trained.json"
    for model, target in zip(ADDED, ("one.json", "start.json")):
        given = ["--input-price", str(price[model].input), "--output-price", str(price[model].output)]
        _lumivor("add-model", str(source), "--model", model, *given, "-o", str(folder / target))
        source = folder / target
    start = Router.from_checkpoint(folder / "start.json")
    upstreams = folder / "upstreams.yaml"
    # Never called, but the gateway routes only to models with an upstream.
    lines = [f'  {m}: {{base_url: "http://127.0.0.1:9/v1", model: "{m}"}}' for m in start.models]
    upstreams.write_text("upstreams:\n" + "\n".join(lines) + "\n", encoding="utf-8")
    held_out = read_outcomes(DEMO / "test.parquet")
    vectors = start.embed(held_out.prompts)
    assigned = start.clusters(vectors)
    table = outcome_table(start, held_out)
    scores, costs = np.nan_to_num(table.scores), table.costs
    k_start = start.checkpoint.n_clusters
    seen = np.maximum(np.bincount(assigned, minlength=k_start), 1)
    truth = np.stack([np.bincount(assigned, weights=s, minlength=k_start) / seen for s in scores.T])
    tokens = np.nan_to_num(held_out.input_tokens[:, [held_out.models.index(m) for m in start.models]]).astype(int)
    return Setup(folder, folder / "start.json", upstreams, held_out, tuple(start.models), vectors,
                 assigned, scores, costs, tokens, truth)  # fmt: skip


def greedy_picks(router: Router, setup: Setup, rows: np.ndarray) -> np.ndarray:
    """The router's greedy choice (a column of the setup's table) on test rows, at `COST_BIAS`."""
    best = router.routes(setup.vectors[rows], COST_BIAS).selected
    return np.array([setup.models.index(router.models[int(p)]) for p in best.tolist()], dtype=np.intp)


def measured(router: Router, setup: Setup, evaluation: np.ndarray, traffic: np.ndarray, requests: int) -> Round:
    """Greedy quality and cost on the evaluation rows, and the added models' estimate error."""
    picks = greedy_picks(router, setup, evaluation)
    share = np.bincount(setup.clusters[traffic], minlength=setup.truth.shape[1]) / len(traffic)
    rates = {m.model_id: np.asarray(m.error_rates) for m in router.checkpoint.models}
    error = np.mean([share @ np.abs(1.0 - rates[m] - setup.truth[setup.models.index(m)]) for m in ADDED])
    quality, cost = setup.scores[evaluation, picks].mean(), setup.costs[evaluation, picks].mean()
    return Round(requests, float(quality), float(cost), float(error))


def split(setup: Setup, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """The test prompts' traffic half and evaluation half."""
    order = np.random.default_rng([seed, 0]).permutation(setup.held_out.n_prompts)
    half = len(order) // 2
    return np.sort(order[:half]), np.sort(order[half:])


def _quiet(name: str) -> logging.Logger:
    log = logging.getLogger(name)
    log.addHandler(logging.NullHandler())
    log.propagate = False
    return log


async def simulate(setup: Setup, rate: float, seed: int, requests: int, every: int, folder: Path) -> Run:
    """Serve `requests` requests at exploration `rate` through the gateway's decision step and
    decision log, with feedback, learning every `every` requests."""
    folder.mkdir(parents=True, exist_ok=True)
    checkpoint = folder / "router.json"
    shutil.copyfile(setup.start, checkpoint)
    shutil.copyfile(profile_path(setup.start), profile_path(checkpoint))
    store_path = folder / "decisions.sqlite"
    store_path.unlink(missing_ok=True)
    gateway_options = GatewayOptions(checkpoint, setup.upstreams, explore=rate)
    options = ServeOptions(gateway_options, store=str(store_path), explore_seed=seed, learn_every=_PERIOD)
    metrics, log = Metrics(), _quiet("lumivor.production_loop")
    served = Served(options)
    gateway = load_gateway(served.gateway_options())

    def swap(path: Path) -> None:  # the reload that follows a promotion
        nonlocal gateway
        served.promote(path)
        gateway = load_gateway(served.gateway_options())

    decisions = Decisions(metrics, Cooldowns(), None, explorer=Explorer(metrics, seed=seed))
    decision_log = DecisionLog(Store(str(store_path)), metrics, keep_prompts=False, keep_embeddings=True)
    decisions.decided = decision_log.decided
    learner = Learner(options, served, swap, log)
    access = AccessLog(log, sample=0.0)
    traffic, evaluation = split(setup, seed)
    drawn = traffic[np.random.default_rng([seed, 1]).integers(0, len(traffic), requests)]
    run = Run(rate, seed, [measured(gateway.router, setup, evaluation, traffic, 0)])
    pending: list[tuple[str, float]] = []
    try:
        for n, row in enumerate(drawn.tolist(), start=1):
            exchange = Exchange("chat", f"request-{n}", metrics, access, lambda: None)
            payload = {"model": f"lumivor:{COST_BIAS}", "messages": [{"role": "user", "content": setup.held_out.prompts[row]}]}  # fmt: skip
            decided = await decisions.decide(gateway, {}, payload, exchange, "chat")
            assert decided.choice is not None
            model = decided.ranking[0]  # the chosen model answers: no upstream fails here
            column = setup.models.index(model)
            run.probabilities.append(decided.choice.probability)
            run.explored += decided.choice.explored
            exchange.record.update(model=model, attempts=[{"model": model}])
            exchange.usage = (int(setup.input_tokens[row, column]), 0)
            exchange.finish(200)
            pending.append((exchange.id, float(setup.scores[row, column])))
            if n % every and n != requests:
                continue
            if not decision_log.writer.flush(30.0):
                raise RuntimeError("the decision log did not write its queue within 30 s")
            for request_id, score in pending:
                record_feedback(decision_log.store, request_id, score)
            pending.clear()
            if run.rounds[-1].learnt is not None:  # the last round's router on this round's traffic
                learnt = Router(run.rounds[-1].learnt.checkpoint)
                rows = drawn[n - every : n]
                run.rounds[-1].realised_next = float(setup.scores[rows, greedy_picks(learnt, setup, rows)].mean())
            promoted = learner.learn_once()
            current = measured(gateway.router, setup, evaluation, traffic, n)
            current.learnt, current.promoted = learner.last, promoted is not None
            run.rounds.append(current)
    finally:
        decision_log.close()
    run.served = served.checkpoint
    with Store(str(store_path), create=False) as store:
        run.logged = list(read_decisions(store))
    return run


def _table(runs: list[Run], rates: list[float]) -> list[str]:
    """Per rate, each measure averaged over the seeds, by number of requests."""
    lines = [
        "| rate | requests | quality | USD / 1k | added models' error | promoted | DR estimate | realised next |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for rate in rates:
        mine = [r for r in runs if r.rate == rate]
        for i in range(len(mine[0].rounds)):
            rounds = [r.rounds[i] for r in mine]
            dr = [x.learnt.off_policy.dr.value for x in rounds if x.learnt and x.learnt.off_policy]
            realised = [x.realised_next for x in rounds if not np.isnan(x.realised_next)]
            lines.append(
                f"| {rate:g} | {rounds[0].requests} | {np.mean([x.quality for x in rounds]):.4f} "
                f"| {1000 * np.mean([x.cost for x in rounds]):.4f} | {np.mean([x.estimate_error for x in rounds]):.4f} "
                f"| {sum(x.promoted for x in rounds)}/{sum(x.learnt is not None for x in rounds)} "
                f"| {np.mean(dr) if dr else float('nan'):.4f} | {np.mean(realised) if realised else float('nan'):.4f} |"
            )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--every", type=int, default=500, help="requests between learning rounds")
    parser.add_argument("--rates", default="0,0.05,0.1")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--folder", type=Path, default=None, help="where the checkpoints and stores go")
    options = parser.parse_args()
    began = time.perf_counter()
    rates = [float(r) for r in options.rates.split(",")]
    with tempfile.TemporaryDirectory() as scratch:
        folder = options.folder or Path(scratch)
        setup = prepare(folder)
        runs: list[Run] = []
        for seed in range(options.seeds):
            for rate in rates:
                run = asyncio.run(
                    simulate(setup, rate, seed, options.requests, options.every, folder / f"{rate:g}-{seed}")
                )
                runs.append(run)
                verdicts = [x.learnt.verdict if x.learnt else "failed" for x in run.rounds[1:]]
                print(f"rate {rate:g} seed {seed}: {run.explored} explored, least probability "
                      f"{min(run.probabilities):.2e} ({time.perf_counter() - began:.0f} s)", flush=True)  # fmt: skip
                for x, verdict in zip(run.rounds[1:], verdicts):
                    e = x.learnt.off_policy if x.learnt else None
                    estimate = "" if e is None else (
                        f"served {e.served.value:.4f} SNIPS {e.snips.value:.4f} [{e.snips.low:.4f}, {e.snips.high:.4f}] "
                        f"DR {e.dr.value:.4f} [{e.dr.low:.4f}, {e.dr.high:.4f}]; "
                    )  # fmt: skip
                    print(f"  {x.requests}: {estimate}{verdict}", flush=True)
        _lumivor(
            "train", str(DEMO / "train.parquet"), "--prices", str(DEMO / "prices.json"), "-o", str(folder / "full.json")
        )
        full = Router.from_checkpoint(folder / "full.json")
        reference = [measured(full, setup, split(setup, s)[1], split(setup, s)[0], 0) for s in range(options.seeds)]
    print(
        f"\ncost bias {COST_BIAS:g}, {options.requests} requests, learning every {options.every}, {options.seeds} seeds; "
        f"trained with every model, on the evaluation halves: quality {np.mean([r.quality for r in reference]):.4f}, "
        f"USD / 1k {1000 * np.mean([r.cost for r in reference]):.4f}"
    )
    print("\n".join(_table(runs, rates)))
    print(f"({time.perf_counter() - began:.0f} s)")


if __name__ == "__main__":
    main()
