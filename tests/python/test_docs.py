"""Docstrings and the signatures nanobind renders in front of them."""

import pytest

import solvane_core_ext as ext


def engine_docs(bits: str) -> dict[str, str]:
    dtype, engine, result = f"float{bits}", f"Solvane{bits}", f"RouteResult{bits}"
    return {
        "": (
            f"High-performance routing engine with {dtype} precision\n\n"
            "This class provides intelligent model selection based on prompt clustering.\n"
            f"Use {engine}.from_checkpoint() to load a trained model."
        ),
        "from_checkpoint": (
            "Load engine from checkpoint\n\nArgs:\n"
            f"    checkpoint: SolvaneCheckpoint instance with {dtype} dtype\n\n"
            f"Returns:\n    {engine} engine instance\n\n"
            f"Raises:\n    ValueError: If checkpoint dtype doesn't match {dtype}"
        ),
        "route": (
            "Route an embedding to the best model\n\nArgs:\n"
            f"    embedding: 1D numpy array of {dtype}\n"
            "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
            "    models: Optional list of model IDs to consider\n\n"
            f"Returns:\n    {result} with selected model and alternatives"
        ),
        "route_batch": (
            "Batch route multiple embeddings\n\nArgs:\n"
            f"    embeddings: 2D numpy array of {dtype}, shape (n_samples, embedding_dim)\n"
            "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
            "    models: Optional list of model IDs to consider\n\n"
            f"Returns:\n    List of {result}"
        ),
        "get_supported_models": "Get list of all supported model IDs",
        "n_clusters": "Number of clusters in the model",
        "embedding_dim": "Expected embedding dimensionality",
        "dtype": "Data type of the engine",
    }


def result_docs(bits: str) -> dict[str, str]:
    return {
        "": f"Routing result for float{bits} precision",
        "selected_model": "Selected model ID",
        "alternatives": "List of alternative model IDs",
        "cluster_id": "Assigned cluster ID",
        "cluster_distance": "Distance to cluster center",
    }


# Class docstrings under the key "", member docstrings under the member name.
DOCS = {
    "TrainingMetrics": {
        "": "Training metrics (optional fields)",
        "n_samples": "Number of training samples (None if not available)",
        "cluster_sizes": "Cluster sizes (None if not available)",
        "silhouette_score": "Silhouette score (None if not available)",
        "inertia": "Inertia (None if not available)",
    },
    "EmbeddingConfig": {
        "": "Embedding configuration",
        "model": "Embedding model ID",
        "dtype": "Data type ('float32' or 'float64')",
        "trust_remote_code": "Whether to trust remote code",
    },
    "ClusteringConfig": {
        "": "Clustering configuration parameters",
        "n_clusters": "Number of clusters",
        "random_state": "Random state for reproducibility",
        "max_iter": "Maximum iterations",
        "n_init": "Number of initializations",
        "algorithm": "Clustering algorithm",
        "normalization": "Normalization strategy",
    },
    "RoutingConfig": {
        "": "Routing configuration parameters",
        "cost_bias_min": "Minimum cost bias",
        "cost_bias_max": "Maximum cost bias",
    },
    "ModelFeatures": {
        "": "Model configuration with error rates",
        "model_id": "Full model ID (e.g., 'openai/gpt-4')",
        "error_rates": "Per-cluster error rates",
        "cost_per_1m_input_tokens": "Cost per 1M input tokens",
        "cost_per_1m_output_tokens": "Cost per 1M output tokens",
        "provider": "Extract provider from model_id",
        "model_name": "Extract model name from model_id",
        "cost_per_1m_tokens": "Average cost per 1M tokens",
    },
    "RouteResult32": result_docs("32"),
    "RouteResult64": result_docs("64"),
    "SolvaneCheckpoint": {
        "": "Serialized Solvane model checkpoint containing cluster centers and model metadata",
        "from_json_file": (
            "Load checkpoint from JSON file\n\nArgs:\n    path: Path to JSON file\n\n"
            "Returns:\n    SolvaneCheckpoint instance"
        ),
        "from_json_string": "Load checkpoint from JSON string",
        "from_msgpack_file": "Load checkpoint from MessagePack file",
        "from_msgpack_bytes": "Load checkpoint from MessagePack bytes",
        "to_json_string": "Serialize checkpoint to JSON string",
        "to_json_file": "Write checkpoint to JSON file",
        "to_msgpack_bytes": "Serialize checkpoint to MessagePack bytes",
        "to_msgpack_file": "Write checkpoint to MessagePack file",
        "validate": "Validate checkpoint data integrity",
        "version": "Checkpoint format version",
        "cluster_centers": "Cluster centers as numpy array",
        "models": "List of model configurations",
        "embedding": "Embedding configuration",
        "clustering": "Clustering configuration",
        "routing": "Routing configuration",
        "metrics": "Training metrics (optional fields)",
        "n_clusters": "Number of clusters (computed)",
        "feature_dim": "Feature dimensionality (computed)",
        "dtype": "Data type ('float32' or 'float64')",
        "embedding_model": "Embedding model ID",
        "random_state": "Random state",
        "allow_trust_remote_code": "Trust remote code flag",
        "silhouette_score": "Silhouette score (-1.0 if not available)",
    },
    "Solvane32": engine_docs("32"),
    "Solvane64": engine_docs("64"),
}


