"""The checkpoint format page says what the engine does: its examples and messages are checked.

The messages are taken from the page as written (in backticks) and filled the way the page
says; a page that drifts from the engine fails here.
"""

import json
import math
import pathlib
import re

import pytest
from handpack import pack

import solvane_core_ext as ext

PAGE = pathlib.Path(__file__).parents[2] / "docs" / "checkpoint-format.md"
TEXT = PAGE.read_text()


def blocks(language: str) -> list[str]:
    return re.findall(rf"^```{language}[^\n]*\n(.*?)^```$", TEXT, re.S | re.M)


def minimal_document() -> dict:
    return json.loads(blocks("json")[0])


def hex_listing() -> bytes:
    (listing,) = re.findall(r'^```text title="minimal.msgpack"\n(.*?)^```$', TEXT, re.S | re.M)
    return bytes.fromhex("".join(line.partition("#")[0] for line in listing.splitlines()))


def test_minimal_json_loads_and_is_written_back_as_shown():
    minimal, written = blocks("json")
    checkpoint = ext.SolvaneCheckpoint.from_json_string(minimal)
    checkpoint.validate()
    assert checkpoint.to_json_string() == written.rstrip("\n")


def test_minimal_msgpack_listing_is_the_minimal_json_checkpoint():
    data = hex_listing()
    assert f"{len(data)} bytes" in TEXT
    checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(data)
    checkpoint.validate()
    assert checkpoint.to_json_string() == ext.SolvaneCheckpoint.from_json_string(
        blocks("json")[0]
    ).to_json_string()


def documented(template: str, *values) -> str:
    """The page's message with its {} fields filled; the template must be on the page."""
    assert f"`{template}`" in TEXT, template
    return template.format(*values)


def with_model(**changes) -> dict:
    document = minimal_document()
    document["models"][0].update(changes)
    return document


def with_key(section: str, key: str, value) -> dict:
    document = minimal_document()
    if section:
        document[section][key] = value
    else:
        document[key] = value
    return document


def without(key: str) -> dict:
    document = minimal_document()
    del document[key]
    return document


def second_model(**changes) -> dict:
    document = minimal_document()
    document["models"].append({**document["models"][0], "model_id": "example/second", **changes})
    return document


JSON_CASES = [
    ("rule 1", with_key("clustering", "n_clusters", 0),
     ("n_clusters must be positive, got {}", 0)),
    ("rule 2", with_key("embedding", "dtype", "Float32"),
     ("dtype must be 'float32' or 'float64', got '{}'", "Float32")),
    ("rule 6", with_key("", "models", []), ("models array cannot be empty",)),
    ("rule 7", second_model(error_rates=[0.5, 0.5]),
     ("Model {} error_rates size ({}) does not match n_clusters ({})", 1, 2, 1)),
    ("rule 8 above 1", with_model(error_rates=[1.5]),
     ("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", 0, 0, 1.5)),
    ("rule 9", with_model(cost_per_1m_input_tokens=-1),
     ("Model {} cost_per_1m_input_tokens ({}) must be non-negative", 0, -1)),
    ("rule 10 before rule 7 of the next model",
     {**second_model(error_rates=[]), "models": [
         {**minimal_document()["models"][0], "cost_per_1m_output_tokens": 1e20},
         {**minimal_document()["models"][0], "cost_per_1m_output_tokens": -0.1},
         {**minimal_document()["models"][0], "error_rates": []}]},
     ("Model {} cost_per_1m_output_tokens ({}) must be non-negative", 1, -0.1)),
    ("missing centers", without("cluster_centers"), ("Missing required field: cluster_centers",)),
    ("empty centers", with_key("", "cluster_centers", []),
     ("cluster_centers must be a non-empty array",)),
    ("null centers", with_key("", "cluster_centers", None),
     ("cluster_centers must be a non-empty array",)),
    ("row count", with_key("", "cluster_centers", [[1.0], [2.0]]),
     ("cluster_centers has {} rows but n_clusters is {}", 2, 1)),
    ("empty first row", with_key("", "cluster_centers", [[]]),
     ("cluster_centers[0] must be a non-empty array",)),
]


