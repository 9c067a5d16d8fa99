"""Checks an installed solvane-core the way a user meets it, in the interpreter that runs this.

    python -I scripts/smoke.py engine    the wheel alone: versions, typing files, routing
    python -I scripts/smoke.py all       that, then every extra through the `solvane` command:
                                         embed with the default model, train and evaluate on
                                         the bundled sample, route text, route a Parquet log
                                         on Dask, serve one chat completion

scripts/smoke.sh is the entry point; it runs this with the environment's own interpreter,
isolated (-I), in an empty folder, so only the installed package can be imported, never the
clone's source tree. The model comes from the Hugging Face hub (or the hub's cache); every
server listens on 127.0.0.1 only. The first failed check ends the run with its reason.
"""

from __future__ import annotations

import importlib.metadata
import json
import pathlib
import subprocess
import sys
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
COMMAND = pathlib.Path(sys.executable).parent / "solvane"
PROMPT = "Write a Go function that removes duplicate strings from a slice."


def check(condition: object, what: str) -> None:
    if not condition:
        raise SystemExit(f"smoke: FAILED: {what}")


def cli(*args: object) -> str:
    """Runs the installed `solvane` command and returns what it printed."""
    command = [str(COMMAND), *map(str, args)]
    run = subprocess.run(command, capture_output=True, text=True, check=False)
    check(run.returncode == 0, f"{' '.join(command[1:3])} exited with status {run.returncode}:"
          f"\n{run.stdout}{run.stderr}")
    return run.stdout


def step(text: str) -> None:
    print(f"smoke: {text}", flush=True)


def engine() -> None:
    import numpy as np

    import solvane
    import solvane_core_ext as ext

    release = importlib.metadata.version("solvane-core")
    step(f"solvane-core {release} on Python {sys.version.split()[0]}, NumPy {np.__version__}")
    check(ext.__version__ == solvane.__version__ == release,
          f"versions differ: engine {ext.__version__}, package {solvane.__version__}, "
          f"distribution {release}")
    shown = cli("--version").strip()
    check(shown == f"solvane {release}", f"solvane --version printed {shown!r}")
    installed = {str(f) for f in importlib.metadata.files("solvane-core") or []}
    for typing_file in ("solvane_core_ext.pyi", "solvane_core_ext-stubs/__init__.pyi",
                        "solvane/py.typed"):
        check(typing_file in installed, f"{typing_file} is not installed")
    json_checkpoint = ext.load_checkpoint(str(EXAMPLES / "checkpoint.json"))
    msgpack_checkpoint = ext.load_checkpoint(str(EXAMPLES / "checkpoint.msgpack"))
    check(json_checkpoint.to_json_string() == msgpack_checkpoint.to_json_string(),
          "the bundled checkpoint reads differently from JSON and from MessagePack")
    router = ext.Solvane32.from_checkpoint(json_checkpoint)
    centers = np.asarray(json_checkpoint.cluster_centers, dtype=np.float32)
    for cluster in range(len(centers)):
        result = router.route(np.ascontiguousarray(centers[cluster]), 0.5)
        check(result.cluster_id == cluster, f"center {cluster} routed to {result.cluster_id}")
    step(f"engine: routed each of the {len(centers)} centers to its own cluster; "
         f"{ext.Solvane32.__module__} from {pathlib.Path(ext.__file__).name}")
    check("clusters" in cli("inspect", EXAMPLES / "checkpoint.json"), "inspect printed nothing")


def embed_prompts(work: pathlib.Path) -> pathlib.Path:
    import numpy as np
    import pyarrow.parquet as pq

    from solvane.embedding import DEFAULT_MODEL, embed_texts, load_embedder

    output = work / "prompts.parquet"
    cli("embed", EXAMPLES / "data" / "prompts.jsonl", "--output", output)
    table = pq.read_table(output)
    vectors = np.array(table.column("embedding").to_pylist(), dtype=np.float32)
    record = json.loads(table.schema.metadata[b"solvane.embedding"])
    check(vectors.shape == (293, 384), f"embeddings of shape {vectors.shape}")
    check(np.allclose(np.linalg.norm(vectors, axis=1), 1, atol=1e-4), "vectors not of length 1")
    check(record["model"] == DEFAULT_MODEL, f"embedded by {record['model']}")
    # A prompt must embed the same alone and beside a long one: padding and truncation are
    # the tokenizer's settings that a release of the tokenizer library can change.
    embedder = load_embedder(DEFAULT_MODEL)
    alone = embed_texts(embedder, [PROMPT])
    padded = embed_texts(embedder, [PROMPT, " ".join(["a long neighbour"] * 400)])
    check(np.allclose(alone[0], padded[0], atol=1e-5), "padding changed an embedding")
    step(f"embed: {len(vectors)} prompts with {DEFAULT_MODEL} on {record['runtime']}")
    return output


