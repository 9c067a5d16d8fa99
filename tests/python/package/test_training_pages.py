"""The site's pages on training and adding a model: every command they show runs on the
bundled sample and prints what the page shows, warnings on standard error first."""

import re
import shlex
from pathlib import Path

from solvane.cli import main

ROOT = Path(__file__).parents[3]
PAGES = ("training.md", "add-model.md")  # in reading order: the second grows the first's
EXAMPLE = re.compile(r"```sh\n(?P<command>[^\n]+)\n```\n\n```text\n(?P<output>.*?)\n```", re.S)


def examples():
    for page in PAGES:
        for match in EXAMPLE.finditer((ROOT / "docs" / page).read_text()):
            yield page, shlex.split(match["command"]), match["output"] + "\n"


def test_the_pages_commands_print_what_the_pages_show(tmp_path, monkeypatch, capsys):
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    sample = (ROOT / "examples" / "training" / "new_model_outcomes.csv").read_text()
    (tmp_path / "xl_outcomes.csv").write_text(sample.replace("acme/medium-next", "acme/xl"))
    monkeypatch.chdir(tmp_path)
    shown = list(examples())
    assert [(page, command[:2]) for page, command, _ in shown] == [
        ("training.md", ["solvane", "train"]), ("training.md", ["solvane", "inspect"]),
        ("add-model.md", ["solvane", "add-model"]), ("add-model.md", ["solvane", "add-model"])]
    for page, command, output in shown:
        assert main(command[1:]) == 0, (page, command)
        printed = capsys.readouterr()
        assert printed.err + printed.out == output, (page, command)
