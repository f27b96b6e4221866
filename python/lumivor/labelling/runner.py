"""A labelling run's calls: each chosen prompt to each model, each answer to the judge, in parallel.

The models are the upstreams of an upstreams file, read as `lumivor serve` reads it.
`concurrency` workers take the cells in turn (every model of a prompt, then the next prompt).
A cell is asked only when the store has no answer for it, judged only when the store has no
verdict; each call first reserves its worst-case cost (see `cost`), and none starts once one
was refused. A model (the judge included) that fails `GIVE_UP_AFTER` cells in a row is asked no
more: its other cells stay not evaluated, with the reason.
"""

from __future__ import annotations

import asyncio
import math
import os
import sys
from collections import Counter
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import yaml

from ..data import Price
from ..serve.config import Upstream, load_config
from .asking import Asker, Failed, Reply, chat_request
from .cost import Spend, estimated_input_tokens, most_input_tokens, usd
from .inputs import Prompt
from .judge import JUDGE_MAX_TOKENS, JudgeSetup, judge_prompt, verdict_score
from .store import AnswerStore, Stored, Verdict
from .table import Tally

GIVE_UP_AFTER = 8
JUDGE_ASKS = 2  # an unreadable verdict is asked once more


@dataclass(frozen=True)
class Asking:
    """What a run asks: the upstreams and prices of its models (and judge), and how."""

    upstreams: Mapping[str, Upstream]
    prices: Mapping[str, Price]
    settings: Mapping[str, str]  # per model: the asking settings the store keys answers by
    max_tokens: int
    temperature: float
    concurrency: int
    ask_models: bool = True  # False when rescoring: only stored answers count
    judge: JudgeSetup | None = None


def load_upstreams(path: str | Path, environ: Mapping[str, str] | None = None) -> dict[str, Upstream]:
    """Every upstream of an upstreams file (as `lumivor serve` reads it), by model id."""
    try:
        document = yaml.safe_load(Path(path).read_text(encoding="utf-8"))
        entries = document.get("upstreams") if isinstance(document, dict) else None
        names = [str(name) for name in entries] if isinstance(entries, dict) else []
    except (OSError, UnicodeDecodeError, yaml.YAMLError):
        names = []  # the loader names the fault
    return load_config(path, names, os.environ if environ is None else environ).upstreams


def answer_key(prompt: Prompt, model: str, settings: str) -> str:
    """What the store knows one answer by, for its verdicts."""
    return f"{prompt.key}/{model}/{settings}"


