"""The input readers give the same data from every format they accept."""

import json

import numpy as np
import pyarrow as pa
import pyarrow.csv
import pyarrow.parquet
import pytest

from solvane import InputError, Model
from solvane.tables import read_embeddings, read_models, read_outcomes, score_matrix

EMBEDDINGS = np.array([[0.5, -1.0, 2.0], [1.0, 0.0, 0.25], [3.0, 1.5, -0.5]])
PROMPT_IDS = ["p0", "p1", "p2"]
MODELS = [Model("acme/large", 10.0, 30.0), Model("acme/small", 0.1, 0.3)]
# (prompt, model, score); p1 has no outcome for acme/large.
OUTCOMES = [("p0", "acme/large", 1.0), ("p0", "acme/small", 0.0), ("p1", "acme/small", 0.5),
            ("p2", "acme/large", 0.25), ("p2", "acme/small", 1.0)]


def write_table(path, rows):
    table = pa.Table.from_pylist(rows)
    if path.suffix == ".parquet":
        pyarrow.parquet.write_table(table, path)
    elif path.suffix == ".csv":
        pyarrow.csv.write_csv(table, path)
    elif path.suffix == ".json":
        path.write_text(json.dumps(rows))
    else:
        path.write_text("".join(json.dumps(row) + "\n" for row in rows))
    return path


@pytest.mark.parametrize("suffix", [".parquet", ".jsonl"])
def test_embedding_tables_keep_their_prompt_ids(tmp_path, suffix):
    rows = [{"prompt_id": p, "embedding": e} for p, e in zip(PROMPT_IDS, EMBEDDINGS.tolist())]
    embeddings = read_embeddings(write_table(tmp_path / f"e{suffix}", rows))
    assert embeddings.prompt_ids == PROMPT_IDS
    np.testing.assert_array_equal(embeddings.matrix, EMBEDDINGS)


def test_npy_rows_are_the_prompt_ids(tmp_path):
    np.save(tmp_path / "e.npy", EMBEDDINGS.astype(np.float32))
    embeddings = read_embeddings(tmp_path / "e.npy")
    assert embeddings.prompt_ids == ["0", "1", "2"]
    np.testing.assert_array_equal(embeddings.matrix, EMBEDDINGS)


@pytest.mark.parametrize("outcome_suffix", [".parquet", ".csv", ".jsonl"])
@pytest.mark.parametrize("model_suffix", [".csv", ".json", ".parquet"])
def test_outcomes_in_long_form_become_a_score_matrix(tmp_path, outcome_suffix, model_suffix):
    rows = [{"prompt_id": p, "embedding": e} for p, e in zip(PROMPT_IDS, EMBEDDINGS.tolist())]
    embeddings = read_embeddings(write_table(tmp_path / "e.jsonl", rows))
    outcome_path = write_table(
        tmp_path / f"o{outcome_suffix}",
        [{"prompt_id": p, "model_id": m, "score": s} for p, m, s in OUTCOMES],
    )
    model_path = write_table(
        tmp_path / f"m{model_suffix}",
        [{"model_id": m.model_id, "input_price": m.input_price, "output_price": m.output_price}
         for m in MODELS],
    )
    models = read_models(model_path)
    assert models == MODELS
    scores = score_matrix(embeddings, read_outcomes(outcome_path), [m.model_id for m in models],
                          outcomes_source=str(outcome_path))
    np.testing.assert_array_equal(scores, [[1.0, 0.0], [np.nan, 0.5], [0.25, 1.0]])


def test_numeric_looking_ids_match_npy_rows_and_keep_leading_zeros(tmp_path):
    np.save(tmp_path / "e.npy", EMBEDDINGS)
    path = tmp_path / "o.csv"
    path.write_text("prompt_id,model_id,score\n2,007,1\n0,007,0\n")
    outcomes = read_outcomes(path)
    assert outcomes.column("model_id").to_pylist() == ["007", "007"]
    scores = score_matrix(read_embeddings(tmp_path / "e.npy"), outcomes, ["007"],
                          outcomes_source=str(path))
    np.testing.assert_array_equal(scores[:, 0], [0.0, np.nan, 1.0])


def test_a_duplicate_names_both_rows(tmp_path):
    np.save(tmp_path / "e.npy", EMBEDDINGS)
    path = tmp_path / "o.csv"
    path.write_text("prompt_id,model_id,score\n1,a/x,1\n0,a/x,0\n2,a/x,1\n0,a/x,1\n0,a/x,1\n")
    with pytest.raises(InputError) as caught:
        score_matrix(read_embeddings(tmp_path / "e.npy"), read_outcomes(path), ["a/x"],
                     outcomes_source=str(path))
    assert str(caught.value) == (
        f"{path}, row 4, column 'model_id': duplicate outcome for prompt '0' and model 'a/x' "
        "(first at row 2)"
    )
