"""Cost per request of each (prompt, model) cell of an outcome table.

Taken, in this order, from:

- `observed`: the table's `cost`;
- `tokens`: the checkpoint's prices times the cell's `input_tokens` and `output_tokens` (a missing
  count adds nothing, so a table with input tokens only prices the input only);
- `model_average`: the model's mean cost over the cells of the table where it is known;
- `list_price`: for a model with no known cost at all, its mean list price per token times the
  table's mean tokens per request (1,000 tokens when the table has no token counts).
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from ..data import Outcomes, Price

NOMINAL_TOKENS = 1000.0
COST_SOURCES = ("observed", "tokens", "model_average", "list_price")


def request_costs(outcomes: Outcomes, prices: Sequence[Price]) -> tuple[np.ndarray, dict[str, int]]:
    """USD per request of each (prompt, model) cell, and how many cells each source gave.

    `prices` are those of `outcomes.models`, in order; see the module's notes for the sources.
    """
    per_input = np.array([p.input for p in prices]) / 1e6
    per_output = np.array([p.output for p in prices]) / 1e6
    tokens_in, tokens_out = outcomes.input_tokens, outcomes.output_tokens
    observed = ~np.isnan(outcomes.cost)
    has_tokens = ~observed & ~(np.isnan(tokens_in) & np.isnan(tokens_out))
    from_tokens = np.nan_to_num(tokens_in) * per_input + np.nan_to_num(tokens_out) * per_output
    cost = np.where(observed, outcomes.cost, np.where(has_tokens, from_tokens, np.nan))

    known = ~np.isnan(cost)
    known_per_model = known.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        model_average = np.where(known_per_model > 0, np.nansum(cost, axis=0) / known_per_model, np.nan)
    any_tokens = ~(np.isnan(tokens_in) & np.isnan(tokens_out))
    tokens_per_request = (
        float((np.nan_to_num(tokens_in) + np.nan_to_num(tokens_out))[any_tokens].mean())
        if any_tokens.any()
        else NOMINAL_TOKENS
    )
    list_price = (per_input + per_output) / 2.0 * tokens_per_request
    fallback = np.where(known_per_model > 0, model_average, list_price)
    missing = ~known
    sources = {
        "observed": int(observed.sum()),
        "tokens": int(has_tokens.sum()),
        "model_average": int((missing & (known_per_model > 0)).sum()),
        "list_price": int((missing & (known_per_model == 0)).sum()),
    }
    return np.where(known, cost, fallback[None, :]), sources
