"""Messages that quote bytes which are not text keep their exception type and their whole text.

Bytes that are not valid UTF-8 read as \\xNN and a NUL as \\x00; every other message, and
every non-ASCII character, arrives unchanged.
"""

import json

import pytest
from conftest import MODEL_IDS, center, checkpoint, checkpoint_dict, msgpack_bytes

import solvane_core_ext as ext

PARSE = "[json.exception.parse_error.101] parse error at line 1, "
# Greek and Chinese: valid UTF-8 that must never be escaped.
NON_ASCII_ID = "κόσμος/中文模型"


def invalid_literal(column: int, last_read: str) -> str:
    return (
        f"{PARSE}column {column}: syntax error while parsing value - invalid literal; "
        f"last read: '{last_read}'"
    )


def with_model_id(model_id, doc=None) -> dict:
    doc = doc or checkpoint_dict()
    doc["models"][2] = dict(doc["models"][2], model_id=model_id)
    return doc


def with_embedding(**fields) -> dict:
    doc = checkpoint_dict()
    doc["embedding"] = dict(doc["embedding"], **fields)
    return doc


def write(directory, name: str, content: bytes) -> str:
    """A file of the case's own, beside (not over) the files the paths with a NUL point at."""
    (directory / "input").mkdir()
    path = directory / "input" / name
    path.write_bytes(content)
    return str(path)


# (id, call given a temporary directory, exception, exact text; "{d}" is the directory).
# bytes in a MessagePack document travel as bin, which the reader takes as a string.
CASES = [
    (
        "two-byte-order-marks",
        lambda d: ext.SolvaneCheckpoint.from_json_string(
            "\ufeff\ufeff" + json.dumps(checkpoint_dict())
        ),
        RuntimeError,
        invalid_literal(4, "\ufeff\\xef"),
    ),
    (
        "byte-order-mark-after-a-blank",
        lambda d: ext.SolvaneCheckpoint.from_json_string(" \ufeff" + json.dumps(checkpoint_dict())),
        RuntimeError,
        invalid_literal(2, " \\xef"),
    ),
    (
        "half-a-character",
        lambda d: ext.SolvaneCheckpoint.from_json_string("é"),
        RuntimeError,
        invalid_literal(1, "\\xc3"),
    ),
    (
        "msgpack-under-a-json-name",
        lambda d: ext.load_checkpoint(write(d, "ckpt.json", checkpoint().to_msgpack_bytes())),
        RuntimeError,
        invalid_literal(1, "\\x87"),
    ),
    (
        "json-file-with-0xff",
        lambda d: ext.load_checkpoint(write(d, "ckpt.json", b'{"version": "2\xff"}')),
        RuntimeError,
        f"{PARSE}column 15: syntax error while parsing value - invalid string: ill-formed UTF-8 "
        "byte; last read: '\"2\\xff'",
    ),
    (
        "dtype-with-a-nul-validated",
        lambda d: ext.SolvaneCheckpoint.from_json_string(
            json.dumps(with_embedding(dtype="float32\0x"))
        ),
        ValueError,
        "dtype must be 'float32' or 'float64', got 'float32\\x00x'",
    ),
    (
        "dtype-with-a-nul-engine",
        lambda d: ext.Solvane32.from_checkpoint(
            ext.SolvaneCheckpoint.from_msgpack_bytes(
                msgpack_bytes(with_embedding(dtype="float32\0x"))
            )
        ),
        ValueError,
        "Solvane<float> requires float32 checkpoint, but checkpoint dtype is float32\\x00x",
    ),
    (
        "msgpack-model-id-not-utf8",
        lambda d: ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(with_model_id(b"m\xff"))),
        RuntimeError,
        "invalid UTF-8 in models[2].model_id",
    ),
    (
        "msgpack-version-not-utf8",
        lambda d: ext.load_checkpoint(
            write(d, "ckpt.msgpack", msgpack_bytes(checkpoint_dict(version=b"2.\xc3")))
        ),
        RuntimeError,
        "invalid UTF-8 in version",
    ),
    (
        "msgpack-dtype-not-utf8",
        lambda d: ext.SolvaneCheckpoint.from_msgpack_file(
            write(d, "ckpt.bin", msgpack_bytes(with_embedding(dtype=b"float32\xed\xa0\x80")))
        ),
        RuntimeError,
        "invalid UTF-8 in embedding.dtype",
    ),
    (
        "load-json-name-with-nul",
        lambda d: ext.load_checkpoint(f"{d}/ckpt.json\0anything"),
        RuntimeError,
        "Failed to open checkpoint file: {d}/ckpt.json\\x00anything",
    ),
    (
        # The whole name picks the reader: it ends in .json.
        "load-msgpack-name-with-nul",
        lambda d: ext.load_checkpoint(f"{d}/ckpt.msgpack\0.json"),
        RuntimeError,
        "Failed to open checkpoint file: {d}/ckpt.msgpack\\x00.json",
    ),
    (
        "load-msgpack-suffix-with-nul",
        lambda d: ext.load_checkpoint(f"{d}/ckpt.json\0.msgpack"),
        RuntimeError,
        "Failed to open msgpack file: {d}/ckpt.json\\x00.msgpack",
    ),
    (
        "from_json_file-with-nul",
        lambda d: ext.SolvaneCheckpoint.from_json_file(f"{d}/ckpt.json\0x"),
        RuntimeError,
        "Failed to open checkpoint file: {d}/ckpt.json\\x00x",
    ),
    (
        "from_msgpack_file-with-nul",
        lambda d: ext.SolvaneCheckpoint.from_msgpack_file(f"{d}/ckpt.msgpack\0x"),
        RuntimeError,
        "Failed to open msgpack file: {d}/ckpt.msgpack\\x00x",
    ),
    (
        "to_json_file-with-nul",
        lambda d: checkpoint().to_json_file(f"{d}/ckpt.json\0x"),
        RuntimeError,
        "Failed to open checkpoint file for writing: {d}/ckpt.json\\x00x",
    ),
    (
        "to_msgpack_file-with-nul",
        lambda d: checkpoint().to_msgpack_file(f"{d}/ckpt.msgpack\0x"),
        RuntimeError,
        "Failed to open msgpack file for writing: {d}/ckpt.msgpack\\x00x",
    ),
    (
        "non-ascii-path-unchanged",
        lambda d: ext.load_checkpoint(f"{d}/{NON_ASCII_ID.replace('/', '-')}.json"),
        RuntimeError,
        "Failed to open checkpoint file: {d}/" + NON_ASCII_ID.replace("/", "-") + ".json",
    ),
    (
        "non-ascii-model-id-unchanged",
        lambda d: ext.Solvane32.from_checkpoint(
            ext.SolvaneCheckpoint.from_msgpack_bytes(
                msgpack_bytes(with_model_id(NON_ASCII_ID, with_short_rates()))
            )
        ).route(center(2), models=[NON_ASCII_ID]),
        ValueError,
        f"cluster_id 2 is out of bounds for model '{NON_ASCII_ID}' which has 2 error rates",
    ),
]


