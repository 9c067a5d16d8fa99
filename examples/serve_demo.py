"""Serves a trained checkpoint as an OpenAI-compatible gateway and sends it a few prompts.

    python examples/serve_demo.py [checkpoint]      (default: build/demo/checkpoint.json)

Starts examples/demo_upstream.py (one small server standing in for every model: it answers
"I am <model>"), writes a gateway config with one upstream per model of the checkpoint,
starts `solvane serve` on it, asks the official openai client a few questions through the
gateway and prints where each went, then stops both. Needs the serve and embed extras
(scripts/example.sh installs them); everything listens on 127.0.0.1 only.
"""

from __future__ import annotations

import contextlib
import json
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections.abc import Iterator

import yaml

import solvane_core_ext as ext

EXAMPLES = pathlib.Path(__file__).parent
PROMPTS = [
    ("Write a Go function that removes duplicate strings from a slice.", 0.0),
    ("What is the integral of 1 / (1 + x^2)?", 0.2),
    ("hey, how was your weekend?", 0.5),
    ("Translate into Spanish: 'The library opens at nine tomorrow.'", 1.0),
]
READY_TIMEOUT_S = 120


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


def gateway_config(model_ids: list[str], upstream_port: int) -> dict[str, object]:
    return {"router": {"alias": "solvane", "cost_bias": 0.5, "max_attempts": 3},
            "upstreams": {model_id: {"base_url": f"http://127.0.0.1:{upstream_port}/"
                                                 f"{model_id.replace('/', '-')}/v1",
                                     "timeout_s": 10}
                          for model_id in model_ids}}


def main() -> None:
    # Imported here: scripts/smoke.py reuses the helpers above without the openai client.
    import openai

    checkpoint = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo/checkpoint.json")
    model_ids = [model.model_id for model in ext.load_checkpoint(str(checkpoint)).models]
    upstream_port, gateway_port = free_port(), free_port()
    request_log = checkpoint.parent / "gateway.log"
    with tempfile.TemporaryDirectory() as folder:
        config = pathlib.Path(folder) / "gateway.yaml"
        config.write_text(yaml.safe_dump(gateway_config(model_ids, upstream_port)))
        print(f"\n6. Serving {checkpoint} as an OpenAI-compatible gateway")
        with running([sys.executable, str(EXAMPLES / "demo_upstream.py"), "--port",
                      str(upstream_port)], pathlib.Path(folder) / "upstream.log"), \
                running([sys.executable, "-m", "solvane.cli", "serve", str(checkpoint),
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
        print(f"   gateway and upstream stopped; one JSON line per request in {request_log}")


if __name__ == "__main__":
    main()
