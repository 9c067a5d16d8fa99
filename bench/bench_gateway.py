"""What `solvane serve` adds to a call, measured side by side against calling the upstream.

    .venv/bin/python bench/bench_gateway.py [--rounds 3] [--gateway-cores 0,1]
        [--upstream-cores 2,3] [--client-cores 4,5] [--quick]
        [--embedding-model NAME] [--open-loop-only] [--highest-rate]

The fair overhead protocol: one fake upstream (answers at once; streams spaced events), the
same load generator, connection pool and concurrency for both arms -- client -> upstream and
client -> gateway -> upstream -- in interleaved rounds after a warm-up. The gateway runs one
worker per core on its own cores (taskset), the upstream and this load generator on others,
so the arms compete for nothing but what the gateway adds. Scenarios:

- closed loop at concurrency 1, 16 and 64 (each in-flight request sends the next when done);
- open loop at fixed rates: requests start on a schedule whatever the answers do, and each
  latency counts from its scheduled start, so a stall is not hidden (no coordinated omission);
- a ~30-token prompt embedded by the checkpoint's (the default) embedder, routed, forwarded;
- /v1/route with the embedding given (no upstream), open loop at 1,000 requests/s;
- streaming: time to the first event and to the end, both arms;
- ``--highest-rate``: the highest open-loop rate (steps of 50 requests/s) whose added p99
  stays within 20 ms, each step measured side by side like the others.

``--embedding-model`` picks the checkpoint's embedding model (default all-MiniLM-L6-v2; its
int8 export is ``sentence-transformers/all-MiniLM-L6-v2:int8``), loaded by name as the
gateway loads it; ``--open-loop-only`` skips the closed loops, /v1/route and streaming.

Prints a Markdown table and writes bench/results/bench_gateway.json with the machine, CPU,
cores and versions. Needs the serve and embed extras. Everything listens on 127.0.0.1.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import os
import pathlib
import platform
import sys
import tempfile
import time
from typing import Any

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results"
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))
from serve_demo import free_port, running, wait_until_ready  # noqa: E402

# About 30 tokens each; a different one per request (a suffix keeps each text new).
from short_prompts import PROMPTS  # noqa: E402

STREAM_EVENTS = 16
STREAM_GAP_S = 0.002
UPSTREAM_SCRIPT = '''
import asyncio, sys
import orjson
from aiohttp import web
sys.path.insert(0, sys.argv[2])
from demo_upstream import completion_body, stream_events

GAP = float(sys.argv[3])
EVENTS = int(sys.argv[4])
TEXT = " ".join(["word"] * EVENTS)

async def chat(request):
    body = await request.json()
    if body.get("stream") is not True:
        return web.Response(body=orjson.dumps(completion_body(body["model"], "ok")),
                            content_type="application/json")
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await response.prepare(request)
    for i, event in enumerate(stream_events(body["model"], TEXT)):
        if i:
            await asyncio.sleep(GAP)
        await response.write(event)
    await response.write_eof()
    return response

app = web.Application()
app.router.add_post("/{name}/v1/chat/completions", chat)
web.run_app(app, host="127.0.0.1", port=int(sys.argv[1]), print=None, access_log=None)
'''


def cpu_model() -> str:
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


class HashEmbedder:
    """No model at all: what the gateway costs without the embedder (``--no-model``)."""

    name = "bench/hash-embedder"
    dimension = 384

    def embed(self, texts: list[str]) -> np.ndarray:
        return np.stack([np.random.default_rng(abs(hash(t)) % 2**32).standard_normal(384)
                         for t in texts])


DEFAULT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"


def default_embedder(folder: pathlib.Path, model: str = DEFAULT_MODEL) -> Any:
    """The embedder Router loads for a checkpoint of ``model``, as the gateway does: the
    bench measures whatever runtime that default is."""
    from solvane import Model, Router
    from solvane.checkpoints import ClusteringInfo, build_checkpoint, save_checkpoint

    probe = folder / "probe.json"
    save_checkpoint(build_checkpoint(np.eye(1, 384), [[0.1]], [Model("probe/model", 1, 1)],
                                     clustering=ClusteringInfo(n_clusters=1),
                                     embedding_model=model), probe)
    return Router(probe).embedder


def build_checkpoint(path: pathlib.Path, embedder: Any) -> list[str]:
    """A checkpoint on ``embedder``: clusters at real prompts' embeddings."""
    from solvane import Model
    from solvane.checkpoints import ClusteringInfo, build_checkpoint, save_checkpoint
    from solvane.normalization import normalize

    texts = [json.loads(line)["text"] for line in
             (ROOT / "examples" / "data" / "prompts.jsonl").read_text().splitlines()
             if line.strip()][:: 12][:16]
    centers = normalize(embedder.embed(texts), "l2", "float32").astype(np.float64)
    models = [Model(f"bench/model-{i}", 0.1 * (i + 1), 0.3 * (i + 1)) for i in range(6)]
    rates = np.random.default_rng(5).uniform(0.05, 0.5, (len(models), len(texts)))
    save_checkpoint(build_checkpoint(centers, rates, models,
                                     clustering=ClusteringInfo(n_clusters=len(texts)),
                                     embedding_model=embedder.name), path)
    return [m.model_id for m in models]


