"""Cost–quality curves: the engine's own decisions, every one of them, and fair baselines."""

import json

import numpy as np
import pytest
from planted import PLANTED_MODELS, planted

from solvane.checkpoints import ClusteringInfo, build_checkpoint, engine_for
from solvane.errors import InputError
from solvane.evaluate import curve


def truth_checkpoint(data, error_rates=None, **options):
    """The checkpoint a perfect trainer would make: true centers and true error rates.

    Normalisation "none", so a test can route the planted (already unit) rows as they are.
    """
    k = data.centers.shape[0]
    return build_checkpoint(
        data.centers, data.error_rates if error_rates is None else error_rates, data.models,
        clustering=ClusteringInfo(n_clusters=k, normalization="none"), **options,
    )


def draw_scores(data, error_rates, seed):
    """Outcomes of the planted prompts drawn again from other per-cluster error rates."""
    rng = np.random.default_rng(seed)
    return (rng.random(data.scores.shape) >= error_rates[:, data.labels].T).astype(float)


def routed_by_hand(checkpoint, embeddings, scores, costs, bias, models, complete):
    """Every prompt routed by the engine; means over the prompts and calls that count."""
    columns = [m.model_id for m in checkpoint.models]
    candidates = [j for j, m in enumerate(columns) if models is None or m in models]
    evaluated = ~np.isnan(scores[:, candidates])
    kept = evaluated.all(axis=1) if complete else evaluated.any(axis=1)
    results = engine_for(checkpoint).route_batch(embeddings[kept], bias, models or [])
    chosen = np.array([columns.index(r.selected_model) for r in results])
    rows = np.arange(kept.sum())
    quality, cost = scores[kept][rows, chosen], costs[kept][rows, chosen]
    scored = ~np.isnan(quality)
    shares = {columns[j]: np.mean(chosen == j) for j in candidates}
    return quality[scored].mean(), cost[scored].mean(), shares


@pytest.mark.parametrize(
    "models, tokens, complete, dtype",
    [
        (None, None, True, "float32"),
        (["acme/small", "acme/large"], None, True, "float32"),
        (None, "per prompt", True, "float64"),
        (None, "per prompt and model", False, "float32"),
        (["acme/medium", "other/coder", "acme/small"], None, False, "float64"),
    ],
)
def test_curve_is_what_the_engine_does_on_every_prompt(models, tokens, complete, dtype):
    data = planted(n=1500, k=8, missing=0.15, seed=3)
    checkpoint = truth_checkpoint(data, dtype=dtype)
    rng = np.random.default_rng(0)
    prices = np.array([[m.input_price, m.output_price] for m in data.models])
    if tokens is None:
        token_counts = None
        costs = np.broadcast_to(prices.mean(axis=1), data.scores.shape)
    else:
        shape = (1500, 2) if tokens == "per prompt" else (1500, len(data.models), 2)
        token_counts = rng.integers(0, 5000, size=shape)
        per_model = token_counts if token_counts.ndim == 3 else token_counts[:, None, :]
        costs = (per_model * prices).sum(axis=2) / 1e6
    biases = [0.0, 0.05, 0.3, 0.5, 1.0, 1.7]
    result = curve(checkpoint, data.embeddings, data.scores, cost_biases=biases,
                   models=models, token_counts=token_counts, complete_prompts_only=complete)
    assert result.cost_unit == ("USD per 1M tokens" if tokens is None else "USD per query")
    for i, bias in enumerate(biases):
        quality, cost, shares = routed_by_hand(
            checkpoint, data.embeddings, data.scores, costs, bias, models, complete)
        assert result.quality[i] == pytest.approx(quality, rel=1e-12)
        assert result.cost[i] == pytest.approx(cost, rel=1e-12)
        assert {m: s[i] for m, s in result.shares.items()} == pytest.approx(shares)
    candidates = models or [m.model_id for m in data.models]
    incomplete = np.isnan(data.scores[:, [c in candidates for c in
                                          (m.model_id for m in data.models)]]).any(axis=1)
    if complete:
        assert result.excluded_prompts == incomplete.sum() > 0
        assert result.n_prompts == 1500 - incomplete.sum()
    else:
        assert 0 < result.excluded_prompts <= incomplete.sum()


def grid_checkpoints():
    data = planted(n=3000, k=12, seed=5)
    coarse = np.round(data.error_rates * 20) / 20  # many exact ties between score lines
    return data, {
        "planted rates": truth_checkpoint(data),
        "rates on a 0.05 grid": truth_checkpoint(data, coarse),
        "bias bounds 0.2 to 3": truth_checkpoint(data, cost_bias_min=0.2, cost_bias_max=3.0),
    }


