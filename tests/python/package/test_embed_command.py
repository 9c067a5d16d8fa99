"""`solvane embed` on the real default model: the three prompt formats in, Parquet or .npy
out with the record, and bad input refused in one line before the model loads."""

import importlib.metadata
import importlib.util
import json
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from solvane.cli import main
from solvane.embedding import DEFAULT_MODEL
from solvane.embedding.record import read_record
from solvane.tables import read_embeddings

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None
        for m in ("onnxruntime", "tokenizers", "huggingface_hub")),
    reason='the embed extra is not installed (pip install "solvane-core[embed]")')

PROMPTS = [("a-1", "Write a haiku about autumn."), ("b-2", "What is 17 times 23?"),
           ("007", "Summarise the plot of Hamlet in two sentences.")]


def write_prompts(path):
    if path.suffix == ".jsonl":
        path.write_text("".join(json.dumps({"prompt_id": i, "text": t}) + "\n"
                                for i, t in PROMPTS))
    elif path.suffix == ".csv":
        path.write_text("prompt_id,text\n" + "".join(f'{i},"{t}"\n' for i, t in PROMPTS))
    else:
        pq.write_table(pa.table({"prompt_id": [i for i, _ in PROMPTS],
                                 "text": [t for _, t in PROMPTS]}), path)
    return path


@pytest.mark.parametrize("source", [".jsonl", ".csv", ".parquet"])
@pytest.mark.parametrize("output", [".parquet", ".npy"])
def test_prompts_are_embedded_into_a_file_that_names_the_model(tmp_path, capsys, source,
                                                               output):
    prompts = write_prompts(tmp_path / f"prompts{source}")
    target = tmp_path / f"embeddings{output}"
    assert main(["embed", str(prompts), "--output", str(target), "--threads", "2"]) == 0
    assert capsys.readouterr().out == (
        f"wrote {target}: 3 prompts, 384 dimensions, {DEFAULT_MODEL} on onnxruntime "
        f"{importlib.metadata.version('onnxruntime')}, normalised l2; 0 at the model's token "
        "limit (longer ones cut)\n")
    record = read_record(target)
    assert (record.model, record.dimension, record.normalization) == (DEFAULT_MODEL, 384, "l2")
    assert record.settings["source"] == "Xenova/all-MiniLM-L6-v2"
    assert len(record.settings["revision"]) == 40  # the commit the files came from
    embeddings = read_embeddings(target)
    assert embeddings.matrix.shape == (3, 384)
    if output == ".parquet":
        assert embeddings.prompt_ids == [i for i, _ in PROMPTS]
    np.testing.assert_allclose(np.linalg.norm(embeddings.matrix, axis=1), 1.0, atol=1e-6)


@pytest.mark.parametrize("prompts, argv, message", [
    ("prompt_id,body\n1,hi\n", [], "prompts.csv, column 'text': missing column (found: "
     "prompt_id, body)"),
    ("prompt_id,text\n1,hi\n1,ho\n", [], "prompts.csv, row 2, column 'prompt_id': duplicate "
     "prompt id '1' (first at row 1)"),
    ("prompt_id,text\n1,hi\n", ["--batch-size", "0"], "--batch-size: must be at least 1, got 0"),
    ("prompt_id,text\n1,hi\n", ["--output", "out.txt"], "--output out.txt: must end in "
     ".parquet, .npy (the suffix picks the format)"),
    ("prompt_id,text\n1,hi\n", ["--model", "nobody/no-such-model", "--runtime", "onnx"],
     "embedding model 'nobody/no-such-model' is not available: the Hugging Face hub has no "
     "model 'nobody/no-such-model'"),
], ids=["no text column", "duplicate id", "batch size", "output suffix", "unavailable model"])
def test_bad_input_is_one_line_and_nothing_is_written(tmp_path, monkeypatch, capsys, prompts,
                                                      argv, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "prompts.csv").write_text(prompts)
    given = dict(zip(argv[::2], argv[1::2]))
    args = ["embed", "prompts.csv", "--output", given.pop("--output", "out.parquet")]
    for flag, value in given.items():
        args += [flag, value]
    assert main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"solvane embed: {message}") and err.count("\n") == 1, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["prompts.csv"]


def test_the_prompts_file_is_never_the_output(tmp_path, capsys):
    prompts = write_prompts(tmp_path / "prompts.parquet")
    before = prompts.read_bytes()
    assert main(["embed", str(prompts), "--output", str(prompts)]) == 1
    assert capsys.readouterr().err == (
        f"solvane embed: --output {prompts}: is the input {prompts}: writing it would destroy "
        "that file\n")
    assert prompts.read_bytes() == before


def test_a_missing_runtime_is_one_line_naming_its_extra(tmp_path, capsys, monkeypatch):
    prompts = write_prompts(tmp_path / "prompts.jsonl")
    # None in sys.modules makes the import fail as if the package were not installed; without
    # sentence-transformers either, nothing can run the model.
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    assert main(["embed", str(prompts), "--output", str(tmp_path / "out.npy")]) == 1
    assert capsys.readouterr().err == (
        "solvane embed: --runtime auto: onnxruntime is not installed: install the embed extra: "
        'pip install "solvane-core[embed]"\n')
    assert not (tmp_path / "out.npy").exists()
