"""The text ``solvane update`` prints: the headline, the drift table and the estimates."""

from __future__ import annotations

from solvane.train.updating import UpdateResult

# Rows of the drift table printed (the most significant first); the rest are summarised.
DRIFT_ROWS_SHOWN = 40


def headline(result: UpdateResult, target: float | None = None) -> str:
    """What the logged traffic got at the bias most decisions were made at, against what the
    checkpoint expected, and the best single model; with ``target`` (a share of the best
    model's quality, as ``calibrate --min-relative-quality``), whether it is still met."""
    bias, share = result.logged_biases[0] if result.logged_biases else (float("nan"), 0.0)
    best = max(result.single_models, key=lambda model: result.single_models[model])
    best_quality = result.single_models[best]
    relative = result.observed_quality / best_quality if best_quality > 0 else float("nan")
    text = (f"at cost_bias {bias:g} ({share:.0%} of the decisions) the routed traffic got "
            f"quality {result.observed_quality:.3f} where the checkpoint expected "
            f"{result.expected_quality:.3f}; {best} alone would get an estimated "
            f"{best_quality:.3f} (routed: {relative:.1%} of it)")
    if target is not None:
        verdict = "still met" if relative >= target else "NO LONGER MET"
        text += f"; the target {target:.1%} of it is {verdict}"
    return text


def report_lines(result: UpdateResult, target: float | None = None) -> list[str]:
    counted = result.feedback
    lines = [
        headline(result, target),
        f"read {counted.rows} decisions: {counted.joined} with feedback, {counted.explored} "
        f"of them explored; {result.decisions_per_second:,.0f} decisions/s",
    ]
    if counted.other_checkpoint:
        lines.append(f"{counted.other_checkpoint} decisions made by another checkpoint left "
                     "out")
    unmatched = result.feedback_records - counted.joined
    if unmatched > 0:
        lines.append(f"{unmatched} of {result.feedback_records} feedback records match no "
                     "decision of these logs (other logs, or ids the gateway did not make)")
    if counted.unknown_model:
        lines.append(f"{counted.unknown_model} decisions name a model the checkpoint does not "
                     "have and are left out")
    if result.used_pseudo_counts:
        lines.append("the checkpoint keeps no outcome counts (for some or all models): each "
                     "cluster's rates count as many outcomes as the cluster had training "
                     "prompts (metrics.cluster_sizes), with no further prior")
    drifted = result.drifted
    lines.append(f"drift, two-sided beta-binomial test against the checkpoint's counts: "
                 f"{len(drifted)} of {len(result.drift)} clusters and models with feedback "
                 f"differ at p < {result.alpha:g}"
                 + (f" (in {len({row.cluster_id for row in drifted})} clusters)" if drifted
                    else ""))
    lines.append(f"  {'cluster':>7}  {'model':<28} {'n':>6}  {'observed':>8}  {'expected':>8}"
                 f"  {'p':>9}  direction")
    for row in result.drift[:DRIFT_ROWS_SHOWN]:
        flag = " *" if row.p_value < result.alpha else ""
        lines.append(f"  {row.cluster_id:>7}  {row.model_id:<28} {row.n:>6}  "
                     f"{row.observed:>8.3f}  {row.expected:>8.3f}  {row.p_value:>9.2e}  "
                     f"{row.direction}{flag}")
    if len(result.drift) > DRIFT_ROWS_SHOWN:
        lines.append(f"  ... {len(result.drift) - DRIFT_ROWS_SHOWN} more, none more significant")
    if result.n_new_clusters:
        lines.append(f"{result.n_new_clusters} new clusters made from the feedback prompts of "
                     "the drifted clusters")
    if result.held_back > 0:
        lines.append(f"{result.held_back:.1f} weighted outcomes held back where an observed "
                     "model would overtake a better-rated model the feedback never observed "
                     "(explore to judge them: router.explore)")
    lines.append("estimated on the logged traffic (off-policy, doubly robust from the logged "
                 "propensities):")
    lines.append(f"  {'cost_bias':>9}  {'old quality':>11}  {'new quality':>11}  "
                 f"{'old cost':>9}  {'new cost':>9}  {'old objective':>13}  "
                 f"{'new objective':>13}  unjudged clusters")
    for estimate in result.estimates:
        worse = estimate in result.worse_estimates
        lines.append(f"  {estimate.cost_bias:>9g}  {estimate.old_quality:>11.4f}  "
                     f"{estimate.new_quality:>11.4f}  {estimate.old_cost:>9.4g}  "
                     f"{estimate.new_cost:>9.4g}  {estimate.old_objective:>13.4f}  "
                     f"{estimate.new_objective:>13.4f}  {estimate.unsupported_changes}"
                     + ("  worse" if worse else ""))
    lines.append("  (objective: quality less the cost weight times the normalised price, what "
                 "routing at that bias trades; a new checkpoint lower at any bias is not "
                 "written without --force)")
    return lines