@pytest.mark.parametrize("case", ["planted rates", "rates on a 0.05 grid", "bias bounds 0.2 to 3"])
def test_exact_breakpoints_give_the_curve_of_a_fine_grid(case):
    data, checkpoints = grid_checkpoints()
    checkpoint = checkpoints[case]
    exact = curve(checkpoint, data.embeddings, data.scores)
    assert exact.cost_biases[0] == 0 and exact.cost_biases[-1] == 1
    assert np.all(np.diff(exact.cost_biases) > 0)
    fine = np.linspace(0, 1, 20001, dtype=np.float32)
    dense = curve(checkpoint, data.embeddings, data.scores, cost_biases=fine)
    # Each bias of the fine grid decides as the last exact bias at or before it.
    at = np.searchsorted(exact.cost_biases, fine, side="right") - 1
    np.testing.assert_array_equal(dense.quality, exact.quality[at])
    np.testing.assert_array_equal(dense.cost, exact.cost[at])
    # A breakpoint is the first float32 bias of its decision: one step below, the old one.
    changes = np.flatnonzero(np.diff(exact.cost) != 0) + 1
    assert len(changes) >= 3
    below = np.nextafter(exact.cost_biases[changes], np.float32(0))
    before = curve(checkpoint, data.embeddings, data.scores, cost_biases=below)
    np.testing.assert_array_equal(before.cost, exact.cost[changes - 1])


def test_router_curve_lies_on_or_above_the_random_mix_hull():
    data = planted(n=6000, k=10, seed=11)
    result = curve(truth_checkpoint(data), data.embeddings, data.scores)
    low, high = result.single_models[result.cheapest_model][0], result.hull[-1][0]
    inside = (result.cost >= low) & (result.cost <= high)
    assert inside.sum() > 10
    hull_quality = np.interp(result.cost[inside], result.hull[:, 0], result.hull[:, 1])
    quality = result.quality[inside]
    standard_error = np.sqrt(quality * (1 - quality) / result.n_prompts)
    assert np.all(quality >= hull_quality - 3 * standard_error)
    assert result.metrics["auc"] > 0


def test_curve_approaches_the_oracle_as_clusters_get_purer():
    data = planted(n=4000, k=8, missing=0.0, seed=2)
    gaps = []
    for purity in (0.0, 0.5, 0.9, 1.0):
        rates = (1 - purity) * data.error_rates + purity * np.round(data.error_rates)
        result = curve(truth_checkpoint(data, rates), data.embeddings,
                       draw_scores(data, rates, seed=1))
        gaps.append(result.oracle[1] - result.quality.max())
    assert all(a > b for a, b in zip(gaps, gaps[1:])), gaps
    # Pure clusters: some bias sends every cluster to its cheapest right model, as the oracle.
    points = np.column_stack([result.cost, result.quality])
    assert any(np.allclose(point, result.oracle, rtol=1e-12) for point in points)


def test_l2_checkpoints_route_the_normalised_prompts():
    data = planted(n=800, k=5, seed=4)
    checkpoint = build_checkpoint(data.centers, data.error_rates, data.models)  # "l2"
    direct = curve(checkpoint, data.embeddings, data.scores)
    scaled = curve(checkpoint, data.embeddings * 7.5, data.scores)
    np.testing.assert_array_equal(direct.quality, scaled.quality)


BEST, CHEAPEST = "acme/large", "acme/small"


@pytest.mark.parametrize("always", [m.model_id for m in PLANTED_MODELS])
def test_a_router_that_always_picks_one_model_sits_on_that_models_point(always):
    data = planted(n=1500, k=6, seed=8)
    rates = np.array([[0.0 if m.model_id == always else 1.0] * 6 for m in data.models])
    # With the weight of price at most 0.5, an error rate of 0 against 1 always wins.
    result = curve(truth_checkpoint(data, rates, cost_bias_max=0.5), data.embeddings,
                   data.scores)
    cost, quality = result.single_models[always]
    assert result.best_model == BEST and result.cheapest_model == CHEAPEST
    # Equal up to the order of summation: the curve sums per cluster.
    np.testing.assert_allclose(result.cost, cost, rtol=1e-12)
    np.testing.assert_allclose(result.quality, quality, rtol=1e-12)
    np.testing.assert_array_equal(result.shares[always], 1.0)
    best_cost, best_quality = result.single_models[BEST]
    metrics = result.metrics
    assert metrics["cost_to_match_best"] == (cost if quality >= best_quality else None)
    assert metrics["quality_at_half_cost"] == (quality if cost <= best_cost / 2 else None)
    if always == BEST:
        assert metrics["saving_at_best"] == 0.0
        assert metrics["apgr"] == pytest.approx(0.5)  # a random mix of cheapest and best
    if always == CHEAPEST:
        assert metrics["apgr"] == pytest.approx(0.0)
    assert metrics["auc"] <= 1e-12  # one model never beats the mixes of all of them


