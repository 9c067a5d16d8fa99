"""Memory stays bounded by one batch however long the list given to ``embed`` is.

Measured in a fresh interpreter per runtime, away from what other tests loaded: the peak
resident size after embedding 100 texts and then 400 must grow by little more than the
larger answer itself (400 x 384 float32, 0.6 MiB). The texts are long (about 200 tokens,
cut at the model's 256), so one batch of all 400 would need several hundred MiB: its
attention scores alone take 768 MiB.
"""

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from solvane.embedding import DEFAULT_MODEL

MEASURE = """
import json, resource, sys
from solvane.embedding import load_embedder
embedder = load_embedder(sys.argv[1], runtime=sys.argv[2], batch_size=32)
words = "route the prompt to the cheapest model that answers it well enough today".split()
def texts(n):
    return [" ".join((words[(i % 7):] + words[:(i % 7)]) * 14) + f" number {i}"
            for i in range(n)]
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
embedder.embed(texts(100)); embedder.embed(texts(100))
small = peak()
embedder.embed(texts(400))
print(json.dumps({"small": small, "large": peak()}))
"""

# Everything beyond the answer: allocator slack and the list of texts.
ALLOWED_GROWTH = 64 * 2**20

RUNTIMES = [
    pytest.param("onnx", ("onnxruntime", "tokenizers", "huggingface_hub"), id="onnxruntime"),
    pytest.param("sentence-transformers", ("sentence_transformers",), id="sentence-transformers"),
]


@pytest.mark.parametrize("runtime, modules", RUNTIMES)
def test_peak_memory_does_not_grow_with_the_list(runtime, modules):
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"{runtime} is not installed ({', '.join(missing)})")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", MEASURE, DEFAULT_MODEL, runtime],
                         capture_output=True, text=True, env=env, timeout=600, check=False)
    assert run.returncode == 0, run.stderr
    peaks = json.loads(run.stdout.splitlines()[-1])
    assert peaks["large"] - peaks["small"] < ALLOWED_GROWTH, peaks
