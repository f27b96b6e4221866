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
from dataclasses import dataclass

import numpy as np

from ..data import Outcomes, Price

NOMINAL_TOKENS = 1000.0
COST_SOURCES = ("observed", "tokens", "model_average", "list_price")


@dataclass(frozen=True)
class CostStats:
    """What the fallback costs are made of, as sums over a table's cells: per model the sum and
    count of known costs; the tokens and count of cells with token counts. Add those of parts of a
    table (`a + b`) to get the whole's."""

    known_sum: np.ndarray
    known_count: np.ndarray
    tokens_sum: float
    tokens_count: int

    @classmethod
    def of(cls, cost: np.ndarray, tokens_in: np.ndarray, tokens_out: np.ndarray) -> CostStats:
        """The sums of (prompts x models) known costs (NaN: unknown) and token counts."""
        any_tokens = ~(np.isnan(tokens_in) & np.isnan(tokens_out))
        return cls(
            known_sum=np.nansum(cost, axis=0),
            known_count=(~np.isnan(cost)).sum(axis=0),
            tokens_sum=float((np.nan_to_num(tokens_in) + np.nan_to_num(tokens_out))[any_tokens].sum()),
            tokens_count=int(any_tokens.sum()),
        )

    def __add__(self, other: CostStats) -> CostStats:
        return CostStats(
            self.known_sum + other.known_sum,
            self.known_count + other.known_count,
            self.tokens_sum + other.tokens_sum,
            self.tokens_count + other.tokens_count,
        )

    def fallback(self, prices: Sequence[Price]) -> np.ndarray:
        """Each model's cost for a cell whose cost is unknown: its mean known cost, else its list price."""
        per_input, per_output = _per_token(prices)
        tokens_per_request = self.tokens_sum / self.tokens_count if self.tokens_count else NOMINAL_TOKENS
        with np.errstate(invalid="ignore", divide="ignore"):
            model_average = self.known_sum / self.known_count
        list_price = (per_input + per_output) / 2.0 * tokens_per_request
        result: np.ndarray = np.where(self.known_count > 0, model_average, list_price)
        return result


def _per_token(prices: Sequence[Price]) -> tuple[np.ndarray, np.ndarray]:
    return np.array([p.input for p in prices]) / 1e6, np.array([p.output for p in prices]) / 1e6


def known_costs(outcomes: Outcomes, prices: Sequence[Price]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(cost, observed, from tokens): each cell's cost where the table gives it (observed, else from
    its token counts; NaN elsewhere), and which cells took each source."""
    per_input, per_output = _per_token(prices)
    tokens_in, tokens_out = outcomes.input_tokens, outcomes.output_tokens
    observed = ~np.isnan(outcomes.cost)
    has_tokens = ~observed & ~(np.isnan(tokens_in) & np.isnan(tokens_out))
    from_tokens = np.nan_to_num(tokens_in) * per_input + np.nan_to_num(tokens_out) * per_output
    return np.where(observed, outcomes.cost, np.where(has_tokens, from_tokens, np.nan)), observed, has_tokens


def request_costs(outcomes: Outcomes, prices: Sequence[Price]) -> tuple[np.ndarray, dict[str, int]]:
    """USD per request of each (prompt, model) cell, and how many cells each source gave.

    `prices` are those of `outcomes.models`, in order; see the module's notes for the sources.
    """
    cost, observed, has_tokens = known_costs(outcomes, prices)
    stats = CostStats.of(cost, outcomes.input_tokens, outcomes.output_tokens)
    return fill_costs(cost, stats, prices), cost_sources(cost, observed, has_tokens, stats.known_count)


def fill_costs(cost: np.ndarray, stats: CostStats, prices: Sequence[Price]) -> np.ndarray:
    """The known costs with each unknown cell at its model's fallback (`CostStats.fallback`)."""
    filled: np.ndarray = np.where(np.isnan(cost), stats.fallback(prices)[None, :], cost)
    return filled


def cost_sources(
    cost: np.ndarray, observed: np.ndarray, has_tokens: np.ndarray, known_per_model: np.ndarray
) -> dict[str, int]:
    """How many cells each source of `COST_SOURCES` gave (`known_per_model`: over the whole table)."""
    missing = np.isnan(cost)
    return {
        "observed": int(observed.sum()),
        "tokens": int(has_tokens.sum()),
        "model_average": int((missing & (known_per_model > 0)).sum()),
        "list_price": int((missing & (known_per_model == 0)).sum()),
    }