def two_rows(rows) -> dict:
    document = with_key("clustering", "n_clusters", 2)
    document["cluster_centers"] = rows
    document["models"][0]["error_rates"] = [0.25, 0.25]
    return document


JSON_CASES += [
    ("row not an array", two_rows([[1.0, 2.0], 5]), ("cluster_centers[{}] is not an array", 1)),
    ("ragged row", two_rows([[1.0, 2.0], [1.0, 2.0, 3.0]]),
     ("cluster_centers[{}] has {} columns but expected {}", 1, 3, 2)),
]


@pytest.mark.parametrize(
    "document, message", [c[1:] for c in JSON_CASES], ids=[c[0] for c in JSON_CASES]
)
def test_json_reader_messages_are_the_documented_ones(document, message):
    text = json.dumps(document)
    with pytest.raises(ValueError) as excinfo:
        ext.SolvaneCheckpoint.from_json_string(text)
    assert str(excinfo.value) == documented(*message)


def msgpack_document(**centers) -> dict:
    document = minimal_document()
    document["cluster_centers"] = {"rows": 1, "cols": 2, "data": bytes(8), **centers}
    return document


MSGPACK_CASES = [
    ("missing centers", without("cluster_centers"), ("Missing required field: cluster_centers",)),
    ("missing data", {**minimal_document(), "cluster_centers": {"rows": 1, "cols": 2}},
     ("cluster_centers must contain rows, cols, and data fields",)),
    ("zero columns", msgpack_document(cols=0),
     ("cluster_centers dimensions must be positive: rows={}, cols={}", 1, 0)),
    ("row count", msgpack_document(rows=2, data=bytes(16)),
     ("cluster_centers rows ({}) does not match n_clusters ({})", 2, 1)),
    ("data not bin", msgpack_document(data=[0.5, 0.25]),
     ("cluster_centers data must be BIN type",)),
    ("float32 width", msgpack_document(data=bytes(16)),
     ("cluster_centers data size mismatch: expected {} bytes, got {}", 8, 16)),
    ("float64 width", {**msgpack_document(), "embedding": {"model": "m", "dtype": "float64"}},
     ("cluster_centers data size mismatch: expected {} bytes, got {}", 16, 8)),
]


@pytest.mark.parametrize(
    "document, message", [c[1:] for c in MSGPACK_CASES], ids=[c[0] for c in MSGPACK_CASES]
)
def test_msgpack_reader_messages_are_the_documented_ones(document, message):
    with pytest.raises(ValueError) as excinfo:
        ext.SolvaneCheckpoint.from_msgpack_bytes(pack(document))
    assert str(excinfo.value) == documented(*message)


@pytest.mark.parametrize(
    "document, message",
    [
        pytest.param({**msgpack_document(), "embedding": {"model": "m", "dtype": "float16"}},
                     ("dtype must be 'float32' or 'float64', got '{}'", "float16"), id="rule 2"),
        pytest.param({**msgpack_document(), "models": []}, ("models array cannot be empty",),
                     id="rule 6"),
        pytest.param({**msgpack_document(), "models": with_model(error_rates=[math.nan])["models"]},
                     ("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", 0, 0, "nan"),
                     id="rule 8 NaN"),
    ],
)
def test_msgpack_loads_unvalidated_until_validate(document, message):
    checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(pack(document))
    with pytest.raises(ValueError) as excinfo:
        checkpoint.validate()
    assert str(excinfo.value) == documented(*message)


def test_missing_required_keys_raise_the_documented_types():
    document = without("models")
    with pytest.raises(IndexError):
        ext.SolvaneCheckpoint.from_msgpack_bytes(pack(document))
    with pytest.raises(RuntimeError) as excinfo:
        ext.SolvaneCheckpoint.from_json_string(json.dumps(document))
    assert str(excinfo.value) in TEXT
