"""The default runtime's vectors are sentence-transformers' vectors: the same model on ONNX
Runtime and on PyTorch, compared on the bundled prompts and on texts past 128 tokens."""

import importlib.util
import json
import pathlib

import numpy as np
import pytest

from solvane.embedding import DEFAULT_MODEL, KNOWN_MODELS, load_embedder
from solvane.embedding.known_models import is_int8

PROMPTS = pathlib.Path(__file__).parents[3] / "examples" / "data" / "prompts.jsonl"
NEEDED = ("onnxruntime", "tokenizers", "huggingface_hub", "sentence_transformers", "sklearn")
pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in NEEDED),
    reason='parity needs the embed and embed-torch extras and scikit-learn '
    '(pip install "solvane-core[embed,embed-torch,train]")')
# An int8 export is another model, checked against fp32 where it is tested, not here.
EXPORTED = [name for name, known in KNOWN_MODELS.items()
            if known.onnx is not None and not is_int8(name)]


def texts():
    prompts = [json.loads(line)["text"] for line in PROMPTS.read_text("utf-8").splitlines()]
    # Texts longer than the export's tokenizer file would keep (128 tokens) and than the
    # model reads (256): both runtimes must cut them at the same place.
    long = [" ".join(prompts[i:i + 12]) for i in range(0, 120, 12)]
    return prompts + long


def test_every_model_with_an_export_includes_the_default():
    assert DEFAULT_MODEL in EXPORTED


@pytest.mark.parametrize("name", EXPORTED)
def test_onnx_vectors_agree_with_sentence_transformers(name):
    from sklearn.cluster import KMeans

    corpus = texts()
    onnx = load_embedder(name, runtime="onnx").embed(corpus)
    torch = load_embedder(name, runtime="sentence-transformers").embed(corpus)
    assert onnx.shape == torch.shape
    cosine = (onnx * torch).sum(axis=1) / (np.linalg.norm(onnx, axis=1)
                                           * np.linalg.norm(torch, axis=1))
    assert cosine.min() >= 0.9999, cosine.min()
    for k in (8, 16):
        centers = KMeans(n_clusters=k, n_init=3, random_state=0).fit(torch).cluster_centers_
        nearest = [np.argmin(((rows[:, None, :] - centers) ** 2).sum(axis=2), axis=1)
                   for rows in (torch, onnx)]
        np.testing.assert_array_equal(nearest[1], nearest[0])
