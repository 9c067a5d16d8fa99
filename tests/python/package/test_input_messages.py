"""One table of inputs whose refusal must name the real cause: each case is a command line,
the input it is given, the one line it prints, exit status 1, and no file changed."""

import json

import numpy as np
import pytest

from planted import planted
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main

DATA = planted(n=30, k=2, d=4, seed=6)
OUTCOMES = "prompt_id,model_id,score\n"


@pytest.fixture
def files(tmp_path):
    """A checkpoint, its embeddings and models, a prompts file, per-model results with a
    score below 0, and a folder of an earlier import."""
    save_checkpoint(build_checkpoint(DATA.centers, DATA.error_rates, DATA.models),
                    tmp_path / "checkpoint.json")
    np.save(tmp_path / "embeddings.npy", DATA.embeddings)
    (tmp_path / "models.csv").write_text("model_id,input_price,output_price\n" + "".join(
        f"{m.model_id},{m.input_price},{m.output_price}\n" for m in DATA.models))
    (tmp_path / "prompts.jsonl").write_text('{"prompt_id": 1, "text": "a prompt"}\n')
    (tmp_path / "results").mkdir()
    (tmp_path / "results" / "m.jsonl").write_text(json.dumps({
        "global_index": "A_1", "question": "q?",
        "token_usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15},
        "evaluation_result": {"score": -0.03, "inference_cost": 1e-6}}) + "\n")
    (tmp_path / "earlier").mkdir()
    (tmp_path / "earlier" / "prompts.jsonl").write_text("an earlier import\n")
    return tmp_path


def tree(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


def train(outcomes):
    return ["train", "--embeddings", "{tmp}/embeddings.npy", "--outcomes", outcomes,
            "--models", "{tmp}/models.csv", "--clusters", "2", "--output", "{tmp}/out.json"]


# Each case: the command line, the file it writes first ({tmp} is the test's folder; None to
# write none), and the line printed after "solvane COMMAND: ".
CASES = {
    "outcomes with a header alone": (
        train("{tmp}/o.csv"), ("o.csv", OUTCOMES), "{tmp}/o.csv: holds no rows"),
    "a score that is text": (
        train("{tmp}/o.csv"), ("o.csv", OUTCOMES + "0,acme/small,1\n1,acme/small,high\n"),
        "{tmp}/o.csv, row 2, column 'score': must be a number, got 'high'"),
    "a prompts file as the log to route": (
        ["route", "{tmp}/checkpoint.json", "--input", "{tmp}/prompts.jsonl", "--output",
         "{tmp}/routed"], None,
        "--input {tmp}/prompts.jsonl: is not a Parquet file: --input takes an embeddings log "
        "(prompt_id and embedding); make one from a prompts file with solvane embed PROMPTS "
        "--output LOG.parquet, or give prompts as text to route them"),
    "a benchmark folder that does not exist": (
        ["import", "mmlu", "{tmp}/no/such/dir", "--output", "{tmp}/out"], None,
        "{tmp}/no/such/dir: does not exist"),
    "a benchmark file where a folder goes": (
        ["import", "mt-bench", "{tmp}/prompts.jsonl", "--output", "{tmp}/out"], None,
        "{tmp}/prompts.jsonl: is a file, not a folder"),
    "a score below 0 names the flag that clips it": (
        ["import", "per-model", "{tmp}/results", "--output", "{tmp}/out"], None,
        "{tmp}/results/m.jsonl, row 1, column 'evaluation_result.score': score must be in "
        "[0, 1], got -0.03 (--clip-scores clips it into [0, 1])"),
    "an import onto an earlier one": (
        ["import", "per-model", "{tmp}/results", "--clip-scores", "--output", "{tmp}/earlier"],
        None, "--output {tmp}/earlier: is not empty: name a new or empty folder"),
}


@pytest.mark.parametrize("argv, given, message", CASES.values(), ids=CASES.keys())
def test_a_refusal_names_the_real_cause_in_one_line(files, capsys, argv, given, message):
    if given is not None:
        (files / given[0]).write_text(given[1])
    before = tree(files)
    status = main([a.format(tmp=files) for a in argv])
    assert (status, capsys.readouterr().err) == (
        1, f"solvane {argv[0]}: {message.format(tmp=files)}\n")
    assert tree(files) == before
