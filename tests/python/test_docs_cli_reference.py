"""The command line reference is rendered from whatever parser the entry point builds."""

import importlib.util
import pathlib
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).parents[2]
spec = importlib.util.spec_from_file_location(
    "cli_reference", ROOT / "docs" / "scripts" / "cli_reference.py"
)
cli_reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cli_reference)

# Two styles of entry point: one reads sys.argv, the other takes the argument list.
TOOL = textwrap.dedent(
    """
    import argparse

    def parser():
        top = argparse.ArgumentParser(description="Top-level help.")
        commands = top.add_subparsers(dest="command")
        train = commands.add_parser("train", help="fit a router", aliases=["fit"])
        train.add_argument("--clusters", type=int, default=8, help="number of clusters")
        data = commands.add_parser("data", help="data tools")
        nested = data.add_subparsers(dest="action")
        nested.add_parser("check", help="check the input files")
        return top

    def main():
        parser().parse_args()
        raise SystemExit("ran past --help")

    def main_argv(argv):
        parser().parse_args(argv)
    """
)


@pytest.fixture
def tool(tmp_path, monkeypatch):
    (tmp_path / "fake_tool.py").write_text(TOOL)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "fake_tool"
    sys.modules.pop("fake_tool", None)


@pytest.mark.parametrize("function", ["main", "main_argv"])
def test_every_subcommand_gets_its_own_help(tool, function):
    markdown = cli_reference.render(cli_reference.capture_parser(f"{tool}:{function}"))
    headings = [line for line in markdown.splitlines() if line.startswith("#")]
    assert headings == [
        "## `solvane`",
        "### `solvane train`",
        "### `solvane data`",
        "### `solvane data check`",
    ]
    assert "usage: solvane train [-h] [--clusters CLUSTERS]" in markdown
    assert "number of clusters" in markdown
    assert "usage: solvane data check [-h]" in markdown


def test_the_argument_list_is_left_as_it_was(tool):
    before = list(sys.argv)
    cli_reference.capture_parser(f"{tool}:main")
    assert sys.argv == before


def test_a_project_without_the_command_says_so(tmp_path):
    pyproject = tmp_path / "pyproject.toml"
    pyproject.write_text('[project]\nname = "x"\n')
    assert "installs no `solvane` command" in cli_reference.cli_reference_markdown(pyproject)


def test_the_entry_point_comes_from_pyproject(tmp_path):
    pyproject = tmp_path / "pyproject.toml"
    pyproject.write_text('[project]\nname = "x"\n[project.scripts]\nsolvane = "solvane.cli:main"\n')
    assert cli_reference.entry_point(pyproject) == "solvane.cli:main"
