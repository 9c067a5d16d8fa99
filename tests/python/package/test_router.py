"""solvane.Router: text routed like the normalised embedding, the embedder's identity checked."""

import sys
import types

import numpy as np
import pytest

import solvane_core_ext as ext
from solvane import Model, Router, cli
from solvane.checkpoints import ClusteringInfo, build_checkpoint
from solvane.embedding import CallableEmbedder, embed_texts
from solvane.normalization import normalize

EMBEDDER = "example/embedder"
MODELS = [Model("acme/large", 10.0, 30.0), Model("acme/small", 0.1, 0.3)]
# Centers of different lengths, as k-means on unit vectors gives: the unnormalised
# (2, 1.5) is nearer cluster 1, the same direction at unit length nearer cluster 0.
CENTERS = [[0.5, 0.0], [0.0, 1.0]]
VECTORS = {
    "needs normalising": [2.0, 1.5],
    "near cluster one": [0.1, 3.0],
    "short": [0.3, 0.0],
    "zero": [0.0, 0.0],
}


def checkpoint(dtype="float32", *, trust_remote_code=False, normalization="l2"):
    built = build_checkpoint(
        CENTERS,
        [[0.1, 0.2], [0.4, 0.3]],
        MODELS,
        clustering=ClusteringInfo(n_clusters=2, normalization=normalization),
        embedding_model=EMBEDDER,
        dtype=dtype,
    )
    if not trust_remote_code:
        return built
    text = built.to_json_string().replace('"trust_remote_code": false', '"trust_remote_code": true')
    return ext.SolvaneCheckpoint.from_json_string(text)


class LookupEmbedder:
    """A stand-in model: a fixed vector per text, and a record of the batches it saw."""

    def __init__(self, name=EMBEDDER, dimension=2):
        self.name, self.dimension, self.batches = name, dimension, []

    def embed(self, texts):
        self.batches.append(list(texts))
        return np.array([VECTORS[t][: self.dimension] + [0.0] * (self.dimension - 2)
                         for t in texts])


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_text_routes_as_its_embedding_normalised_in_the_engines_precision(dtype):
    router = Router(checkpoint(dtype), LookupEmbedder())
    texts = list(VECTORS)
    expected = normalize([VECTORS[t] for t in texts], "l2", dtype)
    assert router.engine.dtype == dtype
    np.testing.assert_array_equal(router.embed(texts), expected)
    assert router.embed(texts).dtype == np.dtype(dtype)
    direct = router.engine.route_batch(expected, cost_bias=0.3)
    for many, one, want in zip(router.route_many(texts, cost_bias=0.3),
                               [router.route(t, cost_bias=0.3) for t in texts], direct):
        # The engine's own answers, untouched under the package's score.
        assert repr(many.engine_result) == repr(one.engine_result) == repr(want)
        assert (many.selected_model, many.cluster_id) == (want.selected_model, want.cluster_id)
        assert many.cluster_distance == one.cluster_distance == want.cluster_distance
    # The fixture is one where normalising changes the answer, so skipping it shows.
    raw = router.engine.route(np.array(VECTORS["needs normalising"], dtype=dtype))
    assert (raw.cluster_id, router.route("needs normalising").cluster_id) == (1, 0)


def test_arrays_are_used_as_given_and_mix_with_texts():
    router = Router(checkpoint(), LookupEmbedder())
    vector = np.array(VECTORS["needs normalising"])
    assert router.route(vector).cluster_id == 1
    mixed = router.route_many(["needs normalising", vector, "near cluster one"])
    assert [r.cluster_id for r in mixed] == [0, 1, 1]
    assert [r.cluster_id for r in router.route_many(np.array([vector, [0.5, 0.0]]))] == [1, 0]
    with pytest.raises(ValueError, match=r"an embedding must have shape \(2,\), got \(3,\)"):
        router.route(np.zeros(3))


