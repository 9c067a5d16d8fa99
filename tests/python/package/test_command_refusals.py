"""One table of what the commands refuse: each case is a command line, the one line it prints
on standard error, the exit status, and the proof that no file changed or appeared."""

import json
import os
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest

from planted import planted
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main

DATA = planted(n=120, k=3, d=4, seed=21)
MODEL_IDS = [m.model_id for m in DATA.models]


@pytest.fixture
def files(tmp_path):
    """checkpoint.json, embeddings.npy, outcomes.csv, new.csv (outcomes of a new model),
    models.json, a link curve.json to the checkpoint, a link device.json to /dev/full and a
    file named folder."""
    save_checkpoint(build_checkpoint(DATA.centers, DATA.error_rates, DATA.models),
                    tmp_path / "checkpoint.json")
    np.save(tmp_path / "embeddings.npy", DATA.embeddings)
    (tmp_path / "outcomes.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},{m},{DATA.scores[i, j]:g}\n" for i in range(len(DATA.scores))
        for j, m in enumerate(MODEL_IDS) if not np.isnan(DATA.scores[i, j])))
    (tmp_path / "new.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},new/model,{i % 2}\n" for i in range(40)))
    (tmp_path / "models.json").write_text(json.dumps([
        {"model_id": m.model_id, "input_price": m.input_price, "output_price": m.output_price}
        for m in DATA.models]))
    (tmp_path / "curve.json").symlink_to(tmp_path / "checkpoint.json")
    (tmp_path / "folder").write_text("a file, not a folder\n")
    (tmp_path / "device.json").symlink_to("/dev/full")
    return tmp_path


def snapshot(directory):
    """Every entry's name and content (links as their target), to compare before and after."""
    return {p.name: (os.readlink(p) if p.is_symlink() else p.read_bytes())
            for p in sorted(directory.iterdir())}


TRAIN = ["train", "--embeddings", "embeddings.npy", "--outcomes", "outcomes.csv",
         "--models", "models.json", "--clusters", "3"]
ADD = ["add-model", "checkpoint.json", "--model-id", "new/model", "--input-price", "1",
       "--output-price", "2", "--embeddings", "embeddings.npy", "--outcomes", "new.csv"]
HELD_OUT = ["checkpoint.json", "--embeddings", "embeddings.npy", "--outcomes", "outcomes.csv"]
EVALUATE = ["evaluate", *HELD_OUT]
CALIBRATE = ["calibrate", *HELD_OUT]
DESTROY = "is the input {0}: writing it would destroy that file"

# Each case: the command line (names of files in the test's folder are made whole), the line
# printed after "solvane COMMAND: " ({name} is a file of the folder). Exit status 1, and the
# folder is exactly as before.
REFUSALS = {
    "train onto its models file": (
        [*TRAIN, "--output", "models.json"],
        "--output {models.json}: " + DESTROY.format("{models.json}")),
    "add-model onto its checkpoint": (
        [*ADD, "--output", "checkpoint.json"],
        "--output {checkpoint.json}: " + DESTROY.format("{checkpoint.json}")),
    "evaluate --json onto the checkpoint": (
        [*EVALUATE, "--json", "checkpoint.json"],
        "--json {checkpoint.json}: " + DESTROY.format("{checkpoint.json}")),
    "evaluate --json onto a link to the checkpoint": (
        [*EVALUATE, "--json", "curve.json"],
        "--json {curve.json}: " + DESTROY.format("{checkpoint.json}")),
    "calibrate --json onto the checkpoint": (
        [*CALIBRATE, "--max-cost", "5", "--json", "checkpoint.json"],
        "--json {checkpoint.json}: " + DESTROY.format("{checkpoint.json}")),
    "an output in a folder that is a file": (
        [*TRAIN, "--output", "folder/out.json"],
        "--output {folder}/out.json: {folder} is a file, not a directory"),
    "an output in a missing folder": (
        [*EVALUATE, "--json", "missing/curve.json"],
        "--json {missing}/curve.json: directory {missing} does not exist"),
    "an output onto a device": (
        [*CALIBRATE, "--max-cost", "5", "--json", "device.json"],
        "--json {device.json}: exists and is not a regular file"),
    "inspect at a NaN cost_bias": (
        ["inspect", "checkpoint.json", "--cost-bias", "0.5", "--cost-bias", "nan"],
        "--cost-bias must be a finite number, got nan"),
    "evaluate at an infinite cost_bias": (
        [*EVALUATE, "--cost-bias", "inf"], "--cost-bias must be a finite number, got inf"),
    "inspect at a cost_bias beyond float32": (
        ["inspect", "checkpoint.json", "--cost-bias", "1e39"],
        "--cost-bias must be a finite number, got inf"),
    "train with a negative seed": (
        [*TRAIN, "--seed", "-1", "--output", "out.json"], "--seed: must be at least 0, got -1"),
    "calibrate with a misspelt premium model": (
        [*CALIBRATE, "--max-share", "0.2", "--premium", "acme/larg"],
        "premium: unknown model 'acme/larg'; closest: acme/large, acme/small"),
}


