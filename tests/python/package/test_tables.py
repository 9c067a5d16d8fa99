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


# A JSON Lines file of several blocks of Arrow's reader (1 MiB each), where a row number
# counted within a block would name the wrong line.
LONG = 12_000
LONG_ROWS = [json.dumps({"prompt_id": i, "embedding": [0.125 * (i % 7) + 0.5] * 8}) + "\n"
             for i in range(LONG)]

# Each case: the line replaced (from 1), its new text, the refusal after the file's name.
BAD_LINES = {
    "a line that is no JSON": (
        10_001, "not json\n", "row 10001: cannot read: JSON parse error: Invalid value."),
    "a value of another type": (
        9_501, '{"prompt_id": "x", "embedding": [1, 2, 3, 4, 5, 6, 7, 8]}\n',
        "row 9501: cannot read: JSON parse error: Column(/prompt_id) changed from number to "
        "string"),
    "a NaN far into the file": (
        1_501, '{"prompt_id": 1500, "embedding": [NaN, 1, 2, 3, 4, 5, 6, 7]}\n',
        "row 1501, column 'embedding': embedding holds NaN or infinite values"),
    "a blank line": (301, "\n", "row 301: blank line (JSON Lines holds one JSON object per line)"),
    "a blank first line": (1, " \r\n",
                           "row 1: blank line (JSON Lines holds one JSON object per line)"),
    "a short row": (
        11_999, '{"prompt_id": 11998, "embedding": [1, 2]}\n',
        "row 11999, column 'embedding': embedding has 2 values, row 1 has 8"),
    "a repeated prompt id": (
        7_001, '{"prompt_id": 3, "embedding": [1, 2, 3, 4, 5, 6, 7, 8]}\n',
        "row 7001, column 'prompt_id': duplicate prompt id '3' (first at row 4)"),
}


@pytest.mark.parametrize("line, text, message", BAD_LINES.values(), ids=BAD_LINES.keys())
def test_a_bad_json_line_is_named_by_its_line_number(tmp_path, line, text, message):
    rows = list(LONG_ROWS)
    rows[line - 1] = text
    path = tmp_path / "e.jsonl"
    path.write_text("".join(rows))
    with pytest.raises(InputError) as caught:
        read_embeddings(path)
    assert str(caught.value) == f"{path}, {message}"


def test_blank_lines_at_the_end_of_a_json_lines_file_are_no_rows(tmp_path):
    path = tmp_path / "e.jsonl"
    path.write_text("".join(LONG_ROWS[:5]) + "\n \n")
    assert len(read_embeddings(path)) == 5


def test_a_bad_outcome_line_is_named_by_its_line_number(tmp_path):
    rows = [json.dumps({"prompt_id": i, "model_id": "a/x", "score": 1}) + "\n"
            for i in range(LONG * 3)]
    rows[30_000] = '{"prompt_id": 30000, "model_id": "a/x", "score": }\n'
    path = tmp_path / "o.jsonl"
    path.write_text("".join(rows))
    with pytest.raises(InputError) as caught:
        read_outcomes(path)
    assert str(caught.value) == f"{path}, row 30001: cannot read: JSON parse error: Invalid value."


@pytest.mark.parametrize("suffix, where", [
    (".npy", "row 7"),  # rows of a .npy are the prompt ids, from 0
    (".jsonl", "row 8, column 'embedding'"),  # line 8 holds prompt 7
])
@pytest.mark.parametrize("bad_row, message", [
    ([np.nan, 1.0, 1.0], "embedding holds NaN or infinite values"),
    ([0.0, 0.0, 0.0], "an all-zero embedding has no direction to normalise"),
], ids=["NaN", "all zero"])
def test_nan_and_all_zero_embeddings_are_numbered_alike(tmp_path, suffix, where, bad_row,
                                                         message):
    matrix = np.ones((10, 3))
    matrix[7] = bad_row
    path = tmp_path / f"e{suffix}"
    if suffix == ".npy":
        np.save(path, matrix)
    else:
        write_table(path, [{"prompt_id": f"p{i}", "embedding": e}
                           for i, e in enumerate(matrix.tolist())])
    with pytest.raises(InputError) as caught:
        read_embeddings(path).check_directions()
    assert str(caught.value) == f"{path}, {where}: {message}"
