"""The package reference lists every public module and subpackage of ``solvane``."""

import importlib.util
import math
import pathlib
import pkgutil
import re

import pytest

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


def native_constant(header: str, name: str) -> int:
    """An integer constant of a native header, written as a number or a product of numbers."""
    match = re.search(rf"\b{name}\s*=\s*(\d+(?:\s*\*\s*\d+)*)\s*;", (ROOT / header).read_text())
    assert match, f"{name} not found in {header}"
    return math.prod(int(factor) for factor in match[1].split("*"))


@pytest.mark.parametrize(
    "header, name, phrase",
    [
        ("backend/cpu_cluster_backend.h", "kPrefilterMinCenters", "at least {} clusters"),
        ("backend/cpu_cluster_backend.h", "kPrefilterMinSize", "k × d is at least {}"),
        ("distance/search/prefilter_bounds.h", "kMaxPrefilterDim", "d is at most {}"),
        ("distance/search/certified_prefilter.h", "kMaxCandidates", "more than {} candidates"),
    ],
)
def test_performance_page_states_the_prefilter_limits_of_the_code(header, name, phrase):
    """The page's numbers for when the prefilter is used follow the engine's constants."""
    page = " ".join((ROOT / "docs" / "performance.md").read_text().split())
    assert phrase.format(f"{native_constant(header, name):,}") in page
