"""The embedding cache on the real all-MiniLM-L6-v2 exports: a hit gives the decision a miss
gives without running the model, the bound holds with the least recently used dropped
first, and a gateway reload onto another embedding model (the int8 export) empties it."""

import asyncio
import importlib.util

import numpy as np
import pytest

from solvane import Router
from solvane.checkpoints import ClusteringInfo, build_checkpoint, save_checkpoint
from solvane.embedding import DEFAULT_MODEL, load_embedder
from solvane.embedding.cache import EmbeddingCache
from solvane.normalization import normalize

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None
        for m in ("onnxruntime", "tokenizers", "huggingface_hub")),
    reason='the embed extra is not installed (pip install "solvane-core[embed]")')

INT8 = DEFAULT_MODEL + ":int8"
MODELS_AND_RATES = ([["acme/large", 10.0, 30.0], ["acme/small", 0.1, 0.3]],
                    [[0.1, 0.1, 0.3], [0.6, 0.5, 0.2]])
TOPICS = ["Write a Python function that parses a CSV file.", "Solve for x: 3x + 7 = 22.",
          "Hi! How are you doing today?"]
PROMPTS = ["Fix this Python code: it raises IndexError.", "What is the derivative of x^2?",
           "Tell me about your weekend.", "Sort a list in Python", "Integrate sin(x) dx"]


class Counting:
    """A real embedder that counts the texts it was asked to embed."""

    def __init__(self, inner):
        self.inner, self.texts = inner, []

    name = property(lambda self: self.inner.name)
    dimension = property(lambda self: self.inner.dimension)

    def embed(self, texts):
        self.texts.extend(texts)
        return self.inner.embed(texts)


@pytest.fixture(scope="module")
def embedders():
    return {name: load_embedder(name, threads=1) for name in (DEFAULT_MODEL, INT8)}


def checkpoint_for(folder, embedder):
    from solvane import Model

    models, rates = MODELS_AND_RATES
    centers = normalize(embedder.embed(TOPICS), "l2", "float32").astype(np.float64)
    checkpoint = build_checkpoint(centers, rates, [Model(*m) for m in models],
                                  embedding_model=embedder.name,
                                  clustering=ClusteringInfo(n_clusters=3))
    path = folder / f"{embedder.name.replace('/', '_')}.json"
    save_checkpoint(checkpoint, path)
    return path


@pytest.mark.parametrize("cost_bias", [0.0, 0.5, 1.0])
def test_a_hit_routes_as_a_miss_does_without_the_model(tmp_path, embedders, cost_bias):
    counting = Counting(embedders[DEFAULT_MODEL])
    path = checkpoint_for(tmp_path, counting.inner)
    cached = Router(path, counting, cache_size=64, progress=False)
    plain = Router(path, counting.inner, progress=False)
    misses = [cached.route(text, cost_bias) for text in PROMPTS]
    assert counting.texts == PROMPTS
    hits = [cached.route(text, cost_bias) for text in PROMPTS]
    assert counting.texts == PROMPTS  # every second route was a hit: the model did not run
    assert cached.cache.hits == len(PROMPTS)
    expected = [plain.route(text, cost_bias) for text in PROMPTS]
    for hit, miss, want in zip(hits, misses, expected):
        assert (hit.selected_model, hit.cluster_id) == (miss.selected_model, miss.cluster_id) \
            == (want.selected_model, want.cluster_id)
    np.testing.assert_array_equal(cached.embed(PROMPTS), plain.embed(PROMPTS))


def test_the_bound_holds_and_the_least_recently_used_goes_first(tmp_path, embedders):
    counting = Counting(embedders[DEFAULT_MODEL])
    router = Router(checkpoint_for(tmp_path, counting.inner), counting, cache_size=2,
                    progress=False)
    router.embed(PROMPTS[:2])
    router.embed(PROMPTS[:1])  # the first is now the most recently used
    router.embed(PROMPTS[2:3])  # a third: the second goes
    assert len(router.cache) == 2
    counting.texts.clear()
    router.embed(PROMPTS[:3])
    assert counting.texts == [PROMPTS[1]]  # only the dropped one ran again
    assert len(router.cache) == 2


def test_a_row_taken_from_the_cache_cannot_be_changed_through_the_answer():
    cache = EmbeddingCache(4)
    rows = cache.rows("m", ["a"], lambda texts: np.ones((len(texts), 3)))
    rows[0, 0] = 5.0  # the caller's array is its own
    again = cache.rows("m", ["a"], lambda texts: pytest.fail("a hit must not embed"))
    assert again[0, 0] == 1.0
    one = cache.get("m", "a")
    one[0] = 7.0  # a hit is writable (the engine refuses read-only arrays) and a copy
    assert cache.get("m", "a")[0] == 1.0


@pytest.mark.parametrize("size", [-1])
def test_a_negative_size_is_refused(size):
    with pytest.raises(ValueError, match="at least 0"):
        EmbeddingCache(size)


def test_a_gateway_reload_onto_another_embedding_model_empties_the_cache(tmp_path, embedders):
    pytest.importorskip("starlette")
    from prometheus_client import REGISTRY

    from solvane.serve import config as gateway_config
    from solvane.serve.config import EmbeddingSection, Upstream
    from solvane.serve.decide import load_serving
    from solvane.serve.gateway import Gateway

    upstreams = {m: Upstream(model_id=m, base_url="http://127.0.0.1:9/v1", api_key=None,
                             model=m) for m in ("acme/large", "acme/small")}
    fp32_path = checkpoint_for(tmp_path, embedders[DEFAULT_MODEL])
    int8_path = checkpoint_for(tmp_path, embedders[INT8])
    section = EmbeddingSection(cache_size=16, threads=1)

    config = gateway_config.GatewayConfig(
        router=gateway_config.RouterSection(), upstreams=upstreams,
        auth=gateway_config.AuthSection(), limits=gateway_config.LimitsSection(),
        embedding=section, logging=gateway_config.LoggingSection())

    def hits():
        return REGISTRY.get_sample_value("solvane_embedding_cache_total",
                                         {"result": "hit"}) or 0.0

    async def run():
        gateway = Gateway(config, str(fp32_path))
        fp32 = load_serving(str(fp32_path), upstreams, section)
        first = await gateway.embed(fp32, PROMPTS[0])
        before = hits()
        again = await gateway.embed(fp32, PROMPTS[0])
        counted = hits() - before
        served = ["acme/large", "acme/small"]
        # The engine takes a hit as it takes a miss.
        assert fp32.decide(again, 0.5, served) == fp32.decide(first, 0.5, served)
        int8 = load_serving(str(int8_path), upstreams, section, previous=fp32)
        after_reload = await gateway.embed(int8, PROMPTS[0])
        gateway.batcher.close()
        return first, again, counted, after_reload, len(gateway.embedding_cache), \
            fp32.router.embed([PROMPTS[0]])[0], int8.router.embed([PROMPTS[0]])[0]

    first, again, counted, after_reload, entries, fp32_row, int8_row = asyncio.run(run())
    np.testing.assert_array_equal(again, first)
    assert counted == 1  # the hit is in /metrics' counter
    np.testing.assert_array_equal(first, fp32_row)
    # After the reload the row is the int8 model's own, not the fp32 row kept before it.
    np.testing.assert_array_equal(after_reload, int8_row)
    assert not np.array_equal(after_reload, first)
    assert entries == 1
