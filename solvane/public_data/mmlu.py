"""MMLU response tables: one CSV per subject, ``responses/mmlu_<subject>.csv``, with the
column ``prompt`` (the question as sent) and one column per model, True where it was right."""

from __future__ import annotations

import csv
import os
from pathlib import Path

import numpy as np

from solvane.errors import InputError
from solvane.public_data.benchmark import PublicBenchmark, existing_source
from solvane.public_data.contamination import CONTAMINATED_FILE, contaminated_prompts

RESPONSES_FOLDER = "responses"
FILE_PREFIX = "mmlu_"
PROMPT_COLUMN = "prompt"


def read_mmlu(folder: str | os.PathLike[str], *, leave_out_contaminated: bool = True) -> PublicBenchmark:
    """Reads every ``responses/mmlu_<subject>.csv`` under ``folder``, subjects in name order.

    The prompt id is ``<subject>/<row>``, the row counted from 1 below the header as the
    refusals count it (``anatomy/1`` is the first question of ``mmlu_anatomy.csv``); the group
    is the subject. A score is 1.0 where the model's column says True, 0.0 where False. With
    ``leave_out_contaminated`` (default), the prompts whose text is listed in
    ``contaminated_prompts.jsonl`` beside ``responses/`` are left out and counted.

    Refused, naming file, row and column: a folder without response tables, a missing
    ``prompt`` column or a file without model columns, model columns that differ from the
    first file's, an empty prompt, and a missing or non-boolean answer.
    """
    root = existing_source(folder)
    files = sorted((root / RESPONSES_FOLDER).glob(f"{FILE_PREFIX}*.csv"))
    if not files:
        raise InputError(f"holds no {RESPONSES_FOLDER}/{FILE_PREFIX}<subject>.csv files",
                         source=os.fspath(root))
    contaminated: set[str] = set()
    if leave_out_contaminated and (root / CONTAMINATED_FILE).exists():
        contaminated = contaminated_prompts(root / CONTAMINATED_FILE)
    model_ids: list[str] | None = None
    first_file = ""
    prompt_ids: list[str] = []
    texts: list[str] = []
    groups: list[str] = []
    parts: list[np.ndarray] = []
    excluded = 0
    for path in files:
        subject = path.stem[len(FILE_PREFIX):]
        prompts, columns, answers = _read_subject(path)
        if model_ids is None:
            model_ids, first_file = columns, path.name
        elif columns != model_ids:
            raise InputError(f"model columns {', '.join(columns)} differ from "
                             f"{', '.join(model_ids)} in {first_file}", source=os.fspath(path))
        for row, text in enumerate(prompts, start=1):
            if text.strip() in contaminated:
                excluded += 1
                continue
            prompt_ids.append(f"{subject}/{row}")
            texts.append(text)
            groups.append(subject)
            parts.append(answers[row - 1])
    assert model_ids is not None
    return PublicBenchmark(
        name="mmlu", prompt_ids=tuple(prompt_ids), texts=tuple(texts), groups=tuple(groups),
        model_ids=tuple(model_ids), scores=np.array(parts, dtype=np.float64).reshape(
            len(parts), len(model_ids)), excluded=excluded,
    )


def _read_subject(path: Path) -> tuple[list[str], list[str], np.ndarray]:
    import pyarrow as pa
    import pyarrow.csv

    source = os.fspath(path)
    try:
        with open(source, encoding="utf-8", newline="") as file:
            header = next(csv.reader(file), [])
        # Questions span several lines inside quotes; every column is read as text, so a
        # value other than True or False is refused here with its row rather than guessed.
        table = pyarrow.csv.read_csv(
            source, parse_options=pyarrow.csv.ParseOptions(newlines_in_values=True),
            convert_options=pyarrow.csv.ConvertOptions(
                column_types={name: pa.string() for name in header}, strings_can_be_null=False),
        )
    except (OSError, UnicodeDecodeError, pa.ArrowException) as error:
        reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise InputError(f"cannot read: {reason}", source=source) from error
    if PROMPT_COLUMN not in table.column_names:
        raise InputError(f"missing column (found: {', '.join(table.column_names) or 'none'})",
                         source=source, column=PROMPT_COLUMN)
    models = [name for name in table.column_names if name != PROMPT_COLUMN]
    if not models:
        raise InputError("has no model columns beside 'prompt'", source=source)
    prompts: list[str] = table.column(PROMPT_COLUMN).to_pylist()
    for row, text in enumerate(prompts, start=1):
        if not text.strip():
            raise InputError("empty prompt", source=source, row=row, column=PROMPT_COLUMN)
    answers = np.empty((len(prompts), len(models)), dtype=np.float64)
    for j, model in enumerate(models):
        for row, value in enumerate(table.column(model).to_pylist(), start=1):
            if value not in _BOOLEANS:
                raise InputError(f"must be True or False, got {value!r:.40}", source=source,
                                 row=row, column=model)
            answers[row - 1, j] = _BOOLEANS[value]
    return prompts, models, answers


_BOOLEANS = {"True": 1.0, "False": 0.0, "true": 1.0, "false": 0.0}
