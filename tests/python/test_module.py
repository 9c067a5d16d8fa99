import pathlib
import tomllib
import weakref

import pytest
from conftest import checkpoint, engine32
from scikit_build_core.metadata import regex as version_provider

import solvane_core_ext as ext

CLASS_NAMES = [
    "TrainingMetrics",
    "EmbeddingConfig",
    "ClusteringConfig",
    "RoutingConfig",
    "ModelFeatures",
    "RouteResult32",
    "RouteResult64",
    "SolvaneCheckpoint",
    "Solvane32",
    "Solvane64",
]

ENGINE_MEMBERS = [
    "from_checkpoint",
    "route",
    "route_batch",
    "get_supported_models",
    "n_clusters",
    "embedding_dim",
    "dtype",
]
RESULT_MEMBERS = ["selected_model", "alternatives", "cluster_id", "cluster_distance", "__repr__"]

# Member order as registered; a class's __dict__ keeps insertion order.
MEMBERS = {
    "TrainingMetrics": ["n_samples", "cluster_sizes", "silhouette_score", "inertia"],
    "EmbeddingConfig": ["model", "dtype", "trust_remote_code"],
    "ClusteringConfig": [
        "n_clusters",
        "random_state",
        "max_iter",
        "n_init",
        "algorithm",
        "normalization",
    ],
    "RoutingConfig": ["cost_bias_min", "cost_bias_max"],
    "ModelFeatures": [
        "model_id",
        "error_rates",
        "cost_per_1m_input_tokens",
        "cost_per_1m_output_tokens",
        "provider",
        "model_name",
        "cost_per_1m_tokens",
    ],
    "RouteResult32": RESULT_MEMBERS,
    "RouteResult64": RESULT_MEMBERS,
    "SolvaneCheckpoint": [
        "from_json_file",
        "from_json_string",
        "from_msgpack_file",
        "from_msgpack_bytes",
        "to_json_string",
        "to_json_file",
        "to_msgpack_bytes",
        "to_msgpack_file",
        "validate",
        "version",
        "cluster_centers",
        "models",
        "embedding",
        "clustering",
        "routing",
        "metrics",
        "n_clusters",
        "feature_dim",
        "dtype",
        "embedding_model",
        "random_state",
        "allow_trust_remote_code",
        "silhouette_score",
    ],
    "Solvane32": ENGINE_MEMBERS,
    "Solvane64": ENGINE_MEMBERS,
}
# Members beyond the ones above, registered after them: columnar batches and
# pickle support.
PICKLE_MEMBERS = ["__getstate__", "__setstate__"]
ADDED_MEMBERS = {
    "SolvaneCheckpoint": PICKLE_MEMBERS,
    "RouteResult32": PICKLE_MEMBERS,
    "RouteResult64": PICKLE_MEMBERS,
    "Solvane32": ["route_batch_arrays"] + PICKLE_MEMBERS + ["explain"],
    "Solvane64": ["route_batch_arrays"] + PICKLE_MEMBERS + ["explain"],
}
# Classes added after the specified interface, in registration order.
ADDED_CLASS_NAMES = ["ModelScore", "RouteExplanation32", "RouteExplanation64"]
SHOWN_DUNDERS = {"__repr__", *PICKLE_MEMBERS}


def test_module_docstring_and_version():
    assert ext.__doc__ == "Solvane Core - High-performance routing engine"
    assert ext.__version__ == "0.1.5"


def test_package_version_is_read_from_the_one_in_cmake(monkeypatch):
    root = pathlib.Path(__file__).parents[2]
    pyproject = tomllib.loads((root / "pyproject.toml").read_text())
    settings = dict(pyproject["tool"]["scikit-build"]["metadata"]["version"])
    assert settings.pop("provider") == "scikit_build_core.metadata.regex"
    monkeypatch.chdir(root)  # the provider opens its input relative to the project
    assert version_provider.dynamic_metadata("version", settings) == ext.__version__


def test_module_registers_classes_then_function_then_version():
    public = [name for name in vars(ext) if not name.startswith("_") or name == "__version__"]
    assert public == CLASS_NAMES + ["load_checkpoint", "__version__"] + ADDED_CLASS_NAMES


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_members_in_registration_order(name):
    cls = getattr(ext, name)
    members = [m for m in vars(cls) if not m.startswith("__") or m in SHOWN_DUNDERS]
    assert members == MEMBERS[name] + ADDED_MEMBERS.get(name, [])


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_belongs_to_top_level_module(name):
    # Installed inside a package, the qualified names (and every message that
    # quotes them) would carry the package's name.
    assert getattr(ext, name).__module__ == "solvane_core_ext"


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_has_no_constructor(name):
    with pytest.raises(TypeError) as excinfo:
        getattr(ext, name)()
    assert str(excinfo.value) == f"solvane_core_ext.{name}: no constructor defined!"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: checkpoint(), id="checkpoint"),
        pytest.param(lambda: checkpoint().embedding, id="view"),
        pytest.param(lambda: engine32(), id="engine"),
    ],
)
def test_instances_take_no_new_attributes_and_no_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize(
    "make, prop, value",
    [
        pytest.param(lambda: checkpoint(), "version", "3.0", id="checkpoint.version"),
        pytest.param(lambda: checkpoint(), "cluster_centers", None, id="checkpoint.centers"),
        pytest.param(lambda: checkpoint().models[0], "model_id", "x", id="model.model_id"),
        pytest.param(lambda: checkpoint().metrics, "n_samples", 3, id="metrics.n_samples"),
        pytest.param(lambda: checkpoint().routing, "cost_bias_max", 2.0, id="routing.max"),
        pytest.param(lambda: engine32(), "dtype", "float64", id="engine.dtype"),
        pytest.param(
            lambda: engine32().route(checkpoint().cluster_centers[0]),
            "selected_model",
            "x",
            id="result.selected_model",
        ),
    ],
)
def test_properties_are_read_only(make, prop, value):
    obj = make()
    before = getattr(obj, prop)
    with pytest.raises(AttributeError):
        setattr(obj, prop, value)
    after = getattr(obj, prop)
    if hasattr(before, "tolist"):
        before, after = before.tolist(), after.tolist()
    assert after == before