def whole(files, argv):
    """The command line with every file name made a path in the test's folder."""
    return [a if a.startswith("-") or "." not in a or a[0].isdigit()
            else str(files / a) for a in argv]


def expected(files, message):
    for name in ("models.json", "checkpoint.json", "curve.json", "device.json", "folder",
                 "missing"):
        message = message.replace("{" + name + "}", str(files / name))
    return message


@pytest.mark.parametrize("argv, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_refused_command_prints_one_line_and_changes_no_file(files, capsys, argv, message):
    before = snapshot(files)
    assert main(whole(files, argv)) == 1
    assert capsys.readouterr().err == f"solvane {argv[0]}: {expected(files, message)}\n"
    assert snapshot(files) == before


def _small_files():
    # Files of at most 256 bytes: every result is larger, so its write fails part way, as
    # on a full disk.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (256, 256))


@pytest.mark.parametrize("argv, output", [
    ([*TRAIN, "--output", "out.json"], "out.json"),
    ([*ADD, "--output", "grown.msgpack"], "grown.msgpack"),
    ([*EVALUATE, "--json", "result.json"], "result.json"),
], ids=["train", "add-model", "evaluate --json"])
def test_a_write_that_fails_part_way_is_one_line_and_leaves_no_file(files, argv, output):
    before = snapshot(files)
    run = subprocess.run([sys.executable, "-m", "solvane.cli", *whole(files, argv)],
                         capture_output=True, text=True, check=False, preexec_fn=_small_files)
    assert run.returncode == 1, run.stderr
    assert run.stderr == f"solvane {argv[0]}: {files / output}: cannot write: File too large\n"
    assert snapshot(files) == before


def test_a_folder_that_refuses_files_is_found_before_any_work(files, capsys):
    # sysfs takes no new files, not even from root (who passes every permission check).
    before = snapshot(files)
    assert main(whole(files, [*TRAIN, "--output", "/sys/out.json"])) == 1
    err = capsys.readouterr().err
    assert err.startswith("solvane train: --output /sys/out.json: cannot write: ")
    assert err.count("\n") == 1 and snapshot(files) == before


def test_evaluate_writes_its_json_and_its_chart_both_or_neither(files):
    from solvane.checkpoints import read_checkpoint
    from solvane.evaluate import curve

    (files / "result.json").write_text("an earlier run's curve\n")
    before = snapshot(files)
    size = len(curve(read_checkpoint(files / "checkpoint.json"), DATA.embeddings,
                     DATA.scores).to_json()) + 1

    def json_fits_chart_does_not():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 512, size + 512))

    argv = whole(files, [*EVALUATE, "--json", "result.json", "--plot", "chart.png"])
    run = subprocess.run([sys.executable, "-m", "solvane.cli", *argv], capture_output=True,
                         text=True, check=False, preexec_fn=json_fits_chart_does_not)
    assert run.returncode == 1, run.stderr
    assert run.stderr == f"solvane evaluate: {files / 'chart.png'}: cannot write: File too large\n"
    assert snapshot(files) == before
