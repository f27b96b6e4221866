"""Prompt logs: text or chats, in every table format, and faults named by file, row and column."""

from __future__ import annotations

import json
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from lumivor import EmbeddingSource, LumivorError
from lumivor.labelling.inputs import read_prompt_log
from lumivor.labelling.sampling import sample_prompts


@pytest.mark.parametrize("suffix", [".csv", ".jsonl", ".parquet"])
def test_a_log_of_chats_or_texts_reads_alike(tmp_path: Path, suffix: str) -> None:
    chat = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Capital of France?"}]
    frame = pd.DataFrame(
        {"prompt_id": [7, 8], "messages": [json.dumps(chat), json.dumps(chat[1:])], "reference": ["Paris", None]}
    )
    path = tmp_path / f"log{suffix}"
    if suffix == ".csv":
        frame.to_csv(path, index=False)
    elif suffix == ".jsonl":
        frame.to_json(path, orient="records", lines=True)
    else:
        frame.to_parquet(path)
    first, second = read_prompt_log(path)
    assert (first.prompt_id, first.text, first.reference) == ("7", "Capital of France?", "Paris")
    assert first.messages == tuple(chat) and second.reference is None
    assert first.key != second.key  # the system message is part of what was asked

    texts = tmp_path / "texts.csv"
    pd.DataFrame({"prompt": ["Capital of France?"]}).to_csv(texts, index=False)
    (only,) = read_prompt_log(texts)
    assert only.prompt_id == "0" and only.key == second.key


@pytest.mark.parametrize(
    ("rows", "message"),
    [
        ({"text": ["a"]}, "log.csv: needs a 'prompt' or a 'messages' column"),
        ({"prompt": ["a", ""]}, "log.csv, row 2, column 'prompt': empty"),
        ({"prompt": ["a", "b"], "prompt_id": ["x", None]}, "log.csv, row 2, column 'prompt_id': empty"),
        (
            {"prompt": ["a", "b", "c"], "prompt_id": ["x", "y", "x"]},
            "log.csv, row 3, column 'prompt_id': 'x' repeats row 1",
        ),
        (
            {"messages": ['[{"role": "user", "content": "hi"}]', "[{"]},
            "log.csv, row 2, column 'messages': messages is not JSON",
        ),
        ({"messages": ['{"role": "user"}']}, "log.csv, row 1, column 'messages': messages must be a non-empty list"),
        ({"messages": ["[]"]}, "row 1, column 'messages': messages must be a non-empty list"),
        ({"messages": ['[{"role": "robot", "content": "x"}]']}, "row 1, column 'messages': each message needs a role"),
        ({"messages": ['[{"role": "system", "content": "x"}]']}, "row 1, column 'messages': no user message"),
    ],
)
def test_faults_name_the_file_row_and_column(tmp_path: Path, rows: dict[str, list[object]], message: str) -> None:
    path = tmp_path / "log.csv"
    pd.DataFrame(rows).to_csv(path, index=False)
    with pytest.raises(LumivorError, match=message.replace("[", r"\[").replace("(", r"\(")):
        read_prompt_log(path)


class TopicEmbedder:
    """Vectors by topic word: three far-apart directions, a little noise for each prompt."""

    spec = "test:topics"

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        topics = {"maths": 0, "cooking": 1, "law": 2}
        vectors = np.zeros((len(texts), 3), np.float32)
        for row, text in enumerate(texts):
            vectors[row, topics[text.split()[0]]] = 1.0
            vectors[row, (topics[text.split()[0]] + 1) % 3] = 0.01 * (len(text) % 7)
        return vectors


def test_a_sample_takes_one_prompt_of_each_topic() -> None:
    texts = [f"{topic} question {'?' * i}" for topic in ("maths", "law", "cooking") for i in range(6)]
    source = EmbeddingSource(embedder=TopicEmbedder())  # type: ignore[arg-type]
    chosen = sample_prompts(texts, 3, 0, source, "log.csv")
    assert sorted(texts[i].split()[0] for i in chosen) == ["cooking", "law", "maths"]
    assert chosen == sorted(chosen) == sample_prompts(texts, 3, 0, source, "log.csv")
    assert sample_prompts(texts, 50, 0, source, "log.csv") == list(range(len(texts)))
    with pytest.raises(LumivorError, match="a sample must hold at least 1 prompt"):
        sample_prompts(texts, 0, 0, source, "log.csv")