def test_checkpoint_by_path_and_models_filter(tmp_path):
    path = tmp_path / "router.msgpack"
    checkpoint().to_msgpack_file(str(path))
    router = Router(path, LookupEmbedder())
    assert router.route("short", cost_bias=0.0).selected_model == "acme/large"
    assert router.route("short", cost_bias=0.0, models=("acme/small",)).selected_model == "acme/small"


@pytest.mark.parametrize(
    "embedder, options, message",
    [
        (LookupEmbedder(name="other/embedder"), {},
         "embedder model 'other/embedder' is not the checkpoint's embedding model "
         "'example/embedder'; pass allow_model_mismatch=True if they are the same model"),
        (LookupEmbedder(dimension=3), {},
         "embedder model 'example/embedder' gives 3-dimensional embeddings but the "
         "checkpoint's embedding model 'example/embedder' has 2"),
        (LookupEmbedder(name="other/embedder", dimension=3), {"allow_model_mismatch": True},
         "embedder model 'other/embedder' gives 3-dimensional embeddings but the "
         "checkpoint's embedding model 'example/embedder' has 2"),
        (lambda texts: np.ones((len(texts), 2)), {},
         "a callable embedder does not say which model it is: pass embedding_model=... "
         "(the checkpoint's embedding model is 'example/embedder')"),
        (lambda texts: np.ones((len(texts), 5)), {"embedding_model": EMBEDDER},
         "embedder model 'example/embedder' gives 5-dimensional embeddings but the "
         "checkpoint's embedding model 'example/embedder' has 2"),
    ],
    ids=["name", "dimension", "override covers the name only", "unnamed callable",
         "callable dimension"],
)
def test_identity_mismatches_are_refused_naming_both_sides(embedder, options, message):
    with pytest.raises(ValueError) as excinfo:
        Router(checkpoint(), embedder, **options)
    assert str(excinfo.value) == message


class SilentEmbedder(LookupEmbedder):
    """Says nothing of its dimension up front; returns rows of ``width`` values."""

    def __init__(self, width):
        super().__init__(dimension=width)
        self.dimension = None
        self.width = width

    def embed(self, texts):
        return np.array([VECTORS[t] + [0.0] * (self.width - 2) for t in texts])


def test_embedder_of_unknown_dimension_is_held_to_the_checkpoints():
    assert Router(checkpoint(), SilentEmbedder(2)).route("short").cluster_id == 0
    router = Router(checkpoint(), SilentEmbedder(3))
    with pytest.raises(ValueError) as excinfo:
        router.route_many(["short", "zero"])
    assert str(excinfo.value) == (
        "embedder model 'example/embedder' gives 3-dimensional embeddings but the "
        "checkpoint's embedding model 'example/embedder' has 2")


def test_explicit_override_routes_with_another_models_name():
    router = Router(checkpoint(), LookupEmbedder(name="other/embedder"), allow_model_mismatch=True)
    assert router.route("near cluster one").cluster_id == 1


@pytest.fixture
def fake_sentence_transformers(monkeypatch):
    """A sentence_transformers module whose loader records how it was called."""
    calls = []

    class SentenceTransformer:
        def __init__(self, name_or_path, **kwargs):
            calls.append((name_or_path, kwargs))

        def get_sentence_embedding_dimension(self):
            return 2

        def encode(self, texts, **kwargs):
            assert kwargs["normalize_embeddings"] is False
            return np.array([VECTORS[t] for t in texts], dtype=np.float32)

    module = types.ModuleType("sentence_transformers")
    module.SentenceTransformer = SentenceTransformer
    monkeypatch.setitem(sys.modules, "sentence_transformers", module)
    return calls


@pytest.mark.parametrize(
    "checkpoint_allows, caller_allows, passed",
    [(False, False, False), (True, False, False), (False, True, False), (True, True, True)],
)
def test_remote_code_runs_only_when_checkpoint_and_caller_allow_it(
    fake_sentence_transformers, checkpoint_allows, caller_allows, passed
):
    router = Router(checkpoint(trust_remote_code=checkpoint_allows),
                    trust_remote_code=caller_allows)
    assert fake_sentence_transformers == [(EMBEDDER, {"trust_remote_code": passed,
                                                      "device": None})]
    assert router.route("needs normalising").cluster_id == 0


