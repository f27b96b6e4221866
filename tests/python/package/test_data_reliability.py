"""Reading tables and prices: booleans per cell, NaN as blank in every format, prices a checkpoint can hold, folders."""

from __future__ import annotations

import gzip
import json
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from lumivor import LumivorError
from lumivor.data import parse_prices, read_outcomes, read_prices, read_prompts


def write(path: Path, rows: list[dict[str, object]]) -> Path:
    frame = pd.DataFrame(rows)
    if path.suffix == ".csv":
        path.write_text(frame.to_csv(index=False))
    elif path.suffix == ".jsonl":
        # Written by hand: pandas would turn NaN into null.
        path.write_text("".join(json.dumps(row) + "\n" for row in rows))
    else:
        frame.to_parquet(path)
    return path


@pytest.mark.parametrize("suffix", [".csv", ".jsonl"])
def test_true_and_false_read_as_one_and_zero_in_any_row(tmp_path: Path, suffix: str) -> None:
    # A column mixing words and numbers: each cell counts, not only all-boolean columns.
    true = "TRUE" if suffix == ".csv" else True
    false = " false" if suffix == ".csv" else False
    rows = [
        {"prompt": "p1", "model": "a", "score": true},
        {"prompt": "p1", "model": "b", "score": 0.25},
        {"prompt": "p2", "model": "a", "score": false},
        {"prompt": "p2", "model": "b", "score": "1" if suffix == ".csv" else 1},
    ]
    outcomes = read_outcomes(write(tmp_path / f"t{suffix}", rows))
    np.testing.assert_array_equal(outcomes.scores, [[1.0, 0.25], [0.0, 1.0]])


def test_a_boolean_is_not_a_cost(tmp_path: Path) -> None:
    rows = [{"prompt": "p", "model": "a", "score": 1, "cost": "true"}]
    with pytest.raises(LumivorError, match="row 1: cost True is not a number"):
        read_outcomes(write(tmp_path / "t.csv", rows))


@pytest.mark.parametrize(
    ("suffix", "missing"),
    [(".csv", "nan"), (".csv", "NaN"), (".csv", ""), (".jsonl", float("nan")), (".jsonl", None), (".parquet", None)],
)
def test_nan_and_blank_mean_not_evaluated_in_every_format(tmp_path: Path, suffix: str, missing: object) -> None:
    rows = [
        {"prompt": "nan", "model": "a", "score": 1.0, "cost": missing},
        {"prompt": "nan", "model": "b", "score": missing, "cost": 0.5},
        {"prompt": "q", "model": "a", "score": 0.0, "cost": 0.5},
    ]
    if suffix == ".parquet":
        rows[1]["score"] = rows[0]["cost"] = float("nan")
    outcomes = read_outcomes(write(tmp_path / f"t{suffix}", rows))
    np.testing.assert_array_equal(outcomes.scores, [[1.0, np.nan], [0.0, np.nan]])
    np.testing.assert_array_equal(outcomes.cost, [[np.nan, 0.5], [0.5, np.nan]])
    # A prompt whose text is "nan" is still that text.
    assert outcomes.prompts == ["nan", "q"]


@pytest.mark.parametrize(
    ("suffix", "ids", "expected"),
    [
        (".jsonl", ["a", "b", "a"], ["a", "b"]),  # repeated ids count once
        (".jsonl", [1, 2, 3], ["1", "2", "3"]),
        (".jsonl", ["x", 2, None], ["x", "2", "nan"]),  # a column of mixed cells; null is NaN
        (".parquet", [7, 8, 9], ["7", "8", "9"]),
        (".parquet", [0.5, 1.5, 1.5], ["0.5", "1.5"]),
        (".csv", ["a", "", "c"], ["a", "nan", "c"]),  # a blank id is NaN, as in outcome tables
    ],
)
def test_prompt_ids_and_texts_read_as_their_cells_text(
    tmp_path: Path, suffix: str, ids: list[object], expected: list[str]
) -> None:
    rows = [{"prompt_id": i, "prompt": f"text {n} é"} for n, i in enumerate(ids)]
    got_ids, texts = read_prompts(write(tmp_path / f"p{suffix}", rows))
    assert got_ids == expected and all(type(i) is str for i in got_ids)
    assert texts == [f"text {n} é" for n, i in enumerate(ids) if ids.index(i) == n]