# Every request of a run sends a text never sent before (warm-up and rounds included), so
# the embedding cache never answers: the bench prices the embedder, as a new prompt pays it.
_SENT = itertools.count()


class Arm:
    """Where a request goes, and what it sends."""

    def __init__(self, name: str, url: str, model: str, stream: bool = False,
                 body: dict[str, Any] | None = None):
        self.name, self.url, self.model, self.stream, self.body = name, url, model, stream, body
        # The scenario, sent in the request id, so the gateway's log lines can be grouped.
        self.tag = ""

    def payload(self, i: int) -> bytes:
        if self.body is not None:
            return json.dumps(self.body).encode()
        return json.dumps({"model": self.model, "stream": self.stream, "messages": [
            {"role": "user", "content": f"{PROMPTS[i % len(PROMPTS)]} ({next(_SENT)})"}]}).encode()


async def one(session: Any, arm: Arm, i: int) -> tuple[float, float, int]:
    """(seconds to the first body byte, seconds to the end, status) of one request."""
    started = time.perf_counter()
    async with session.post(arm.url, data=arm.payload(i),
                            headers={"Content-Type": "application/json",
                                     "x-request-id": f"{arm.tag}/{i}"}) as answer:
        first = None
        async for _ in answer.content.iter_any():
            if first is None:
                first = time.perf_counter()
        end = time.perf_counter()
    return (first or end) - started, end - started, answer.status


async def closed_loop(arm: Arm, concurrency: int, n_requests: int) -> list[tuple]:
    import aiohttp

    samples: list[tuple] = []
    counter = iter(range(n_requests))
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=concurrency)) as s:
        async def worker() -> None:
            for i in counter:
                samples.append(await one(s, arm, i))
        await asyncio.gather(*(worker() for _ in range(concurrency)))
    return samples


async def open_loop(arm: Arm, rate: float, n_requests: int) -> list[tuple]:
    import aiohttp

    samples: list[tuple] = []
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as s:
        loop = asyncio.get_running_loop()
        start = loop.time() + 0.05

        async def scheduled(i: int) -> None:
            due = start + i / rate
            await asyncio.sleep(max(0.0, due - loop.time()))
            late = max(0.0, loop.time() - due)  # counted: the schedule, not the send, is t0
            first, whole, status = await one(s, arm, i)
            samples.append((first + late, whole + late, status))

        await asyncio.gather(*(scheduled(i) for i in range(n_requests)))
    return samples


def percentiles(samples: list[tuple], index: int) -> dict[str, float]:
    values = np.array([s[index] for s in samples]) * 1000.0
    return {"p50": float(np.percentile(values, 50)), "p99": float(np.percentile(values, 99)),
            "n": len(values)}


