"""MT-Bench: ``question.jsonl`` (``question_id``, ``category``, ``turns``) and
``judgements.jsonl`` (a judge's ``score`` from 1 to 10 per ``question_id``, ``model`` and
``turn``)."""

from __future__ import annotations

import dataclasses
import os

import numpy as np

from solvane.errors import InputError
from solvane.public_data.benchmark import PublicBenchmark, existing_source
from solvane.public_data.contamination import CONTAMINATED_FILE, contaminated_prompts
from solvane.public_data.json_lines import field, id_field, json_lines, number_field, text_field

QUESTIONS_FILE = "question.jsonl"
JUDGEMENTS_FILE = "judgements.jsonl"
LOWEST_SCORE, HIGHEST_SCORE = 1.0, 10.0


def read_mt_bench(folder: str | os.PathLike[str], *, leave_out_contaminated: bool = True) -> PublicBenchmark:
    """Reads the questions and the judge's scores under ``folder``.

    One prompt per question: the prompt id is the ``question_id``, the text its first turn
    (what a router sees before any answer), the group its ``category``. A model's score is the
    mean over the judged turns of (score - 1) / 9, so 1 becomes 0 and 10 becomes 1. Models are
    in the order they first appear in the judgements. With ``leave_out_contaminated``, the
    questions whose first turn is listed in ``contaminated_prompts.jsonl`` are left out.

    Refused, naming file, line and field: a question without turns or repeated, a judgement
    of an unknown question, a score outside 1 to 10, and a repeated (question, model, turn).
    """
    root = existing_source(folder)
    questions = os.fspath(root / QUESTIONS_FILE)
    rows: dict[str, int] = {}
    texts: list[str] = []
    groups: list[str] = []
    for row, record in json_lines(questions):
        question_id = id_field(record, "question_id", questions, row)
        turns = field(record, "turns", questions, row)
        if not isinstance(turns, list) or not turns or not all(
                isinstance(t, str) and t.strip() for t in turns):
            raise InputError("must be a list of non-empty strings", source=questions, row=row,
                             column="turns")
        if question_id in rows:
            raise InputError(f"question {question_id} appears twice", source=questions,
                             row=row, column="question_id")
        rows[question_id] = len(texts)
        texts.append(turns[0])
        groups.append(str(record.get("category", "")))

    judgements = os.fspath(root / JUDGEMENTS_FILE)
    model_ids: dict[str, int] = {}
    scored: dict[tuple[int, int, str], float] = {}
    for row, record in json_lines(judgements):
        question_id = id_field(record, "question_id", judgements, row)
        if question_id not in rows:
            raise InputError(f"question {question_id} is not in {QUESTIONS_FILE}",
                             source=judgements, row=row, column="question_id")
        model = text_field(record, "model", judgements, row)
        turn = id_field(record, "turn", judgements, row)
        score = number_field(record, "score", judgements, row)
        if not LOWEST_SCORE <= score <= HIGHEST_SCORE:
            raise InputError(f"score must be from 1 to 10, got {score}", source=judgements,
                             row=row, column="score")
        key = (rows[question_id], model_ids.setdefault(model, len(model_ids)), turn)
        if key in scored:
            raise InputError(f"question {question_id}, model {model!r}, turn {turn} is "
                             "judged twice", source=judgements, row=row, column="score")
        scored[key] = (score - LOWEST_SCORE) / (HIGHEST_SCORE - LOWEST_SCORE)
    if not model_ids:
        raise InputError("holds no judgements", source=judgements)

    sums = np.zeros((len(texts), len(model_ids)))
    counts = np.zeros_like(sums)
    for (i, j, _), value in scored.items():
        sums[i, j] += value
        counts[i, j] += 1
    with np.errstate(invalid="ignore"):
        scores = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    keep = np.ones(len(texts), dtype=bool)
    if leave_out_contaminated and (root / CONTAMINATED_FILE).exists():
        contaminated = contaminated_prompts(root / CONTAMINATED_FILE)
        keep = np.array([t.strip() not in contaminated for t in texts], dtype=bool)
    benchmark = PublicBenchmark(
        name="mt-bench", prompt_ids=tuple(rows), texts=tuple(texts), groups=tuple(groups),
        model_ids=tuple(model_ids), scores=scores,
    )
    kept = benchmark.subset(keep)
    return dataclasses.replace(kept, excluded=int((~keep).sum()))
