"""Public router benchmarks read into the package's own tables.

Three publishers' formats (see the docs' results page for where to download them):

- ``mmlu``: a folder with ``responses/mmlu_<subject>.csv`` (the column ``prompt`` and one
  True/False column per model) and ``contaminated_prompts.jsonl``; :func:`read_mmlu`.
- ``per-model``: one JSON Lines file per model with every call's question, score, tokens
  and cost; :func:`read_per_model_results`.
- ``mt-bench``: ``question.jsonl`` and ``judgements.jsonl`` with a judge's 1 to 10 scores;
  :func:`read_mt_bench`.

Each reader returns a :class:`PublicBenchmark`; :func:`write_tables` writes its prompts,
outcomes and, where known, prices and tokens as the files ``solvane embed``, ``solvane
train`` and ``solvane evaluate`` read. :func:`held_out_mask` is the documented split by a
hash of each prompt's text within its group. Needs the ``train`` extra (pyarrow).
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

from solvane.public_data.benchmark import (
    MODELS_FILE,
    OUTCOMES_FILE,
    PROMPTS_FILE,
    TOKENS_FILE,
    PublicBenchmark,
    held_out_mask,
    write_tables,
)
from solvane.public_data.mmlu import read_mmlu
from solvane.public_data.mt_bench import read_mt_bench
from solvane.public_data.per_model_results import price_error, read_per_model_results

READERS: dict[str, Callable[..., PublicBenchmark]] = {
    "mmlu": read_mmlu, "per-model": read_per_model_results, "mt-bench": read_mt_bench,
}
FORMATS = tuple(READERS)


def read_benchmark(format: str, source: str | os.PathLike[str], **options: Any) -> PublicBenchmark:
    """Reads ``source`` in one of ``FORMATS`` with that reader's options."""
    if format not in READERS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, got {format!r}")
    return READERS[format](source, **options)


__all__ = [
    "FORMATS", "MODELS_FILE", "OUTCOMES_FILE", "PROMPTS_FILE", "TOKENS_FILE", "PublicBenchmark",
    "held_out_mask", "price_error", "read_benchmark", "read_mmlu", "read_mt_bench",
    "read_per_model_results", "write_tables",
]
