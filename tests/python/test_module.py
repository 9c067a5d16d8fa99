import solvane_core_ext


def test_module_docstring_and_version():
    assert solvane_core_ext.__doc__ == "Solvane Core - High-performance routing engine"
    assert solvane_core_ext.__version__ == "0.1.5"
