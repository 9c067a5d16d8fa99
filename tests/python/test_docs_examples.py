"""Every Python example on the documentation pages runs, and its printed output is checked.

Fenced ``python`` blocks are executed; ``pycon`` blocks run as doctests, so the output the
page shows must be what the code prints. A page's blocks run in order in one namespace, from
the repository's top directory, like a reader following the page.
"""

import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).parents[2]
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```(?P<info>[^\n]*)\n(?P<body>.*?)^```$", re.S | re.M)


def fenced_blocks(page: pathlib.Path, language: str | None = None):
    """(info string, body, line number) of each fenced block, optionally of one language."""
    text = page.read_text()
    for match in FENCE.finditer(text):
        info = match["info"].strip()
        if language is None or info.split(" ")[0] == language:
            yield info, match["body"], text.count("\n", 0, match.start("body")) + 1


def pages_with_examples():
    return [
        page
        for page in sorted(DOCS.rglob("*.md"))
        if any(info.split(" ")[0] in ("python", "pycon") for info, _, _ in fenced_blocks(page))
    ]


def run_page(page: pathlib.Path) -> None:
    namespace: dict = {"__name__": "__docs__"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)
    name = str(page.relative_to(ROOT)) if page.is_relative_to(ROOT) else page.name
    for info, body, line in fenced_blocks(page):
        language = info.split(" ")[0]
        if language == "python":
            exec(compile("\n" * (line - 1) + body, name, "exec"), namespace)
        elif language == "pycon":
            test = parser.get_doctest(body, namespace, f"{name}:{line}", name, line - 1)
            runner.run(test, clear_globs=False)
            namespace.update(test.globs)  # a doctest runs in a copy of the namespace
    assert runner.failures == 0, f"{runner.failures} doctest example(s) failed in {name}"


@pytest.mark.parametrize("page", pages_with_examples(), ids=lambda p: str(p.relative_to(DOCS)))
def test_page_examples_run(page, monkeypatch):
    monkeypatch.chdir(ROOT)
    run_page(page)


def test_a_wrong_printed_output_fails(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("```pycon\n>>> 1 + 1\n3\n```\n")
    with pytest.raises(AssertionError, match="1 doctest example"):
        run_page(page)


def test_the_pages_carry_examples():
    names = {page.name for page in pages_with_examples()}
    assert {"checkpoint-format.md", "routing.md", "getting-started.md", "errors.md"} <= names
