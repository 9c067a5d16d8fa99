"""A public benchmark read into the package's own tables: prompts with their text, one score
per prompt and model, and, where the publisher gives them, tokens and prices of every call."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
from collections.abc import Iterable, Sequence
from pathlib import Path

import numpy as np
import numpy.typing as npt

from solvane.checkpoints import Model
from solvane.errors import InputError

PROMPTS_FILE = "prompts.jsonl"
OUTCOMES_FILE = "outcomes.jsonl"
MODELS_FILE = "models.csv"
TOKENS_FILE = "tokens.jsonl"


@dataclasses.dataclass(frozen=True)
class PublicBenchmark:
    """Prompts (rows) and models (columns) of a public benchmark.

    ``prompt_ids`` are stable names documented per format (for example ``anatomy/12``, the
    12th question of ``mmlu_anatomy.csv``); ``groups`` name each prompt's subject, source data
    set or category, which splits keep together. ``scores`` (n, m) hold each model's score in
    [0, 1], NaN where the model has no result. ``tokens`` (n, m, 2) hold input and output
    tokens of each call and ``models`` the prices, where the files carry them (None
    otherwise: prices are then the user's to state), and ``costs`` (n, m) the recorded USD
    of each call where the files carry them. ``excluded`` counts the prompts left out as
    contaminated.
    """

    name: str
    prompt_ids: tuple[str, ...]
    texts: tuple[str, ...]
    groups: tuple[str, ...]
    model_ids: tuple[str, ...]
    scores: npt.NDArray[np.float64]
    tokens: npt.NDArray[np.float64] | None = None
    models: tuple[Model, ...] | None = None
    excluded: int = 0
    costs: npt.NDArray[np.float64] | None = None

    def __len__(self) -> int:
        return len(self.prompt_ids)

    def subset(self, rows: npt.ArrayLike) -> PublicBenchmark:
        """The prompts at ``rows`` (indices or a boolean mask), in that order."""
        index = np.arange(len(self))[np.asarray(rows)]
        return dataclasses.replace(
            self,
            prompt_ids=tuple(self.prompt_ids[i] for i in index),
            texts=tuple(self.texts[i] for i in index),
            groups=tuple(self.groups[i] for i in index),
            scores=self.scores[index],
            tokens=None if self.tokens is None else self.tokens[index],
            costs=None if self.costs is None else self.costs[index],
        )

    def with_prices(self, models: Sequence[Model]) -> PublicBenchmark:
        """The benchmark with the prices of ``models`` (every one of its models, by id)."""
        by_id = {m.model_id: m for m in models}
        missing = [m for m in self.model_ids if m not in by_id]
        if missing:
            raise ValueError(f"no price for model {missing[0]!r}")
        return dataclasses.replace(self, models=tuple(by_id[m] for m in self.model_ids))


def existing_source(path: str | os.PathLike[str], *, folder: bool = True) -> Path:
    """The publisher's folder (or, unless ``folder``, file) at ``path``; a path that names
    nothing is refused as such, not as a folder without the files looked for in it."""
    source = Path(path)
    if not source.exists():
        raise InputError("does not exist", source=os.fspath(path))
    if folder and not source.is_dir():
        raise InputError("is a file, not a folder", source=os.fspath(path))
    return source


def held_out_mask(
    texts: Sequence[str], groups: Sequence[str], held_out_share: float
) -> npt.NDArray[np.bool_]:
    """True for the prompts held out: within each group, the ``held_out_share`` of its prompts
    whose text has the lowest SHA-256 digest.

    A group of n distinct texts holds out ``round(held_out_share * n)`` of them: the nearest
    whole count (8 at 0.2 hold out 2, 6 at 0.2 hold out 1), a half to the even count as
    Python rounds (5 at 0.5 hold out 2, 7 at 0.5 hold out 4). Each group is rounded alone, so
    the total can differ from the share of all prompts.

    The split depends on the texts alone, not on file order or a random state, so anyone with
    the same files gets the same split; a text that appears twice in a group lands on one side.
    """
    if not 0.0 < held_out_share < 1.0:
        raise ValueError(f"held_out_share must lie in (0, 1), got {held_out_share}")
    digests = [hashlib.sha256(text.encode("utf-8")).hexdigest() for text in texts]
    held = np.zeros(len(texts), dtype=bool)
    members: dict[str, list[int]] = {}
    for i, group in enumerate(groups):
        members.setdefault(group, []).append(i)
    for rows in members.values():
        distinct = sorted({digests[i] for i in rows})
        cut = set(distinct[: int(round(held_out_share * len(distinct)))])
        for i in rows:
            held[i] = digests[i] in cut
    return held


def write_tables(benchmark: PublicBenchmark, folder: str | os.PathLike[str]) -> list[Path]:
    """Writes the package's table files into ``folder`` (which must exist) and returns them.

    ``prompts.jsonl`` (prompt_id, text: the input of ``solvane embed``), ``outcomes.jsonl``
    (prompt_id, model_id, score; one row per scored pair), and where known ``models.csv``
    (model_id, input_price, output_price in USD per 1M tokens) and ``tokens.jsonl``
    (prompt_id, model_id, input_tokens, output_tokens).
    """
    root = Path(folder)
    written = [root / PROMPTS_FILE, root / OUTCOMES_FILE]
    _write_json_lines(written[0], ({"prompt_id": p, "text": t}
                                   for p, t in zip(benchmark.prompt_ids, benchmark.texts)))
    rows, columns = np.nonzero(~np.isnan(benchmark.scores))
    _write_json_lines(written[1], ({"prompt_id": benchmark.prompt_ids[i],
                                    "model_id": benchmark.model_ids[j],
                                    "score": float(benchmark.scores[i, j])}
                                   for i, j in zip(rows, columns)))
    if benchmark.models is not None:
        lines = ["model_id,input_price,output_price"] + [
            f"{_csv_field(m.model_id)},{m.input_price!r},{m.output_price!r}"
            for m in benchmark.models]
        written.append(root / MODELS_FILE)
        written[-1].write_text("\n".join(lines) + "\n", encoding="utf-8")
    if benchmark.tokens is not None:
        tokens = benchmark.tokens
        written.append(root / TOKENS_FILE)
        _write_json_lines(written[-1], ({"prompt_id": benchmark.prompt_ids[i],
                                         "model_id": benchmark.model_ids[j],
                                         "input_tokens": int(tokens[i, j, 0]),
                                         "output_tokens": int(tokens[i, j, 1])}
                                        for i, j in zip(rows, columns)))
    return written


def _csv_field(value: str) -> str:
    if any(c in value for c in ',"\n'):
        return '"' + value.replace('"', '""') + '"'
    return value


def _write_json_lines(path: Path, rows: Iterable[dict[str, object]]) -> None:
    with open(path, "w", encoding="utf-8") as file:
        for row in rows:
            file.write(json.dumps(row, ensure_ascii=False) + "\n")
