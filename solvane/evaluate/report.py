"""Plain-text reports of a curve and a calibration, as the command line prints them."""

from __future__ import annotations

import numpy as np

from solvane.evaluate.calibration import Calibration
from solvane.evaluate.cost_quality import Curve
from solvane.evaluate.metrics import QUALITY_SHARE
from solvane.evaluate.outcomes import shortest

TOP_MODELS = 3
MAX_ROWS = 25


def _runs(curve: Curve) -> list[tuple[int, int]]:
    """(first, last) bias index of each run of neighbouring biases that route alike."""
    shares = np.column_stack(list(curve.shares.values()))
    same = (
        (curve.quality[1:] == curve.quality[:-1]) & (curve.cost[1:] == curve.cost[:-1])
        & (shares[1:] == shares[:-1]).all(axis=1)
    )
    starts = [0, *(np.flatnonzero(~same) + 1).tolist()]
    ends = [s - 1 for s in starts[1:]] + [len(curve.cost_biases) - 1]
    return list(zip(starts, ends))


def _top_models(curve: Curve, index: int) -> str:
    shares = sorted(((s[index], m) for m, s in curve.shares.items()), reverse=True)
    return ", ".join(f"{m} {s:.0%}" for s, m in shares[:TOP_MODELS] if s >= 0.005)


def _number(value: float | None, spec: str) -> str:
    return "-" if value is None or not np.isfinite(value) else format(value, spec)


def _called(curve: Curve, index: int) -> frozenset[str]:
    """The models the router calls at bias ``index`` (shares below half a percent aside, as
    the table shows them)."""
    return frozenset(m for m, s in curve.shares.items() if s[index] >= 0.005)


def best_point(curve: Curve) -> int | None:
    """The bias index of the curve's highest quality (the cheapest such point), None when
    no bias has a quality."""
    finite = np.flatnonzero(np.isfinite(curve.quality))
    if finite.size == 0:
        return None
    return int(min(finite, key=lambda i: (-curve.quality[i], curve.cost[i])))


def _shown_runs(curve: Curve, max_rows: int) -> list[tuple[int, int]]:
    """The runs the table shows: always the first and the last, the one holding the curve's
    best point and each where the set of models called changes; then, up to ``max_rows``,
    others evenly chosen."""
    runs = _runs(curve)
    if len(runs) <= max_rows:
        return runs
    best = best_point(curve)
    kept = {0, len(runs) - 1}
    kept.update(k for k, (first, last) in enumerate(runs)
                if best is not None and first <= best <= last)
    kept.update(k for k in range(1, len(runs))
                if _called(curve, runs[k][0]) != _called(curve, runs[k - 1][0]))
    spare = max_rows - len(kept)
    if spare > 0:
        others = [k for k in range(len(runs)) if k not in kept]
        picks = np.unique(np.linspace(0, len(others) - 1, min(spare, len(others))).round())
        kept.update(others[int(i)] for i in picks)
    return [runs[k] for k in sorted(kept)]


def curve_table(curve: Curve, *, max_rows: int = MAX_ROWS) -> str:
    """One row per stretch of biases that route alike (at most ``max_rows``, evenly chosen,
    beside the first and the last, the curve's best point and each change of the models
    called, which are always shown), then the baselines and the metrics."""
    best = best_point(curve)
    header = ("cost_bias", "quality", f"cost ({curve.cost_unit})", "calls")
    rows = []
    for first, last in _shown_runs(curve, max_rows):
        biases = f"{shortest(curve.cost_biases[first])}"
        if last > first:
            biases += f"–{shortest(curve.cost_biases[last])}"
        calls = _top_models(curve, first)
        if best is not None and first <= best <= last:
            calls += " (highest quality)"
        rows.append((biases, _number(curve.quality[first], ".4f"),
                     _number(curve.cost[first], ".4g"), calls))
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(3)]
    lines = ["  ".join([*(c.ljust(w) for c, w in zip(r[:3], widths)), r[3]]).rstrip()
             for r in [header, *rows]]

    lines.append("")
    name_width = max(len(m) for m in [*curve.single_models, "oracle"])
    for model_id, (cost, quality) in curve.single_models.items():
        role = [r for m, r in ((curve.best_model, "best"), (curve.cheapest_model, "cheapest"))
                if m == model_id]
        lines.append(f"{model_id.ljust(name_width)}  quality {quality:.4f}  cost {cost:.4g}"
                     + (f"  ({', '.join(role)})" if role else ""))
    lines.append(f"{'oracle'.ljust(name_width)}  quality {curve.oracle[1]:.4f}  "
                 f"cost {curve.oracle[0]:.4g}  (per prompt the cheapest model with the best score)")
    lines.append("")
    if curve.best_model == curve.cheapest_model:
        # Every measure below runs from the cheapest to the best model: here that is no range.
        cost, quality = curve.single_models[curve.best_model]
        lines.append(f"routing has nothing to gain: {curve.best_model}, the cheapest model, is "
                     f"also the best (quality {quality:.4f} at cost {cost:.4g}), so no other "
                     "model buys quality and there is no gap for the router to recover")
    else:
        lines += _metric_lines(curve)
    lines.append(f"prompts              {curve.n_prompts} evaluated, {curve.excluded_prompts} "
                 "left out for a missing score")
    return "\n".join(lines)


