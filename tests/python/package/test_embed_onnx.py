"""The ONNX Runtime embedder on the real all-MiniLM-L6-v2 export from the hub: meaning,
batching, threads, a local folder offline, models that cannot be had, and a Router that
travels to a worker process."""

import concurrent.futures
import importlib.util
import multiprocessing
import pathlib
import pickle
import shutil
import subprocess
import sys

import numpy as np
import pytest

from solvane import Model, Router
from solvane.checkpoints import build_checkpoint
from solvane.embedding import DEFAULT_MODEL, load_embedder
from solvane.errors import ModelUnavailableError

ROOT = pathlib.Path(__file__).parents[3]
pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None
        for m in ("onnxruntime", "tokenizers", "huggingface_hub")),
    reason='the embed extra is not installed (pip install "solvane-core[embed]")')

TEXTS = ["How do I sort a list in Python?",
         "What is the best way to order the items of a Python list?",
         "Translate into French: good morning.",
         "hey",
         "Explain, step by step and with an example for each step, how a hash map resolves "
         "collisions, and what happens to lookups when the table grows. " * 3]


@pytest.fixture(scope="module")
def embedder():
    return load_embedder(DEFAULT_MODEL, threads=2, batch_size=2)


def test_the_default_model_embeds_text_by_meaning_at_unit_length(embedder):
    assert (embedder.name, embedder.dimension, embedder.runtime) == (DEFAULT_MODEL, 384,
                                                                     "onnxruntime")
    rows = embedder.embed(TEXTS)
    assert rows.shape == (5, 384) and rows.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, atol=1e-6)
    similarity = rows @ rows.T
    assert similarity[0, 1] > similarity[0, 2] + 0.5
    # The export's tokenizer file cuts at 128 tokens; the model reads 256.
    assert embedder.description()["max_length"] == 256


def test_a_text_embeds_alike_alone_and_in_any_batch(embedder):
    together = embedder.embed(TEXTS)
    for i, text in enumerate(TEXTS):
        np.testing.assert_allclose(embedder.embed([text])[0], together[i], atol=2e-6)
    reversed_rows = embedder.embed(TEXTS[::-1])
    np.testing.assert_allclose(reversed_rows[::-1], together, atol=2e-6)
    assert embedder.embed([]).shape == (0, 384)


def test_several_threads_may_share_one_embedder(embedder):
    expected = [embedder.embed([text] * 3) for text in TEXTS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(3):
            answers = list(pool.map(lambda text: embedder.embed([text] * 3), TEXTS))
            for got, want in zip(answers, expected):
                np.testing.assert_allclose(got, want, atol=2e-6)


def test_a_local_folder_loads_without_the_hub(embedder, tmp_path, monkeypatch):
    import huggingface_hub

    source = embedder.description()
    for name in (source["file"], "tokenizer.json"):
        cached = huggingface_hub.hf_hub_download(source["source"], name,
                                                 revision=source["revision"])
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(cached, tmp_path / name)

    def no_hub(*args, **kwargs):
        raise AssertionError("a folder must not reach the hub")

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", no_hub)
    local = load_embedder(DEFAULT_MODEL, tmp_path)
    assert local.description()["source"] == str(tmp_path)
    assert local.description()["revision"] is None
    np.testing.assert_allclose(local.embed(TEXTS), embedder.embed(TEXTS), atol=2e-6)


@pytest.mark.parametrize("name, source, runtime", [
    ("nobody/no-such-model", None, "onnx"),
    (DEFAULT_MODEL, "nobody/no-such-export", "onnx"),
    (DEFAULT_MODEL, "/no/such/folder", "onnx"),
    ("a-name-that-is-no-repository/x/y", None, "onnx"),
], ids=["unknown repository", "unknown export", "missing folder", "not a repository"])
def test_a_model_that_cannot_be_had_is_one_line_naming_it(name, source, runtime):
    with pytest.raises(ModelUnavailableError) as excinfo:
        load_embedder(name, source, runtime=runtime)
    message = str(excinfo.value)
    assert "\n" not in message and repr(name) in message
    assert "give" in message  # says how to provide it


def test_the_example_checkpoints_invented_model_is_one_line_from_the_command():
    run = subprocess.run(
        [sys.executable, "-m", "solvane.cli", "route", str(ROOT / "examples" / "checkpoint.json"),
         "What is 2 + 2?"], capture_output=True, text=True, timeout=300, check=False)
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1, run.stderr
    assert run.stderr.startswith("solvane route: ")
    assert "embedding model 'example/prompt-embedder-32d'" in run.stderr


def router_checkpoint():
    centers = np.random.default_rng(0).normal(size=(6, 384))
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    error_rates = np.random.default_rng(1).uniform(0.1, 0.6, size=(2, 6))
    return build_checkpoint(centers, error_rates,
                            [Model("acme/large", 10.0, 30.0), Model("acme/small", 0.1, 0.3)],
                            embedding_model=DEFAULT_MODEL)


def route_in_worker(router, texts):
    return [repr(result) for result in router.route_many(texts, cost_bias=0.3)]


def test_a_pickled_router_is_small_and_routes_alike_in_a_spawned_worker():
    router = Router(router_checkpoint())
    pickled = pickle.dumps(router)
    # The checkpoint and the embedder's description travel, not 90 MB of weights.
    assert len(pickled) < 200_000, len(pickled)
    assert pickle.loads(pickled).embedder.description() == router.embedder.description()
    expected = route_in_worker(router, TEXTS)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        assert pool.submit(route_in_worker, router, TEXTS).result(timeout=300) == expected


def test_a_router_loads_its_model_with_the_threads_it_is_given():
    # A gateway worker gives its embedder its share of the cores; the count must reach the
    # runtime and survive the trip to another process.
    router = Router(router_checkpoint(), threads=1)
    assert router.embedder.description()["threads"] == 1
    assert pickle.loads(pickle.dumps(router)).embedder.description()["threads"] == 1
    assert Router(router_checkpoint()).embedder.description()["threads"] is None