def test_checkpoint_without_an_embedding_model_needs_an_embedder(fake_sentence_transformers):
    unnamed = build_checkpoint(CENTERS, [[0.1, 0.2]], MODELS[:1])
    with pytest.raises(ValueError, match="^the checkpoint names no embedding model: pass the "
                                         "embedder it was trained with$"):
        Router(unnamed)
    assert fake_sentence_transformers == []
    assert Router(unnamed, LookupEmbedder(name=""), batch_size=1).route("short").cluster_id == 0


def test_model_path_is_named_by_the_caller(fake_sentence_transformers):
    router = Router(checkpoint(), "/models/embedder", embedding_model=EMBEDDER)
    assert fake_sentence_transformers[0][0] == "/models/embedder"
    assert router.embedder.name == EMBEDDER
    with pytest.raises(ValueError, match="embedder model '/models/embedder' is not the"):
        Router(checkpoint(), "/models/embedder")


def test_callable_embedder_is_batched_in_order():
    calls = []

    def company_model(texts):
        calls.append(list(texts))
        return [VECTORS[t] if t in VECTORS else [1.0, 0.0] for t in texts]

    router = Router(checkpoint(), company_model, embedding_model=EMBEDDER, batch_size=3)
    texts = ["near cluster one", "short", "needs normalising"] * 3 + ["short"]
    assert [r.cluster_id for r in router.route_many(texts)] == [1, 0, 0] * 3 + [0]
    # One probe call when the router is built learns the dimension, then batches of 3,
    # longest texts first (less padding), every text once; the answers come back in order.
    assert [len(batch) for batch in calls] == [1, 3, 3, 3, 1]
    assert sorted(sum(calls[1:], [])) == sorted(texts)
    lengths = [len(text) for text in sum(calls[1:], [])]
    assert lengths == sorted(lengths, reverse=True)


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda texts: np.ones(len(texts)), "must return a numeric array of shape (1, dimension)"),
        (lambda texts: np.ones((len(texts) + 1, 2)), "must return a numeric array of shape"),
        (lambda texts: np.full((len(texts), 2), np.nan), "returned NaN or infinite values"),
        (lambda texts: [["a", "b"]] * len(texts), "must return a numeric array"),
    ],
    ids=["one dimension", "wrong count", "nan", "strings"],
)
def test_bad_embedder_answers_are_refused(answer, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        Router(checkpoint(), answer, embedding_model=EMBEDDER)


def test_an_embedder_objects_answers_are_checked_too():
    class Broken(LookupEmbedder):
        def embed(self, texts):
            return np.full((len(texts), 2), np.inf)

    with pytest.raises(ValueError, match="embedder 'example/embedder' returned NaN or infinite"):
        Router(checkpoint(), Broken()).route("short")


def test_callable_changing_its_dimension_is_refused():
    embedder = CallableEmbedder(lambda texts: np.ones((len(texts), 1 + len(texts))), "x/y")
    embed_texts(embedder, ["a"])
    with pytest.raises(ValueError, match="returned 3-dimensional embeddings after 2-dimensional"):
        embed_texts(embedder, ["a", "b"])


def test_unknown_normalization_is_refused_when_built():
    with pytest.raises(ValueError, match="unknown normalization 'zscore'"):
        Router(checkpoint(normalization="zscore"), LookupEmbedder())


def test_explain_breaks_down_the_routed_decision():
    router = Router(checkpoint(), LookupEmbedder())
    if not hasattr(router.engine, "explain"):
        with pytest.raises(AttributeError, match="has no explain"):
            router.explain("short")
        return
    explanation = router.explain("needs normalising", cost_bias=0.7)
    result = router.route("needs normalising", cost_bias=0.7)
    assert explanation.cluster_id == result.cluster_id
    assert [e.model_id for e in explanation.ranking] == [result.selected_model,
                                                         *result.alternatives]


def test_route_command_prints_cluster_model_and_runner_up(
    fake_sentence_transformers, tmp_path, capsys
):
    path = tmp_path / "router.json"
    checkpoint().to_json_file(str(path))
    assert cli.main(["route", str(path), "needs normalising", "near cluster one",
                     "--cost-bias", "0"]) == 0
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[1:]]
    assert [row[-3:] for row in rows] == [["0", "acme/large", "acme/small"],
                                          ["1", "acme/large", "acme/small"]]
    assert cli.main(["route", str(path), "short", "--model", "acme/small"]) == 0
    assert capsys.readouterr().out.splitlines()[1].split()[-3:] == ["0", "acme/small", "-"]
    assert cli.main(["route", str(path), "short", "--explain", "--cost-bias", "1"]) == 0
    breakdown = capsys.readouterr().out.split("\nshort\n")[1].splitlines()
    assert breakdown[0].startswith("cluster 0, cost weight 1: ")
    # acme/small: error 0.4 + price 0 beats acme/large: error 0.1 + price 1.
    assert [row.split() for row in breakdown[2:]] == [["acme/small", "0.400", "0.400", "0.000"],
                                                      ["acme/large", "1.100", "0.100", "1.000"]]


