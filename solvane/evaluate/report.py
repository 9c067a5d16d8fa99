"""Plain-text reports of a curve and a calibration, as the command line prints them."""

from __future__ import annotations

import numpy as np

from solvane.evaluate.calibration import Calibration
from solvane.evaluate.cost_quality import Curve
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


def curve_table(curve: Curve, *, max_rows: int = MAX_ROWS) -> str:
    """One row per stretch of biases that route alike (at most ``max_rows``, evenly chosen,
    always the first and the last), then the baselines and the metrics."""
    runs = _runs(curve)
    if len(runs) > max_rows:
        keep = np.unique(np.linspace(0, len(runs) - 1, max(max_rows, 2)).round().astype(int))
        runs = [runs[i] for i in keep]
    header = ("cost_bias", "quality", f"cost ({curve.cost_unit})", "calls")
    rows = []
    for first, last in runs:
        biases = f"{shortest(curve.cost_biases[first])}"
        if last > first:
            biases += f"–{shortest(curve.cost_biases[last])}"
        rows.append((biases, _number(curve.quality[first], ".4f"),
                     _number(curve.cost[first], ".4g"), _top_models(curve, first)))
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

    metrics = curve.metrics
    lines += [
        "",
        f"auc                  {_number(metrics['auc'], '.4f')}  (random mixes of single "
        "models 0, oracle 1)",
        f"apgr                 {_number(metrics['apgr'], '.4f')}  (gap from the cheapest to the "
        "best model recovered, averaged over cost)",
    ]
    if metrics["cost_to_match_best"] is None:
        lines.append(f"cost to match best   never reaches {curve.best_model}'s quality")
    else:
        lines.append(f"cost to match best   {metrics['cost_to_match_best']:.4g}  "
                     f"({_number(metrics['saving_at_best'], '.1f')}% below {curve.best_model})")
    lines.append(f"quality at half cost {_number(metrics['quality_at_half_cost'], '.4f')}  "
                 f"(at most half of {curve.best_model}'s cost)")
    for value, share in ((metrics["cpt_50"], 0.5), (metrics["cpt_80"], 0.8)):
        lines.append(f"{f'cpt({share:.0%})'.ljust(20)} {_number(value, '.4f')}  (share of "
                     f"calls to {curve.dearest_model}, the dearest, recovering {share:.0%} of "
                     f"the gap; random mix {share:.2f})")
    lines.append(f"calls at 95% of best {_number(metrics['best_share_at_95'], '.4f')}  (share of "
                 f"calls to {curve.best_model} at which the router reaches 95% of its quality)")
    lines.append(f"prompts              {curve.n_prompts} evaluated, {curve.excluded_prompts} "
                 "left out for a missing score")
    return "\n".join(lines)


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
