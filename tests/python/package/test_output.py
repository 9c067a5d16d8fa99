"""What every writer of the package shares: an output that is an input by any name is
refused, finished files and folders get the umask's permissions, and a checkpoint is replaced
whole or not at all."""

import json
import os
import resource
import signal
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import checkpoint
from planted import planted
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main

DATA = planted(n=40, k=2, d=4, seed=2)


@pytest.fixture
def files(tmp_path):
    """A checkpoint, its embeddings, outcomes and models, a prompts file, and a hard link
    beside each input under a name an output could take."""
    save_checkpoint(build_checkpoint(DATA.centers, DATA.error_rates, DATA.models),
                    tmp_path / "checkpoint.json")
    np.save(tmp_path / "embeddings.npy", DATA.embeddings)
    (tmp_path / "outcomes.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},{m.model_id},{DATA.scores[i, j]:g}\n" for i in range(len(DATA.scores))
        for j, m in enumerate(DATA.models) if not np.isnan(DATA.scores[i, j])))
    (tmp_path / "models.json").write_text(json.dumps([
        {"model_id": m.model_id, "input_price": m.input_price, "output_price": m.output_price}
        for m in DATA.models]))
    (tmp_path / "prompts.jsonl").write_text('{"prompt_id": 1, "text": "a prompt"}\n')
    for link, target in (("models-link.json", "models.json"), ("ck-link.json", "checkpoint.json"),
                         ("prompts-link.parquet", "prompts.jsonl"),
                         ("ck-link.txt", "checkpoint.json")):
        os.link(tmp_path / target, tmp_path / link)
    return tmp_path


def snapshot(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


HELD_OUT = ["checkpoint.json", "--embeddings", "embeddings.npy", "--outcomes", "outcomes.csv"]
# Each case: the command line (file names are of the test's folder) and the input the output
# is a hard link to. Exit status 1, one line naming both, and no file changed.
HARD_LINKS = {
    "train --output": (["train", "--embeddings", "embeddings.npy", "--outcomes", "outcomes.csv",
                        "--models", "models.json", "--clusters", "2", "--output",
                        "models-link.json"], "--output", "models-link.json", "models.json"),
    "evaluate --json": (["evaluate", *HELD_OUT, "--json", "ck-link.json"], "--json",
                        "ck-link.json", "checkpoint.json"),
    "calibrate --json": (["calibrate", *HELD_OUT, "--min-quality", "0.5", "--json",
                          "ck-link.json"], "--json", "ck-link.json", "checkpoint.json"),
    "embed --output": (["embed", "prompts.jsonl", "--output", "prompts-link.parquet"],
                       "--output", "prompts-link.parquet", "prompts.jsonl"),
    "route --output": (["route", "checkpoint.json", "a prompt", "--output", "ck-link.txt"],
                       "--output", "ck-link.txt", "checkpoint.json"),
}


@pytest.mark.parametrize("argv, flag, output, given", HARD_LINKS.values(), ids=HARD_LINKS.keys())
def test_an_output_that_is_a_hard_link_to_an_input_is_refused(files, capsys, argv, flag, output,
                                                             given):
    before = snapshot(files)
    cwd = os.getcwd()
    os.chdir(files)
    try:
        status = main(argv)
    finally:
        os.chdir(cwd)
    assert (status, capsys.readouterr().err) == (
        1, f"solvane {argv[0]}: {flag} {output}: is the input {given}: writing it would "
        "destroy that file\n")
    assert snapshot(files) == before


@pytest.fixture
def umask_027():
    """A umask other than the usual 022, so permissions that ignore it show."""
    previous = os.umask(0o027)
    yield 0o027
    os.umask(previous)


def route_a_log(tmp_path):
    pytest.importorskip("distributed")
    from solvane import distributed

    checkpoint().to_json_file(str(tmp_path / "ck.json"))
    rows = np.random.default_rng(1).standard_normal((8, 4)).tolist()
    pq.write_table(pa.table({"prompt_id": [f"p{i}" for i in range(8)],
                             "embedding": pa.array(rows, pa.list_(pa.float64()))}),
                   tmp_path / "log.parquet")
    with distributed.connect(n_workers=1, processes=False) as client:
        distributed.route_parquet(tmp_path / "ck.json", tmp_path / "log.parquet",
                                  tmp_path / "out", client)
    return tmp_path / "out"


def import_a_benchmark(tmp_path):
    (tmp_path / "mmlu" / "responses").mkdir(parents=True)
    (tmp_path / "mmlu" / "responses" / "mmlu_a.csv").write_text(
        "prompt,model-a,model-b\nq1,True,False\nq2,False,True\n")
    assert main(["import", "mmlu", str(tmp_path / "mmlu"), "--output",
                 str(tmp_path / "out")]) == 0
    return tmp_path / "out"


@pytest.mark.parametrize("write", [route_a_log, import_a_benchmark],
                         ids=["distributed routes", "imported benchmark"])
def test_a_finished_output_folder_gets_the_umasks_permissions_not_private_ones(
        tmp_path, umask_027, write):
    folder = write(tmp_path)
    assert folder.stat().st_mode & 0o777 == 0o777 & ~umask_027
    files = [p for p in folder.iterdir() if p.is_file()]
    assert files and all(p.stat().st_mode & 0o777 == 0o666 & ~umask_027 for p in files)


def _small_file_limit():
    # Room for a few hundred bytes: the new checkpoint is larger, so its writing fails.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))


SAVE = """
import sys
from planted import planted
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.errors import InputError

data = planted(n=40, k=6, d=8, seed=3)
try:
    save_checkpoint(build_checkpoint(data.centers, data.error_rates, data.models), sys.argv[1])
except InputError as error:
    print(error)
"""


@pytest.mark.parametrize("name", ["checkpoint.json", "checkpoint.msgpack"])
def test_save_checkpoint_replaces_the_file_whole_or_leaves_it_as_it_was(tmp_path, name):
    path = tmp_path / name
    save_checkpoint(checkpoint(), path)
    before = snapshot(tmp_path)
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = subprocess.run([sys.executable, "-c", SAVE, str(path)], capture_output=True,
                         text=True, check=False, preexec_fn=_small_file_limit,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(
                             [tests, os.environ.get("PYTHONPATH", "")])})
    assert (run.stdout, run.returncode) == (f"{path}: cannot write: File too large\n", 0), \
        run.stderr
    assert snapshot(tmp_path) == before
