"""`label`: from a prompt log to an outcome table, asking each model and scoring each answer.

The steps: read the log, choose the prompts (all, or a sample spread over its topics), check
every model has an upstream and a price, then either estimate what asking would cost (a dry
run) or ask what the answer store lacks, score, and write the table whole. The store sits
beside the table (`<table>.answers.sqlite`), so a run stopped by the cap, an error or a kill
continues where it was when started again, and `rescore` scores stored answers anew.
"""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from ..data import Price, read_prices, require_prices, table_kind
from ..embedders import EmbeddingSource
from ..errors import LumivorError
from ..http_rules import masker
from .cost import Spend, estimated_input_tokens, usd
from .inputs import Prompt, read_prompt_log
from .judge import JUDGE_MAX_TOKENS, JudgeSetup, read_rubric, rubric_digest
from .sampling import sample_prompts
from .scorers import BUILT_IN, make_scorer
from .store import AnswerStore, Stored
from .table import Tally, outcome_rows, write_outcomes


JUDGE = "judge"
STORE_SUFFIX = ".answers.sqlite"


@dataclass(frozen=True)
class Labelled:
    """What a labelling run did.

    `estimates` (a dry run: USD per model, the judge's under its own name) is all a dry run fills
    in; otherwise `rows` were written to `output`, `spent` USD went to the calls (`judge_spent`
    of it to the judge), and `failures` says, by model, why cells were left not evaluated.
    `capped` says the cost cap stopped the run before every cell was asked.
    """

    output: Path
    store: Path
    prompts: int
    models: tuple[str, ...]
    estimates: dict[str, float] = field(default_factory=dict)
    already_answered: int = 0
    rows: int = 0
    not_evaluated: int = 0
    calls: int = 0
    judge_calls: int = 0
    spent: float = 0.0
    judge_spent: float = 0.0
    failures: dict[str, dict[str, int]] = field(default_factory=dict)
    capped: bool = False


def store_path(output: str | Path) -> Path:
    """Where the answers of the run writing `output` are kept."""
    output = Path(output)
    return output.with_name(output.name + STORE_SUFFIX)


def asking_settings(upstream_model: str, max_tokens: int, temperature: float) -> str:
    """What answers are kept by, beside the prompt: what is asked of which upstream model."""
    return json.dumps({"model": upstream_model, "max_tokens": max_tokens, "temperature": temperature}, sort_keys=True)


def label(
    prompts: str | Path,
    upstreams: str | Path,
    prices: str | Path | Mapping[str, Price],
    output: str | Path,
    *,
    models: Sequence[str] | None = None,
    sample: int | None = None,
    seed: int = 0,
    embedding: EmbeddingSource | None = None,
    scorer: str | None = None,
    judge: str | None = None,
    judge_prompt: str | Path | None = None,
    max_cost: float | None = None,
    dry_run: bool = False,
    concurrency: int = 16,
    max_tokens: int = 1024,
    temperature: float = 0.0,
    rescore: bool = False,
    progress: bool = False,
) -> Labelled:
    """Ask each model for each prompt of a log, score the answers and write an outcome table `train` reads.

    Parameters
    ----------
    prompts : a CSV, JSON Lines or Parquet file with `prompt` or `messages`, optionally
        `prompt_id` and `reference` (see `labelling.inputs`).
    upstreams : an upstreams file as `lumivor serve` reads it; its keys come from the environment.
    prices : a price file or mapping {model: Price}, for every model asked and the judge.
    output : the outcome table to write (.csv, .jsonl or .parquet); the answers are kept beside it.
    models : the models to ask (default: every upstream of the file).
    sample, seed : label `sample` prompts spread over the log's clusters (default: all prompts).
    embedding : how `sample` embeds the prompts (default: the default embedder).
    scorer : exact, contains, choice, number, judge or python:MODULE:FUNCTION (default: judge
        with a `judge`, else exact).
    judge, judge_prompt : the upstream that judges, and a rubric file (default: the built-in one).
    max_cost : USD this run's calls (answers and judge) may not pass; a run started again spends anew.
    dry_run : estimate the cost per model and ask nothing.
    concurrency, max_tokens, temperature : calls at once; what each model is asked with.
    rescore : ask no model; score the stored answers (the judge may still be asked).
    progress : a progress bar on standard error.
    """
    output = Path(output)
    table_kind(output)
    if concurrency < 1 or max_tokens < 1:
        raise LumivorError("concurrency and max_tokens must be at least 1")
    if max_cost is not None and not max_cost > 0:
        raise LumivorError(f"the cost cap must be a positive number of USD, got {max_cost}")
    scorer = scorer or (JUDGE if judge else "exact")
    if scorer == JUDGE and judge is None:
        raise LumivorError("the judge scorer needs a judge: name the upstream that judges")
    score_with = None if scorer == JUDGE else make_scorer(scorer)
    rubric = read_rubric(judge_prompt) if scorer == JUDGE else None

    log = read_prompt_log(prompts)
    if sample is not None:
        chosen = sample_prompts([p.text for p in log], sample, seed, embedding or EmbeddingSource(), str(prompts))
        log = [log[i] for i in chosen]
    if scorer in BUILT_IN and all(p.reference is None for p in log):
        raise LumivorError(f"{prompts}: the {scorer} scorer needs a 'reference' column; or score with a judge")

    # The serve extra's HTTP client: loaded for a run, so that `import lumivor` needs none of it.
    from .runner import Asking, load_upstreams, run_calls

    configured = load_upstreams(upstreams)
    models = list(models) if models else list(configured)
    needed = models + ([judge] if judge is not None and scorer == JUDGE and judge not in models else [])
    for model in needed:
        if model not in configured:
            raise LumivorError(f"{upstreams}: no upstream for model '{model}'; it has: {', '.join(configured)}")
    price_list = read_prices(prices) if isinstance(prices, (str, Path)) else dict(prices)
    model_prices = dict(zip(needed, require_prices(needed, price_list, str(prices)), strict=True))
    settings = {m: asking_settings(configured[m].model, max_tokens, temperature) for m in models}
    judge_setup = None
    if scorer == JUDGE and judge is not None and rubric is not None:
        settings_of_judge = asking_settings(configured[judge].model, JUDGE_MAX_TOKENS, temperature)
        judge_setup = JudgeSetup(judge, rubric, f"{settings_of_judge}/{rubric_digest(rubric)}")

    cells = [(p, m) for p in log for m in models]
    if dry_run:
        return _dry_run(output, log, models, cells, model_prices, max_tokens, judge_setup, settings)
    mask = masker(u.api_key for u in configured.values() if u.api_key)
    store = AnswerStore(store_path(output), mask)
    try:
        stored = {m: store.answers(m, settings[m]) for m in models}
        done = sum(p.key in stored[m] for p, m in cells)
        asking = Asking(
            configured, model_prices, settings, max_tokens, temperature, concurrency, not rescore, judge_setup
        )
        spend = Spend(max_cost)
        tally = run_calls(cells, stored, asking, store, spend, progress)
    finally:
        store.close()

    def score(prompt: Prompt, model: str, answer: Stored) -> float | None:
        if score_with is not None:
            return score_with(prompt.text, answer.answer, prompt.reference)
        return tally.verdicts.get((prompt.prompt_id, model))

    rows = outcome_rows(log, models, tally.answers, score)
    write_outcomes(rows, output)
    return _summary(output, store.path, log, models, done, rows, tally, spend)


