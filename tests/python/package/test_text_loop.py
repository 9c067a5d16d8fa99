"""The whole loop of examples/text_loop.py runs on the real model and its output holds together."""

import hashlib
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

from solvane import Router
from solvane.embedding import DEFAULT_MODEL

ROOT = pathlib.Path(__file__).parents[3]
MISSING = [name for name in ("onnxruntime", "tokenizers", "huggingface_hub", "sklearn",
                             "pyarrow", "matplotlib") if importlib.util.find_spec(name) is None]

pytestmark = pytest.mark.skipif(
    bool(MISSING),
    reason="the loop needs the train, plot and embed extras "
    '(pip install "solvane-core[train,plot,embed]")',
)


def new_prompts():
    sys.path.insert(0, str(ROOT / "examples"))
    from text_loop import NEW_PROMPTS

    return NEW_PROMPTS


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "text_loop.py"), str(out)],
                         capture_output=True, text=True, env=env, timeout=600, check=False)
    assert run.returncode == 0, run.stderr
    return out, run.stdout


def test_every_step_reports(demo):
    _, stdout = demo
    for heading in ("1. Embedding 293 bundled prompts", "2. Training on 205 prompts",
                    "5. Routing new prompts given as text"):
        assert f"\n{heading}" in stdout
    assert f"{DEFAULT_MODEL} on onnxruntime: 384 dimensions" in stdout
    assert f"Why {new_prompts()[0]!r}?" in stdout
    assert (demo[0] / "curve.png").stat().st_size > 10_000


def test_both_checkpoint_files_route_new_text_alike(demo):
    out, stdout = demo
    json_router = Router(out / "checkpoint.json")
    packed_router = Router(out / "checkpoint.msgpack", json_router.embedder)
    assert json_router.checkpoint.embedding_model == DEFAULT_MODEL
    assert json_router.embedder.runtime == "onnxruntime"
    cost_bias = json.loads((out / "calibration.json").read_text())["cost_bias"]
    routed = json_router.route_many(new_prompts(), cost_bias=cost_bias)
    assert [repr(r) for r in routed] == [
        repr(r) for r in packed_router.route_many(new_prompts(), cost_bias=cost_bias)]
    # The printed table is what the router answers at the calibrated bias.
    for result in routed:
        runner_up = result.alternatives[0] if result.alternatives else "-"
        assert any(f"{result.cluster_id:>7}  {result.selected_model:<24} {runner_up}" in line
                   for line in stdout.splitlines())


def test_readme_router_session_runs_on_the_demo_checkpoint(demo, tmp_path, monkeypatch):
    out, _ = demo
    readme = (ROOT / "README.md").read_text()
    session = readme.split("## Routing text", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "demo").symlink_to(out)
    monkeypatch.chdir(tmp_path)
    names: dict = {}
    exec(compile(session, "README.md", "exec"), names)
    assert len(names["results"]) == 2
    assert names["result"].selected_model in names["router"].engine.get_supported_models()


def test_the_serving_demo_runs_one_round_of_learning_from_the_traffic(demo):
    pytest.importorskip("starlette")
    pytest.importorskip("openai")
    out, _ = demo
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "serve_demo.py"),
                          str(out / "checkpoint.json")],
                         capture_output=True, text=True, env=env, timeout=600, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    # The planted change (the coding model fails every coding prompt) is flagged as drift
    # in the coding prompts' cluster, and nowhere else.
    flagged = [line.split() for line in lines if line.endswith(" *")]
    assert [(row[1], row[-2]) for row in flagged] == [("mistral/codestral", "worse")]
    (reloaded,) = [line for line in lines if "reloaded without a restart" in line]
    old, new = reloaded.split("checkpoint sha256 ")[1].split(" -> ")
    assert old != new
    serving = out / "checkpoint-serving.json"
    assert hashlib.sha256(serving.read_bytes()).hexdigest().startswith(new)
    (moved,) = [line for line in lines if "before mistral/codestral, now " in line]
    assert not moved.endswith("now mistral/codestral")
    # Every decision went to the log; the last one, after the reload, names the new file.
    decisions = [json.loads(line) for path in sorted((out / "loop").glob("decisions.*.jsonl"))
                 for line in path.read_text().splitlines()]
    assert len(decisions) == 293 + 4 + 2
    assert [d["checkpoint_sha256"][:12] for d in decisions[-1:]] == [new]