def run_rounds(arms: list[Arm], runner: Any, rounds: int) -> dict[str, list[tuple]]:
    """Every arm once per round, the order turned round each time."""
    pooled: dict[str, list[tuple]] = {arm.name: [] for arm in arms}
    for r in range(rounds):
        for arm in (arms if r % 2 == 0 else arms[::-1]):
            samples = asyncio.run(runner(arm))
            bad = [s for s in samples if s[2] != 200]
            if bad:
                raise SystemExit(f"{arm.name}: {len(bad)} answers were not 200 (e.g. {bad[0]})")
            pooled[arm.name] += samples
    return pooled


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--gateway-cores", default="0,1")
    parser.add_argument("--upstream-cores", default="2,3")
    parser.add_argument("--client-cores", default="4,5")
    parser.add_argument("--quick", action="store_true", help="a tenth of the requests")
    parser.add_argument("--no-model", action="store_true",
                        help="embed with a hash instead of a model: the gateway's own cost")
    parser.add_argument("--embedding-model", default=DEFAULT_MODEL,
                        help=f"the checkpoint's embedding model (default {DEFAULT_MODEL})")
    parser.add_argument("--open-loop-only", action="store_true",
                        help="only the open-loop rates (and --highest-rate)")
    parser.add_argument("--highest-rate", action="store_true",
                        help="find the highest open-loop rate whose added p99 is <= 20 ms")
    args = parser.parse_args()
    load_before = os.getloadavg()
    scale = 0.1 if args.quick else 1.0
    gateway_cores = [int(c) for c in args.gateway_cores.split(",")]
    os.sched_setaffinity(0, [int(c) for c in args.client_cores.split(",")])
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass

    with tempfile.TemporaryDirectory() as folder:
        tmp = pathlib.Path(folder)
        embedder = HashEmbedder() if args.no_model else default_embedder(
            tmp, args.embedding_model)
        model_ids = build_checkpoint(tmp / "checkpoint.json", embedder)
        upstream_port, gateway_port = free_port(), free_port()
        upstream = f"http://127.0.0.1:{upstream_port}"
        config = {"router": {"alias": "solvane", "max_attempts": 3},
                  "upstreams": {m: {"base_url": f"{upstream}/{m.split('/')[1]}/v1",
                                    "timeout_s": 30} for m in model_ids},
                  "limits": {"max_in_flight": 4096},
                  # Off, and every text new besides: the embedder's cost is what is measured.
                  "embedding": {"cache_size": 0}}
        if args.no_model:
            config["embedding"]["factory"] = "bench_gateway:HashEmbedder"
        import yaml

        (tmp / "gateway.yaml").write_text(yaml.safe_dump(config))
        # One worker per core; each worker's model runs one thread, as its core allows.
        env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
                   TOKENIZERS_PARALLELISM="false",
                   PYTHONPATH=os.pathsep.join([str(ROOT / "bench"), *sys.path]))
        with running(["taskset", "-c", args.upstream_cores, sys.executable, "-c",
                      UPSTREAM_SCRIPT, str(upstream_port), str(ROOT / "examples"),
                      str(STREAM_GAP_S), str(STREAM_EVENTS)], tmp / "upstream.log"), \
                running(["taskset", "-c", args.gateway_cores, sys.executable, "-m",
                         "solvane.cli", "serve", str(tmp / "checkpoint.json"), "--config",
                         str(tmp / "gateway.yaml"), "--port", str(gateway_port), "--workers",
                         str(len(gateway_cores))], tmp / "gateway.log", env=env) as served:
            gateway = f"http://127.0.0.1:{gateway_port}"
            wait_until_ready(gateway + "/readyz", served)
            direct_url = f"{upstream}/model-1/v1/chat/completions"
            direct = Arm("direct", direct_url, "model-1")
            routed = Arm("gateway", gateway + "/v1/chat/completions", "solvane")
            route_arm = Arm("route", gateway + "/v1/route", "", body={
                "embedding": embedding_of(tmp / "checkpoint.json", embedder, PROMPTS[0]),
                "cost_bias": 0.3})
            # Warm-up: connections, the embedder's first calls, both workers.
            asyncio.run(closed_loop(routed, 16, 400))
            asyncio.run(closed_loop(direct, 16, 400))
            asyncio.run(open_loop(route_arm, 1000, 1000))
            results = measure(direct, routed, route_arm, args.rounds, scale,
                              open_loop_only=args.open_loop_only)
            highest = highest_rate(direct, routed, args.rounds, scale) \
                if args.highest_rate else None
        inside = time_inside(tmp / "gateway.log")
    report(results, inside, args, gateway_cores, embedder.name, load_before, highest)