@pytest.mark.parametrize("reader", [read_outcomes, read_prompts, read_prices])
def test_a_folder_where_a_file_is_expected_is_a_one_line_error(tmp_path: Path, reader: object) -> None:
    folder = tmp_path / ("data.csv" if reader is not read_prices else "prices.json")
    folder.mkdir()
    with pytest.raises(LumivorError, match="is a folder, not a (table|price) file"):
        reader(folder)  # type: ignore[operator]


@pytest.mark.parametrize(
    ("price", "message"),
    [
        (1e39, "beyond what a checkpoint holds"),
        (2e38, "beyond what a checkpoint holds"),
        (-1.0, "must be finite and non-negative"),
        (float("nan"), "must be finite and non-negative"),
        (float("inf"), "must be finite and non-negative"),
        ("3", "is not a number"),
        (True, "is not a number"),
    ],
)
def test_prices_outside_what_a_checkpoint_holds_are_refused_naming_model_and_file(
    tmp_path: Path, price: object, message: str
) -> None:
    path = tmp_path / "prices.json"
    path.write_text(json.dumps({"cheap": {"input": 0.1, "output": 0.2}, "odd/model": {"input": 1.0, "output": price}}))
    with pytest.raises(LumivorError, match=message) as caught:
        read_prices(path)
    assert str(caught.value).startswith(f"{path}: model 'odd/model': output price")


def test_large_but_representable_prices_are_kept() -> None:
    prices = parse_prices({"m": {"input": 1.7e38, "output": 0}})
    assert np.isfinite(np.float32(prices["m"].input) + np.float32(prices["m"].output))


@pytest.mark.parametrize(
    "content",
    [
        '{"prompt_id": "a", "prompt": "x"}\n{"prompt_id": "b", "prompt": "y"}\n{"prompt_id": "a", "prompt": "z"}\n',
        '{"prompt": "x", "model": "m", "score": 1}\n\n  {"prompt": "y\\u00e9\\n", "score": 0.5, "cost": null}  \r\n',
        '{"prompt": "x"}\r{"prompt": "y"}\n',  # a lone carriage return is whitespace inside a line
        '{"prompt_id": "a", "prompt": "x"}\n{"prompt": "y"}\n',  # ids in some lines only
        '{"prompt_id": 1, "prompt": "x"}\n',
        '{"prompt": 5}\n',
        '{"prompt": null}\n',
        '{"prompt": "x", "score": NaN}\n',
        '{"prompt": "x", "big": 18446744073709551616}\n',
        '{"prompt": "x", "huge": 1e400}\n',
        '{"prompt": "\\ud800"}\n',
        '{"prompt": "x"}, {"prompt": "y"}\n',  # pandas joins the lines with commas
        '["x"]\n',
        "\n\n",
        '{"prompt": "x"\n',
    ],
)
def test_a_plain_prompt_file_is_read_as_pandas_reads_it(tmp_path: Path, content: str) -> None:
    plain = tmp_path / "p.jsonl"
    plain.write_bytes(content.encode("utf-8", "surrogatepass"))
    compressed = tmp_path / "p.jsonl.gz"  # read by pandas alone
    compressed.write_bytes(gzip.compress(plain.read_bytes()))

    def outcome(path: Path) -> object:
        try:
            return read_prompts(path)
        except LumivorError as error:
            return str(error).replace(str(path), "FILE")

    assert outcome(plain) == outcome(compressed)
