"""The publishers' lists of prompts found in their own training data, to leave out."""

from __future__ import annotations

import os

from solvane.public_data.json_lines import json_lines, text_field

CONTAMINATED_FILE = "contaminated_prompts.jsonl"


def contaminated_prompts(path: str | os.PathLike[str]) -> set[str]:
    """The ``eval_prompt`` texts of a contamination list, stripped of surrounding blanks.

    Prompts are matched by text rather than by the list's ``eval_idx``: an index silently
    points at another question once a file is filtered or reordered, a text does not.
    """
    source = os.fspath(path)
    return {text_field(record, "eval_prompt", source, row).strip()
            for row, record in json_lines(source)}
