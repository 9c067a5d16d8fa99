"""Routes as Arrow tables and embedding columns as arrays."""

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from conftest import engine32

from solvane.arrow import embedding_matrix, routes_table
from solvane.errors import InputError


def test_routes_table_round_trips_through_parquet(tmp_path):
    engine = engine32()
    rows = np.random.default_rng(2).standard_normal((50, 4)).astype(np.float32)
    models = ["local-model", "openai/gpt-4"]
    columns = engine.route_batch_arrays(rows, 0.2, models, 3)
    pq.write_table(routes_table(columns, engine.get_supported_models(), list(range(50))),
                   tmp_path / "routes.parquet")
    table = pq.read_table(tmp_path / "routes.parquet")
    assert table.column_names == ["prompt_id", "model_id", "cluster_id", "cluster_distance",
                                  "alternatives"]
    assert pa.types.is_dictionary(table.schema.field("model_id").type)
    expected = [
        {"prompt_id": i, "model_id": r.selected_model, "cluster_id": r.cluster_id,
         "cluster_distance": r.cluster_distance, "alternatives": list(r.alternatives)}
        for i, r in enumerate(engine.route_batch(rows, 0.2, models))
    ]
    assert table.to_pylist() == expected


def test_no_eligible_model_is_null_and_no_alternatives_no_column():
    engine = engine32()
    columns = engine.route_batch_arrays(np.eye(4, dtype=np.float32)[:3], 0.5, ["nobody"])
    table = routes_table(columns, engine.get_supported_models())
    assert table.column_names == ["model_id", "cluster_id", "cluster_distance"]
    assert table.column("model_id").to_pylist() == [None] * 3


@pytest.mark.parametrize(
    "column, message",
    [
        (pa.array([[1.0, 2.0], [1.0]]),
         "row 8, column 'embedding': has 1 values where the first row has 2"),
        (pa.array([[1.0, 2.0], None]), "row 8, column 'embedding': has no embedding"),
        (pa.array([[1.0, 2.0], [1.0, None]]), "row 8, column 'embedding': holds a null value"),
        (pa.array([1.0, 2.0]), "column 'embedding': must hold lists of numbers, not double"),
    ],
    ids=["ragged", "null-row", "null-value", "not-lists"],
)
def test_embedding_column_errors_name_the_row(column, message):
    with pytest.raises(InputError) as excinfo:
        embedding_matrix(column, source="logs.parquet", first_row=7)
    assert str(excinfo.value) == f"logs.parquet, {message}"


@pytest.mark.parametrize(
    "column",
    [pa.array([[1, 2], [3, 4]], type=pa.list_(pa.int64())),
     pa.array([[1, 2], [3, 4]], type=pa.large_list(pa.float32())),
     pa.FixedSizeListArray.from_arrays(pa.array([1.0, 2.0, 3.0, 4.0]), 2),
     pa.chunked_array([pa.array([[1.0, 2.0]]), pa.array([[3.0, 4.0]])])],
    ids=["list-int", "large-list", "fixed-size", "chunked"],
)
def test_embedding_column_kinds(column):
    assert embedding_matrix(column).tolist() == [[1, 2], [3, 4]]
