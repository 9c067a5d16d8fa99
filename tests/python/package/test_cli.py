"""`solvane train` and `add-model` end to end, and the one table of inputs they refuse."""

import io
import json
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet
import pytest

import solvane_core_ext as ext
from planted import planted
from solvane.cli import main

DATA = planted(n=60, k=3, d=4, seed=11)
OUTCOME_HEADER = "prompt_id,model_id,score\n"


def outcome_lines(data=DATA):
    return [f"{i},{m.model_id},{data.scores[i, j]:g}\n"
            for i in range(len(data.scores)) for j, m in enumerate(data.models)
            if not np.isnan(data.scores[i, j])]


def model_lines(data=DATA):
    return [f"{m.model_id},{m.input_price},{m.output_price}\n" for m in data.models]


@pytest.fixture
def files(tmp_path):
    """Valid inputs: embeddings.npy, outcomes.csv, models.csv (and the same as models.json),
    and the train arguments."""
    np.save(tmp_path / "embeddings.npy", DATA.embeddings)
    (tmp_path / "outcomes.csv").write_text(OUTCOME_HEADER + "".join(outcome_lines()))
    (tmp_path / "models.csv").write_text(
        "model_id,input_price,output_price\n" + "".join(model_lines()))
    (tmp_path / "models.json").write_text(json.dumps([
        {"model_id": m.model_id, "input_price": m.input_price, "output_price": m.output_price}
        for m in DATA.models]))
    return tmp_path


def train_args(tmp_path, **changes):
    args = {"--embeddings": "embeddings.npy", "--outcomes": "outcomes.csv",
            "--models": "models.csv", "--clusters": "3", "--output": "out.json", **changes}
    argv = ["train"]
    for flag, value in args.items():
        numeric = flag in ("--clusters", "--threads", "--prior-strength")
        argv += [flag, value if numeric else str(tmp_path / value)]
    return argv


