"""Serves a trained checkpoint as an OpenAI-compatible gateway, sends it a few prompts, then
runs one round of learning from the traffic: feedback, `solvane update`, reload.

    python examples/serve_demo.py [checkpoint]      (default: build/demo/checkpoint.json)

Starts examples/demo_upstream.py (one small server standing in for every model: it answers
"I am <model>"), writes a gateway config with one upstream per model of the checkpoint,
starts `solvane serve` on a copy of the checkpoint (the trained file stays as it is), asks
the official openai client a few questions through the gateway and prints where each went.

Then the loop: every bundled prompt is routed with the decision log on, and each answer
gets feedback: the bundled simulated outcome of the model that
answered, except that the coding model is made to fail every coding prompt, a change the
checkpoint cannot know of. `solvane update` adds the outcomes to the checkpoint's counts and
prints its drift table; the updated checkpoint replaces the served one, a SIGHUP reloads it,
and the coding prompt from the start goes elsewhere. Needs the serve and embed extras
(scripts/example.sh installs them); everything listens on 127.0.0.1 only.
"""

from __future__ import annotations

import contextlib
import glob
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from typing import TYPE_CHECKING

import yaml

import solvane_core_ext as ext

if TYPE_CHECKING:  # the annotations only; main imports the client itself
    import openai

EXAMPLES = pathlib.Path(__file__).parent
DATA = EXAMPLES / "data"
PROMPTS = [
    ("Write a Go function that removes duplicate strings from a slice.", 0.0),
    ("What is the integral of 1 / (1 + x^2)?", 0.2),
    ("hey, how was your weekend?", 0.5),
    ("Translate into Spanish: 'The library opens at nine tomorrow.'", 1.0),
]
READY_TIMEOUT_S = 120
# The loop's round: its cost_bias (near the one text_loop.py calibrates) and the planted
# change that the feedback reveals. The round explores nothing, so that what it prints is
# the same on every run: the change is seen on the model that is chosen anyway.
LOOP_BIAS = 0.3
CODING_MODEL, CODING_DOMAIN = "mistral/codestral", "code"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_until_ready(url: str, process: subprocess.Popen[bytes]) -> dict[str, object]:
    deadline = time.monotonic() + READY_TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"{' '.join(map(str, process.args))} exited with status "
                             f"{process.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=2) as answer:
                return json.loads(answer.read()) if answer.status == 200 else {}
        except (urllib.error.URLError, ConnectionError):
            time.sleep(0.1)
    raise SystemExit(f"{url} did not answer in {READY_TIMEOUT_S} s")


@contextlib.contextmanager
def running(command: list[str], log: pathlib.Path,
            env: dict[str, str] | None = None) -> Iterator[subprocess.Popen[bytes]]:
    """The command running with its output in ``log``, stopped (SIGTERM) at the end."""
    with log.open("wb") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, env=env)
        try:
            yield process
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def gateway_config(model_ids: list[str], upstream_port: int,
                   loop: pathlib.Path) -> dict[str, object]:
    return {"router": {"alias": "solvane", "cost_bias": 0.5, "max_attempts": 3},
            "upstreams": {model_id: {"base_url": f"http://127.0.0.1:{upstream_port}/"
                                                 f"{model_id.replace('/', '-')}/v1",
                                     "timeout_s": 10}
                          for model_id in model_ids},
            "logging": {"decisions": str(loop / "decisions.jsonl")},
            "feedback": {"path": str(loop / "feedback.jsonl")}}


def logged_decisions(loop: pathlib.Path) -> int:
    return sum(len(pathlib.Path(name).read_bytes().splitlines())
               for name in glob.glob(str(loop / "decisions.*.jsonl")))


def last_decision(loop: pathlib.Path) -> dict[str, str]:
    """The latest line of the decision log (one worker here: one series of files)."""
    files = sorted(glob.glob(str(loop / "decisions.*.jsonl")),
                   key=lambda name: int(name.rsplit(".", 2)[-2]))
    return dict(json.loads(pathlib.Path(files[-1]).read_bytes().splitlines()[-1]))


def wait_for(condition: object, what: str) -> None:
    deadline = time.monotonic() + READY_TIMEOUT_S
    while not condition():  # type: ignore[operator]
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} did not happen in {READY_TIMEOUT_S} s")
        time.sleep(0.05)


def simulated_outcomes() -> tuple[dict[tuple[str, str], float], list[dict[str, str]]]:
    """The bundled outcomes by (prompt id, model), and the prompts."""
    with (DATA / "simulated_outcomes.jsonl").open(encoding="utf-8") as lines:
        outcomes = {(r["prompt_id"], r["model_id"]): float(r["score"])
                    for r in map(json.loads, lines)}
    with (DATA / "prompts.jsonl").open(encoding="utf-8") as lines:
        return outcomes, [json.loads(line) for line in lines]


