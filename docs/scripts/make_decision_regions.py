"""Draws which model the engine picks across a two-dimensional embedding space.

    python docs/scripts/make_decision_regions.py OUTPUT.png

Every pixel is routed by the engine itself (``Solvane32.route_batch``) on a small invented
checkpoint: seven clusters in the plane and three models, priced dear, middling and cheap.
One panel per ``cost_bias`` shows the nearest-center cells (thin lines) and the model that
wins in each. The documentation build calls ``render_png`` and publishes the result.
"""

from __future__ import annotations

import io
import json
import sys

import numpy as np

import solvane_core_ext as ext

BIASES = (0.0, 0.1, 0.25, 0.5)
CENTERS = [[0.0, 0.0], [4.0, 0.0], [0.0, 3.0], [4.0, 4.0], [-3.0, 2.0], [2.0, -3.0], [-2.0, -3.0]]
# model id, $ per 1M input tokens, $ per 1M output tokens, error rate per cluster.
MODELS = [
    ("big/large", 8.0, 25.0, [0.125, 0.1875, 0.125, 0.0625, 0.25, 0.125, 0.3125]),
    ("mid/medium", 1.0, 4.0, [0.25, 0.25, 0.25, 0.3125, 0.3125, 0.25, 0.375]),
    ("small/tiny", 0.25, 0.75, [0.375, 0.4375, 0.375, 0.6875, 0.3125, 0.3125, 0.4375]),
]
COLORS = ("#c0392b", "#e6a23c", "#2e86c1")
EXTENT = (-6.0, 7.0, -6.0, 7.0)
PIXELS = 260


def checkpoint() -> ext.SolvaneCheckpoint:
    document = {
        "embedding": {"model": "example/plane-2d"},
        "clustering": {"n_clusters": len(CENTERS)},
        "routing": {},
        "models": [
            {
                "model_id": model_id,
                "cost_per_1m_input_tokens": price_in,
                "cost_per_1m_output_tokens": price_out,
                "error_rates": rates,
            }
            for model_id, price_in, price_out, rates in MODELS
        ],
        "cluster_centers": CENTERS,
    }
    return ext.SolvaneCheckpoint.from_json_string(json.dumps(document))


def decision_grid(engine: ext.Solvane32, cost_bias: float) -> tuple[np.ndarray, np.ndarray]:
    """Index of the selected model and the cluster id for every pixel, rows from the top."""
    x0, x1, y0, y1 = EXTENT
    xs = np.linspace(x0, x1, PIXELS, dtype=np.float32)
    ys = np.linspace(y1, y0, PIXELS, dtype=np.float32)
    grid = np.stack(np.meshgrid(xs, ys), axis=-1).reshape(-1, 2)
    results = engine.route_batch(np.ascontiguousarray(grid), cost_bias=cost_bias)
    index = {model_id: i for i, (model_id, *_rest) in enumerate(MODELS)}
    chosen = np.array([index[r.selected_model] for r in results]).reshape(PIXELS, PIXELS)
    clusters = np.array([r.cluster_id for r in results]).reshape(PIXELS, PIXELS)
    return chosen, clusters


def render_png() -> bytes:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import ListedColormap
    from matplotlib.patches import Patch

    engine = ext.Solvane32.from_checkpoint(checkpoint())
    fig, axes = plt.subplots(
        1, len(BIASES), figsize=(3.2 * len(BIASES), 3.8), layout="constrained"
    )
    for ax, bias in zip(axes, BIASES):
        chosen, clusters = decision_grid(engine, bias)
        ax.imshow(chosen, extent=EXTENT, cmap=ListedColormap(COLORS), vmin=0, vmax=2,
                  interpolation="nearest")
        xs = np.linspace(EXTENT[0], EXTENT[1], PIXELS)
        ys = np.linspace(EXTENT[3], EXTENT[2], PIXELS)
        ax.contour(xs, ys, clusters, levels=np.arange(len(CENTERS)) + 0.5, colors="white",
                   linewidths=0.6)
        for i, (cx, cy) in enumerate(CENTERS):
            ax.plot(cx, cy, "k+", markersize=6)
            ax.annotate(str(i), (cx, cy), xytext=(3, 3), textcoords="offset points", fontsize=8)
        ax.set_title(f"cost_bias = {bias:g}", fontsize=10)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.legend(
        handles=[Patch(color=c, label=m[0]) for c, m in zip(COLORS, MODELS)],
        loc="outside lower center",
        ncol=len(MODELS),
        frameon=False,
    )
    buffer = io.BytesIO()
    # No creation date or software version in the file: the same inputs give the same bytes.
    fig.savefig(buffer, format="png", dpi=100, metadata={"Software": None})
    plt.close(fig)
    return buffer.getvalue()


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[0], "wb") as out:
        out.write(render_png())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