def with_short_rates() -> dict:
    doc = checkpoint_dict()
    for model in doc["models"]:
        model["error_rates"] = [0.5, 0.5]
    return doc


@pytest.mark.parametrize(
    "call, exc_type, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_message_keeps_its_type_and_whole_text(tmp_path, call, exc_type, text):
    # A file the path before the NUL would name exists: it must not be read.
    (tmp_path / "ckpt.json").write_text(checkpoint().to_json_string())
    (tmp_path / "ckpt.msgpack").write_bytes(checkpoint().to_msgpack_bytes())
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(exc_type) as excinfo:
        call(tmp_path)
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == text.format(d=tmp_path)
    # Nothing was created, and no file was replaced.
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name != "input"}
    assert after == before


def test_valid_non_ascii_text_loads_unchanged(tmp_path):
    doc = with_model_id(NON_ASCII_ID, with_embedding(model="嵌入/εμβέδωση"))
    for ck in (
        ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc)),
        ext.SolvaneCheckpoint.from_json_string(json.dumps(doc, ensure_ascii=False)),
    ):
        assert ck.models[2].model_id == NON_ASCII_ID
        assert ck.embedding_model == "嵌入/εμβέδωση"
        engine = ext.Solvane32.from_checkpoint(ck)
        assert engine.get_supported_models() == [*MODEL_IDS[:2], NON_ASCII_ID]
        result = engine.route(center(2), models=[NON_ASCII_ID])
        assert (result.selected_model, repr(result)) == (
            NON_ASCII_ID,
            f"<RouteResult32 model='{NON_ASCII_ID}' cluster=2>",
        )


def test_representations_show_ids_as_stored():
    # A repr is no message: a NUL in an id stays a NUL there.
    doc = with_model_id("local\0model")
    checkpoint_with_nul = ext.SolvaneCheckpoint.from_msgpack_bytes(msgpack_bytes(doc))
    engine = ext.Solvane32.from_checkpoint(checkpoint_with_nul)
    result = engine.route(center(2), models=["local\0model"])
    assert repr(result) == "<RouteResult32 model='local\0model' cluster=2>"
    explained = engine.explain(center(2), models=["local\0model"])
    assert repr(explained).startswith("<RouteExplanation32 model='local\0model' cluster=2 ")
    assert repr(explained.ranking[0]).startswith("<ModelScore model='local\0model' score=")
