"""The package reference lists every public module and subpackage of ``solvane``."""

import importlib.util
import pathlib
import pkgutil

import solvane

ROOT = pathlib.Path(__file__).parents[2]
spec = importlib.util.spec_from_file_location("generated", ROOT / "docs" / "hooks" / "generated.py")
generated = importlib.util.module_from_spec(spec)
spec.loader.exec_module(generated)


def test_every_public_module_has_a_section():
    public = {
        info.name
        for info in pkgutil.iter_modules(solvane.__path__)
        if not info.name.startswith("_") and info.name not in generated.PACKAGE_SKIP
    }
    listed = generated.package_modules()
    assert sorted(listed) == sorted(public)
    assert "evaluate" in listed  # a subpackage, not a file


def test_sections_come_in_reading_order():
    listed = generated.package_modules()
    ranked = [name for name in generated.PACKAGE_ORDER if name in listed]
    assert listed[: len(ranked)] == ranked
    assert listed[len(ranked):] == sorted(listed[len(ranked):])
