"""Calibration: the cost bias chosen on some prompts keeps its promise on others."""

import numpy as np
import pytest
from planted import planted

from solvane.checkpoints import build_checkpoint
from solvane.errors import InputError
from solvane.evaluate import UnreachableTargetError, calibrate, curve
from solvane.evaluate.report import calibration_text

CALIBRATION_PROMPTS = 2000


def split_planted():
    """One planted truth: a checkpoint, a calibration set and a larger held-out set."""
    data = planted(n=12000, k=8, missing=0.0, seed=21)
    checkpoint = build_checkpoint(data.centers, data.error_rates, data.models)
    head = slice(0, CALIBRATION_PROMPTS)
    tail = slice(CALIBRATION_PROMPTS, None)
    return (checkpoint, (data.embeddings[head], data.scores[head]),
            (data.embeddings[tail], data.scores[tail]))


@pytest.mark.parametrize(
    "target",
    [
        {"max_cost": 6.0},
        {"min_quality": 0.85},
        {"min_relative_quality": 0.95},
        {"max_share": 0.3, "premium": ["acme/large"]},
    ],
    ids=["max_cost", "min_quality", "min_relative_quality", "max_share"],
)
def test_calibration_meets_its_target_on_held_out_prompts(target):
    checkpoint, calibration_set, held_out = split_planted()
    result = calibrate(checkpoint, *calibration_set, **target)
    seen = curve(checkpoint, *calibration_set)
    at = curve(checkpoint, *calibration_set, cost_biases=[result.cost_bias])
    assert (result.expected_cost, result.expected_quality) == (at.cost[0], at.quality[0])

    # The best bias for the target among every decision the engine makes.
    if "max_cost" in target or "max_share" in target:
        within = (seen.cost <= target["max_cost"] if "max_cost" in target
                  else seen.shares["acme/large"] <= target["max_share"])
        assert result.expected_quality == seen.quality[within].max()
        assert (at.cost[0] <= target["max_cost"] if "max_cost" in target
                else at.shares["acme/large"][0] <= target["max_share"])
    else:
        bar = target.get("min_quality") or target["min_relative_quality"] * seen.single_models[
            seen.best_model][1]
        reaching = seen.quality >= bar
        assert at.quality[0] >= bar and result.expected_cost == seen.cost[reaching].min()

    unseen = curve(checkpoint, *held_out, cost_biases=[result.cost_bias])
    cost_low, cost_high = result.interval["cost"]
    quality_low, quality_high = result.interval["quality"]
    assert cost_low <= result.expected_cost <= cost_high
    assert quality_low <= result.expected_quality <= quality_high
    # The interval covers the sampling of prompts at the chosen bias, not the choice among
    # biases, which favours the ones the calibration prompts flatter: allow half its width.
    for unseen_value, (low, high) in [(unseen.cost[0], (cost_low, cost_high)),
                                      (unseen.quality[0], (quality_low, quality_high))]:
        slack = (high - low) / 2
        assert low - slack <= unseen_value <= high + slack
    # On unseen prompts the target holds up to the interval's half-width.
    if "max_cost" in target:
        assert unseen.cost[0] <= target["max_cost"] + (cost_high - cost_low) / 2
    elif "max_share" in target:
        share = unseen.shares["acme/large"][0]
        assert share <= target["max_share"] + 2 * np.sqrt(0.3 * 0.7 / CALIBRATION_PROMPTS)
    else:
        assert unseen.quality[0] >= bar - (quality_high - quality_low) / 2
    assert result.n_resamples == 1000 and result.confidence == 0.95


@pytest.mark.parametrize("target", [{"max_cost": 5.0}, {"max_cost": 6.0}, {"min_quality": 0.85}],
                         ids=["max_cost 5", "max_cost 6", "min_quality"])
def test_the_printed_bias_lies_well_inside_its_decision_stretch(target):
    checkpoint, calibration_set, _ = split_planted()
    result = calibrate(checkpoint, *calibration_set, n_resamples=10, **target)
    seen = curve(checkpoint, *calibration_set)
    printed = float(calibration_text(result).split()[1])
    assert printed == result.cost_bias and len(str(printed)) <= 6
    # Every bias of the curve that decides as the printed one: the stretch it lies in.
    routed = curve(checkpoint, *calibration_set, cost_biases=[printed])
    assert (routed.cost[0], routed.quality[0]) == (result.expected_cost, result.expected_quality)
    same = np.array([all(seen.shares[m][i] == routed.shares[m][0] for m in seen.shares)
                     for i in range(len(seen.cost_biases))])
    first = int(np.argmax(same))
    after = first + int(np.argmin(same[first:])) if not same[first:].all() else len(same)
    low = float(seen.cost_biases[first])
    high = float(seen.cost_biases[min(after, len(same) - 1)])
    quarter = (high - low) / 4
    assert low + quarter <= printed <= high - quarter, (low, printed, high)