# The added p99 an open-loop rate may cost, and the steps it is searched in.
RATE_TARGET_MS = 20.0
RATE_STEP = 50


def highest_rate(direct: Arm, routed: Arm, rounds: int, scale: float) -> dict[str, Any]:
    """Rates from 200 up in steps of RATE_STEP, side by side, until the added p99 passes
    RATE_TARGET_MS twice in a row (one noisy step does not end the search)."""
    steps: list[dict[str, Any]] = []
    rate, misses, best = 200, 0, None
    while misses < 2 and rate <= 2000:
        n = max(100, int(rate * 4 * scale))
        for arm in (direct, routed):
            arm.tag = f"rate search {rate}"
        pooled = run_rounds([direct, routed], lambda arm, r=rate, n=n: open_loop(arm, r, n),
                            rounds)
        d, g = percentiles(pooled["direct"], 1), percentiles(pooled["gateway"], 1)
        added = {"rate": rate, "added_p50": g["p50"] - d["p50"], "added_p99": g["p99"] - d["p99"]}
        steps.append(added)
        print(json.dumps(added), flush=True)
        if added["added_p99"] <= RATE_TARGET_MS:
            best, misses = rate, 0
        else:
            misses += 1
        rate += RATE_STEP
    return {"highest_rate": best, "target_added_p99_ms": RATE_TARGET_MS, "steps": steps}


# What the gateway's request log says about each request: where its time went.
PARTS = ("embedding_ms", "routing_ms", "upstream_first_byte_ms", "total_ms")


def time_inside(log: pathlib.Path) -> dict[str, dict[str, float]]:
    """Per scenario, the median of each part of the gateway's own time, from its log."""
    parts: dict[str, dict[str, list[float]]] = {}
    for line in log.read_text(errors="replace").splitlines():
        if not line.startswith("{"):
            continue
        record = json.loads(line)
        if record.get("event") != "request" or "/" not in record.get("request_id", ""):
            continue
        scenario = record["request_id"].rsplit("/", 1)[0]
        for part in PARTS:
            if record.get(part) is not None:
                parts.setdefault(scenario, {}).setdefault(part, []).append(record[part])
    return {scenario: {part: float(np.median(values)) for part, values in by_part.items()}
            for scenario, by_part in parts.items()}


def embedding_of(checkpoint: pathlib.Path, embedder: Any, text: str) -> list[float]:
    from solvane import Router

    return [float(v) for v in Router(checkpoint, embedder).embed([text])[0]]


