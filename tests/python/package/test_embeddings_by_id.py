"""A `.npy` of embeddings is joined to outcomes by the prompt ids its record lists, never by
row number, and a record that does not fit its array or the outcomes is refused."""

import errno
import json
import os

import numpy as np
import pytest
from planted import planted

import solvane
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main
from solvane.embedding import CallableEmbedder
from solvane.embedding.record import sidecar_path

DATA = planted(n=60, k=3, d=4, seed=8)
# Prompt ids 1 to 60 in an order of their own: row i of the array is no prompt id i.
ORDER = np.random.default_rng(3).permutation(len(DATA.embeddings))
PROMPT_IDS = [str(i + 1) for i in ORDER]
EMBEDDER = "acme/embed"


def embed_rows(path, rows=ORDER, ids=PROMPT_IDS):
    """Writes the planted vectors of ``rows`` under ``ids`` as `solvane embed` does."""
    embedder = CallableEmbedder(lambda texts: DATA.embeddings[[int(t) for t in texts]], EMBEDDER)
    solvane.embed([str(i) for i in rows], prompt_ids=ids, embedder=embedder, output=path,
                  progress=False)


@pytest.fixture
def files(tmp_path):
    """embeddings.npy with its record and embeddings.jsonl (the same rows, ids as a column),
    outcomes of prompts 1 to 60, models, the outcomes of a new model and a checkpoint."""
    embed_rows(tmp_path / "embeddings.npy")
    (tmp_path / "embeddings.jsonl").write_text("".join(
        json.dumps({"prompt_id": p, "embedding": DATA.embeddings[i].tolist()}) + "\n"
        for p, i in zip(PROMPT_IDS, ORDER)))
    (tmp_path / "outcomes.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i + 1},{m.model_id},{DATA.scores[i, j]:g}\n" for i in range(len(DATA.scores))
        for j, m in enumerate(DATA.models) if not np.isnan(DATA.scores[i, j])))
    (tmp_path / "new.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i + 1},new/model,{i % 2}\n" for i in range(40)))
    (tmp_path / "models.csv").write_text("model_id,input_price,output_price\n" + "".join(
        f"{m.model_id},{m.input_price},{m.output_price}\n" for m in DATA.models))
    save_checkpoint(build_checkpoint(DATA.centers, DATA.error_rates, DATA.models,
                                     embedding_model=EMBEDDER), tmp_path / "checkpoint.json")
    return tmp_path


def tree(root):
    return {p.name: p.read_bytes() for p in sorted(root.iterdir()) if p.is_file()}


HELD_OUT = ["checkpoint.json", "--embeddings", "{embeddings}", "--outcomes", "outcomes.csv"]
COMMANDS = {
    "train": ["train", "--embeddings", "{embeddings}", "--outcomes", "outcomes.csv",
              "--models", "models.csv", "--clusters", "3", "--embedding-model", EMBEDDER,
              "--output", "out.json"],
    "evaluate": ["evaluate", *HELD_OUT, "--json", "out.json"],
    "calibrate": ["calibrate", *HELD_OUT, "--min-relative-quality", "0.9", "--json",
                  "out.json"],
    "add-model": ["add-model", "checkpoint.json", "--model-id", "new/model", "--input-price",
                  "1", "--output-price", "2", "--embeddings", "{embeddings}", "--outcomes",
                  "new.csv", "--output", "out.json"],
}


def run(files, argv, embeddings):
    """Runs the command from the test's folder; its status, what it printed, what it wrote."""
    cwd = os.getcwd()
    os.chdir(files)
    try:
        status = main([a.format(embeddings=embeddings) for a in argv])
    finally:
        os.chdir(cwd)
    written = (files / "out.json").read_bytes() if (files / "out.json").exists() else None
    (files / "out.json").unlink(missing_ok=True)
    return status, written


@pytest.mark.parametrize("argv", COMMANDS.values(), ids=COMMANDS.keys())
def test_every_reader_joins_a_npy_by_its_records_ids_as_a_table_by_its_column(files, capsys,
                                                                              argv):
    by_table = run(files, argv, "embeddings.jsonl")
    table_out = capsys.readouterr().out.replace("embeddings.jsonl", "EMBEDDINGS")
    by_npy = run(files, argv, "embeddings.npy")
    npy_out = capsys.readouterr().out.replace("embeddings.npy", "EMBEDDINGS")
    assert by_table[0] == 0 and by_table[1] is not None
    assert (by_npy[0], npy_out) == (by_table[0], table_out)
    assert rounded(json.loads(by_npy[1])) == rounded(json.loads(by_table[1]))


