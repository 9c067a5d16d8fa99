"""The cost–quality chart is drawn: the router's curve and the random-mix hull show in it."""

import numpy as np
import pytest
from matplotlib.colors import to_rgb
from matplotlib.image import imread
from planted import planted

from solvane.checkpoints import Model, build_checkpoint
from solvane.evaluate import curve, plot_curve
from solvane.evaluate.chart import HULL_COLOR, ROUTER_COLOR


def pixels_of(image, color):
    """How many pixels of the image have (nearly) this color."""
    return int((np.abs(image[..., :3] - to_rgb(color)) < 0.05).all(axis=-1).sum())


@pytest.mark.parametrize("tokens", [False, True], ids=["blended price", "tokens per prompt"])
def test_chart_shows_the_router_and_the_hull(tmp_path, tokens):
    data = planted(n=800, k=6, seed=21)
    checkpoint = build_checkpoint(data.centers, data.error_rates, data.models)
    token_counts = np.full((800, 2), [400, 200]) if tokens else None
    result = curve(checkpoint, data.embeddings, data.scores, token_counts=token_counts)
    path = tmp_path / "curve.png"
    figure = plot_curve(result, path)
    image = imread(path)
    assert image.shape[0] > 400 and image.shape[1] > 600
    assert pixels_of(image, ROUTER_COLOR) > 500
    assert pixels_of(image, HULL_COLOR) > 200
    axes = figure.axes[0]
    assert result.cost_unit in axes.get_xlabel()
    assert {t.get_text() for t in axes.texts} >= set(result.single_models)


def test_labels_of_models_at_one_point_do_not_cover_each_other():
    data = planted(n=400, k=4, seed=5)
    # A twin of the first model: the same price and the same outcomes put both on one point.
    twin = Model("twin/" + data.models[0].model_id, data.models[0].input_price,
                 data.models[0].output_price)
    checkpoint = build_checkpoint(data.centers, np.vstack([data.error_rates, data.error_rates[:1]]),
                                  [*data.models, twin])
    scores = np.hstack([data.scores, data.scores[:, :1]])
    figure = plot_curve(curve(checkpoint, data.embeddings, scores))
    renderer = figure.canvas.get_renderer()
    boxes = [text.get_window_extent(renderer) for text in figure.axes[0].texts]
    assert len(boxes) > len(data.models)
    for i, box in enumerate(boxes):
        assert not any(box.overlaps(other) for other in boxes[i + 1:])
