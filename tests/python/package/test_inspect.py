"""`solvane inspect` reports what the engine would pick in every cluster."""

import numpy as np
import pytest

from solvane import Model
from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main

MODELS = [Model("acme/large", 10.0, 30.0), Model("acme/small", 0.1, 0.3)]


@pytest.mark.parametrize("suffix", [".json", ".msgpack"])
def test_inspect_names_the_winner_of_each_cluster_at_each_cost_bias(tmp_path, capsys, suffix):
    # Cluster 0: large is far better, so it wins until price counts fully.
    # Cluster 1: large is only slightly better, so small wins once price counts at all.
    centers = np.eye(2, 3)
    error_rates = [[0.1, 0.30], [0.9, 0.35]]
    checkpoint = build_checkpoint(
        centers, error_rates, MODELS, embedding_model="acme/embed",
        metrics={"n_samples": 400, "cluster_sizes": [300, 100]},
    )
    path = tmp_path / f"c{suffix}"
    save_checkpoint(checkpoint, path)
    assert main(["inspect", str(path)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"{path}: 2 clusters, 3 dimensions, float32, 2 models"
    assert out[1] == "embeddings from acme/embed, normalised l2"
    assert out[2] == "trained on 400 prompts"
    # Mean error weighted by cluster size: large 0.75*0.1 + 0.25*0.3.
    assert out[5].split() == ["acme/large", "10.00", "30.00", "0.150"]
    assert out[6].split() == ["acme/small", "0.10", "0.30", "0.762"]
    assert out[9].split() == ["0", "300", "acme/large", "acme/large", "acme/small"]
    assert out[10].split() == ["1", "100", "acme/large", "acme/small", "acme/small"]


def test_inspect_refuses_a_file_that_is_no_checkpoint(tmp_path, capsys):
    path = tmp_path / "c.json"
    path.write_text('{"version": "2.0"}')
    assert main(["inspect", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"solvane inspect: {path}: not a usable checkpoint: ")
    assert err.count("\n") == 1
