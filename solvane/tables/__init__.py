"""Reading and checking the input files: embeddings, outcomes and the model table.

Every reader checks its file completely before returning and refuses bad input with one
[`InputError`][solvane.errors.InputError] naming the file, the row and the column. Rows of table
files (Parquet, CSV, JSON Lines) are counted from 1 in file order, so row N of a JSON Lines
file is its line N (a blank line between rows is refused, as it would shift the count); rows
of a ``.npy`` file are counted from 0, as they are the prompt ids when no record lists them.

Formats:

- embeddings: ``.npy`` holding an (n, d) array, row i = the prompt id its record
  (``FILE.npy.json``, written by ``solvane embed``) lists at i, or i without a record; or a
  Parquet or JSON Lines table with the columns ``prompt_id`` (integers or strings) and
  ``embedding`` (a list of floats).
- outcomes, long form: Parquet, CSV or JSON Lines with ``prompt_id``, ``model_id`` and
  ``score`` (in [0, 1], 1 = right or best answer); one row per evaluated (prompt, model).
- models: CSV, JSON (a list of objects) or Parquet with ``model_id``, ``input_price`` and
  ``output_price`` (USD per 1M tokens).
"""

from solvane.tables.arrays import check_training_arrays
from solvane.tables.columns import FloatArray, as_float_matrix
from solvane.tables.embeddings import EMBEDDING_SUFFIXES, Embeddings, read_embeddings
from solvane.tables.models import MODEL_COLUMNS, MODEL_SUFFIXES, read_models
from solvane.tables.outcomes import OUTCOME_COLUMNS, OUTCOME_SUFFIXES, read_outcomes, score_matrix
from solvane.tables.tokens import TOKEN_COLUMNS, read_token_counts

__all__ = [
    "EMBEDDING_SUFFIXES",
    "MODEL_COLUMNS",
    "MODEL_SUFFIXES",
    "OUTCOME_COLUMNS",
    "OUTCOME_SUFFIXES",
    "TOKEN_COLUMNS",
    "Embeddings",
    "FloatArray",
    "as_float_matrix",
    "check_training_arrays",
    "read_embeddings",
    "read_models",
    "read_outcomes",
    "read_token_counts",
    "score_matrix",
]
