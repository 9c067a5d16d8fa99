"""Training on planted data, where every prompt's cluster and every model's error rate is known."""

import numpy as np
import pytest
from planted import planted
from sklearn.metrics import adjusted_rand_score

import solvane_core_ext as ext
from solvane import InputError, Model
from solvane.checkpoints import engine_for, save_checkpoint
from solvane.train import (
    PriceRangeWarning,
    add_model,
    assign_clusters,
    choose_n_clusters,
    choose_prior_strength,
    count_outcomes,
    error_rates,
    fit,
    fold_counts,
    log_likelihood,
    merge_counts,
    remove_model,
    set_prices,
    training_points,
)


@pytest.fixture(scope="module")
def data():
    return planted(n=3000, k=6, d=16, seed=1)


@pytest.fixture(scope="module")
def trained(data):
    return fit(data.embeddings, data.scores, data.models, n_clusters=[3, 6, 12], n_init=3)


def true_cluster_of(labels, truth):
    """For each learned cluster, the planted cluster most of its prompts come from."""
    return np.array([np.bincount(truth[labels == c]).argmax() for c in range(labels.max() + 1)])


def test_fit_recovers_the_clusters_and_each_error_rate(data, trained):
    assert trained.n_clusters == 6  # the candidate that matches the planted structure
    labels = assign_clusters(trained, data.embeddings)
    assert adjusted_rand_score(data.labels, labels) > 0.99
    truth = true_cluster_of(labels, data.labels)
    assert sorted(truth) == list(range(6))
    for j, model in enumerate(trained.models):
        for c in range(6):
            evaluated = ~np.isnan(data.scores[labels == c, j])
            p = data.error_rates[j, truth[c]]
            sampling_error = np.sqrt(p * (1 - p) / evaluated.sum())
            assert abs(model.error_rates[c] - p) < 4 * sampling_error, (model.model_id, c)
    metrics = trained.metrics
    assert metrics.n_samples == 3000
    assert sum(metrics.cluster_sizes) == 3000
    assert metrics.silhouette_score > 0.5 and metrics.inertia > 0
    assert (trained.clustering.normalization, trained.embedding.trust_remote_code) == ("l2", False)


def test_the_cost_quality_area_also_finds_the_planted_cluster_count(data):
    points = training_points(data.embeddings, "l2", "float32")
    chosen = choose_n_clusters(points, data.scores, [1, 6, 12], selection="auc",
                               models=data.models)
    assert chosen == 6


def test_outcome_counts_of_shards_add_up_to_the_counts_of_all(data):
    shards = np.array_split(np.arange(len(data.labels)), 3)
    parts = [count_outcomes(data.labels[s], data.scores[s], 6) for s in shards]
    whole = count_outcomes(data.labels, data.scores, 6)
    merged = merge_counts(parts)
    np.testing.assert_allclose(merged.counts, whole.counts)
    np.testing.assert_allclose(merged.score_sums, whole.score_sums)
    assert whole.counts.sum() == (~np.isnan(data.scores)).sum()


def test_shrinkage_beats_raw_rates_on_held_out_outcomes_when_clusters_are_small():
    # 40 clusters of about 8 prompts: raw per-cluster rates overfit.
    small = planted(n=640, k=40, d=8, seed=3)
    train, test = np.arange(320), np.arange(320, 640)
    folds = fold_counts(small.labels[train], small.scores[train], 40)
    strength = choose_prior_strength(folds)
    assert strength > 0
    held_out = count_outcomes(small.labels[test], small.scores[test], 40)
    counts = merge_counts(folds)
    shrunk = log_likelihood(error_rates(counts, strength), held_out)
    raw = log_likelihood(error_rates(counts, 0.0), held_out)
    assert shrunk > raw
    rates = error_rates(counts, strength)
    assert ((rates > 0) & (rates < 1)).all()
    # A cluster where a model has no outcome gets that model's overall rate.
    empty = count_outcomes(np.zeros(4, int), np.ones((4, 1)), 2)
    assert error_rates(empty, strength)[0, 1] == pytest.approx(0.5 / 5)


def test_add_model_recovers_a_new_model_from_a_few_hundred_prompts(data, trained):
    rng = np.random.default_rng(7)
    labels = assign_clusters(trained, data.embeddings)
    true_rates = np.linspace(0.05, 0.9, 6)  # per learned cluster
    prompts = rng.choice(len(data.embeddings), size=400, replace=False)
    scores = (rng.random(400) >= true_rates[labels[prompts]]).astype(float)
    new = Model("new/model", 0.5, 1.5)
    grown = add_model(trained, new, data.embeddings[prompts], scores)
    assert [m.model_id for m in grown.models] == [
        *(m.model_id for m in trained.models), "new/model"]
    np.testing.assert_array_equal(grown.cluster_centers, trained.cluster_centers)
    for before, after in zip(trained.models, grown.models):
        assert after.error_rates == before.error_rates
    counts = np.bincount(labels[prompts], minlength=6)
    sampling_error = np.sqrt(true_rates * (1 - true_rates) / counts)
    assert (np.abs(np.array(grown.models[-1].error_rates) - true_rates) < 4 * sampling_error).all()
    with pytest.raises(InputError, match="already in the checkpoint"):
        add_model(grown, new, data.embeddings[prompts], scores)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("suffix", [".json", ".msgpack"])
