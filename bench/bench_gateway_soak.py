"""`solvane serve` under a long run of ordinary traffic with faulty upstreams: does every
request get an answer, and does the worker's memory stay where it was?

    .venv/bin/python bench/bench_gateway_soak.py [--requests 20000] [--runs 3]
        [--gateway-cores 0,1] [--upstream-cores 2,3] [--client-cores 4,5] [--model]

Two gateway workers pinned to two cores (taskset), as on a 2-core machine, in front of six
fake upstreams (one process on other cores) that each fail 5% of calls with a 500 and leave
2% hanging past the gateway's timeout. The load generator keeps 32 requests in flight, 10% of
them streaming, with the cooldowns at their defaults and three attempts per request; a
request fails only when all three attempts fail, about 0.07^3 of them (7 in 20,000).

Each run counts the requests answered (200 with a whole answer: a JSON completion or a
stream that ends in [DONE]), failed (an error status from the gateway) and lost (no answer:
the connection broke or the answer was cut), and reads each worker's RSS after a warm-up
and at the end. A last run SIGKILLs one worker a third of the way through: only the requests
in flight on it may be lost, and the supervisor starts it again.

The embedder is a hash (`bench_gateway:HashEmbedder`), unless --model: the gateway's own
work is what is measured. Prints a Markdown table and writes
bench/results/bench_gateway_soak.json. Everything listens on 127.0.0.1.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import json
import os
import pathlib
import platform
import random
import signal
import sys
import tempfile
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from bench_gateway import (  # noqa: E402
    PROMPTS,
    RESULTS,
    HashEmbedder,
    build_checkpoint,
    cpu_model,
    default_embedder,
)
from serve_demo import free_port, running, wait_until_ready  # noqa: E402

CONCURRENCY = 32
STREAM_SHARE = 0.10
FAIL_SHARE = 0.05
HANG_SHARE = 0.02
UPSTREAM_TIMEOUT_S = 1.0
MAX_ATTEMPTS = 3
WARM_UP = 1000

UPSTREAM_SCRIPT = '''
import asyncio, random, sys
import orjson
from aiohttp import web
sys.path.insert(0, sys.argv[2])
from demo_upstream import completion_body, stream_events

FAIL, HANG = float(sys.argv[3]), float(sys.argv[4])
draw = random.Random(int(sys.argv[5])).random

async def chat(request):
    body = await request.json()
    luck = draw()
    if luck < FAIL:
        return web.json_response({"error": {"message": "injected", "type": "server_error",
                                            "code": "injected"}}, status=500)
    if luck < FAIL + HANG:
        await asyncio.sleep(3600)  # until the gateway gives up and closes the connection
    if body.get("stream") is not True:
        return web.Response(body=orjson.dumps(completion_body(body["model"], "ok ok ok")),
                            content_type="application/json")
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await response.prepare(request)
    for event in stream_events(body["model"], "ok ok ok ok"):
        await response.write(event)
    await response.write_eof()
    return response

app = web.Application()
app.router.add_post("/{name}/v1/chat/completions", chat)
web.run_app(app, host="127.0.0.1", port=int(sys.argv[1]), print=None, access_log=None,
            handler_cancellation=True)
'''


@dataclasses.dataclass
class Outcome:
    started: float
    ended: float
    status: int | None  # None: no answer at all
    whole: bool
    error: str = ""  # how an answer was lost


async def one(session: Any, url: str, i: int, stream: bool) -> Outcome:
    import aiohttp

    body = json.dumps({"model": "solvane", "stream": stream, "messages": [
        {"role": "user", "content": f"{PROMPTS[i % len(PROMPTS)]} ({i})"}]}).encode()
    started = time.monotonic()
    try:
        async with session.post(url, data=body, headers={
                "Content-Type": "application/json", "x-request-id": f"soak/{i}"}) as answer:
            payload = await answer.read()
            if answer.status != 200:
                return Outcome(started, time.monotonic(), answer.status, False)
            whole = payload.endswith(b"data: [DONE]\n\n") if stream \
                else b'"solvane"' in payload and payload.rstrip().endswith(b"}")
            return Outcome(started, time.monotonic(), 200, whole)
    except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
        return Outcome(started, time.monotonic(), None, False, type(error).__name__)


async def load(url: str, n_requests: int, seed: int, on_progress: Any = None
               ) -> list[Outcome]:
    import aiohttp

    draw = random.Random(seed).random
    streams = [draw() < STREAM_SHARE for _ in range(n_requests)]
    outcomes: list[Outcome] = []
    counter = iter(range(n_requests))
    timeout = aiohttp.ClientTimeout(total=120)
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=CONCURRENCY),
                                     timeout=timeout) as session:
        async def worker() -> None:
            for i in counter:
                outcomes.append(await one(session, url, i, streams[i]))
                if on_progress is not None:
                    on_progress(len(outcomes))
        await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))
    return outcomes


def rss_mib(pid: int) -> float | None:
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def worker_pids(log: pathlib.Path) -> list[int]:
    pids = []
    for line in log.read_text(errors="replace").splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            if record.get("event") == "ready":
                pids.append(record["pid"])
    return pids


def live(pids: list[int]) -> list[int]:
    return [pid for pid in pids if rss_mib(pid) is not None]


def summary(label: str, outcomes: list[Outcome], seconds: float, rss_before: dict[int, float],
            rss_after: dict[int, float], killed_at: float | None = None) -> dict[str, Any]:
    answered = sum(1 for o in outcomes if o.status == 200 and o.whole)
    failed = [o for o in outcomes if o.status is not None and o.status != 200]
    lost = [o for o in outcomes if o.status is None or (o.status == 200 and not o.whole)]
    row = {"run": label, "requests": len(outcomes), "answered": answered,
           "failed": len(failed),
           "failed_by_status": {str(s): sum(1 for o in failed if o.status == s)
                                for s in sorted({o.status for o in failed})},
           "lost": len(lost), "seconds": round(seconds, 1),
           "requests_per_s": round(len(outcomes) / seconds, 1),
           "expected_failed": round((FAIL_SHARE + HANG_SHARE) ** MAX_ATTEMPTS * len(outcomes), 1),
           "rss_before_mib": {str(p): round(v, 1) for p, v in rss_before.items()},
           "rss_after_mib": {str(p): round(v, 1) for p, v in rss_after.items()}}
    if killed_at is not None:
        # In flight at the kill: started before it and ended after it.
        row["in_flight_at_kill_lost"] = sum(1 for o in lost if o.started <= killed_at <= o.ended)
        row["lost_otherwise"] = len(lost) - row["in_flight_at_kill_lost"]
        # A request sent after the kill on a kept-alive connection to the killed worker
        # never reached a worker: the client's pool had not seen the connection close yet.
        row["lost_sent_after_kill"] = sum(1 for o in lost if o.started > killed_at)
        row["lost_errors"] = {kind: sum(1 for o in lost if o.error == kind)
                              for kind in sorted({o.error for o in lost})}
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--gateway-cores", default="0,1")
    parser.add_argument("--upstream-cores", default="2,3")
    parser.add_argument("--client-cores", default="4,5")
    parser.add_argument("--model", action="store_true",
                        help="embed with the checkpoint's model instead of a hash")
    args = parser.parse_args()
    os.sched_setaffinity(0, [int(c) for c in args.client_cores.split(",")])
    try:
        import uvloop

        uvloop.install()
    except ImportError:
        pass

    rows = []
    with tempfile.TemporaryDirectory() as folder:
        tmp = pathlib.Path(folder)
        embedder = default_embedder(tmp) if args.model else HashEmbedder()
        model_ids = build_checkpoint(tmp / "checkpoint.json", embedder)
        upstream_port, gateway_port = free_port(), free_port()
        upstream = f"http://127.0.0.1:{upstream_port}"
        config = {"router": {"alias": "solvane", "max_attempts": MAX_ATTEMPTS},
                  "upstreams": {m: {"base_url": f"{upstream}/{m.split('/')[1]}/v1",
                                    "timeout_s": UPSTREAM_TIMEOUT_S} for m in model_ids}}
        if not args.model:
            config["embedding"] = {"factory": "bench_gateway:HashEmbedder"}
        import yaml

        (tmp / "gateway.yaml").write_text(yaml.safe_dump(config))
        env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
                   TOKENIZERS_PARALLELISM="false",
                   PYTHONPATH=os.pathsep.join([str(ROOT / "bench"), *sys.path]))
        log = tmp / "gateway.log"
        with running(["taskset", "-c", args.upstream_cores, sys.executable, "-c",
                      UPSTREAM_SCRIPT, str(upstream_port), str(ROOT / "examples"),
                      str(FAIL_SHARE), str(HANG_SHARE), "7"], tmp / "upstream.log"), \
                running(["taskset", "-c", args.gateway_cores, sys.executable, "-m",
                         "solvane.cli", "serve", str(tmp / "checkpoint.json"), "--config",
                         str(tmp / "gateway.yaml"), "--port", str(gateway_port),
                         "--workers", "2"], log, env=env) as served:
            url = f"http://127.0.0.1:{gateway_port}"
            wait_until_ready(url + "/readyz", served)
            deadline = time.monotonic() + 60
            while len(worker_pids(log)) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            chat = url + "/v1/chat/completions"
            for run in range(args.runs + 1):
                kill = run == args.runs
                pids = live(worker_pids(log))
                asyncio.run(load(chat, WARM_UP, seed=1000 + run))
                before = {pid: rss_mib(pid) for pid in pids}
                killed_at: list[float] = []

                def progress(done: int, pids: list[int] = pids) -> None:
                    if kill and not killed_at and done >= args.requests // 3:
                        os.kill(pids[0], signal.SIGKILL)
                        killed_at.append(time.monotonic())

                started = time.monotonic()
                outcomes = asyncio.run(load(chat, args.requests, seed=run, on_progress=progress))
                seconds = time.monotonic() - started
                after = {pid: rss_mib(pid) for pid in live(worker_pids(log))}
                row = summary("SIGKILL one worker at 1/3" if kill else f"run {run + 1}",
                              outcomes, seconds, {p: v for p, v in before.items() if v},
                              {p: v for p, v in after.items() if v},
                              killed_at[0] if killed_at else None)
                rows.append(row)
                print(json.dumps(row), flush=True)
                if kill:
                    deadline = time.monotonic() + 60
                    while len(live(worker_pids(log))) < 2 and time.monotonic() < deadline:
                        time.sleep(0.1)
                    row["worker_restarted"] = len(live(worker_pids(log))) == 2
    report(rows, args, "bench/hash-embedder" if not args.model else embedder.name)


def report(rows: list[dict[str, Any]], args: argparse.Namespace, embedder: str) -> None:
    import aiohttp
    import uvicorn

    machine = {"cpu": cpu_model(), "cores_online": os.cpu_count(),
               "gateway_cores": args.gateway_cores, "gateway_workers": 2,
               "upstream_cores": args.upstream_cores, "client_cores": args.client_cores,
               "python": platform.python_version(), "uvicorn": uvicorn.__version__,
               "aiohttp": aiohttp.__version__, "embedder": embedder,
               "concurrency": CONCURRENCY, "stream_share": STREAM_SHARE,
               "fail_share": FAIL_SHARE, "hang_share": HANG_SHARE,
               "upstream_timeout_s": UPSTREAM_TIMEOUT_S, "max_attempts": MAX_ATTEMPTS,
               "load_average": os.getloadavg()}
    print("\n" + json.dumps(machine))
    print("\n| run | requests | answered | failed (expected) | lost | req/s | "
          "worker RSS before -> after (MiB) |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        rss = ", ".join(f"{row['rss_before_mib'].get(p, '-')} -> {row['rss_after_mib'].get(p, '-')}"
                        for p in sorted(set(row["rss_before_mib"]) | set(row["rss_after_mib"])))
        lost = str(row["lost"])
        if "in_flight_at_kill_lost" in row:
            lost += f" ({row['in_flight_at_kill_lost']} in flight on the killed worker)"
        print(f"| {row['run']} | {row['requests']} | {row['answered']} | {row['failed']} "
              f"({row['expected_failed']}) | {lost} | {row['requests_per_s']} | {rss} |")
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "bench_gateway_soak.json").write_text(
        json.dumps({"machine": machine, "rows": rows}, indent=2) + "\n")


if __name__ == "__main__":
    main()