def train_and_evaluate(work: pathlib.Path) -> None:
    training, evaluation = EXAMPLES / "training", EXAMPLES / "evaluation"
    checkpoint = work / "sample.json"
    cli("train", "--embeddings", training / "embeddings.jsonl",
            "--outcomes", training / "outcomes.csv", "--models", training / "models.csv",
            "--clusters", 3, "--clusters", 5, "--clusters", 8,
            "--embedding-model", "example/embedder-16d", "--output", checkpoint)
    written = json.loads(checkpoint.read_text())
    check(written["solvane_version"] == importlib.metadata.version("solvane-core"),
          "the checkpoint does not record the release that wrote it")
    cli("evaluate", checkpoint, "--embeddings", evaluation / "embeddings.jsonl",
            "--outcomes", evaluation / "outcomes.csv", "--json", work / "curve.json",
            "--plot", work / "curve.png")
    curve = json.loads((work / "curve.json").read_text())
    check(curve["n_prompts"] + curve["excluded_prompts"] == 600, "not every prompt was counted")
    # A larger cost bias favours cheaper models: from one end to the other, cost falls.
    check(curve["cost"][0] > curve["cost"][-1], f"cost from {curve['cost'][0]} to "
          f"{curve['cost'][-1]} over the cost biases")
    check(all(0 <= q <= 1 for q in curve["quality"]), "quality outside [0, 1]")
    check((work / "curve.png").read_bytes().startswith(b"\x89PNG"), "the chart is no PNG")
    step(f"train and evaluate: {written['clustering']['n_clusters']} clusters chosen; quality "
         f"{curve['quality'][0]:.3f} at cost bias 0, {curve['quality'][-1]:.3f} at 1; chart")


def route_text(work: pathlib.Path, embeddings: pathlib.Path) -> pathlib.Path:
    checkpoint = work / "text.json"
    cli("train", "--embeddings", embeddings,
            "--outcomes", EXAMPLES / "data" / "simulated_outcomes.jsonl",
            "--models", EXAMPLES / "data" / "models.csv", "--clusters", 6, "--output", checkpoint)
    decision = json.loads(cli("route", checkpoint, PROMPT, "--cost-bias", 0.2, "--json"))
    model_ids = [line.split(",")[0]
                 for line in (EXAMPLES / "data" / "models.csv").read_text().splitlines()[1:]]
    check(decision["model"] in model_ids, f"routed to {decision['model']}")
    routed = work / "routed"
    cli("route", checkpoint, "--input", embeddings, "--output", routed, "--workers", 2)
    import pyarrow.parquet as pq

    rows = pq.read_table(routed).num_rows
    check(rows == 293, f"the Dask run routed {rows} of 293 rows")
    step(f"route: text to {decision['model']}; a Parquet log of {rows} rows on Dask")
    return checkpoint


def serve(work: pathlib.Path, checkpoint: pathlib.Path) -> None:
    import yaml

    sys.path.insert(0, str(EXAMPLES))
    from serve_demo import free_port, gateway_config, running, wait_until_ready

    model_ids = [m["model_id"] for m in json.loads(checkpoint.read_text())["models"]]
    upstream_port, gateway_port = free_port(), free_port()
    config = work / "gateway.yaml"
    loop = work / "loop"
    loop.mkdir()
    config.write_text(yaml.safe_dump(gateway_config(model_ids, upstream_port, loop)))
    base = f"http://127.0.0.1:{gateway_port}"
    with running([sys.executable, str(EXAMPLES / "demo_upstream.py"), "--port",
                  str(upstream_port)], work / "upstream.log"), \
            running([str(COMMAND), "serve", str(checkpoint), "--config", str(config),
                     "--port", str(gateway_port)], work / "gateway.log") as gateway:
        wait_until_ready(base + "/readyz", gateway)
        body = {"model": "solvane:0.2", "messages": [{"role": "user", "content": PROMPT}]}
        request = urllib.request.Request(base + "/v1/chat/completions",
                                         data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            completion = json.loads(answer.read())
    chosen = completion["solvane"]["model"]
    check(chosen in model_ids, f"the gateway chose {chosen}")
    text = completion["choices"][0]["message"]["content"]
    # The gateway asks the upstream for the model by its name, the id without the provider.
    check(text == f"I am {chosen.split('/', 1)[1]}", f"the upstream answered {text!r}")
    step(f"serve: one chat completion through the gateway, routed to {chosen}")


def main() -> None:
    part = sys.argv[1] if len(sys.argv) > 1 else "all"
    check(part in ("engine", "all"), f"unknown part {part!r} (engine or all)")
    work = pathlib.Path.cwd()
    engine()
    if part == "all":
        embeddings = embed_prompts(work)
        train_and_evaluate(work)
        serve(work, route_text(work, embeddings))
    step("passed")


if __name__ == "__main__":
    main()