def _metric_lines(curve: Curve) -> list[str]:
    """The metrics, each that does not exist said in words instead of a figure."""
    metrics = curve.metrics
    best = curve.best_model
    best_quality = curve.single_models[best][1]
    lines = [
        f"auc                  {_number(metrics['auc'], '.4f')}  (random mixes of single "
        "models 0, oracle 1)" if metrics["auc"] is not None else
        "auc                  none: the oracle does no better than random mixes of the models",
        f"apgr                 {_number(metrics['apgr'], '.4f')}  (gap from the cheapest to the "
        "best model recovered, averaged over cost)" if metrics["apgr"] is not None else
        f"apgr                 none: {best}, the best, is no better than {curve.cheapest_model}",
    ]
    if metrics["cost_to_match_best"] is None:
        lines.append(f"cost to match best   never reaches {best}'s quality")
    else:
        lines.append(f"cost to match best   {metrics['cost_to_match_best']:.4g}  "
                     f"({_number(metrics['saving_at_best'], '.1f')}% below {best})")
    if metrics["quality_at_half_cost"] is None:
        lines.append(f"quality at half cost never: no cost_bias costs at most half of {best}'s "
                     "cost")
    else:
        lines.append(f"quality at half cost {metrics['quality_at_half_cost']:.4f}  (at most half "
                     f"of {best}'s cost)")
    for value, share in ((metrics["cpt_50"], 0.5), (metrics["cpt_80"], 0.8)):
        name = f"cpt({share:.0%})".ljust(20)
        lines.append(f"{name} {value:.4f}  (share of calls to {curve.dearest_model}, the "
                     f"dearest, recovering {share:.0%} of the gap; random mix {share:.2f})"
                     if value is not None else
                     f"{name} never: no cost_bias recovers {share:.0%} of the gap")
    at_95 = metrics["best_share_at_95"]
    lines.append(f"calls at 95% of best {at_95:.4f}  (share of calls to {best} at which the "
                 "router reaches 95% of its quality)" if at_95 is not None else
                 f"calls at 95% of best never: no cost_bias reaches 95% of {best}'s quality "
                 f"({QUALITY_SHARE * best_quality:.4f})")
    return lines


def calibration_text(calibration: Calibration) -> str:
    """The chosen bias, what it is expected to give, and how sure that is."""
    cost_low, cost_high = calibration.interval["cost"]
    quality_low, quality_high = calibration.interval["quality"]
    level = f"{calibration.confidence:.0%}"
    shares = ", ".join(f"{m} {s:.0%}" for m, s in sorted(
        calibration.shares.items(), key=lambda item: -item[1]) if s >= 0.005)
    return "\n".join([
        f"cost_bias {calibration.cost_bias}  (target {calibration.target}; a larger bias "
        "favours cheaper models)",
        f"quality   {calibration.expected_quality:.4f}  ({level} interval "
        f"{quality_low:.4f} to {quality_high:.4f})",
        f"cost      {calibration.expected_cost:.4g} {calibration.cost_unit}  ({level} interval "
        f"{cost_low:.4g} to {cost_high:.4g})",
        f"calls     {shares}",
        f"from {calibration.n_prompts} prompts, {calibration.n_resamples} bootstrap resamples",
    ])
