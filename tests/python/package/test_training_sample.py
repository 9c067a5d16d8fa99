"""The README's worked training example runs as written on the bundled sample files."""

import filecmp
import re
import shlex
import subprocess
import sys
from pathlib import Path

import solvane_core_ext as ext
from solvane.cli import main

ROOT = Path(__file__).parents[3]
SAMPLE = ROOT / "examples" / "training"


def readme_commands():
    readme = (ROOT / "README.md").read_text()
    section = re.search(r"^## Train your own checkpoint\n(.*?)(?=^## )", readme, re.S | re.M)
    assert section is not None
    return [shlex.split(line)[1:] for line in section.group(1).splitlines()
            if line.startswith("    solvane ")]


def test_the_bundled_sample_is_what_its_script_writes(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_training_sample.py"),
                    str(tmp_path)], check=True)
    names = sorted(p.name for p in SAMPLE.iterdir())
    assert names == sorted(p.name for p in tmp_path.iterdir())
    match, mismatch, errors = filecmp.cmpfiles(SAMPLE, tmp_path, names, shallow=False)
    assert (mismatch, errors) == ([], [])


def test_the_readme_commands_train_inspect_and_add_a_model(tmp_path, monkeypatch, capsys):
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    commands = readme_commands()
    assert [c[0] for c in commands] == ["train", "inspect", "add-model"]
    for command in commands:
        assert main(command) == 0
    out = capsys.readouterr().out
    assert "wrote sample.json: 8 clusters, 4 models, 400 prompts" in out
    assert "cluster  prompts  cost_bias 0" in out  # inspect's table of winners
    grown = ext.load_checkpoint("sample-grown.json")
    assert [m.model_id for m in grown.models][-1] == "acme/medium-next"
    assert grown.embedding_model == "example/embedder-16d"
