"""int8 exports are models of their own name: the hub's published one of all-MiniLM-L6-v2,
and those ``solvane embed --export-onnx`` makes (beside an fp32 export checked against
sentence-transformers on the bundled prompts), each held to its name by the checks."""

import importlib.util
import json
import pathlib

import numpy as np
import pytest

from solvane import Model, Router
from solvane.checkpoints import ClusteringInfo, build_checkpoint, save_checkpoint
from solvane.cli import main
from solvane.embedding import DEFAULT_MODEL, load_embedder
from solvane.embedding.known_models import INT8_FILE, KNOWN_MODELS, int8_name, is_int8

ROOT = pathlib.Path(__file__).parents[3]
PROMPTS = ROOT / "examples" / "data" / "prompts.jsonl"
INT8 = int8_name(DEFAULT_MODEL)
# The smallest known model without a published int8 export: the export makes one.
EXPORTED = "sentence-transformers/all-MiniLM-L12-v2"
pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None
        for m in ("onnxruntime", "tokenizers", "huggingface_hub")),
    reason='the embed extra is not installed (pip install "solvane-core[embed]")')
EXPORT_NEEDS = ("torch", "sentence_transformers", "onnx")


def bundled_texts():
    return [json.loads(line)["text"] for line in PROMPTS.read_text("utf-8").splitlines()]


def cosines(a, b):
    return (a * b).sum(axis=1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))


def checkpoint_named(path, model_name):
    checkpoint = build_checkpoint(np.eye(2, 384), [[0.1, 0.2], [0.3, 0.1]],
                                  [Model("acme/a", 1.0, 1.0), Model("acme/b", 2.0, 2.0)],
                                  embedding_model=model_name,
                                  clustering=ClusteringInfo(n_clusters=2))
    save_checkpoint(checkpoint, path)
    return path


def test_every_known_model_has_an_int8_name_with_the_same_settings():
    originals = [name for name in KNOWN_MODELS if not is_int8(name)]
    assert len(originals) == 4
    for name in originals:
        assert KNOWN_MODELS[int8_name(name)].settings == KNOWN_MODELS[name].settings


def test_the_published_int8_export_is_another_model_of_the_same_meaning():
    fp32 = load_embedder(DEFAULT_MODEL, threads=1)
    int8 = load_embedder(INT8, threads=1)
    assert (int8.name, int8.description()["file"]) == (INT8, INT8_FILE)
    texts = bundled_texts()[:100]
    similarity = cosines(int8.embed(texts), fp32.embed(texts))
    # Close in meaning, but not the same vectors: a checkpoint must not take one for the other.
    assert similarity.mean() > 0.95 and similarity.max() < 0.99999


@pytest.mark.parametrize("trained_on, given", [(DEFAULT_MODEL, INT8), (INT8, DEFAULT_MODEL)],
                         ids=["fp32 checkpoint, int8 embedder", "int8 checkpoint, fp32 embedder"])
def test_a_checkpoint_refuses_the_other_precision(tmp_path, trained_on, given):
    path = checkpoint_named(tmp_path / "c.json", trained_on)
    with pytest.raises(ValueError, match="is not the checkpoint's embedding model"):
        Router(path, load_embedder(given, threads=1), progress=False)
    assert Router(path, progress=False).embedder.name == trained_on  # its own loads by name


def test_embed_records_the_int8_model(tmp_path, capsys):
    target = tmp_path / "e.npy"
    assert main(["embed", str(PROMPTS), "--model", INT8, "--output", str(target),
                 "--threads", "1"]) == 0
    assert f"{INT8} on onnxruntime" in capsys.readouterr().out
    record = json.loads((tmp_path / "e.npy.json").read_text())
    assert record["model"] == INT8


def test_int8_runs_on_onnx_runtime_only():
    from solvane.errors import ModelUnavailableError

    with pytest.raises(ModelUnavailableError, match="runs on ONNX Runtime only"):
        load_embedder(INT8, runtime="sentence-transformers")


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    missing = [m for m in EXPORT_NEEDS if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"exporting needs the embed-export extra (missing: {', '.join(missing)})")
    folder = tmp_path_factory.mktemp("export") / "minilm"
    assert main(["embed", "--export-onnx", EXPORTED, "--output", str(folder)]) == 0
    return folder


def test_the_export_gives_sentence_transformers_vectors_on_the_bundled_prompts(exported):
    texts = bundled_texts()
    onnx = load_embedder(str(exported), threads=1)  # the folder alone: its record names it
    assert (onnx.name, onnx.runtime) == (EXPORTED, "onnxruntime")
    torch = load_embedder(EXPORTED, runtime="sentence-transformers")
    assert cosines(onnx.embed(texts), torch.embed(texts)).min() >= 0.9999


def test_the_export_folder_holds_its_int8_model_with_its_settings(exported, tmp_path):
    record = json.loads((exported / "solvane-export.json").read_text())
    entry = record["files"][INT8_FILE]
    assert entry["model"] == int8_name(EXPORTED)
    assert entry["quantization"] == {"method": "onnxruntime.quantization.quantize_dynamic",
                                     "weight_type": "QInt8", "per_channel": True,
                                     "reduce_range": False, "nodes_to_exclude": []}
    int8 = load_embedder(int8_name(EXPORTED), exported, threads=1)
    assert (int8.name, int8.description()["file"]) == (int8_name(EXPORTED), INT8_FILE)
    texts = bundled_texts()[:50]
    fp32 = load_embedder(str(exported), threads=1).embed(texts)
    assert 0.95 < cosines(int8.embed(texts), fp32).mean() < 0.99999
    # A Router given the folder takes the file of the checkpoint's model.
    path = checkpoint_named(tmp_path / "int8.json", int8_name(EXPORTED))
    assert Router(path, str(exported), progress=False).embedder.name == int8_name(EXPORTED)


def test_a_model_with_a_published_int8_export_keeps_that_name_for_it(tmp_path, exported):
    folder = tmp_path / "l6"
    assert main(["embed", "--export-onnx", DEFAULT_MODEL, "--output", str(folder)]) == 0
    assert not (folder / INT8_FILE).exists()
    record = json.loads((folder / "solvane-export.json").read_text())
    assert list(record["files"]) == ["onnx/model.onnx"]
    assert record["int8"].startswith("published as Xenova/all-MiniLM-L6-v2/")


def test_an_int8_name_is_not_exported_but_its_original(tmp_path, capsys):
    assert main(["embed", "--export-onnx", INT8, "--output", str(tmp_path / "x")]) == 1
    assert capsys.readouterr().err == (
        f"solvane embed: --export-onnx: {INT8!r} is an int8 name: export the model it was "
        "quantised from; its int8 file is written beside it\n")
    assert not (tmp_path / "x").exists()


def test_an_export_into_a_folder_holding_files_is_refused(exported, capsys):
    assert main(["embed", "--export-onnx", EXPORTED, "--output", str(exported)]) == 1
    assert "is not empty" in capsys.readouterr().err
