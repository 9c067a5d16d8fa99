"""With the checkpoint's own embedding model, the gateway routes a text exactly as
``Router.route`` routes it: same embedding, same normalisation, same precision."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.checkpoints import ERROR_RATES, MODELS, SERVED  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)

from solvane import Router  # noqa: E402
from solvane.checkpoints import ClusteringInfo, build_checkpoint, save_checkpoint  # noqa: E402
from solvane.normalization import normalize  # noqa: E402

MODEL = "sentence-transformers/all-MiniLM-L6-v2"

TOPIC_TEXTS = ["Write a Python function that parses a CSV file.",
               "Solve for x: 3x + 7 = 22.",
               "Hi! How are you doing today?"]
ROOT = pathlib.Path(__file__).parents[3]
PROMPTS = ["Write a Python function that reads a JSON file.",
           "Fix this Python code: it raises IndexError in a loop.",
           "What is the derivative of sin(x) * x?",
           "Tell me something fun about your weekend.", "Translate 'good morning' to French.",
           "Prove that the square root of 2 is irrational."]


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    """A checkpoint on the real model, and a Router with that model loaded as Router loads
    a checkpoint's model by default (the same default the gateway takes)."""
    folder = tmp_path_factory.mktemp("real")
    probe = folder / "probe.json"
    save_checkpoint(checkpoint_on(np.eye(3, 384)), probe)
    try:
        embedder = Router(probe).embedder
    except ModuleNotFoundError as missing:
        pytest.skip(f"the real embedding model needs the embed extra: {missing}")
    centers = normalize(embedder.embed(TOPIC_TEXTS), "l2", "float32").astype(np.float64)
    path = folder / "checkpoint.json"
    save_checkpoint(checkpoint_on(centers), path)
    return path, Router(path, embedder)


def checkpoint_on(centers):
    return build_checkpoint(centers, ERROR_RATES, MODELS, embedding_model=MODEL,
                            clustering=ClusteringInfo(n_clusters=3))


def test_routed_model_equals_router_route_of_the_same_text_and_bias(tmp_path, upstreams, real):
    path, router = real
    # No embedding section: the gateway loads the checkpoint's own model, as Router does.
    with running_gateway(tmp_path, upstream_section(upstreams), checkpoint=path,
                         embedding=None) as gateway:
        assert gateway.ready["embedding_model"] == MODEL
        client = openai.OpenAI(base_url=gateway.url + "/v1", api_key="-", max_retries=0)
        clusters = set()
        for text in PROMPTS:
            for bias in (0.0, 0.3, 1.0):
                raw = client.chat.completions.with_raw_response.create(
                    model="solvane", messages=[{"role": "user", "content": text}],
                    extra_headers={"x-solvane-cost-bias": str(bias)})
                expected = router.route(text, bias, SERVED)
                assert raw.headers["x-solvane-model"] == expected.selected_model, (text, bias)
                assert raw.headers["x-solvane-cluster"] == str(expected.cluster_id)
                clusters.add(expected.cluster_id)
    assert len(clusters) == 3  # the prompts reach every cluster, so a wrong vector would show


def test_the_serving_demo_prints_where_each_prompt_went(real):
    path, router = real
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "serve_demo.py"), str(path)],
                         capture_output=True, text=True, env=env, timeout=300, check=False)
    assert run.returncode == 0, run.stderr
    sys.path.insert(0, str(ROOT / "examples"))
    from serve_demo import PROMPTS

    rows = [line for line in run.stdout.splitlines() if "I am " in line]
    assert len(rows) == len(PROMPTS)
    for row, (text, bias) in zip(rows, PROMPTS):
        model = router.route(text, bias).selected_model
        assert row.endswith(f"{model:<24} I am {model.split('/')[1]}"), row
    assert "gateway and upstream stopped" in run.stdout
