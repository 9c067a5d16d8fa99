"""`solvane route`: the one table of what it refuses, and its machine-readable and log outputs."""

import json

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pytest.importorskip("distributed")

import test_router  # noqa: E402
from conftest import checkpoint  # noqa: E402
from solvane import distributed  # noqa: E402
from solvane.cli import main  # noqa: E402
from test_router import fake_sentence_transformers  # noqa: E402, F401


@pytest.fixture(scope="module")
def client():
    with distributed.connect(n_workers=2, processes=False) as client:
        yield client


@pytest.fixture
def files(tmp_path):
    """A checkpoint, a valid log, a log with a NaN row, and a note that is not an input."""
    checkpoint().to_json_file(str(tmp_path / "ck.json"))
    rows = [list(r) for r in np.random.default_rng(4).standard_normal((12, 4))]
    log = pa.table({"prompt_id": [f"p{i}" for i in range(12)],
                    "embedding": pa.array(rows, pa.list_(pa.float64()))})
    pq.write_table(log, tmp_path / "log.parquet", row_group_size=4)
    rows[6] = [np.nan, 0.0, 0.0, 0.0]
    pq.write_table(log.set_column(1, "embedding", pa.array(rows, pa.list_(pa.float64()))),
                   tmp_path / "nan.parquet", row_group_size=4)
    pq.write_table(log.drop(["prompt_id"]), tmp_path / "no_id.parquet")
    pq.write_table(pa.table({"prompt_id": [1], "embedding": pa.FixedSizeListArray.from_arrays(
        pa.array([1.0, 2.0, 3.0]), 3)}), tmp_path / "three.parquet")
    (tmp_path / "note.txt").write_text("keep me")
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "part-00000.parquet").write_bytes(b"an earlier run")
    return tmp_path