def learning_round(client: openai.OpenAI, base: str, gateway: subprocess.Popen[bytes],
                   serving: pathlib.Path, loop: pathlib.Path) -> None:
    """Routes the bundled prompts, feeds back their outcomes, updates and reloads."""
    outcomes, prompts = simulated_outcomes()
    served = {model.model_id for model in ext.load_checkpoint(str(serving)).models}
    if not served <= {model for _, model in outcomes}:
        print("\n7. Learning from the traffic: skipped, the bundled outcomes are of other "
              "models than this checkpoint's")
        return
    code_text, _ = PROMPTS[0]
    before = route_of(client, code_text)
    print(f"\n7. Learning from the traffic: {len(prompts)} prompts at cost_bias {LOOP_BIAS}; "
          f"the feedback is the simulated outcome of the model that answered, except that "
          f"{CODING_MODEL} now fails every coding prompt")
    for prompt in prompts:
        raw = client.chat.completions.with_raw_response.create(
            model=f"solvane:{LOOP_BIAS}", messages=[{"role": "user", "content": prompt["text"]}])
        model = (raw.parse().model_extra or {})["solvane"]["model"]
        failed = model == CODING_MODEL and prompt["domain"] == CODING_DOMAIN
        score = 0.0 if failed else outcomes[(prompt["prompt_id"], model)]
        client.post("/feedback", cast_to=object,
                    body={"decision_id": raw.headers["x-solvane-decision-id"], "score": score})
    wait_for(lambda: logged_decisions(loop) >= len(prompts) + 1, "the decision log")
    print(f"   {len(prompts)} decisions and their feedback in {loop}")
    updated = serving.with_name(serving.stem + "-updated.json")
    print(f"   solvane update {serving.name} --decisions ... --feedback ... "
          f"--output {updated.name}")
    run = subprocess.run([sys.executable, "-m", "solvane.cli", "update", str(serving),
                          "--decisions", *glob.glob(str(loop / "decisions.*.jsonl")),
                          "--feedback", *glob.glob(str(loop / "feedback.*.jsonl")),
                          "--output", str(updated)], capture_output=True, text=True)
    for line in (run.stdout + run.stderr).splitlines():
        print(f"     {line}")
    if run.returncode != 0:
        raise SystemExit(f"solvane update exited with status {run.returncode}")
    old_sha = str(wait_until_ready(base + "/readyz", gateway)["sha256"])
    # Renamed into place, then a SIGHUP: requests in flight finish on the old checkpoint.
    os.replace(updated, serving)
    gateway.send_signal(signal.SIGHUP)
    wait_for(lambda: wait_until_ready(base + "/readyz", gateway)["sha256"] != old_sha,
             "the reload")
    new_sha = str(wait_until_ready(base + "/readyz", gateway)["sha256"])
    print(f"   reloaded without a restart: checkpoint sha256 {old_sha[:12]} -> {new_sha[:12]}")
    after = route_of(client, code_text)
    shown = code_text if len(code_text) <= 46 else code_text[:43] + "..."
    print(f"   {shown:<46}  {LOOP_BIAS:>4}  before {before}, now {after}")
    wait_for(lambda: logged_decisions(loop) >= len(prompts) + 2, "the decision log")
    print(f"   the decision log goes on in the same files; its last line names checkpoint "
          f"{last_decision(loop)['checkpoint_sha256'][:12]}")


def route_of(client: openai.OpenAI, text: str) -> str:
    """Where the engine sends ``text`` now, by the decision alone (no upstream call)."""
    answer = client.post("/route", cast_to=object, body={"input": text, "cost_bias": LOOP_BIAS})
    return str(answer["ranking"][0]["model"])  # type: ignore[index]


def main() -> None:
    # Imported here: scripts/smoke.py reuses the helpers above without the openai client.
    import openai

    checkpoint = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo/checkpoint.json")
    model_ids = [model.model_id for model in ext.load_checkpoint(str(checkpoint)).models]
    upstream_port, gateway_port = free_port(), free_port()
    request_log = checkpoint.parent / "gateway.log"
    loop = checkpoint.parent / "loop"
    shutil.rmtree(loop, ignore_errors=True)
    serving = checkpoint.with_name(checkpoint.stem + "-serving.json")
    shutil.copyfile(checkpoint, serving)
    with tempfile.TemporaryDirectory() as folder:
        config = pathlib.Path(folder) / "gateway.yaml"
        config.write_text(yaml.safe_dump(gateway_config(model_ids, upstream_port, loop)))
        print(f"\n6. Serving {checkpoint} as an OpenAI-compatible gateway")
        with running([sys.executable, str(EXAMPLES / "demo_upstream.py"), "--port",
                      str(upstream_port)], pathlib.Path(folder) / "upstream.log"), \
                running([sys.executable, "-m", "solvane.cli", "serve", str(serving),
                         "--config", str(config), "--port", str(gateway_port)],
                        request_log) as gateway:
            base = f"http://127.0.0.1:{gateway_port}"
            ready = wait_until_ready(base + "/readyz", gateway)
            print(f"   solvane serve on {base}: {len(model_ids)} upstreams, checkpoint "
                  f"sha256 {str(ready['sha256'])[:12]}")
            client = openai.OpenAI(base_url=base + "/v1", api_key="not-needed-on-loopback")
            print(f"   {'prompt':<46}  {'bias':>4}  {'routed to':<24} answer")
            for text, bias in PROMPTS:
                completion = client.chat.completions.create(
                    model=f"solvane:{bias}", messages=[{"role": "user", "content": text}])
                decision = (completion.model_extra or {})["solvane"]
                shown = text if len(text) <= 46 else text[:43] + "..."
                print(f"   {shown:<46}  {bias:>4}  {decision['model']:<24} "
                      f"{completion.choices[0].message.content}")
            learning_round(client, base, gateway, serving, loop)
        print(f"   gateway and upstream stopped; one JSON line per request in {request_log}")


if __name__ == "__main__":
    main()
