"""Process memory stays flat over many thousands of calls that load,
serialise and route, failing calls included."""

import gc
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import DIM, MODEL_IDS, RUNS_UNDER_ASAN, center, checkpoint_dict, float64_dict

import solvane_core_ext as ext

ROUNDS = 10000


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect_raises(call) -> None:
    try:
        call()
    except (ValueError, RuntimeError):
        return
    raise AssertionError("expected the call to fail")


def one_round(text32: str, text64: str, batch32: np.ndarray, batch64: np.ndarray) -> None:
    """Some 20 calls through every kind of native allocation the module makes."""
    checkpoint = ext.SolvaneCheckpoint.from_json_string(text32)
    packed = checkpoint.to_msgpack_bytes()
    ext.SolvaneCheckpoint.from_msgpack_bytes(packed).to_json_string()
    checkpoint.models[0].error_rates, checkpoint.cluster_centers, checkpoint.metrics.cluster_sizes
    engine = ext.Solvane32.from_checkpoint(checkpoint)
    engine.route(batch32[0])
    engine.route(batch32[1], 0.25, MODEL_IDS[:2])
    engine.route_batch(batch32, 0.75)
    engine.get_supported_models()
    engine64 = ext.Solvane64.from_checkpoint(ext.SolvaneCheckpoint.from_json_string(text64))
    engine64.route_batch(batch64, 1.0, MODEL_IDS[::-1])
    # Failures build messages and unwind through the bindings.
    expect_raises(lambda: engine.route(batch32[0][:-1]))
    expect_raises(lambda: engine.route(np.full(DIM, np.nan, dtype=np.float32)))
    expect_raises(lambda: ext.Solvane64.from_checkpoint(checkpoint))
    expect_raises(lambda: ext.SolvaneCheckpoint.from_json_string(text32[:-1]))
    expect_raises(lambda: ext.SolvaneCheckpoint.from_msgpack_bytes(packed[: len(packed) // 2]))
    expect_raises(lambda: ext.SolvaneCheckpoint.from_msgpack_bytes(b"\xdd\xff\xff\xff\xff"))


def rss_growth_over_rounds() -> int:
    doc = checkpoint_dict(metrics={"n_samples": 10, "cluster_sizes": [4, 3, 3]})
    text32, text64 = json.dumps(doc), json.dumps(float64_dict())
    batch32 = np.stack([center(i) for i in range(3)] * 30)
    batch64 = batch32.astype(np.float64)

    # Warm up first: the allocator, NumPy and the interpreter settle their pools.
    for _ in range(ROUNDS // 5):
        one_round(text32, text64, batch32, batch64)
    gc.collect()
    before = rss_bytes()
    for _ in range(ROUNDS):
        one_round(text32, text64, batch32, batch64)
    gc.collect()
    return rss_bytes() - before


@pytest.mark.skipif(
    RUNS_UNDER_ASAN,
    reason="the sanitizer holds freed memory in quarantine; LeakSanitizer checks the native suite",
)
def test_many_calls_leave_process_memory_flat(record_property):
    # Measured in a fresh interpreter: thread pools and runtimes that other tests load into
    # this one keep allocating in the background, and that is not the engine's memory.
    child = subprocess.run([sys.executable, __file__], capture_output=True, text=True,
                           check=True, timeout=600)
    growth = int(child.stdout)

    record_property("rss_growth_bytes", growth)
    print(f"RSS growth over {ROUNDS} rounds (about {ROUNDS * 20} calls): {growth / 1024:.0f} KiB")
    # A leak of 200 bytes a round would pass the bound; one checkpoint a round
    # is several times that, and allocator noise stays far below it.
    assert growth < 2 * 1024 * 1024


if __name__ == "__main__":
    print(rss_growth_over_rounds())
