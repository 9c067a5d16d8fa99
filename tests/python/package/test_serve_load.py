"""The gateway under load: 500 concurrent requests each routed right, reloads under load that
lose nothing, refused reloads that keep the old checkpoint, several workers counted as one,
and memory that stays flat."""

import asyncio
import hashlib
import json
import os
import pathlib
import time
import urllib.request

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")
aiohttp = pytest.importorskip("aiohttp")

from serve_support.checkpoints import ERROR_RATES, MODELS, SERVED, write_checkpoint  # noqa: E402
from serve_support.embedders import TOPICS, KeywordEmbedder  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from solvane import Model, Router  # noqa: E402
from solvane.serve import names  # noqa: E402

# The same models with their quality turned around: routes change when this one is served.
REVERSED_RATES = [list(reversed(row)) for row in reversed(ERROR_RATES[:3])] + [ERROR_RATES[3]]


def prompts(n):
    return [(f"{TOPICS[i % 3] if i % 4 else 'plain'} request number {i}", (i % 5) / 4)
            for i in range(n)]


def expected_model(checkpoint, text, bias):
    return Router(checkpoint, KeywordEmbedder()).route(text, bias, SERVED).selected_model


def ready(gateway):
    with urllib.request.urlopen(gateway.url + names.PATH_READY, timeout=5) as answer:
        return json.loads(answer.read())


def replace_file(path: pathlib.Path, writer) -> None:
    # Written beside and renamed into place, as a deployment does: a reader never sees half.
    partial = path.with_name(path.name + ".new.json")
    writer(partial)
    os.replace(partial, path)


def test_500_concurrent_requests_all_answered_and_each_routed_right(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams),
                         limits={"max_in_flight": 1000}) as gateway:
        routers = Router(gateway.checkpoint, KeywordEmbedder())
        cases = prompts(500)

        async def all_at_once():
            async with openai.AsyncOpenAI(base_url=gateway.url + "/v1", api_key="-",
                                          max_retries=0, timeout=60) as client:
                return await asyncio.gather(*(
                    client.chat.completions.create(
                        model=f"solvane:{bias}", messages=[{"role": "user", "content": text}])
                    for text, bias in cases))

        answers = asyncio.run(all_at_once())
        logged = gateway.log_lines("request")
    assert len(answers) == len(logged) == 500
    assert {line["status"] for line in logged} == {200}
    for (text, bias), answer in zip(cases, answers):
        want = routers.route(text, bias, SERVED).selected_model
        assert answer.model_extra["solvane"]["model"] == want, text
        assert answer.choices[0].message.content == f"answered by {want.split('/')[1]}"


async def load(url, cases, concurrency, path=names.PATH_CHAT, stop=None):
    """Every case posted, ``concurrency`` at a time; the (status, model) of each, in order."""
    results = [None] * len(cases)
    queue = list(enumerate(cases))
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=concurrency)) as s:
        async def worker():
            while queue:
                i, (text, bias) = queue.pop()
                body = {"model": f"solvane:{bias}",
                        "messages": [{"role": "user", "content": text}]}
                async with s.post(url + path, json=body) as answer:
                    payload = await answer.read()
                    results[i] = (answer.status, answer.headers.get(names.HEADER_MODEL),
                                  payload)
        await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(concurrency))), 300)
    return results


def test_reload_under_load_loses_no_request(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams)) as gateway:
        old = gateway.checkpoint.read_bytes()
        cases = prompts(3000)

        async def load_and_reload():
            sending = asyncio.ensure_future(load(gateway.url, cases, 32))
            await asyncio.sleep(0.3)
            replace_file(gateway.checkpoint,
                         lambda p: write_checkpoint(p, MODELS, REVERSED_RATES))
            for _ in range(3):  # reloads asked while one runs are not lost either
                gateway.reload()
                await asyncio.sleep(0.1)
            return await sending

        results = asyncio.run(load_and_reload())
        after = ready(gateway)
        new_answer = expected_model(gateway.checkpoint, *cases[0])
        tmp_old = tmp_path / "old.json"
        tmp_old.write_bytes(old)
        assert {status for status, _, _ in results} == {200}
        routed_by = {"old": 0, "new": 0}
        for (text, bias), (_, model, _) in zip(cases, results):
            before, now = expected_model(tmp_old, text, bias), expected_model(
                gateway.checkpoint, text, bias)
            assert model in (before, now), text
            if before != now:
                routed_by["old" if model == before else "new"] += 1
        assert routed_by["old"] > 0 and routed_by["new"] > 0, routed_by
        assert after["sha256"] == hashlib.sha256(gateway.checkpoint.read_bytes()).hexdigest()
        assert len(gateway.log_lines("reloaded")) >= 1 and new_answer