def rounded(value):
    """JSON with every float to 6 significant digits: the .npy holds float32 vectors, the
    JSON Lines copy their float64 widening, so sums such as the inertia differ in the last
    bits."""
    if isinstance(value, dict):
        return {key: rounded(item) for key, item in value.items()}
    if isinstance(value, list):
        return [rounded(item) for item in value]
    return float(f"{value:.6g}") if isinstance(value, float) else value


def spoil_record(change):
    def spoil(files):
        record = sidecar_path(files / "embeddings.npy")
        fields = json.loads(record.read_text())
        change(fields)
        record.write_text(json.dumps(fields))
    return spoil


def add_outcome(line):
    def spoil(files):
        with open(files / "outcomes.csv", "a") as outcomes:
            outcomes.write(line)
    return spoil


def without_record(files):
    sidecar_path(files / "embeddings.npy").unlink()


N_OUTCOMES = 1 + int((~np.isnan(DATA.scores)).sum())
# The file row of the first outcome of prompt id 60 (prompt 59 of the planted data).
FIRST_OF_60 = 1 + int((~np.isnan(DATA.scores[:59])).sum())
# Each case: how the inputs are spoiled and the line `solvane train` prints; exit status 1,
# no file changed or added.
REFUSALS = {
    "record lists fewer ids than rows": (
        spoil_record(lambda fields: fields["prompt_ids"].pop()),
        "{npy}: holds 60 rows but its record {npy}.json lists 59 prompt ids: the two were not "
        "written together; embed the prompts again"),
    "record lists an id twice": (
        spoil_record(lambda fields: fields["prompt_ids"].__setitem__(1, fields["prompt_ids"][0])),
        f"{{npy}}.json, row 1, column 'prompt_ids': duplicate prompt id {PROMPT_IDS[0]!r} "
        "(first at row 0)"),
    "record ids are not text": (
        spoil_record(lambda fields: fields.__setitem__("prompt_ids", list(range(60)))),
        "{npy}.json: prompt_ids must be a list of non-empty strings"),
    "outcome of a prompt the record lacks": (
        add_outcome("61,acme/small,1\n"),
        f"{{outcomes}}, row {N_OUTCOMES}, column 'prompt_id': prompt id '61' has no embedding "
        "in {npy} (its record embeddings.npy.json lists the prompts embedded)"),
    "a .npy without a record is read by row number": (
        without_record,
        f"{{outcomes}}, row {FIRST_OF_60}, column 'prompt_id': prompt id '60' has no embedding "
        "in {npy} (a "
        ".npy without a record embeddings.npy.json beside it: its prompt ids are its row "
        "numbers, 0 to 59)"),
}


@pytest.mark.parametrize("spoil, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_npy_whose_ids_do_not_fit_is_refused_in_one_line(files, capsys, spoil, message):
    spoil(files)
    before = tree(files)
    status, written = run(files, COMMANDS["train"], "embeddings.npy")
    names = {"npy": "embeddings.npy", "outcomes": "outcomes.csv"}
    assert (status, written) == (1, None)
    assert capsys.readouterr().err == f"solvane train: {message.format(**names)}\n"
    assert tree(files) == before


def test_the_vectors_and_their_record_are_replaced_together_or_not_at_all(files, monkeypatch):
    # A disk that fills up while the record is written: the earlier pair stays, the new
    # vectors never stand beside the earlier record.
    before = tree(files)

    def failing_writer(content):
        def write(path):
            raise OSError(errno.ENOSPC, "No space left on device")
        return write

    monkeypatch.setattr("solvane.output.text_writer", failing_writer)
    with pytest.raises(solvane.InputError) as refused:
        embed_rows(files / "embeddings.npy", rows=ORDER[:10], ids=PROMPT_IDS[:10])
    assert str(refused.value) == (f"{sidecar_path(files / 'embeddings.npy')}: cannot write: No "
                                  "space left on device")
    assert tree(files) == before