def _dry_run(
    output: Path,
    log: Sequence[Prompt],
    models: Sequence[str],
    cells: Sequence[tuple[Prompt, str]],
    prices: Mapping[str, Price],
    max_tokens: int,
    judge: JudgeSetup | None,
    settings: Mapping[str, str],
) -> Labelled:
    """What asking would cost, less what the store holds already; a store is read, never made."""
    path = store_path(output)
    stored: dict[str, dict[str, Stored]] = {m: {} for m in models}
    if path.exists():
        store = AnswerStore(path)
        try:
            stored = {m: store.answers(m, settings[m]) for m in models}
        finally:
            store.close()
    done = sum(p.key in stored[m] for p, m in cells)
    estimates = _estimates(cells, stored, prices, max_tokens, judge)
    return Labelled(output, path, len(log), tuple(models), estimates, already_answered=done)


def _estimates(
    cells: Sequence[tuple[Prompt, str]],
    stored: Mapping[str, Mapping[str, Stored]],
    prices: Mapping[str, Price],
    max_tokens: int,
    judge: JudgeSetup | None,
) -> dict[str, float]:
    """USD per model of asking the cells not answered yet, with `max_tokens` of output each, and
    of the judge (under "MODEL (judge)") reading an answer of `max_tokens` to each."""
    estimates = dict.fromkeys(stored, 0.0)
    if judge is not None:
        estimates[f"{judge.model} (judge)"] = 0.0
    for prompt, model in cells:
        if prompt.key not in stored[model]:
            estimates[model] += usd(prices[model], estimated_input_tokens(prompt.messages), max_tokens)
        if judge is not None:
            chat = ({"role": "user", "content": judge.rubric + prompt.text + (prompt.reference or "")},)
            tokens_in = estimated_input_tokens(chat) + max_tokens
            estimates[f"{judge.model} (judge)"] += usd(prices[judge.model], tokens_in, JUDGE_MAX_TOKENS)
    return estimates


def _summary(
    output: Path,
    store: Path,
    log: Sequence[Prompt],
    models: Sequence[str],
    done: int,
    rows: Sequence[Mapping[str, object]],
    tally: Tally,
    spend: Spend,
) -> Labelled:
    not_evaluated = len(log) * len(models) - sum(r["score"] == r["score"] for r in rows)
    return Labelled(
        output,
        store,
        len(log),
        tuple(models),
        already_answered=done,
        rows=len(rows),
        not_evaluated=not_evaluated,
        calls=tally.calls,
        judge_calls=tally.judge_calls,
        spent=spend.spent,
        judge_spent=spend.judging,
        failures={m: dict(c) for m, c in tally.failures.items()},
        capped=spend.stopped,
    )
