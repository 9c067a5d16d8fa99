"""MkDocs hook: the pages' generated parts, made at every build from the code itself.

- ``images/decision_regions.png``: drawn by ``docs/scripts/make_decision_regions.py``, which
  routes every pixel through the engine.
- The engine's reference: the stub that the build writes beside the compiled module
  (``solvane_core_ext.pyi``) is copied to ``build/docs/stubs/solvane_core_ext/__init__.pyi``,
  where the API documentation reads it as a stub-only package; a compiled module alone would
  be inspected at run time, where its signatures are only text in its docstrings.
- ``<!-- readme-section: Title -->`` is replaced by the body of the README's ``## Title``
  section, so numbers such as the benchmark table have one home.
- ``<!-- solvane-modules -->`` in ``reference/package.md`` becomes one API section per module
  or subpackage of the ``solvane`` package, in the order of ``PACKAGE_ORDER`` and then by
  name, so a module appears in the reference as soon as it exists. A subpackage shows what
  its ``__all__`` exports; the command modules are documented by the command line reference.
- The command line reference: ``<!-- cli-help -->`` in ``reference/cli.md`` is replaced by the
  help that the ``solvane`` command's own argument parser prints, for every subcommand.
- ``404.html`` gets links relative to itself, so it is styled opened from disk too.

The engine module is imported from ``PYTHONPATH`` (``build/dev/python`` after a build).
"""

from __future__ import annotations

import importlib.util
import re
import shutil
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

from mkdocs.structure.files import File, Files

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "docs" / "scripts"
STUBS = ROOT / "build" / "docs" / "stubs"
CLI_MARKER = "<!-- cli-help -->"
MODULES_MARKER = "<!-- solvane-modules -->"
# The order a reader meets the package in: data in, training, evaluation, serving, the rest.
PACKAGE_ORDER = (
    "tables", "train", "checkpoints", "evaluate", "router", "embedding", "distributed",
    "arrow", "cli", "errors",
)
# Subpackages that the reference leaves to another page.
PACKAGE_SKIP = ("commands",)
README_MARKER = re.compile(r"<!-- readme-section: (?P<title>[^>]+?) -->")

if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


def _script(name: str) -> ModuleType:
    spec = importlib.util.spec_from_file_location(name, SCRIPTS / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def on_startup(command: str, dirty: bool) -> None:
    # At start-up, before any plugin reads its configuration: the API documentation resolves
    # its search paths once, and only paths that exist count.
    import solvane_core_ext

    stub = Path(solvane_core_ext.__file__).parent / "solvane_core_ext.pyi"
    if not stub.is_file():
        raise FileNotFoundError(f"no stub beside the engine module: {stub}; build it first")
    target = STUBS / "solvane_core_ext" / "__init__.pyi"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(stub, target)


def on_files(files: Files, config: Any) -> Files:
    png = _script("make_decision_regions").render_png()
    files.append(File.generated(config, "images/decision_regions.png", content=png))
    return files


# Site-absolute links of the not-found page: "/assets/..." opened from disk is the disk's root.
ROOT_LINK = re.compile(r'(?P<attribute>\b(?:href|src))="/(?!/)')


def on_post_build(config: Any) -> None:
    # The not-found page is the only one MkDocs writes with site-absolute links (it may be
    # served at any path); it sits at the top of the site, so links relative to it reach the
    # same files opened from disk, as every other page does.
    page = Path(config["site_dir"]) / "404.html"
    if page.is_file():
        html = ROOT_LINK.sub(lambda m: f'{m["attribute"]}="./', page.read_text())
        page.write_text(html.replace('__md_scope=new URL("/",location)',
                                     '__md_scope=new URL(".",location)'))


def readme_section(title: str) -> str:
    readme = (ROOT / "README.md").read_text()
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if match is None:
        raise ValueError(f"README.md has no section '## {title}'")
    # Only blank lines go: a section that opens with an indented code block keeps its indent.
    return match.group(1).strip("\n") + "\n"


def package_modules() -> list[str]:
    package = ROOT / "solvane"
    modules = [p.stem for p in package.glob("*.py")]
    subpackages = [p.parent.name for p in package.glob("*/__init__.py")]
    names = [n for n in modules + subpackages if not n.startswith("_") and n not in PACKAGE_SKIP]
    rank = {name: i for i, name in enumerate(PACKAGE_ORDER)}
    return sorted(names, key=lambda name: (rank.get(name, len(rank)), name))


def on_page_markdown(markdown: str, page: Any, config: Any, files: Files) -> str:
    markdown = README_MARKER.sub(lambda m: readme_section(m["title"]), markdown)
    if MODULES_MARKER in markdown:
        directives = "\n".join(f"::: solvane.{name}\n" for name in package_modules())
        markdown = markdown.replace(MODULES_MARKER, directives)
    if CLI_MARKER in markdown:
        reference = _script("cli_reference").cli_reference_markdown(ROOT / "pyproject.toml")
        markdown = markdown.replace(CLI_MARKER, reference)
    return markdown