def test_the_checkpoint_routes_and_survives_a_round_trip(tmp_path, data, dtype, suffix):
    checkpoint = fit(data.embeddings, data.scores, data.models, n_clusters=6, dtype=dtype,
                     n_init=2, embedding_model="acme/embed")
    path = tmp_path / f"c{suffix}"
    save_checkpoint(checkpoint, path)
    loaded = ext.load_checkpoint(str(path))
    assert loaded.to_json_string() == checkpoint.to_json_string()
    engine = engine_for(loaded)
    assert type(engine) is (ext.Solvane32 if dtype == "float32" else ext.Solvane64)
    points = data.embeddings[:50].astype(dtype)
    routed = [r.cluster_id for r in engine.route_batch(points, cost_bias=0.0)]
    np.testing.assert_array_equal(routed, assign_clusters(checkpoint, data.embeddings[:50]))
    assert loaded.embedding_model == "acme/embed" and loaded.dtype == dtype


def test_remove_model_and_set_prices_edit_one_model(trained):
    # Both edits move the price range, so both warn (the warning's text is tested on its own).
    with pytest.warns(PriceRangeWarning):
        cheaper = set_prices(trained, "acme/large", 5.0, 15.0)
    large = next(m for m in cheaper.models if m.model_id == "acme/large")
    assert (large.cost_per_1m_input_tokens, large.cost_per_1m_output_tokens) == (5.0, 15.0)
    assert [m.error_rates for m in cheaper.models] == [m.error_rates for m in trained.models]
    with pytest.warns(PriceRangeWarning):
        fewer = remove_model(trained, "acme/small")
    assert [m.model_id for m in fewer.models] == ["acme/large", "acme/medium", "other/coder"]


@pytest.mark.parametrize("edit, message", [
    (lambda c: remove_model(c, "acme/none"), "model_id: unknown model 'acme/none'; closest: "),
    (lambda c: set_prices(c, "acme/smal", 1.0, 2.0),
     "model_id: unknown model 'acme/smal'; closest: acme/small"),
    (lambda c: set_prices(c, "acme/large", -1.0, 2.0), "prices: input_price of acme/large must"),
    (lambda c: set_prices(c, "acme/large", 1.0, float("nan")), "prices: output_price of"),
    (lambda c: remove_model(remove_model(remove_model(remove_model(
        c, "acme/large"), "acme/medium"), "acme/small"), "other/coder"),
     "model_id: cannot remove the only model"),
])
@pytest.mark.filterwarnings("ignore::solvane.train.PriceRangeWarning")
def test_edits_refuse_what_they_cannot_do(trained, edit, message):
    with pytest.raises(InputError) as caught:
        edit(trained)
    assert str(caught.value).startswith(message)


GOOD = planted(n=40, k=2, d=4, seed=5)


def with_value(array, index, value):
    changed = np.array(array, dtype=float)
    changed[index] = value
    return changed


@pytest.mark.parametrize("arguments, message", [
    ({"embeddings": with_value(GOOD.embeddings, (3, 1), np.inf)},
     "embeddings, row 3: embedding holds NaN or infinite values"),
    ({"scores": with_value(GOOD.scores, (5, 2), 1.5)},
     "scores, row 5, column 'acme/small': score must be in [0, 1] or NaN, got 1.5"),
    ({"scores": with_value(GOOD.scores, (slice(None), 1), np.nan)},
     "scores, column 'acme/medium': model has no score at all"),
    ({"n_clusters": 41}, "embeddings: 40 prompts are fewer than the 41 clusters asked for"),
    ({"n_clusters": [2, 0]}, "n_clusters: must be positive integers, got [2, 0]"),
    ({"n_clusters": [2, 40]}, "n_clusters: choosing among candidates needs at least as many "
     "training prompts as clusters: 40 clusters, 32 of 40 prompts for training"),
    ({"embeddings": with_value(GOOD.embeddings, 7, 0.0)},
     "embeddings, row 7: an all-zero embedding has no direction to normalise"),
    ({"models": GOOD.models[:3] + GOOD.models[:1]},
     "models, row 3, column 'model_id': duplicate model id 'acme/large' (first at row 0)"),
])
def test_fit_refuses_unusable_arrays(arguments, message):
    call = {"embeddings": GOOD.embeddings, "scores": GOOD.scores, "models": GOOD.models,
            "n_clusters": 2, **arguments}
    with pytest.raises(InputError) as caught:
        fit(call.pop("embeddings"), call.pop("scores"), call.pop("models"), **call)
    assert str(caught.value) == message


@pytest.mark.parametrize("n, k, sample", [(300, 4, 10_000), (2000, 6, 500), (50, 49, 10_000)],
                         ids=["all prompts", "a sample", "singleton clusters"])
def test_the_silhouette_in_blocks_is_scikit_learns(monkeypatch, n, k, sample):
    from sklearn.metrics import silhouette_score

    from solvane.train import clustering, silhouette

    data = planted(n=n, k=k, d=8, seed=4, noise=0.3)
    monkeypatch.setattr(clustering, "SILHOUETTE_SAMPLE", sample)
    monkeypatch.setattr(clustering, "SILHOUETTE_BLOCK", 97)  # blocks that do not divide n
    expected = silhouette_score(data.embeddings, data.labels, sample_size=min(n, sample),
                                random_state=3)
    assert silhouette(data.embeddings, data.labels, 3) == pytest.approx(expected, abs=1e-6)
    assert silhouette(data.embeddings, np.zeros(n, dtype=np.int64), 3) is None


def test_the_same_seed_gives_the_same_clusters_in_the_same_order():
    # Restarts that find one partition differ only in the last bits of their inertia; the
    # first of them must win every time, whatever order the threads summed in.
    data = planted(n=400, k=5, d=16, seed=9)
    runs = [fit(data.embeddings, data.scores, data.models, n_clusters=5, random_state=2)
            for _ in range(4)]
    for run in runs[1:]:
        assert run.metrics.cluster_sizes == runs[0].metrics.cluster_sizes
        np.testing.assert_allclose(run.cluster_centers, runs[0].cluster_centers, atol=1e-6)
