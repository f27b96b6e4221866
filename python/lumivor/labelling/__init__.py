"""Labelling: from a prompt log to the outcome table that training reads (`lumivor label`).

Modules: `inputs` (the prompt log), `sampling` (prompts spread over the log's clusters),
`asking` (chat completions through the gateway's upstream client, with retries), `cost`
(prices, estimates and the cap), `store` (answers and verdicts kept between runs), `scorers`
(exact, contains, choice, number, the team's own), `judge` (the LLM judge's rubric and
verdicts), `runner` (the upstreams a run asks, and its calls in parallel), `table` (the outcome table written) and
`run` (`label`, the whole run). The asking needs the `serve` extra, reading and writing
tables the `train` extra.
"""

from __future__ import annotations

from .run import Labelled, label

__all__ = ["Labelled", "label"]
