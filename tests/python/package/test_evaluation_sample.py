"""The README's evaluation example runs as written on the bundled samples and prints what the
README shows."""

import filecmp
import re
import shlex
import subprocess
import sys
from pathlib import Path

from solvane.cli import main

ROOT = Path(__file__).parents[3]
SAMPLE = ROOT / "examples" / "evaluation"
SECTION = "Does routing pay? Evaluate and calibrate"


def readme_section(title):
    readme = (ROOT / "README.md").read_text()
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", readme, re.S | re.M)
    assert match is not None
    return match.group(1)


def commands(section):
    return [shlex.split(line)[1:] for line in section.splitlines()
            if line.startswith("    solvane ")]


def test_the_bundled_held_out_sample_is_what_its_script_writes(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_evaluation_sample.py"),
                    str(tmp_path)], check=True)
    names = sorted(p.name for p in SAMPLE.iterdir())
    assert names == sorted(p.name for p in tmp_path.iterdir())
    match, mismatch, errors = filecmp.cmpfiles(SAMPLE, tmp_path, names, shallow=False)
    assert (mismatch, errors) == ([], [])


def test_the_readme_commands_print_what_the_readme_shows(tmp_path, monkeypatch, capsys):
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    (tmp_path / "docs" / "images").mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    train = commands(readme_section("Train your own checkpoint"))[0]
    assert train[0] == "train" and main(train) == 0
    capsys.readouterr()
    section = readme_section(SECTION)
    shown = re.findall(r"```text\n(.*?)\n```", section, re.S)
    steps = commands(section)
    assert [c[0] for c in steps] == ["evaluate", "calibrate"] and len(shown) == 2
    for command, text in zip(steps, shown):
        assert main(command) == 0
        assert capsys.readouterr().out == text + "\n"
    assert (tmp_path / "docs" / "images" / "evaluation-sample.png").stat().st_size > 10_000
    assert "](docs/images/evaluation-sample.png)" in section
    assert (ROOT / "docs" / "images" / "evaluation-sample.png").is_file()