def tree(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


LOG = ["--input", "{tmp}/log.parquet", "--output", "{tmp}/routed"]
# Each case: the arguments after the checkpoint, and the one line printed after "solvane route: ".
REFUSALS = {
    "NaN cost bias, log": (LOG + ["--cost-bias", "nan"],
                           "--cost-bias must be a finite number, got nan"),
    "infinite cost bias, text": (["a prompt", "--cost-bias", "inf"],
                                 "--cost-bias must be a finite number, got inf"),
    "negative infinite cost bias, log": (LOG + ["--cost-bias=-inf"],
                                         "--cost-bias must be a finite number, got -inf"),
    "unknown model, log": (LOG + ["--model", "openai/gpt4"],
                           "--model: unknown model 'openai/gpt4'; closest: openai/gpt-4"),
    "unknown model, text": (["a prompt", "--model", "acme/none"],
                            "--model: unknown model 'acme/none'; the checkpoint has: "
                            "openai/gpt-4, anthropic/claude-haiku, local-model"),
    "output is the input": (["--input", "{tmp}/log.parquet", "--output", "{tmp}/log.parquet"],
                            "--output {tmp}/log.parquet: is the input {tmp}/log.parquet: "
                            "writing it would destroy that file"),
    "output is the checkpoint": (["--input", "{tmp}/log.parquet", "--output", "{tmp}/ck.json"],
                                 "--output {tmp}/ck.json: is the input {tmp}/ck.json: writing "
                                 "it would destroy that file"),
    "output holds the input": (["--input", "{tmp}/log.parquet", "--output", "{tmp}"],
                               "--output {tmp}: holds the input {tmp}/log.parquet: replacing it "
                               "would destroy that input"),
    "output inside the input folder": (["--input", "{tmp}/full", "--output", "{tmp}/full/out"],
                                       "--output {tmp}/full/out: lies inside the input "
                                       "{tmp}/full: its parts would be read as input"),
    "output holds an earlier run": (["--input", "{tmp}/log.parquet", "--output", "{tmp}/full"],
                                    "--output {tmp}/full: is not empty: pass --overwrite to "
                                    "replace it"),
    "output is a file": (["--input", "{tmp}/log.parquet", "--output", "{tmp}/note.txt"],
                         "--output {tmp}/note.txt: is a file, not a folder"),
    "output cannot be written": (["--input", "{tmp}/log.parquet", "--output",
                                  "{tmp}/note.txt/routed"],
                                 "--output {tmp}/note.txt/routed: cannot write: "
                                 "{tmp}/note.txt is a file"),
    "text output is the checkpoint": (["a prompt", "--output", "{tmp}/ck.json"],
                                      "--output {tmp}/ck.json: is the input {tmp}/ck.json: "
                                      "writing it would destroy that file"),
    "text output in no folder": (["a prompt", "--output", "{tmp}/nowhere/out.txt"],
                                 "--output {tmp}/nowhere/out.txt: directory {tmp}/nowhere does "
                                 "not exist"),
    "side file is the input": (LOG + ["--skip-invalid", "{tmp}/log.parquet"],
                               "--skip-invalid {tmp}/log.parquet: must end in .jsonl (the "
                               "suffix picks the format)"),
    "side file inside the output": (LOG + ["--skip-invalid", "{tmp}/routed/bad.jsonl"],
                                    "--skip-invalid {tmp}/routed/bad.jsonl: lies inside the "
                                    "output {tmp}/routed, which the run replaces"),
    "side file is the output": (LOG + ["--skip-invalid", "{tmp}/routed"],
                                "--skip-invalid {tmp}/routed: is the output folder too"),
    "log without prompt_id": (["--input", "{tmp}/no_id.parquet", "--output", "{tmp}/routed"],
                              "{tmp}/no_id.parquet, column 'prompt_id': has no column "
                              "'prompt_id' (found: embedding)"),
    "log of another dimension": (["--input", "{tmp}/three.parquet", "--output", "{tmp}/routed"],
                                 "{tmp}/three.parquet, column 'embedding': embeddings have 3 "
                                 "dimensions, the checkpoint 4"),
    "unreachable scheduler": (LOG + ["--address", "tcp://127.0.0.1:1", "--connect-timeout",
                                     "0.5"],
                              "tcp://127.0.0.1:1: no Dask scheduler answered within 0.5 s"),
    "no workers": (LOG + ["--workers", "0"], "--workers: must be at least 1, got 0"),
    "JSON of a log": (LOG + ["--json"], "--json: only routes prompts given as text"),
    "overwrite with text": (["a prompt", "--overwrite"],
                            "--overwrite: only routes a Parquet log (with --input)"),
    "side file with text": (["a prompt", "--skip-invalid", "{tmp}/bad.jsonl"],
                            "--skip-invalid: only routes a Parquet log (with --input)"),
    "output without input or prompts": (["--output", "{tmp}/routed"],
                                        "route: give prompts to route, or --input and --output "
                                        "for a Parquet log"),
}


@pytest.mark.parametrize("args, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_route_refuses_in_one_line_and_changes_no_file(files, capsys, args, message):
    before = tree(files)
    status = main(["route", str(files / "ck.json"), *(a.format(tmp=files) for a in args)])
    assert (status, capsys.readouterr().err) == (
        1, f"solvane route: {message.format(tmp=files)}\n")
    assert tree(files) == before


def test_a_bad_row_of_a_log_is_one_line_before_any_part_appears(files, client, capsys):
    before = tree(files)
    status = main(["route", str(files / "ck.json"), "--input", str(files / "nan.parquet"),
                   "--output", str(files / "routed"), "--address", client.scheduler.address])
    assert (status, capsys.readouterr().err) == (
        1, f"solvane route: {files / 'nan.parquet'}, row group 1, row 7, column 'embedding': "
        "embedding holds NaN or infinite values\n")
    assert tree(files) == before and not (files / "routed").exists()


def test_skip_invalid_routes_the_rest_and_overwrite_replaces_an_earlier_run(files, client,
                                                                           capsys):
    side = files / "skipped.jsonl"
    status = main(["route", str(files / "ck.json"), "--input", str(files / "nan.parquet"),
                   "--output", str(files / "full"), "--overwrite", "--skip-invalid", str(side),
                   "--address", client.scheduler.address])
    assert status == 0, capsys.readouterr().err
    assert capsys.readouterr().out.endswith(
        f"into {files / 'full'}; left out 1 invalid rows, listed in {side}\n")
    assert json.loads(side.read_text()) == {
        "prompt_id": "p6", "file": str(files / "nan.parquet"), "row_group": 1, "row": 7,
        "column": "embedding", "reason": "embedding holds NaN or infinite values"}
    routed = pq.read_table(files / "full")
    assert routed["prompt_id"].to_pylist() == [f"p{i}" for i in range(12) if i != 6]


LONG_PROMPT = "a prompt long enough that a terminal table would cut it at forty-six characters"


@pytest.fixture
def text_checkpoint(tmp_path, fake_sentence_transformers, monkeypatch):  # noqa: F811
    monkeypatch.setitem(test_router.VECTORS, LONG_PROMPT, [0.1, 3.0])
    path = tmp_path / "router.json"
    test_router.checkpoint().to_json_file(str(path))
    return path


def test_json_gives_the_whole_decision_per_prompt(text_checkpoint, capsys):
    assert main(["route", str(text_checkpoint), "short", LONG_PROMPT, "--json", "--explain",
                 "--cost-bias", "1"]) == 0
    first, second = (json.loads(line) for line in capsys.readouterr().out.splitlines())
    assert {k: first[k] for k in ("prompt", "model", "cluster", "alternatives", "cost_bias")} == {
        "prompt": "short", "model": "acme/small", "cluster": 0, "alternatives": ["acme/large"],
        "cost_bias": 1.0}
    assert first["distance"] == pytest.approx(0.5)
    # acme/small: error 0.4 + price 0 beats acme/large: error 0.1 + price 1.
    assert first["explanation"]["cost_weight"] == 1.0
    assert [(e["model"], round(e["score"], 3)) for e in first["explanation"]["ranking"]] == [
        ("acme/small", 0.4), ("acme/large", 1.1)]
    assert (second["prompt"], second["cluster"]) == (LONG_PROMPT, 1)


def test_prompts_are_whole_off_a_terminal_and_in_an_output_file(text_checkpoint, tmp_path,
                                                                capsys):
    assert main(["route", str(text_checkpoint), LONG_PROMPT]) == 0
    printed = capsys.readouterr().out
    assert LONG_PROMPT in printed.splitlines()[1]
    out = tmp_path / "routes.txt"
    assert main(["route", str(text_checkpoint), LONG_PROMPT, "--output", str(out)]) == 0
    assert capsys.readouterr().out == "" and out.read_text() == printed


def test_an_embedding_model_that_cannot_be_had_is_one_line(tmp_path, capsys):
    pytest.importorskip("onnxruntime")
    path = tmp_path / "router.json"
    path.write_text(test_router.checkpoint().to_json_string().replace(
        '"example/embedder"', '"nobody/no-such-model"'))
    assert main(["route", str(path), "a prompt"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("solvane route: embedding model 'nobody/no-such-model' is not "
                          "available") and err.count("\n") == 1, err