def test_a_filter_of_one_model_gives_that_models_point_and_no_range_metrics():
    data = planted(n=500, k=4, seed=9)
    result = curve(truth_checkpoint(data), data.embeddings, data.scores, models=["acme/medium"])
    point = result.single_models["acme/medium"]
    assert list(result.single_models) == ["acme/medium"] and result.oracle == point
    np.testing.assert_array_equal(result.hull, [point])
    assert result.metrics == {
        "auc": None, "apgr": None, "cost_to_match_best": point[0], "saving_at_best": 0.0,
        "quality_at_half_cost": None, "cpt_50": None, "cpt_80": None, "best_share_at_95": 1.0,
    }


def test_json_holds_the_curve():
    data = planted(n=600, k=4, seed=6)
    result = curve(truth_checkpoint(data), data.embeddings, data.scores)
    document = json.loads(result.to_json())
    np.testing.assert_array_equal(np.float32(document["cost_biases"]), result.cost_biases)
    np.testing.assert_array_equal(document["quality"], result.quality)
    np.testing.assert_array_equal(document["cost"], result.cost)
    assert document["shares"] == {m: list(s) for m, s in result.shares.items()}
    assert document["oracle"] == dict(zip(("cost", "quality"), result.oracle))
    assert [(p["cost"], p["quality"]) for p in document["hull"]] == [
        tuple(p) for p in result.hull]
    assert document["metrics"] == result.metrics
    assert document["excluded_prompts"] == result.excluded_prompts


def bad_inputs():
    data = planted(n=50, k=3, d=4, seed=1)
    embeddings, scores = data.embeddings.copy(), data.scores.copy()
    nan_row = embeddings.copy()
    nan_row[7, 2] = np.nan
    high_score = scores.copy()
    high_score[4, 1] = 1.5
    return data, [
        ("embedding width", dict(embeddings=embeddings[:, :3]),
         "embeddings: must be a 2-D array (n >= 1, 4) to match the checkpoint, got shape (50, 3)"),
        ("NaN embedding", dict(embeddings=nan_row),
         "embeddings, row 7: embedding holds NaN or infinite values"),
        ("score columns", dict(scores=scores[:, :3]),
         "scores: must have shape (50, 4) (prompts, checkpoint models), got (50, 3)"),
        ("score above 1", dict(scores=high_score),
         "scores, row 4, column 'acme/medium': score must be in [0, 1] or NaN, got 1.5"),
        ("unknown model", dict(models=["acme/small", "acme/huge"]),
         "models: unknown model 'acme/huge'; closest: acme/large, "
         "acme/medium"),
        ("misspelt model", dict(models=["acme/smal"]),
         "models: unknown model 'acme/smal'; closest: acme/small, acme/large, acme/medium"),
        ("empty filter", dict(models=[]), "models: names no model; pass None for all models"),
        ("token shape", dict(token_counts=np.ones((50, 3))),
         "token_counts: must have shape (50, 2) (input and output tokens per prompt) or "
         "(50, 4, 2) (per prompt and model), got (50, 3)"),
        ("negative tokens", dict(token_counts=np.vstack([np.ones((9, 2)), [[-1, 3]],
                                                          np.ones((40, 2))])),
         "token_counts, row 9: token counts must be finite and >= 0"),
        ("no complete prompt", dict(scores=np.where(np.eye(50, 4, dtype=bool), scores, np.nan)),
         "scores: no prompt has a score for every candidate model"),
        ("NaN bias", dict(cost_biases=[0.5, np.nan]),
         "cost_bias must be a finite number, got nan"),
        ("infinite bias", dict(cost_biases=[np.inf]), "cost_bias must be a finite number, got inf"),
        ("minus infinite bias", dict(cost_biases=[0.2, -np.inf]),
         "cost_bias must be a finite number, got -inf"),
        ("bias beyond float32", dict(cost_biases=[1e39]),
         "cost_bias must be a finite number, got inf"),
        ("no bias", dict(cost_biases=[]), "cost_biases: must be one or more finite numbers"),
    ]


@pytest.mark.parametrize("case", [c[0] for c in bad_inputs()[1]])
def test_bad_input_is_refused_in_one_line(case):
    data, cases = bad_inputs()
    _, overrides, message = next(c for c in cases if c[0] == case)
    arguments = dict(embeddings=data.embeddings, scores=data.scores) | overrides
    checkpoint = build_checkpoint(data.centers, data.error_rates, data.models)
    with pytest.raises(InputError) as excinfo:
        curve(checkpoint, arguments.pop("embeddings"), arguments.pop("scores"), **arguments)
    assert str(excinfo.value) == message