def measure(direct: Arm, routed: Arm, route_arm: Arm, rounds: int, scale: float,
            open_loop_only: bool = False) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []

    def pair(label: str, runner: Any, arms: list[Arm], index: int = 1) -> None:
        for arm in arms:
            arm.tag = label
        pooled = run_rounds(arms, runner, rounds)
        row = {"scenario": label}
        for arm in arms:
            row[arm.name] = percentiles(pooled[arm.name], index)
            if index == 1:
                row[arm.name]["first_byte"] = percentiles(pooled[arm.name], 0)
        rows.append(row)
        print(json.dumps(row), flush=True)

    for concurrency in () if open_loop_only else (1, 16, 64):
        n = max(50, int({1: 600, 16: 3000, 64: 6000}[concurrency] * scale))
        pair(f"closed loop, concurrency {concurrency}",
             lambda arm, c=concurrency, n=n: closed_loop(arm, c, n), [direct, routed])
    for rate in (200, 400):
        n = max(100, int(rate * 6 * scale))
        pair(f"open loop, {rate} req/s", lambda arm, r=rate, n=n: open_loop(arm, r, n),
             [direct, routed])
    if open_loop_only:
        return rows
    n = max(200, int(6000 * scale))
    pair("/v1/route with an embedding, open loop 1000 req/s",
         lambda arm: open_loop(arm, 1000, n), [route_arm])
    stream_direct = Arm("direct", direct.url, direct.model, stream=True)
    stream_routed = Arm("gateway", routed.url, routed.model, stream=True)
    n = max(100, int(100 * 6 * scale))
    pair("streaming, open loop 100 req/s", lambda arm: open_loop(arm, 100, n),
         [stream_direct, stream_routed])
    return rows


def report(rows: list[dict[str, Any]], inside: dict[str, dict[str, float]],
           args: argparse.Namespace, cores: list[int], embedder: str,
           load_before: tuple[float, float, float],
           highest: dict[str, Any] | None) -> None:
    import aiohttp
    import starlette
    import uvicorn

    machine = {"cpu": cpu_model(), "cores_online": os.cpu_count(),
               "gateway_cores": args.gateway_cores, "gateway_workers": len(cores),
               "upstream_cores": args.upstream_cores, "client_cores": args.client_cores,
               "python": platform.python_version(), "uvicorn": uvicorn.__version__,
               "starlette": starlette.__version__, "aiohttp": aiohttp.__version__,
               "embedder": embedder, "threads_per_worker": 1,
               # Pinning keeps the arms apart, not other jobs off these cores: the load
               # average says how busy the machine was around the run.
               "load_average_before": load_before, "load_average": os.getloadavg()}
    print("\n" + json.dumps(machine))
    print("\n| scenario | direct p50 | direct p99 | gateway p50 | gateway p99 | added p50 | "
          "added p99 |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        if "direct" in row:
            d, g = row["direct"], row["gateway"]
            print(f"| {row['scenario']} | {d['p50']:.2f} | {d['p99']:.2f} | {g['p50']:.2f} | "
                  f"{g['p99']:.2f} | {g['p50'] - d['p50']:.2f} | {g['p99'] - d['p99']:.2f} |")
            if row["scenario"].startswith("streaming"):
                df, gf = d["first_byte"], g["first_byte"]
                print(f"| streaming, first byte | {df['p50']:.2f} | {df['p99']:.2f} | "
                      f"{gf['p50']:.2f} | {gf['p99']:.2f} | {gf['p50'] - df['p50']:.2f} | "
                      f"{gf['p99'] - df['p99']:.2f} |")
        else:
            r = row["route"]
            print(f"| {row['scenario']} | | | {r['p50']:.2f} | {r['p99']:.2f} | | |")
    if highest is not None:
        print(f"\nhighest open-loop rate with added p99 <= {RATE_TARGET_MS:.0f} ms: "
              f"{highest['highest_rate']} req/s")
    print("\nInside the gateway (its request log), medians in ms:\n")
    print("| scenario | " + " | ".join(PARTS) + " |")
    print("|---|" + "---|" * len(PARTS))
    for row in rows:
        medians = inside.get(row["scenario"], {})
        print(f"| {row['scenario']} | " + " | ".join(
            f"{medians[p]:.2f}" if p in medians else "" for p in PARTS) + " |")
    RESULTS.mkdir(parents=True, exist_ok=True)
    name = "bench_gateway_no_model.json" if args.no_model else (
        "bench_gateway.json" if embedder == DEFAULT_MODEL else
        f"bench_gateway_{embedder.rsplit('/', 1)[-1].replace(':', '_')}.json")
    (RESULTS / name).write_text(json.dumps(
        {"machine": machine, "rows": rows, "inside_gateway": inside,
         "highest_rate": highest}, indent=2) + "\n")


if __name__ == "__main__":
    main()
