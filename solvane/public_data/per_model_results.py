"""Per-model JSON Lines results of a benchmark split: one file per model, named by the model,
one line per prompt with ``global_index``, ``question``, ``token_usage`` and
``evaluation_result`` (``score`` and ``inference_cost`` in USD)."""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from solvane.checkpoints import Model
from solvane.errors import InputError
from solvane.public_data.benchmark import PublicBenchmark, existing_source
from solvane.public_data.json_lines import id_field, json_lines, number_field, text_field

ID_FIELD = "global_index"
TEXT_FIELD = "question"
SCORE_FIELD = "evaluation_result.score"
COST_FIELD = "evaluation_result.inference_cost"
TOKEN_FIELDS = ("token_usage.input_tokens", "token_usage.output_tokens")
TOKENS_PER_PRICE_UNIT = 1_000_000


def read_per_model_results(
    paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], *, clip_scores: bool = False
) -> PublicBenchmark:
    """Reads the per-model result files (a folder's ``*.jsonl`` in name order, or the files).

    The model id is the file name without ``.jsonl``; the prompt id is ``global_index`` (e.g.
    ``AIME_112``) and the group its data set (the id up to its last ``_``). Prompts are in
    the order they first appear; a model without a line for a prompt has no score there.
    ``models`` gets each model's input and output price per 1M tokens, recovered from its
    calls by least squares on the token counts and the ``inference_cost`` of every call, so
    that pricing the recorded tokens gives back the recorded costs (see
    :func:`price_error`).

    Refused, naming file, line and field: a missing or non-numeric field, a score outside
    [0, 1] (unless ``clip_scores``: some text metrics dip slightly below 0), a negative token
    count or cost, a prompt id repeated in one file, and a question whose text differs from
    the same id's text in an earlier file.
    """
    files = _result_files(paths)
    prompt_rows: dict[str, int] = {}
    texts: list[str] = []
    first_seen: list[str] = []
    per_model: list[dict[int, tuple[float, float, float, float]]] = []
    for path in files:
        source = os.fspath(path)
        results: dict[int, tuple[float, float, float, float]] = {}
        for row, record in json_lines(path):
            prompt_id = id_field(record, ID_FIELD, source, row)
            text = text_field(record, TEXT_FIELD, source, row)
            score = number_field(record, SCORE_FIELD, source, row)
            if not 0.0 <= score <= 1.0:
                if not clip_scores:
                    raise InputError(f"score must be in [0, 1], got {score} ({{option}} "
                                     "clips it into [0, 1])", source=source, row=row,
                                     column=SCORE_FIELD, option="clip_scores")
                score = min(max(score, 0.0), 1.0)
            numbers = [number_field(record, name, source, row) for name in (*TOKEN_FIELDS,
                                                                             COST_FIELD)]
            for name, value in zip((*TOKEN_FIELDS, COST_FIELD), numbers):
                if value < 0:
                    raise InputError(f"must be >= 0, got {value}", source=source, row=row,
                                     column=name)
            index = prompt_rows.setdefault(prompt_id, len(texts))
            if index == len(texts):
                texts.append(text)
                first_seen.append(source)
            elif text != texts[index]:
                raise InputError(f"question of {prompt_id!r} differs from its text in "
                                 f"{first_seen[index]}", source=source, row=row,
                                 column=TEXT_FIELD)
            if index in results:
                raise InputError(f"prompt id {prompt_id!r} appears twice in this file",
                                 source=source, row=row, column=ID_FIELD)
            results[index] = (score, numbers[0], numbers[1], numbers[2])
        per_model.append(results)
    n, m = len(texts), len(files)
    values = np.full((n, m, 4), np.nan)
    for j, results in enumerate(per_model):
        for i, result in results.items():
            values[i, j] = result
    model_ids = tuple(Path(p).stem for p in files)
    prompt_ids = tuple(prompt_rows)
    tokens = values[:, :, 1:3]
    models = tuple(Model(model_id, *_fitted_prices(tokens[:, j], values[:, j, 3]))
                   for j, model_id in enumerate(model_ids))
    return PublicBenchmark(
        name="per-model", prompt_ids=prompt_ids, texts=tuple(texts),
        groups=tuple(p.rsplit("_", 1)[0] for p in prompt_ids), model_ids=model_ids,
        scores=values[:, :, 0], tokens=tokens, models=models,
        costs=values[:, :, 3],
    )


def _result_files(
    paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]]
) -> list[Path]:
    if isinstance(paths, (str, os.PathLike)):
        root = existing_source(paths, folder=False)
        if not root.is_dir():
            return [root]
        files = sorted(root.glob("*.jsonl"))
        if not files:
            raise InputError("holds no .jsonl result files", source=os.fspath(root))
        return files
    files = [Path(p) for p in paths]
    if not files:
        raise InputError("names no result files", source="paths")
    stems = [f.stem for f in files]
    for i, stem in enumerate(stems):
        if stem in stems[:i]:
            raise InputError(f"names model {stem!r} twice", source=os.fspath(files[i]))
    return files


def _fitted_prices(tokens: np.ndarray, costs: np.ndarray) -> tuple[float, float]:
    """Input and output price per 1M tokens that best explain the calls' costs, >= 0."""
    known = ~np.isnan(costs)
    prices, *_ = np.linalg.lstsq(tokens[known], costs[known] * TOKENS_PER_PRICE_UNIT,
                                 rcond=None)
    # Prices in the files are round numbers of USD per 1M tokens: drop the last bits of
    # floating-point noise the solve leaves, keeping 9 significant digits.
    input_price, output_price = (float(f"{max(float(p), 0.0):.9g}") for p in prices)
    return input_price, output_price


def price_error(benchmark: PublicBenchmark) -> float:
    """The largest relative difference between a recorded call cost and the cost of its
    tokens at the recovered prices (0 when the publisher priced every call by its tokens)."""
    if benchmark.costs is None or benchmark.tokens is None or benchmark.models is None:
        raise ValueError("the benchmark has no recorded costs")
    prices = np.array([[m.input_price, m.output_price] for m in benchmark.models])
    priced = (benchmark.tokens * prices).sum(axis=2) / TOKENS_PER_PRICE_UNIT
    known = ~np.isnan(benchmark.costs)
    scale = np.maximum(np.abs(benchmark.costs[known]), 1e-12)
    return float((np.abs(priced[known] - benchmark.costs[known]) / scale).max(initial=0.0))