def test_train_writes_a_checkpoint_the_engine_loads(files, capsys):
    assert main(train_args(files, **{"--output": "out.msgpack", "--threads": "1"})
                + ["--dtype", "float64", "--embedding-model", "acme/embed"]) == 0
    printed = capsys.readouterr()
    assert printed.out == f"wrote {files / 'out.msgpack'}: 3 clusters, 4 models, 60 prompts\n"
    assert printed.err == ""  # no progress bars off a terminal
    checkpoint = ext.load_checkpoint(str(files / "out.msgpack"))
    assert (checkpoint.dtype, checkpoint.embedding_model, checkpoint.n_clusters) == (
        "float64", "acme/embed", 3)
    assert [m.model_id for m in checkpoint.models] == [m.model_id for m in DATA.models]


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_train_shows_progress_on_a_terminal(files, monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert main(train_args(files) + ["--clusters", "4"]) == 0
    shown = terminal.getvalue()
    for step in ("reading", "choosing n_clusters", "k-means, 3 clusters", "aggregating"):
        assert step in shown


def test_add_model_extends_a_trained_checkpoint(files, capsys):
    assert main(train_args(files)) == 0
    (files / "new.jsonl").write_text("".join(
        json.dumps({"prompt_id": i, "model_id": "new/model", "score": float(i % 2)}) + "\n"
        for i in range(30)) + json.dumps({"prompt_id": 0, "model_id": "acme/large", "score": 1})
    )
    status = main(["add-model", str(files / "out.json"), "--model-id", "new/model",
                   "--input-price", "0.5", "--output-price", "1", "--embeddings",
                   str(files / "embeddings.npy"), "--outcomes", str(files / "new.jsonl"),
                   "--output", str(files / "grown.json")])
    assert status == 0
    grown = ext.load_checkpoint(str(files / "grown.json"))
    before = ext.load_checkpoint(str(files / "out.json"))
    assert [m.model_id for m in grown.models] == [m.model_id for m in before.models] + ["new/model"]
    assert grown.models[-1].cost_per_1m_input_tokens == 0.5
    # Half of its outcomes are right, half wrong: every cluster's rate lies near one half.
    assert all(0.2 < rate < 0.8 for rate in grown.models[-1].error_rates)


def replace_line(name, index, text):
    def change(path):
        lines = (path / name).read_text().splitlines(keepends=True)
        lines[index] = text
        (path / name).write_text("".join(lines))
    return change


def append(name, text):
    def change(path):
        with open(path / name, "a") as file:
            file.write(text)
    return change


def save_embeddings(array):
    return lambda path: np.save(path / "embeddings.npy", array)


def with_value(index, value):
    changed = DATA.embeddings.copy()
    changed[index] = value
    return save_embeddings(changed)


def nan_score_parquet(path):
    rows = [{"prompt_id": int(line.split(",")[0]), "model_id": line.split(",")[1],
             "score": float(line.split(",")[2])} for line in outcome_lines()]
    rows[4]["score"] = float("nan")
    pyarrow.parquet.write_table(pa.Table.from_pylist(rows), path / "outcomes.parquet")


def ragged_jsonl(path):
    rows = [{"prompt_id": f"p{i}", "embedding": e.tolist()} for i, e in enumerate(DATA.embeddings)]
    rows[2]["embedding"] = rows[2]["embedding"][:3]
    (path / "e.jsonl").write_text("".join(json.dumps(row) + "\n" for row in rows))


def zero_jsonl(path):
    rows = [{"prompt_id": str(i), "embedding": e.tolist()} for i, e in enumerate(DATA.embeddings)]
    rows[7]["embedding"] = [0.0] * 4
    (path / "e.jsonl").write_text("".join(json.dumps(row) + "\n" for row in rows))


FIRST = outcome_lines()[0]  # "0,acme/large,..."
# Each case: how the valid files are spoiled, changed arguments, the one line printed.
REFUSALS = {
    "missing column": (
        replace_line("outcomes.csv", 0, "prompt_id,model_id,grade\n"), {},
        "outcomes.csv, column 'score': missing column (found: prompt_id, model_id, grade)"),
    "model not in the model table": (
        append("outcomes.csv", "5,acme/unknown,1\n"), {},
        f"outcomes.csv, row {len(outcome_lines()) + 1}, column 'model_id': model id "
        "'acme/unknown' is not a known model in {models}"),
    "model with no outcome": (
        append("models.csv", "acme/idle,1,2\n"), {},
        "models.csv, row 5, column 'model_id': model id 'acme/idle' has no outcome in {outcomes}"),
    "duplicate prompt and model": (
        append("outcomes.csv", FIRST), {},
        f"outcomes.csv, row {len(outcome_lines()) + 1}, column 'model_id': duplicate outcome for "
        "prompt '0' and model 'acme/large' (first at row 1)"),
    "score above 1": (
        replace_line("outcomes.csv", 3, "1,acme/small,1.5\n"), {},
        "outcomes.csv, row 3, column 'score': score must be in [0, 1], got 1.5"),
    "NaN score": (
        nan_score_parquet, {"--outcomes": "outcomes.parquet"},
        "outcomes.parquet, row 5, column 'score': score must be in [0, 1], got nan"),
    "missing score": (
        replace_line("outcomes.csv", 2, "0,acme/medium,\n"), {},
        "outcomes.csv, row 2, column 'score': missing value"),
    "prompt without embedding": (
        append("outcomes.csv", "60,acme/small,1\n"), {},
        f"outcomes.csv, row {len(outcome_lines()) + 1}, column 'prompt_id': prompt id '60' has "
        "no embedding in {embeddings} (a .npy without a record embeddings.npy.json beside it: "
        "its prompt ids are its row numbers, 0 to 59)"),
    "NaN in an embedding": (
        with_value((7, 2), np.nan), {},
        "embeddings.npy, row 7: embedding holds NaN or infinite values"),
    "all-zero embedding": (
        with_value(7, 0.0), {},
        "embeddings.npy, row 7: an all-zero embedding has no direction to normalise"),
    "all-zero embedding in JSON Lines": (
        zero_jsonl, {"--embeddings": "e.jsonl"},
        "e.jsonl, row 8, column 'embedding': an all-zero embedding has no direction to "
        "normalise"),
    "output onto the models file": (
        None, {"--models": "models.json", "--output": "models.json"},
        "--output {output}: is the input {models}: writing it would destroy that file"),
    "infinite embedding value": (
        with_value((0, 0), -np.inf), {},
        "embeddings.npy, row 0: embedding holds NaN or infinite values"),
    "rows of different lengths": (
        ragged_jsonl, {"--embeddings": "e.jsonl"},
        "e.jsonl, row 3, column 'embedding': embedding has 3 values, row 1 has 4"),
    "fewer prompts than clusters": (
        None, {"--clusters": "61"},
        "embeddings.npy: 60 prompts are fewer than the 61 clusters asked for"),
    "empty model id": (
        replace_line("models.csv", 1, ",10,30\n"), {},
        "models.csv, row 1, column 'model_id': empty id"),
    "negative price": (
        replace_line("models.csv", 2, "acme/medium,-1,3\n"), {},
        "models.csv, row 2, column 'input_price': price must be finite and >= 0, got -1.0"),
    "infinite price": (
        replace_line("models.csv", 4, "other/coder,2,inf\n"), {},
        "models.csv, row 4, column 'output_price': price must be finite and >= 0, got inf"),
    "no clusters": (
        None, {"--clusters": "0"}, "--clusters: must be at least 1, got 0"),
    "negative prior strength": (
        None, {"--prior-strength": "-2"}, "--prior-strength: must be finite and >= 0, got -2.0"),
    "no threads": (
        None, {"--threads": "0"}, "--threads: must be at least 1, got 0"),
    "output the loader would not read": (
        None, {"--output": "out.txt"},
        "--output {output}: must end in .json, .msgpack, .bin (the suffix picks the format)"),
    "unreadable outcomes": (
        lambda path: (path / "outcomes.csv").write_bytes(b"\x00\x01"), {},
        None),
}


@pytest.mark.parametrize("spoil, changes, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_train_refuses_bad_input_in_one_line_and_writes_nothing(files, capsys, spoil, changes,
                                                                message):
    if spoil is not None:
        spoil(files)
    argv = train_args(files, **changes)
    assert main(argv) == 1
    err = capsys.readouterr().err
    names = {flag.strip("-"): value for flag, value in zip(argv[1::2], argv[2::2])}
    if message is not None:
        message = message.format(**names)
        first = message.split(",")[0].split(":")[0]
        if not first.startswith("--"):
            message = message.replace(first, str(files / first), 1)
        assert err == f"solvane train: {message}\n"
    else:
        assert err.startswith(f"solvane train: {files / 'outcomes.csv'}: ") and err.count("\n") == 1
    assert sorted(p.name for p in files.iterdir() if p.name.startswith(("out.", ".out."))) == []


def test_the_command_exits_non_zero_without_a_traceback(files):
    (files / "models.csv").write_text("model_id,input_price\nacme/large,1\n")
    run = subprocess.run([sys.executable, "-m", "solvane.cli", *train_args(files)],
                         capture_output=True, text=True, check=False)
    assert run.returncode == 1
    assert run.stderr == (f"solvane train: {files / 'models.csv'}, column 'output_price': "
                          "missing column (found: model_id, input_price)\n")
    assert not (files / "out.json").exists()


@pytest.mark.parametrize("changes, message", [
    ({"--model-id": "acme/large"},
     "model, column 'model_id': model 'acme/large' is already in the checkpoint"),
    ({"--model-id": ""}, "--model-id: must not be empty"),
    ({"--input-price": "-0.5"}, "--input-price: must be finite and >= 0, got -0.5"),
    ({"--output-price": "nan"}, "--output-price: must be finite and >= 0, got nan"),
    ({"--embeddings": "short.npy"}, "{short}: embeddings have 3 dimensions, the checkpoint 4"),
    ({"--outcomes": "outcomes.csv"},
     "model id 'new/model' has no outcome in {outcomes}"),
])
def test_add_model_refuses_bad_input_and_writes_nothing(files, capsys, changes, message):
    assert main(train_args(files)) == 0
    np.save(files / "short.npy", DATA.embeddings[:, :3])
    options = {"--model-id": "new/model", "--input-price": "1", "--output-price": "2",
               "--embeddings": "embeddings.npy", "--outcomes": "outcomes.csv",
               "--output": "grown.json", **changes}
    argv = ["add-model", str(files / "out.json")]
    for flag, value in options.items():
        argv += [flag, str(files / value) if flag in ("--embeddings", "--outcomes", "--output")
                 else value]
    capsys.readouterr()
    assert main(argv) == 1
    expected = message.format(short=files / "short.npy", outcomes=files / "outcomes.csv")
    if expected.startswith("model id"):
        expected = f"{files / 'outcomes.csv'}, column 'model_id': " + expected
    assert capsys.readouterr().err == f"solvane add-model: {expected}\n"
    assert not (files / "grown.json").exists()


@pytest.mark.parametrize("output", ["out.json", "out.msgpack"])
def test_train_prints_and_records_each_candidates_held_out_score(files, capsys, output):
    import msgpack

    argv = train_args(files, **{"--output": output}) + ["--clusters", "2", "--clusters", "5"]
    assert main(argv) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == ("clusters  held-out log-likelihood per outcome  standard error vs best")
    rows = [line.split() for line in lines[1:4]]
    assert [int(row[0]) for row in rows] == [3, 2, 5]
    path = files / output
    raw = path.read_bytes()
    document = msgpack.unpackb(raw) if output.endswith(".msgpack") else json.loads(raw)
    report = document["training_report"]
    recorded = report["cluster_count"]
    assert recorded["selection"] == "log_likelihood_max" and recorded["held_out_prompts"] == 12
    for row, candidate in zip(rows, recorded["candidates"]):
        assert (int(row[0]), float(row[1]), float(row[2])) == pytest.approx(
            (candidate["n_clusters"], candidate["score"], candidate["standard_error"]), rel=1e-3)
        assert (row[3:] == ["chosen"]) == (candidate["n_clusters"] == recorded["chosen"])
    assert lines[4] == f"chose {recorded['chosen']} clusters: the best, on 12 held-out prompts"
    best = max(recorded["candidates"], key=lambda candidate: candidate["score"])
    assert recorded["chosen"] == best["n_clusters"]
    assert report["prior_strength"] > 0 and report["prior_strength_chosen"] is True
    # The engine reads the file as if the report were not there, and drops it when it writes.
    checkpoint = ext.load_checkpoint(str(path))
    assert checkpoint.n_clusters == recorded["chosen"]
    assert "training_report" not in checkpoint.to_json_string()