class _Runner:
    def __init__(self, asking: Asking, store: AnswerStore, spend: Spend, tally: Tally) -> None:
        self.asking, self.store, self.spend, self.tally = asking, store, spend, tally
        self.streaks: Counter[str] = Counter()

    def _gave_up(self, model: str) -> bool:
        if model in self.tally.given_up:
            self.tally.failed(model, f"not asked after {GIVE_UP_AFTER} failures in a row")
            return True
        return False

    def _count_failure(self, model: str, reason: str) -> None:
        self.tally.failed(model, reason)
        self.streaks[model] += 1
        if self.streaks[model] >= GIVE_UP_AFTER:
            self.tally.given_up.add(model)

    async def _call(
        self, asker: Asker, model: str, messages: Sequence[dict[str, Any]], max_tokens: int, judging: bool = False
    ) -> Reply | Failed | None:
        """One reserved call; None when the cap refused it."""
        asking, price = self.asking, self.asking.prices[model]
        worst = usd(price, most_input_tokens(messages), max_tokens)
        if not self.spend.reserve(worst):
            return None
        upstream = asking.upstreams[model]
        reply: Reply | Failed = Failed("not asked")
        try:
            reply = await asker.ask(upstream, chat_request(upstream, messages, max_tokens, asking.temperature))
        finally:
            self.spend.settle(worst, _cost(price, reply, messages), judge=judging)
        return reply

    async def cell(self, asker: Asker, prompt: Prompt, model: str, stored: Stored | None) -> None:
        asking, tally = self.asking, self.tally
        settings = asking.settings[model]
        if stored is None and asking.ask_models and not self._gave_up(model):
            reply = await self._call(asker, model, prompt.messages, asking.max_tokens)
            if reply is None:
                return
            tally.calls += 1
            if isinstance(reply, Failed):
                self._count_failure(model, reply.reason)
            else:
                self.streaks[model] = 0
                stored = Stored(
                    reply.text,
                    reply.finish_reason,
                    None if reply.usage is None else reply.usage[0],
                    None if reply.usage is None else reply.usage[1],
                    round(reply.seconds * 1000, 1),
                    _cost(asking.prices[model], reply, prompt.messages),
                )
                self.store.put_answer(prompt.key, model, settings, stored)
        if stored is None:
            return
        tally.answers[(prompt.prompt_id, model)] = stored
        if asking.judge is not None:
            await self.judge(asker, prompt, model, stored, asking.judge)

    async def judge(self, asker: Asker, prompt: Prompt, model: str, stored: Stored, judge: JudgeSetup) -> None:
        key = answer_key(prompt, model, self.asking.settings[model])
        found = self.store.verdict(key, judge.model, judge.settings)
        if found is None and not self._gave_up(judge.model):
            text = judge_prompt(judge.rubric, prompt.text, stored.answer, prompt.reference)
            messages = ({"role": "user", "content": text},)
            cost = 0.0
            for _ in range(JUDGE_ASKS):
                reply = await self._call(asker, judge.model, messages, JUDGE_MAX_TOKENS, judging=True)
                if reply is None:
                    return
                self.tally.judge_calls += 1
                if isinstance(reply, Failed):
                    self._count_failure(judge.model, reply.reason)
                    return
                self.streaks[judge.model] = 0
                cost += _cost(self.asking.prices[judge.model], reply, messages)
                found = Verdict(reply.text, verdict_score(reply.text), cost)
                if found.score is not None:
                    break
            if found is None:
                return
            if found.score is None:
                self.tally.failed(judge.model, f"no score from 0 to 10 in its reply, asked {JUDGE_ASKS} times")
            self.store.put_verdict(key, judge.model, judge.settings, found)
        if found is not None:
            self.tally.verdicts[(prompt.prompt_id, model)] = found.score


def _cost(price: Price, reply: Reply | Failed, messages: Sequence[dict[str, Any]]) -> float:
    """A call's cost by the tokens its answer reports, else by the tokens estimated from its texts."""
    if not isinstance(reply, Reply):
        return 0.0
    if reply.usage is not None:
        return usd(price, *reply.usage)
    return usd(price, estimated_input_tokens(messages), math.ceil(len(reply.text) / 4))


def run_calls(
    cells: Sequence[tuple[Prompt, str]],
    stored: Mapping[str, Mapping[str, Stored]],
    asking: Asking,
    store: AnswerStore,
    spend: Spend,
    progress: bool,
) -> Tally:
    """Ask (and judge) every cell the store cannot answer, within the spend's cap; what was got."""
    tally = Tally()
    bar = _bar(len(cells)) if progress else None

    def tick() -> None:
        if bar is not None:
            failed = sum(sum(c.values()) for c in tally.failures.values())
            bar.set_postfix_str(f"calls {tally.calls + tally.judge_calls}, failed {failed}, spent ${spend.spent:.4f}")
            bar.update(1)

    runner = _Runner(asking, store, spend, tally)

    async def work(asker: Asker, queue: Iterator[tuple[Prompt, str]]) -> None:
        for prompt, model in queue:  # past the cap, only what is stored counts
            await runner.cell(asker, prompt, model, stored.get(model, {}).get(prompt.key))
            tick()

    async def main() -> None:
        queue = iter(cells)
        async with Asker() as asker:
            await asyncio.gather(*(work(asker, queue) for _ in range(max(1, asking.concurrency))))

    try:
        asyncio.run(main())
    finally:
        store.commit()
        if bar is not None:
            bar.close()
    return tally


def _bar(total: int) -> Any:
    from tqdm import tqdm

    # disable=None: no bar when stderr is not a terminal (logs, CI).
    return tqdm(total=total, desc="labelling", unit="cell", file=sys.stderr, disable=None)
