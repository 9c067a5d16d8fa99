"""Embeddings files say which model made them, and every command that reads them checks it."""

import json

import numpy as np
import pyarrow.parquet as pq
import pytest
from planted import planted

import solvane
import solvane_core_ext as ext
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main
from solvane.embedding import CallableEmbedder
from solvane.embedding.record import (
    EmbeddingRecord,
    checked_embedding_model,
    read_record,
    sidecar_path,
)

DATA = planted(n=120, k=3, d=4, seed=5)
CHECKPOINT_MODEL = "acme/embed"
OTHER_MODEL = "other/embed"


def table_embedder(name=OTHER_MODEL):
    """The planted vectors under a model name: text i embeds as row i."""
    return CallableEmbedder(lambda texts: DATA.embeddings[[int(t) for t in texts]], name)


def stamped(tmp_path, suffix, name=OTHER_MODEL):
    """The planted embeddings written by ``solvane.embed`` as made by model ``name``."""
    path = tmp_path / f"embeddings{suffix}"
    texts = [str(i) for i in range(len(DATA.embeddings))]
    solvane.embed(texts, embedder=table_embedder(name), output=path, progress=False)
    return path


@pytest.mark.parametrize("suffix", [".parquet", ".npy"])
def test_the_record_round_trips_with_the_vectors(tmp_path, suffix):
    path = stamped(tmp_path, suffix)
    record = read_record(path)
    assert record == EmbeddingRecord(model=OTHER_MODEL, dimension=4, runtime="callable",
                                     normalization="none")
    from solvane.tables import read_embeddings

    read = read_embeddings(path)
    np.testing.assert_array_equal(read.matrix, DATA.embeddings.astype(np.float32))
    if suffix == ".npy":
        assert json.loads(sidecar_path(path).read_text())["model"] == OTHER_MODEL
        assert sidecar_path(path).name == "embeddings.npy.json"
    else:
        assert pq.read_table(path).column_names == ["prompt_id", "embedding"]
        assert read.prompt_ids[:3] == ["0", "1", "2"]


def test_files_without_a_record_go_on_as_before(tmp_path):
    np.save(tmp_path / "plain.npy", DATA.embeddings)
    assert read_record(tmp_path / "plain.npy") is None
    assert checked_embedding_model(tmp_path / "plain.npy", CHECKPOINT_MODEL) == CHECKPOINT_MODEL
    assert checked_embedding_model(tmp_path / "plain.npy", "") == ""


@pytest.fixture
def files(tmp_path):
    """A checkpoint of CHECKPOINT_MODEL, its outcomes and models, and embeddings stamped as
    OTHER_MODEL's (Parquet and .npy) and as CHECKPOINT_MODEL's."""
    save_checkpoint(build_checkpoint(DATA.centers, DATA.error_rates, DATA.models,
                                     embedding_model=CHECKPOINT_MODEL),
                    tmp_path / "checkpoint.json")
    (tmp_path / "outcomes.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},{m.model_id},{DATA.scores[i, j]:g}\n" for i in range(len(DATA.scores))
        for j, m in enumerate(DATA.models) if not np.isnan(DATA.scores[i, j])))
    (tmp_path / "new_outcomes.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},new/model,{i % 2}\n" for i in range(len(DATA.scores))))
    (tmp_path / "models.csv").write_text("model_id,input_price,output_price\n" + "".join(
        f"{m.model_id},{m.input_price},{m.output_price}\n" for m in DATA.models))
    stamped(tmp_path, ".parquet")
    stamped(tmp_path, ".npy")
    (tmp_path / "own").mkdir()
    stamped(tmp_path / "own", ".npy", name=CHECKPOINT_MODEL)
    return tmp_path


def argv_of(files, command, embeddings):
    """The command line of ``command`` on the files, reading ``embeddings``."""
    checkpoint, outcomes = str(files / "checkpoint.json"), str(files / "outcomes.csv")
    return {
        "train": ["train", "--embeddings", embeddings, "--outcomes", outcomes, "--models",
                  str(files / "models.csv"), "--clusters", "3", "--output",
                  str(files / "trained.json"), "--embedding-model", CHECKPOINT_MODEL],
        "evaluate": ["evaluate", checkpoint, "--embeddings", embeddings, "--outcomes", outcomes],
        "calibrate": ["calibrate", checkpoint, "--embeddings", embeddings, "--outcomes",
                      outcomes, "--max-cost", "5", "--resamples", "20"],
        "add-model": ["add-model", checkpoint, "--model-id", "new/model", "--input-price", "1",
                      "--output-price", "2", "--embeddings", embeddings, "--outcomes",
                      str(files / "new_outcomes.csv"), "--output", str(files / "grown.json")],
        "route --input": ["route", checkpoint, "--input", embeddings, "--output",
                          str(files / "routed")],
    }[command]


COMMANDS = ["train", "evaluate", "calibrate", "add-model", "route --input"]


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_refuses_another_models_embeddings_in_one_line(files, capsys, command):
    embeddings = files / "embeddings.parquet"
    before = sorted(p.name for p in files.iterdir())
    assert main(argv_of(files, command, str(embeddings))) == 1
    named_by = "--embedding-model" if command == "train" else "the checkpoint"
    flag = "--input" if command == "route --input" else "--embeddings"
    assert capsys.readouterr().err == (
        f"solvane {command.split()[0]}: {flag} {embeddings}: embeddings made by model {OTHER_MODEL!r}, but {named_by} names "
        f"{CHECKPOINT_MODEL!r}: embed the prompts with {CHECKPOINT_MODEL!r}, or pass "
        "--allow-other-embedding-model if the two names are the same model\n")
    assert sorted(p.name for p in files.iterdir()) == before


@pytest.mark.parametrize("command", [c for c in COMMANDS if c != "route --input"])
@pytest.mark.parametrize("how", ["override", "own model", "no record"])
def test_the_override_a_matching_record_or_none_lets_the_command_run(files, capsys, command,
                                                                     how):
    embeddings = {"override": files / "embeddings.npy", "own model": files / "own" /
                  "embeddings.npy", "no record": files / "plain.npy"}[how]
    if how == "no record":
        np.save(embeddings, DATA.embeddings)
    argv = argv_of(files, command, str(embeddings))
    if how == "override":
        argv.append("--allow-other-embedding-model")
    assert main(argv) == 0, capsys.readouterr().err


def test_train_records_the_files_model_when_none_is_given(files):
    argv = argv_of(files, "train", str(files / "embeddings.npy"))
    del argv[-2:]  # no --embedding-model
    assert main(argv) == 0
    assert ext.load_checkpoint(str(files / "trained.json")).embedding_model == OTHER_MODEL
