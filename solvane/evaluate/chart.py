"""The cost–quality chart of a curve: router, single models, random-mix hull and oracle.

Drawn on a bare matplotlib Figure (no pyplot, no interactive backend), so it works in a
script, a notebook or a server. Needs the ``plot`` extra.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal

import numpy as np

from solvane.evaluate.cost_quality import Curve
from solvane.evaluate.outcomes import COST_PER_QUERY, shortest

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.text import Annotation
    from matplotlib.transforms import Bbox

ROUTER_COLOR = "#1f5fbf"
HULL_COLOR = "#d9822b"
MODEL_COLOR = "#444444"
ORACLE_COLOR = "#2a9d3f"
# Above this ratio of dearest to cheapest cost, the cost axis is logarithmic.
LOG_AXIS_RATIO = 20.0


def _summary(curve: Curve) -> str:
    metrics = curve.metrics
    parts = []
    if metrics["auc"] is not None:
        parts.append(f"AUC {metrics['auc']:.2f} (mixes 0, oracle 1)")
    if metrics["apgr"] is not None:
        parts.append(f"APGR {metrics['apgr']:.2f}")
    if metrics["cost_to_match_best"] is not None and metrics["saving_at_best"] is not None:
        parts.append(f"matches {curve.best_model} at {metrics['cost_to_match_best']:.3g} "
                     f"({metrics['saving_at_best']:.0f}% saved)")
    else:
        parts.append(f"never matches {curve.best_model}")
    shares = [f"CPT({x}%) {share:.0%}" for x, share in ((50, metrics["cpt_50"]),
                                                         (80, metrics["cpt_80"]))
              if share is not None]
    if metrics["best_share_at_95"] is not None:
        shares.append(f"95% of {curve.best_model}'s quality at {metrics['best_share_at_95']:.0%} "
                      "of calls to it")
    if shares:
        return "   ".join(parts) + "\n" + "   ".join(shares)
    return "   ".join(parts)


def _label_biases(ax: Axes, curve: Curve, biases: Sequence[float]) -> list[Annotation]:
    """Marks the router's point at each bias; biases that share a point share one label."""
    at_point: dict[tuple[float, float], list[str]] = {}
    for bias in biases:
        index = int(np.searchsorted(curve.cost_biases, np.float32(bias), side="right")) - 1
        if index < 0 or not np.isfinite(curve.quality[index]):
            continue
        point = (float(curve.cost[index]), float(curve.quality[index]))
        at_point.setdefault(point, []).append(f"{shortest(bias):g}")
    labels = []
    for (cost, quality), names in at_point.items():
        text = names[0] if len(names) == 1 else f"{names[0]}–{names[-1]}"
        ax.plot([cost], [quality], "o", color=ROUTER_COLOR, markersize=6, zorder=4)
        labels.append(ax.annotate(f"bias {text}", (cost, quality), textcoords="offset points",
                                  xytext=(-6, 7), ha="right", fontsize=8, color=ROUTER_COLOR))
    return labels


Side = Literal["left", "center", "right"]
# Where a label may sit beside its point, in points, in order of preference: above-left,
# below-right, below-left, above-right.
BESIDE_POINT: tuple[tuple[tuple[float, float], Side], ...] = (
    ((-6.0, 7.0), "right"), ((6.0, -12.0), "left"), ((-6.0, -12.0), "right"), ((6.0, 4.0), "left"))