def test_a_target_no_bias_meets_names_the_closest_reachable_value():
    checkpoint, calibration_set, _ = split_planted()
    seen = curve(checkpoint, *calibration_set)
    best_quality = seen.single_models[seen.best_model][1]
    cheapest, dearest = int(np.argmin(seen.cost)), int(np.argmax(seen.quality))
    premium = ["acme/large", "acme/medium", "acme/small", "other/coder"]
    cases = [
        ({"max_cost": 0.1}, "max_cost", cheapest, seen.cost[cheapest],
         "no cost_bias keeps the mean cost at or below 0.1 USD per 1M tokens; the lowest "
         "reachable is {closest}"),
        ({"min_quality": 0.999}, "min_quality", dearest, seen.quality[dearest],
         "no cost_bias reaches a mean quality of 0.999; the highest reachable is {closest}"),
        ({"min_relative_quality": 1.2}, "min_relative_quality", dearest,
         seen.quality[dearest] / best_quality,
         f"no cost_bias reaches 1.2 of the quality of the best model, acme/large "
         f"({best_quality:.6g}); the highest reachable is {{closest}}"),
        ({"max_share": 0.5, "premium": premium}, "max_share", 0, 1.0,
         "no cost_bias keeps the share of calls to " + ", ".join(premium)
         + " at or below 0.5; the lowest reachable is {closest}"),
    ]
    for target, name, at, closest, text in cases:
        with pytest.raises(UnreachableTargetError) as excinfo:
            calibrate(checkpoint, *calibration_set, n_resamples=10, **target)
        bias = excinfo.value.cost_bias
        assert str(excinfo.value) == (
            f"{name}: " + text.format(closest=f"{closest:.6g}") + f" (cost_bias {bias})")
        assert excinfo.value.closest == pytest.approx(closest)
        # The bias named routes to the closest value, as the one on the curve does.
        routed = curve(checkpoint, *calibration_set, cost_biases=[bias, seen.cost_biases[at]])
        assert routed.cost[0] == routed.cost[1] and routed.quality[0] == routed.quality[1]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({}, "calibrate: give exactly one of max_cost, min_quality, min_relative_quality and "
             "max_share, got 0"),
        ({"max_cost": 1.0, "min_quality": 0.5}, "calibrate: give exactly one of max_cost, "
         "min_quality, min_relative_quality and max_share, got 2"),
        ({"max_share": 0.2}, "premium: max_share needs the premium models it limits, and "
                             "premium needs max_share"),
        ({"max_cost": 1.0, "premium": ["acme/large"]}, "premium: max_share needs the premium "
         "models it limits, and premium needs max_share"),
        ({"max_share": 0.2, "premium": ["acme/huge"]},
         "premium: unknown model 'acme/huge'; closest: acme/large, "
         "acme/medium"),
        ({"max_share": 0.2, "premium": ["acme/larg"]},
         "premium: unknown model 'acme/larg'; closest: acme/large, acme/small"),
        ({"max_share": 0.2, "premium": "acme/large"},
         "premium: must be a list of model ids, not one string"),
        ({"min_quality": 1.5}, "min_quality: must be a number in [0, 1], got 1.5"),
        ({"max_cost": -1.0}, "max_cost: must be a number in [0, inf], got -1.0"),
        ({"max_cost": 1.0, "n_resamples": 0}, "n_resamples: must be a positive integer, got 0"),
    ],
)
def test_calibrate_refuses_an_unclear_target(arguments, message):
    data = planted(n=200, k=3, seed=2)
    checkpoint = build_checkpoint(data.centers, data.error_rates, data.models)
    with pytest.raises(InputError) as excinfo:
        calibrate(checkpoint, data.embeddings, data.scores, **arguments)
    assert str(excinfo.value) == message


def test_a_target_at_exactly_a_reachable_point_is_met():
    # Every cluster sends every prompt to acme/small, so the router sits on its point; its
    # means are summed cluster by cluster, the model's over all prompts (0.2 per call adds up
    # differently), and still compare equal.
    data = planted(n=1000, k=5, missing=0.0, seed=4)
    rates = np.array([[0.0 if m.model_id == "acme/small" else 1.0] * 5 for m in data.models])
    checkpoint = build_checkpoint(data.centers, rates, data.models, cost_bias_max=0.5)
    small = curve(checkpoint, data.embeddings, data.scores).single_models["acme/small"]
    for target in ({"max_cost": small[0]}, {"min_quality": small[1]}):
        result = calibrate(checkpoint, data.embeddings, data.scores, n_resamples=10, **target)
        assert (result.expected_cost, result.expected_quality) == pytest.approx(small, rel=1e-12)
