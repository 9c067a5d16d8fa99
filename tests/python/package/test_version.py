"""One version number, the engine's, wherever the package names its release."""

import json

import msgpack
import pytest
import solvane_core_ext as ext
from conftest import checkpoint, checkpoint_dict

import solvane
from solvane.cli import main
from solvane.output import write_checkpoint
from solvane.output.checkpoint import VERSION_KEY


def test_package_and_command_show_the_engines_version(capsys):
    assert solvane.__version__ == ext.__version__
    with pytest.raises(SystemExit) as exited:
        main(["--version"])
    assert exited.value.code == 0
    assert capsys.readouterr().out == f"solvane {ext.__version__}\n"


def unicode_checkpoint():
    """A checkpoint with a model id outside ASCII, which the engine writes as raw UTF-8."""
    document = checkpoint_dict()
    document["models"][2]["model_id"] = "local/modèle-été"
    return checkpoint(document)


EXTRAS = [
    pytest.param(None, id="alone"),
    pytest.param({"training_report": {"prior_strength": 2.5}}, id="beside-a-report"),
]


@pytest.mark.parametrize("extra", EXTRAS)
@pytest.mark.parametrize("name", ["out.json", "out.msgpack"])
def test_written_checkpoint_names_the_release_and_keeps_the_engines_bytes(tmp_path, name,
                                                                          extra):
    original = unicode_checkpoint()
    path = tmp_path / name
    write_checkpoint(original, path, extra=extra)
    raw = path.read_bytes()
    if name.endswith(".msgpack"):
        document = msgpack.unpackb(raw)
        # Only the root map's entry count changes; the engine's entries come first, unchanged.
        assert raw[1:].startswith(original.to_msgpack_bytes()[1:])
    else:
        document = json.loads(raw)
        # The engine's text up to its closing brace, then the added keys.
        assert raw.decode("utf-8").startswith(original.to_json_string()[:-2] + ",\n")
    assert document[VERSION_KEY] == ext.__version__
    assert list(document)[-len(extra or {}) - 1:] == [VERSION_KEY, *(extra or {})]
    reloaded = ext.load_checkpoint(str(path))
    assert reloaded.to_json_string() == original.to_json_string()