def test_route_command_refuses_another_embedder_in_one_line(
    fake_sentence_transformers, tmp_path, capsys
):
    path = tmp_path / "router.json"
    checkpoint().to_json_file(str(path))
    assert cli.main(["route", str(path), "short", "--embedder", "/models/other"]) == 1
    # The command line names its flag, where Python names the keyword.
    assert capsys.readouterr().err == (
        "solvane route: embedder model '/models/other' is not the checkpoint's embedding model "
        "'example/embedder'; pass --allow-model-mismatch if they are the same model\n")


ROUTE_MANY = "route takes one prompt (a text or an embedding); for a list of prompts use route_many"


@pytest.mark.parametrize("method, prompt, options, error, message", [
    ("route", ["short", "zero"], {}, TypeError, ROUTE_MANY),
    ("route", np.zeros((2, 2)), {}, TypeError, ROUTE_MANY),
    ("explain", ["short"], {}, TypeError, ROUTE_MANY),
    ("route_many", "short", {}, TypeError,
     "route_many takes a list of prompts; for one text use route"),
    ("route", "short", {"cost_bias": float("nan")}, ValueError,
     "cost_bias must be a finite number, got nan"),
    ("route_many", ["short"], {"cost_bias": float("inf")}, ValueError,
     "cost_bias must be a finite number, got inf"),
    ("explain", "short", {"cost_bias": float("-inf")}, ValueError,
     "cost_bias must be a finite number, got -inf"),
    ("route", "short", {"models": ["acme/smal"]}, ValueError,
     "unknown model 'acme/smal'; closest: acme/small, acme/large"),
    ("route_many", ["short"], {"models": ["openai/gpt-4"]}, ValueError,
     "unknown model 'openai/gpt-4'; the checkpoint has: acme/large, acme/small"),
    ("explain", "short", {"models": ["acme/large", "nope"]}, ValueError,
     "unknown model 'nope'; the checkpoint has: acme/large, acme/small"),
], ids=["list to route", "matrix to route", "list to explain", "text to route_many", "nan",
        "inf", "-inf", "typo", "unknown", "unknown among known"])
def test_misuse_is_refused_in_one_line_before_embedding(method, prompt, options, error,
                                                        message):
    embedder = LookupEmbedder()
    router = Router(checkpoint(), embedder)
    if method == "explain" and not hasattr(router.engine, "explain"):
        pytest.skip("this build of the engine has no explain()")
    with pytest.raises(error) as excinfo:
        getattr(router, method)(prompt, **options)
    assert str(excinfo.value) == message
    assert embedder.batches == []  # refused before any text reached the model


def test_a_list_of_numbers_is_still_one_embedding():
    router = Router(checkpoint(), LookupEmbedder())
    assert router.route([2.0, 1.5]).cluster_id == router.route((2.0, 1.5)).cluster_id == 1
