"""The example runs, the README session prints what it shows; the example files are the
generator output."""

import doctest
import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, check=False, timeout=120
    )


def test_route_example_prints_its_tables():
    result = run(str(EXAMPLES / "route_example.py"))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "checkpoint.json: 12 clusters, 32 dimensions, float32, 6 models"
    # 4 prompts x 4 cost_bias values, then 3 filters x 4 cost_bias values.
    single = [line for line in lines if re.match(r" +\d+ +\d+ +\d\.\d{4} +\d\.\d\d  \w+/", line)]
    batch = [line for line in lines if re.match(r"(all|budget|OpenAI) [\w ]+ \d\.\d\d  \S", line)]
    assert (len(single), len(batch)) == (16, 12)
    assert lines[-1] == "checkpoint.msgpack gives the same answers: yes"


def test_example_files_are_the_generator_output(tmp_path):
    result = run(str(EXAMPLES / "make_example_checkpoint.py"), str(tmp_path))
    assert result.returncode == 0, result.stderr
    for name in ("checkpoint.json", "checkpoint.msgpack"):
        assert (tmp_path / name).read_bytes() == (EXAMPLES / name).read_bytes(), name


def test_readme_python_session_shows_what_python_prints(monkeypatch):
    readme = (EXAMPLES.parent / "README.md").read_text()
    session = re.search(r"```pycon\n(.*?)```", readme, re.S)
    assert session is not None
    monkeypatch.chdir(EXAMPLES.parent)
    test = doctest.DocTestParser().get_doctest(session.group(1), {}, "README.md", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
