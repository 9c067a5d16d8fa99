"""Fixtures the gateway test modules import: fake upstreams, checkpoints, a gateway factory."""

from __future__ import annotations

import contextlib

import pytest

from serve_support.checkpoints import SERVED, write_checkpoint
from serve_support.embedders import KeywordEmbedder
from serve_support.gateway import GatewayProcess, free_port, write_config
from serve_support.upstreams import FakeUpstreams

CLIENT_KEY = "client-key-for-tests"
UPSTREAM_KEY = "upstream-secret-for-tests"
# A coding prompt: the keyword embedder puts it on the code axis, where the three served
# models rank in one order that the fallback tests walk down.
RANKED_PROMPT = "please write code that sorts a list"


def ranking_of(gateway) -> list[str]:
    """The models in the order the gateway tries them for RANKED_PROMPT at cost_bias 0.5."""
    from solvane import Router

    result = Router(gateway.checkpoint, KeywordEmbedder()).route(RANKED_PROMPT, 0.5, SERVED)
    return [result.selected_model, *result.alternatives]


@pytest.fixture(scope="module")
def ranking(gateway):
    return ranking_of(gateway)


@pytest.fixture(scope="module")
def upstreams():
    fakes = FakeUpstreams()
    yield fakes
    fakes.close()


@pytest.fixture(autouse=True)
def _fresh_upstreams(request):
    # Every test starts with upstreams that answer and an empty record of calls.
    if "upstreams" in request.fixturenames:
        request.getfixturevalue("upstreams").reset()


def upstream_section(fakes: FakeUpstreams, timeout_s: float = 5.0, **overrides) -> dict:
    """One upstream per served model; ``overrides`` maps a model id to other settings."""
    section = {model_id: {"base_url": fakes.base_url(model_id.split("/")[1]),
                          "timeout_s": timeout_s} for model_id in SERVED}
    for model_id, settings in overrides.items():
        section[model_id] = {**section.get(model_id, {}), **settings}
    return section


def unreachable_base_url() -> str:
    return f"http://127.0.0.1:{free_port()}/v1"


@contextlib.contextmanager
def running_gateway(tmp_path, upstreams_config: dict, *, checkpoint=None, workers: int = 1,
                    env: dict | None = None, extra=(), name="gateway", **sections):
    checkpoint = checkpoint or write_checkpoint(tmp_path / f"{name}-checkpoint.json")
    config = write_config(tmp_path / f"{name}.yaml", upstreams_config, **sections)
    gateway = GatewayProcess(checkpoint, config, workers=workers, env=env, extra=extra,
                             log=tmp_path / f"{name}.log")
    try:
        gateway.ready = gateway.wait_ready()
        gateway.checkpoint = checkpoint
        yield gateway
    finally:
        gateway.stop()