def _place_labels(figure: Figure, labels: Sequence[Annotation]) -> None:
    """Puts each label, in turn, at the first place beside its point that no label placed
    before it covers, or else moves it down until it is clear: neighbouring points (a cheap
    pair of models, a router point beside a model) would otherwise print over each other.
    Offsets are in points, so the layout holds at any dpi."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(figure)
    figure.draw_without_rendering()  # runs the constrained layout, so positions are final
    renderer = canvas.get_renderer()  # type: ignore[no-untyped-call]
    points_per_pixel = 72.0 / figure.dpi
    placed: list[Bbox] = []

    def overlap(label: Annotation) -> float:
        box = label.get_window_extent(renderer).padded(1.0)
        return max((box.y1 - other.y0 for other in placed if box.overlaps(other)), default=0.0)

    def put(label: Annotation, offset: tuple[float, float], side: Side) -> None:
        label.xyann = offset
        label.set_horizontalalignment(side)

    for label in labels:
        preferred = (label.xyann, label.get_horizontalalignment())
        for offset, side in (preferred, *BESIDE_POINT):
            put(label, offset, side)
            if overlap(label) <= 0.0:
                break
        else:
            put(label, *preferred)
            for _ in range(len(placed)):
                covered = overlap(label)
                if covered <= 0.0:
                    break
                label.xyann = (label.xyann[0], label.xyann[1] - covered * points_per_pixel)
        placed.append(label.get_window_extent(renderer).padded(1.0))


def _hull_line(curve: Curve, log_axis: bool) -> tuple[np.ndarray, np.ndarray]:
    """The hull's segments, sampled densely on a log axis, where straight lines bend."""
    if not log_axis or len(curve.hull) < 2:
        return curve.hull[:, 0], curve.hull[:, 1]
    costs = np.geomspace(curve.hull[0, 0], curve.hull[-1, 0], 400)
    return costs, np.interp(costs, curve.hull[:, 0], curve.hull[:, 1])


def plot_curve(
    curve: Curve,
    path: str | os.PathLike[str] | None = None,
    *,
    title: str | None = None,
    label_biases: Sequence[float] = (0.0, 0.25, 0.5, 0.75, 1.0),
    dpi: int = 150,
) -> Figure:
    """Draws the curve and returns the Figure; with ``path``, also saves it (PNG, SVG, PDF
    by the suffix). A larger cost bias moves the router toward cheaper models."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, LogLocator

    figure = Figure(figsize=(10, 5.5), layout="constrained")
    ax = figure.add_subplot()
    singles = np.array(list(curve.single_models.values()))
    costs = np.concatenate([curve.cost[np.isfinite(curve.cost)], singles[:, 0],
                            [curve.oracle[0]]])
    log_axis = bool(costs.min() > 0 and costs.max() / costs.min() > LOG_AXIS_RATIO)
    if log_axis:
        ax.set_xscale("log")
        # Plain numbers at 1, 2 and 5 times each power of ten, not powers of ten alone.
        ax.xaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
        ax.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))

    ax.plot(*_hull_line(curve, log_axis), "--", color=HULL_COLOR, linewidth=1.5,
            label="random mix of single models (to beat)")
    ax.plot(curve.cost, curve.quality, "-", color=ROUTER_COLOR, linewidth=2,
            marker=".", markersize=3, label="router, cost_bias 0 → 1")
    bias_labels = _label_biases(ax, curve, label_biases)
    ax.scatter(singles[:, 0], singles[:, 1], s=40, color=MODEL_COLOR, zorder=5,
               label="single models")
    model_labels = []
    for model_id, (cost, quality) in curve.single_models.items():
        model_labels.append(ax.annotate(model_id, (cost, quality), xytext=(6, 4),
                                        textcoords="offset points", fontsize=8,
                                        color=MODEL_COLOR))
    ax.scatter([curve.oracle[0]], [curve.oracle[1]], s=160, marker="*", color=ORACLE_COLOR,
               zorder=5, label="oracle (best model per prompt)")

    ax.set_xlabel(f"mean cost ({curve.cost_unit})" if curve.cost_unit == COST_PER_QUERY
                  else f"mean blended price of the called model ({curve.cost_unit})")
    ax.set_ylabel("mean quality (score, 1 = right)")
    ax.set_title(title or f"Cost and quality of routing on {curve.n_prompts} held-out prompts")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    figure.text(0.5, -0.02, _summary(curve), ha="center", va="top", fontsize=9)
    _place_labels(figure, [*bias_labels, *model_labels])
    if path is not None:
        figure.savefig(os.fspath(path), dpi=dpi, bbox_inches="tight")
    return figure