@pytest.mark.parametrize("bad", ["not a checkpoint", "models renamed"])
def test_a_refused_reload_keeps_the_old_checkpoint_serving(tmp_path, upstreams, bad):
    with running_gateway(tmp_path, upstream_section(upstreams)) as gateway:
        before = ready(gateway)
        if bad == "not a checkpoint":
            replace_file(gateway.checkpoint, lambda p: p.write_text("{\"version\": "))
        else:
            renamed = [Model(m.model_id.replace("acme/", "renamed/"), m.input_price,
                             m.output_price) for m in MODELS[:2]] + MODELS[2:]
            replace_file(gateway.checkpoint, lambda p: write_checkpoint(p, renamed))
        gateway.reload()
        deadline = time.monotonic() + 30
        while not gateway.log_lines("reload_refused") and time.monotonic() < deadline:
            time.sleep(0.05)
        refused = gateway.log_lines("reload_refused")
        assert len(refused) == 1 and refused[0]["serving"] == before["sha256"]
        if bad == "models renamed":
            assert refused[0]["error"].endswith(
                "models without an upstream: renamed/large, renamed/medium")
        assert ready(gateway)["sha256"] == before["sha256"]
        results = asyncio.run(load(gateway.url, prompts(20), 4))
        assert {status for status, _, _ in results} == {200}


def scrape(url):
    with urllib.request.urlopen(url + names.PATH_METRICS, timeout=5) as answer:
        return answer.read().decode()


def test_several_workers_count_as_one_and_all_reload(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams), workers=2) as gateway:
        results = asyncio.run(load(gateway.url, prompts(300), 16))
        assert {status for status, _, _ in results} == {200}
        # Whichever worker answers the scrape, it counts every worker's requests.
        line = 'solvane_requests_total{endpoint="chat",status="200"} 300.0'
        scrapes = [scrape(gateway.url) for _ in range(8)]
        assert all(line in text for text in scrapes)
        replace_file(gateway.checkpoint, lambda p: write_checkpoint(p, MODELS, REVERSED_RATES))
        gateway.reload()
        deadline = time.monotonic() + 60
        while len(gateway.log_lines("reloaded")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        reloaded = gateway.log_lines("reloaded")
        pids = {line["pid"] for line in gateway.log_lines("ready")}
        assert len(pids) == 2 and {line["pid"] for line in reloaded} == pids


def test_a_reload_asked_during_the_first_load_loads_the_replaced_file(tmp_path, upstreams):
    # The first load has read the old file when the SIGHUP comes; dropping the reload then
    # would leave that worker serving the old checkpoint until the next one.
    from serve_support.gateway import GatewayProcess, write_config

    checkpoint = write_checkpoint(tmp_path / "checkpoint.json")
    config = write_config(tmp_path / "gateway.yaml", upstream_section(upstreams),
                          embedding={"factory": "serve_support.embedders:make_when_told"})
    loading, go = tmp_path / "loading", tmp_path / "go"
    gateway = GatewayProcess(checkpoint, config, log=tmp_path / "gateway.log",
                             env={"SOLVANE_TEST_LOADING": str(loading),
                                  "SOLVANE_TEST_GO": str(go)})
    try:
        deadline = time.monotonic() + 60
        while not loading.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert loading.exists(), gateway.log()
        first = hashlib.sha256(checkpoint.read_bytes()).hexdigest()
        replace_file(checkpoint, lambda p: write_checkpoint(p, MODELS, REVERSED_RATES))
        replaced = hashlib.sha256(checkpoint.read_bytes()).hexdigest()
        gateway.reload()
        go.touch()
        assert gateway.wait_ready()["sha256"] in (first, replaced)
        deadline = time.monotonic() + 60
        while ready(gateway)["sha256"] != replaced and time.monotonic() < deadline:
            time.sleep(0.05)
        assert ready(gateway)["sha256"] == replaced, gateway.log()
    finally:
        gateway.stop()


def rss_bytes(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_memory_stays_flat_over_20000_requests(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams)) as gateway:
        asyncio.run(load(gateway.url, prompts(2000), 32))
        settled = rss_bytes(gateway.process.pid)
        for _ in range(4):
            results = asyncio.run(load(gateway.url, prompts(5000), 32))
            assert {status for status, _, _ in results} == {200}
        grown = rss_bytes(gateway.process.pid) - settled
    # A leak of even 2 KiB a request would show as 40 MiB; the allocator's noise is far less.
    assert grown < 24 * 2**20, f"RSS grew by {grown / 2**20:.1f} MiB"