def documented_text(cls: type, member: str) -> str:
    """The docstring as written, without the signature nanobind puts in front."""
    if member == "":
        return cls.__doc__
    attr = vars(cls)[member]
    if isinstance(attr, property):
        return attr.__doc__
    signature, _, text = getattr(cls, member).__doc__.partition("\n\n")
    assert signature.startswith(f"{member}(")
    return text


@pytest.mark.parametrize(
    "cls_name, member",
    [(cls_name, member) for cls_name, members in DOCS.items() for member in members],
    ids=lambda value: value or "class",
)
def test_docstring(cls_name, member):
    assert documented_text(getattr(ext, cls_name), member) == DOCS[cls_name][member]


def test_load_checkpoint_docstring():
    assert ext.load_checkpoint.__doc__ == (
        "load_checkpoint(path: str) -> solvane_core_ext.SolvaneCheckpoint\n\n"
        "Load checkpoint from file (auto-detects format)\n\nArgs:\n"
        "    path: Path to checkpoint file (.json or .msgpack)\n\n"
        "Returns:\n    SolvaneCheckpoint instance"
    )


def vector(bits: str) -> str:
    return f"ndarray[dtype=float{bits}, shape=(*), order='C']"


def matrix(bits: str) -> str:
    return f"ndarray[dtype=float{bits}, shape=(*, *), order='C']"


FILTER = "cost_bias: float = 0.5, models: collections.abc.Sequence[str] = []"

def signature(func, text, name):
    return pytest.param(func, text, id=name)


SIGNATURES = [
    signature(
        ext.Solvane32.route,
        f"route(self, embedding: {vector('32')}, {FILTER}) -> solvane_core_ext.RouteResult32",
        "Solvane32.route",
    ),
    signature(
        ext.Solvane64.route,
        f"route(self, embedding: {vector('64')}, {FILTER}) -> solvane_core_ext.RouteResult64",
        "Solvane64.route",
    ),
    signature(
        ext.Solvane32.route_batch,
        f"route_batch(self, embeddings: {matrix('32')}, {FILTER})"
        " -> list[solvane_core_ext.RouteResult32]",
        "Solvane32.route_batch",
    ),
    signature(
        ext.Solvane64.route_batch,
        f"route_batch(self, embeddings: {matrix('64')}, {FILTER})"
        " -> list[solvane_core_ext.RouteResult64]",
        "Solvane64.route_batch",
    ),
    signature(
        ext.Solvane32.from_checkpoint,
        "from_checkpoint(checkpoint: solvane_core_ext.SolvaneCheckpoint)"
        " -> solvane_core_ext.Solvane32",
        "Solvane32.from_checkpoint",
    ),
    signature(
        ext.Solvane64.get_supported_models,
        "get_supported_models(self) -> list[str]",
        "Solvane64.get_supported_models",
    ),
    signature(
        ext.SolvaneCheckpoint.from_json_string,
        "from_json_string(json_str: str) -> solvane_core_ext.SolvaneCheckpoint",
        "from_json_string",
    ),
    signature(
        ext.SolvaneCheckpoint.from_msgpack_bytes,
        "from_msgpack_bytes(data: bytes) -> solvane_core_ext.SolvaneCheckpoint",
        "from_msgpack_bytes",
    ),
    signature(
        ext.SolvaneCheckpoint.to_msgpack_bytes,
        "to_msgpack_bytes(self) -> bytes",
        "to_msgpack_bytes",
    ),
    signature(
        ext.SolvaneCheckpoint.to_json_file, "to_json_file(self, path: str) -> None", "to_json_file"
    ),
    signature(ext.SolvaneCheckpoint.validate, "validate(self) -> None", "validate"),
    signature(ext.SolvaneCheckpoint.cluster_centers.fget, "(self) -> object", "cluster_centers"),
    signature(
        ext.SolvaneCheckpoint.models.fget,
        "(self) -> list[solvane_core_ext.ModelFeatures]",
        "models",
    ),
    signature(
        ext.SolvaneCheckpoint.metrics.fget,
        "(self) -> solvane_core_ext.TrainingMetrics",
        "metrics",
    ),
    signature(ext.TrainingMetrics.n_samples.fget, "(self) -> int | None", "n_samples"),
    signature(ext.ModelFeatures.provider, "provider(self) -> str", "provider"),
]


@pytest.mark.parametrize("func, text", SIGNATURES)
def test_rendered_signature(func, text):
    assert func.__doc__.partition("\n\n")[0] == text
