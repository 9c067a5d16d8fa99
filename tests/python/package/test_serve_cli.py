"""`solvane serve` on the command line: refusals before anything listens, a first load that
fails ends the process, --watch reloads a changed checkpoint."""

import json
import os
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("starlette")

from serve_support.checkpoints import MODELS, write_checkpoint  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.gateway import GatewayProcess, serve, write_config  # noqa: E402

from solvane import Model  # noqa: E402


@pytest.fixture
def files(tmp_path, upstreams):
    return (write_checkpoint(tmp_path / "checkpoint.json"),
            write_config(tmp_path / "gateway.yaml", upstream_section(upstreams)))


def test_a_non_loopback_address_needs_client_keys(files):
    checkpoint, config = files
    refused = serve(checkpoint, "--config", config, "--host", "0.0.0.0")
    assert refused.returncode == 1
    assert refused.stderr == (
        "solvane serve: --host: 0.0.0.0 is not a loopback address and the config sets no "
        "auth.api_keys: anyone who reaches it could spend your upstream keys; set client "
        "keys, or pass --insecure\n")


def test_refusals_before_starting(tmp_path, files, upstreams):
    checkpoint, config = files
    missing_key = write_config(tmp_path / "keys.yaml", upstream_section(upstreams),
                               auth={"api_keys": "${NOT_SET_ANYWHERE}"})
    refused = serve(checkpoint, "--config", missing_key)
    assert (refused.returncode, refused.stderr) == (1, (
        f"solvane serve: {missing_key}: auth.api_keys: environment variable NOT_SET_ANYWHERE "
        "is not set\n"))
    others = write_checkpoint(tmp_path / "others.json",
                              [Model(f"elsewhere/{i}", 1.0, 1.0) for i in range(4)])
    refused = serve(others, "--config", config)
    assert refused.returncode == 1
    assert refused.stderr.startswith(f"solvane serve: checkpoint {others}: none of its models "
                                     "has an upstream (models: elsewhere/0, ")
    refused = serve(checkpoint, "--config", config, "--workers", "0")
    assert refused.stderr == "solvane serve: --workers: must be at least 1, got 0\n"


@pytest.mark.parametrize("workers, status", [(1, 3), (2, 1)])
def test_a_first_load_that_fails_ends_the_server(tmp_path, files, upstreams, workers, status):
    checkpoint, _ = files
    config = write_config(tmp_path / "bad.yaml", upstream_section(upstreams),
                          embedding={"factory": "serve_support.embedders:no_such_factory"})
    gateway = GatewayProcess(checkpoint, config, workers=workers, log=tmp_path / "bad.log")
    try:
        assert gateway.process.wait(60) == status
    finally:
        gateway.stop()
    failed = gateway.log_lines("load_failed")
    assert failed and "no_such_factory" in failed[0]["error"]


def test_watch_reloads_a_changed_checkpoint(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams), extra=("--watch",)) as gateway:
        first = gateway.ready["sha256"]
        write_checkpoint(gateway.checkpoint, MODELS[::-1])
        deadline = time.monotonic() + 20
        while not gateway.log_lines("reloaded") and time.monotonic() < deadline:
            time.sleep(0.1)
        (reloaded,) = gateway.log_lines("reloaded")
        assert reloaded["previous"] == first and reloaded["sha256"] != first


def test_not_ready_while_loading_then_ready_and_prompts_logged_when_asked(tmp_path, files,
                                                                          upstreams):
    checkpoint, _ = files
    config = write_config(tmp_path / "slow.yaml", upstream_section(upstreams),
                          embedding={"factory": "serve_support.embedders:make_slowly"},
                          logging={"prompts": True})
    gateway = GatewayProcess(checkpoint, config, log=tmp_path / "slow.log")
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:  # until the port answers at all
            try:
                health = get(gateway.url + "/healthz")
                break
            except OSError:
                time.sleep(0.05)
        assert health == (200, {"status": "ok"})
        status, body = get(gateway.url + "/readyz")
        assert (status, body["status"]) == (503, "loading")
        status, body = post(gateway.url + "/v1/chat/completions", {
            "model": "solvane", "messages": [{"role": "user", "content": "code"}]})
        assert (status, body["error"]["code"]) == (503, "not_ready")
        gateway.wait_ready()
        status, _ = post(gateway.url + "/v1/chat/completions", {
            "model": "solvane", "messages": [{"role": "user", "content": "logged code talk"}]})
        assert status == 200
        assert gateway.log_lines("request")[-1]["prompt"] == "logged code talk"
    finally:
        gateway.stop()


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero"])
def test_a_checkpoint_that_is_not_a_regular_file_is_refused_at_start(tmp_path, files, kind):
    _, config = files
    if kind == "fifo":
        path = tmp_path / "checkpoint-fifo.json"
        os.mkfifo(path)
    else:
        path = kind
    refused = serve(path, "--config", config)
    assert (refused.returncode, refused.stderr) == (
        1, f"solvane serve: checkpoint {path} is not a regular file\n")


def test_a_fifo_reached_by_reload_is_refused_and_later_reloads_still_run(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams)) as gateway:
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        good = gateway.checkpoint.read_bytes()
        os.replace(fifo, gateway.checkpoint)
        gateway.reload()
        deadline = time.monotonic() + 30
        while not gateway.log_lines("reload_refused") and time.monotonic() < deadline:
            time.sleep(0.05)
        (refused,) = gateway.log_lines("reload_refused")
        assert refused["error"] == f"checkpoint {gateway.checkpoint} is not a regular file"
        os.unlink(gateway.checkpoint)
        write_checkpoint(gateway.checkpoint, MODELS[::-1])
        assert gateway.checkpoint.read_bytes() != good
        gateway.reload()
        while not gateway.log_lines("reloaded") and time.monotonic() < deadline + 30:
            time.sleep(0.05)
        assert len(gateway.log_lines("reloaded")) == 1


def test_models_without_an_upstream_are_named_with_the_likely_typo(tmp_path, upstreams):
    section = upstream_section(upstreams)
    section["acme/LARGE"] = section.pop("acme/large")
    with running_gateway(tmp_path, section) as gateway:
        (warning,) = gateway.log_lines("models_without_upstream")
        (ready,) = gateway.log_lines("ready")
    assert warning["models"] == ["acme/large", "other/unserved"]
    assert warning["closest_upstreams"] == {"acme/large": "acme/LARGE"}
    assert gateway.ready["models"] == ["acme/medium", "acme/small"]
    assert gateway.ready["models_without_upstream"] == ["acme/large", "other/unserved"]
    assert gateway.ready["forwarded_only"] == ready["forwarded_only"] == ["acme/LARGE"]
