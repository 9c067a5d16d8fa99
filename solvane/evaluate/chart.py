"""The cost–quality chart of a curve: router, single models, random-mix hull and oracle.

Drawn on a bare matplotlib Figure (no pyplot, no interactive backend), so it works in a
script, a notebook or a server. Needs the ``plot`` extra.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from solvane.evaluate.cost_quality import Curve
from solvane.evaluate.outcomes import COST_PER_QUERY, shortest

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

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
    return "   ".join(parts)


def _label_biases(ax: Axes, curve: Curve, biases: Sequence[float]) -> None:
    """Marks the router's point at each bias; biases that share a point share one label."""
    at_point: dict[tuple[float, float], list[str]] = {}
    for bias in biases:
        index = int(np.searchsorted(curve.cost_biases, np.float32(bias), side="right")) - 1
        if index < 0 or not np.isfinite(curve.quality[index]):
            continue
        point = (float(curve.cost[index]), float(curve.quality[index]))
        at_point.setdefault(point, []).append(f"{shortest(bias):g}")
    for i, ((cost, quality), names) in enumerate(at_point.items()):
        text = names[0] if len(names) == 1 else f"{names[0]}–{names[-1]}"
        ax.plot([cost], [quality], "o", color=ROUTER_COLOR, markersize=6, zorder=4)
        # Neighbouring labels alternate above-left and below-right, so close points stay legible.
        above = i % 2 == 0
        ax.annotate(f"bias {text}", (cost, quality), xytext=(-6, 7) if above else (6, -12),
                    ha="right" if above else "left", textcoords="offset points", fontsize=8,
                    color=ROUTER_COLOR)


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
    _label_biases(ax, curve, label_biases)
    ax.scatter(singles[:, 0], singles[:, 1], s=40, color=MODEL_COLOR, zorder=5,
               label="single models")
    for model_id, (cost, quality) in curve.single_models.items():
        ax.annotate(model_id, (cost, quality), xytext=(6, 4), textcoords="offset points",
                    fontsize=8, color=MODEL_COLOR)
    ax.scatter([curve.oracle[0]], [curve.oracle[1]], s=160, marker="*", color=ORACLE_COLOR,
               zorder=5, label="oracle (best model per prompt)")

    ax.set_xlabel(f"mean cost ({curve.cost_unit})" if curve.cost_unit == COST_PER_QUERY
                  else f"mean blended price of the called model ({curve.cost_unit})")
    ax.set_ylabel("mean quality (score, 1 = right)")
    ax.set_title(title or f"Cost and quality of routing on {curve.n_prompts} held-out prompts")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    figure.text(0.5, -0.02, _summary(curve), ha="center", va="top", fontsize=9)
    if path is not None:
        figure.savefig(os.fspath(path), dpi=dpi, bbox_inches="tight")
    return figure
