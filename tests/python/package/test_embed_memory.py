"""Memory stays bounded by one batch however long the list given to ``embed`` is.

Measured in a fresh interpreter per run, away from what other tests loaded: the growth of
the process's own peak resident size from embedding 100 texts to embedding 400. The texts
are long (about 200 tokens, cut at the model's 256), so one batch of all 400 needs its
attention scores alone, 400 x 12 heads x 200 x 200 float32, about 768 MiB, at once.

The bound sits between the two behaviours, not near either: batching grows by the
allocator's and the runtime's slack only (15 MiB on ONNX Runtime and 90 MiB on PyTorch on an
idle machine, up to 147 MiB seen on a loaded 2-core one, where thread pools and arenas grow
with the scheduling), one batch of everything by 1.9 GiB on ONNX Runtime. The last case
embeds the 400 texts as one batch and shows that the bound catches exactly that.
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
embedder = load_embedder(sys.argv[1], runtime=sys.argv[2], batch_size=int(sys.argv[3]))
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

# Two thirds of what one batch of all 400 texts needs for its attention scores alone.
ALLOWED_GROWTH = 512 * 2**20

ONNX = ("onnxruntime", "tokenizers", "huggingface_hub")
RUNS = [
    pytest.param("onnx", ONNX, 32, True, id="onnxruntime"),
    pytest.param("sentence-transformers", ("sentence_transformers",), 32, True,
                 id="sentence-transformers"),
    pytest.param("onnx", ONNX, 400, False, id="onnxruntime-one-batch-of-everything"),
]


@pytest.mark.parametrize("runtime, modules, batch_size, bounded", RUNS)
def test_peak_memory_does_not_grow_with_the_list(runtime, modules, batch_size, bounded):
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"{runtime} is not installed ({', '.join(missing)})")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", MEASURE, DEFAULT_MODEL, runtime,
                          str(batch_size)],
                         capture_output=True, text=True, env=env, timeout=600, check=False)
    assert run.returncode == 0, run.stderr
    peaks = json.loads(run.stdout.splitlines()[-1])
    assert (peaks["large"] - peaks["small"] < ALLOWED_GROWTH) == bounded, peaks
