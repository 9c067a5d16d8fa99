"""``solvane update`` and ``solvane.train.update``: outcomes of routed traffic added to the
checkpoint's counts, drift found where it was planted, and the refusals."""

import json
import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parents[1]))
sys.path.insert(0, str(pathlib.Path(__file__).parent))
from planted import more_prompts, planted  # noqa: E402
from routed_traffic import route_and_answer, write_lines  # noqa: E402

from solvane import cli  # noqa: E402
from solvane.errors import InputError  # noqa: E402
from solvane.feedback import (  # noqa: E402
    checkpoint_sha256,
    decision_record,
    feedback_record,
    json_line,
)
from solvane.ood import DistanceStats, distance_quantile, distance_stats_from  # noqa: E402
from solvane.router import Router  # noqa: E402
from solvane.sections import (  # noqa: E402
    DISTANCE_STATS_KEY,
    OUTCOME_COUNTS_KEY,
    SectionedCheckpoint,
    read_sectioned,
    write_sectioned,
)
from solvane.train import (  # noqa: E402
    assign_clusters,
    checkpoint_counts,
    fit,
    read_feedback,
    update,
    with_counts,  # noqa: E402
)
from solvane.train.clustering import training_points  # noqa: E402
from solvane.train.counting import OutcomeCounts  # noqa: E402
from solvane.train.distance_stats import engine_distances, with_distances_added  # noqa: E402
from solvane.train.feedback_logs import count_log, joined_blocks  # noqa: E402
from solvane.train.offpolicy import Strata, policy_quality, winners  # noqa: E402

DATA = planted(n=3000, k=4, d=8, seed=5, missing=0.0)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    reports = []
    checkpoint = fit(DATA.embeddings, DATA.scores, DATA.models, n_clusters=4,
                     prior_strength=5.0, report=reports.append)
    path = tmp_path_factory.mktemp("trained") / "checkpoint.json"
    write_sectioned(SectionedCheckpoint(checkpoint, reports[0].sections()), path)
    return path


def rates(checkpoint):
    return np.array([m.error_rates for m in checkpoint.models], dtype=np.float64)


def drifted_truth(drifted):
    """The true error rates with one true cluster's turned upside down."""
    truth = DATA.error_rates.copy()
    truth[:, drifted] = 1 - truth[:, drifted]
    return truth


def test_update_moves_a_planted_drifted_cluster_and_leaves_the_others(trained, tmp_path):
    checkpoint = read_sectioned(trained).checkpoint
    # The checkpoint's cluster of each true cluster (the planted clusters are well apart).
    cluster_of = assign_clusters(checkpoint, DATA.centers)
    assert len(set(cluster_of)) == 4
    drifted = 2
    truth = drifted_truth(drifted)
    stream = more_prompts(DATA, 4000, seed=9)
    traffic = route_and_answer(checkpoint, checkpoint_sha256(trained), stream.embeddings,
                               stream.labels, truth, share=0.3, seed=1)
    result = update(trained, [write_lines(tmp_path / "d.jsonl", traffic.decisions)],
                    [write_lines(tmp_path / "f.jsonl", traffic.feedback)])
    c = int(cluster_of[drifted])
    # 16 tests: the others may come near the level by chance, never near the planted drift.
    assert min(row.p_value for row in result.drift if row.cluster_id == c) < 1e-20
    assert min(row.p_value for row in result.drift if row.cluster_id != c) > 1e-3
    before, after = rates(checkpoint), rates(result.sectioned.checkpoint)
    # The models whose truth moved far moved toward it: the new outcomes (weighted up to the
    # cluster's ~1000 decisions) outweigh the ~750 training outcomes...
    gap = truth[:, drifted] - before[:, c]
    far = np.abs(gap) > 0.2
    assert far.sum() >= 2
    assert np.all((after[far, c] - before[far, c]) / gap[far] > 0.4)
    # ...and fresh outcomes of the old kind hardly moved the other clusters.
    others = [cluster_of[t] for t in range(4) if t != drifted]
    assert np.abs(after[:, others] - before[:, others]).max() < 0.06
    assert not result.is_worse
    assert result.feedback.joined == 4000


def single_cluster_log(tmp_path, sha, rows, cluster=0):
    """A log and its feedback from (model, propensity, score, how many) rows in one cluster."""
    decisions, feedback = [], []
    for model, propensity, score, count in rows:
        for _ in range(count):
            decision_id = f"d{len(decisions)}"
            decisions.append(decision_record(decision_id=decision_id, checkpoint_sha256=sha,
                                             cluster_id=cluster, model=model, cost_bias=0.5,
                                             propensity=propensity, explored=propensity < 0.5))
            feedback.append(feedback_record(decision_id, score=score))
    return (write_lines(tmp_path / "d.jsonl", decisions),
            write_lines(tmp_path / "f.jsonl", feedback))


LARGE, SMALL = DATA.models[0].model_id, DATA.models[2].model_id
WEIGHTING = [
    # 90 routed with propensity 0.9 stand for 100; 20 explored with 0.2 stand for 100 too.
    ("inverse propensity", [(SMALL, 0.9, 1.0, 90), (LARGE, 0.2, 0.0, 20)], 100.0, 100.0),
    # One outcome drawn with propensity 0.01 counts 5 (clipped), not 100.
    ("clipped", [(SMALL, 0.99, 1.0, 99), (LARGE, 0.01, 1.0, 1)], 100.0, 5.0),
    # Three lucky explorations at 0.25 would stand for 12 of 10 decisions: capped at 10.
    ("capped at the decisions", [(SMALL, 0.75, 1.0, 7), (LARGE, 0.25, 1.0, 3)], 9.333, 10.0),
    # Without exploration the outcomes count once each.
    ("plain", [(SMALL, 1.0, 1.0, 30)], 30.0, 0.0),
]


@pytest.mark.parametrize("rows, small_added, large_added", [c[1:] for c in WEIGHTING],
                         ids=[c[0] for c in WEIGHTING])
def test_outcomes_count_with_their_inverse_propensity(trained, tmp_path, rows, small_added,
                                                      large_added):
    decisions, feedback = single_cluster_log(tmp_path, checkpoint_sha256(trained), rows)
    before = checkpoint_counts(read_sectioned(trained)).outcomes.counts
    result = update(trained, [decisions], [feedback], biases=[0.5])
    after = checkpoint_counts(result.sectioned).outcomes.counts
    added = after[:, 0] - before[:, 0]
    small, large = [m.model_id for m in DATA.models].index(SMALL), 0
    assert added[small] == pytest.approx(small_added, rel=1e-3, abs=1e-2) or (
        result.held_back > 0 and added[small] < small_added)
    assert added[large] == pytest.approx(large_added, rel=1e-3)
    np.testing.assert_array_equal(after[:, 1:], before[:, 1:])


def test_an_observed_model_does_not_overtake_a_better_one_the_feedback_never_saw(
        trained, tmp_path):
    """The plain count update's failure: only the cheap model is observed in a cluster, it
    does better than expected, and with its outcomes alone it overtakes the strong model even
    at cost_bias 0, where only quality counts."""
    sectioned = read_sectioned(trained)
    ids = [m.model_id for m in DATA.models]
    small, large = ids.index(SMALL), ids.index(LARGE)
    before = rates(sectioned.checkpoint)
    # The cluster where the strong model is better but errs most, so the cheap one can pass it.
    cluster = int(np.argmax(np.where(before[large] < before[small], before[large], -1.0)))
    assert winners(sectioned.checkpoint, 0.0)[cluster] == large
    decisions, feedback = single_cluster_log(tmp_path, checkpoint_sha256(trained),
                                             [(SMALL, 1.0, 1.0, 3000)], cluster=cluster)
    counted = count_log(decisions, read_feedback([feedback]), checkpoint_sha256(trained), ids,
                        sectioned.checkpoint.n_clusters)
    naive = with_counts(sectioned, checkpoint_counts(sectioned).plus(
        OutcomeCounts(counted.n, counted.successes)))
    assert winners(naive.checkpoint, 0.0)[cluster] == small
    result = update(trained, [decisions], [feedback])
    after = rates(result.sectioned.checkpoint)
    assert winners(result.sectioned.checkpoint, 0.0)[cluster] == large
    assert result.held_back > 0
    assert after[large, cluster] < after[small, cluster] < before[small, cluster]


def test_decisions_of_another_checkpoint_are_refused_naming_how_many(trained, tmp_path):
    sha = checkpoint_sha256(trained)
    mine = [decision_record(decision_id=f"a{i}", checkpoint_sha256=sha, cluster_id=0,
                            model=LARGE, cost_bias=0.5) for i in range(7)]
    theirs = [decision_record(decision_id=f"b{i}", checkpoint_sha256="0" * 64, cluster_id=0,
                              model=LARGE, cost_bias=0.5) for i in range(3)]
    logs = [write_lines(tmp_path / "a.jsonl", mine), write_lines(tmp_path / "b.jsonl", theirs)]
    feedback = write_lines(tmp_path / "f.jsonl", [feedback_record(f"a{i}", good=True)
                                                  for i in range(7)])
    with pytest.raises(InputError, match="3 of 10 decisions were made by another checkpoint"):
        update(trained, logs, [feedback])
    # Asked to, it leaves them out and counts them, and learns from the rest.
    kept = update(trained, logs, [feedback], skip_other_checkpoints=True, biases=[0.5])
    assert (kept.feedback.other_checkpoint, kept.feedback.joined) == (3, 7)


def test_the_last_feedback_for_a_decision_wins(tmp_path):
    first = write_lines(tmp_path / "1.jsonl", [
        feedback_record("x", score=0.1, time=5.0), feedback_record("y", score=0.2, time=1.0),
        feedback_record("z", score=0.3, time=2.0)])
    second = write_lines(tmp_path / "2.jsonl", [
        feedback_record("x", score=0.9, time=4.0),  # older: loses
        feedback_record("y", good=True, time=3.0),  # newer: wins
        feedback_record("z", good=False, time=2.0)])  # as new, in a later file: wins
    table = read_feedback([first, second])
    assert dict(zip(table.column("decision_id").to_pylist(),
                    table.column("score").to_pylist())) == {"x": 0.1, "y": 1.0, "z": 0.0}


def test_logs_are_read_in_blocks_whatever_their_length(trained, tmp_path):
    """Memory is bounded by design: a log is joined and grouped block by block, and the counts
    are the same for any block size."""
    checkpoint = read_sectioned(trained).checkpoint
    sha = checkpoint_sha256(trained)
    stream = more_prompts(DATA, 3000, seed=4)
    traffic = route_and_answer(checkpoint, sha, stream.embeddings, stream.labels,
                               DATA.error_rates, share=0.2, seed=2)
    logs = [write_lines(tmp_path / f"d{i}.jsonl", traffic.decisions[i::6]) for i in range(6)]
    table = read_feedback([write_lines(tmp_path / "f.jsonl", traffic.feedback)])
    ids = [m.model_id for m in checkpoint.models]
    small = 16 << 10
    # A record is well over 100 bytes, so a block of 16 KiB holds at most ~160 of them.
    largest = max(len(block) for log in logs
                  for block in joined_blocks(log, table, sha, ids, 4, block_bytes=small))
    assert largest <= small // 100
    by_block = [count_log(log, table, sha, ids, 4, block_bytes=small) for log in logs]
    whole = [count_log(log, table, sha, ids, 4, block_bytes=64 << 20) for log in logs]
    total_small = sum(by_block[1:], by_block[0])
    total_whole = sum(whole[1:], whole[0])
    assert total_small.joined == total_whole.joined == 3000
    for name in ("n", "successes", "weights", "weighted_successes", "decisions"):
        np.testing.assert_allclose(getattr(total_small, name), getattr(total_whole, name))


@pytest.fixture
def contradicted(trained, tmp_path):
    """A checkpoint whose rates were edited by hand after training: its kept counts say the
    cheap model is the worse one in cluster 0, its rates that it is the better one."""
    document = json.loads(pathlib.Path(trained).read_text())
    small = [m["model_id"] for m in document["models"]].index(SMALL)
    for j, model in enumerate(document["models"]):
        model["error_rates"][0] = 0.05 if j == small else 0.9
    counts = document[OUTCOME_COUNTS_KEY]
    for j in range(len(document["models"])):
        n = counts["counts"][j][0] = 1000.0
        counts["score_sums"][j][0] = n * (0.2 if j == small else 0.95)
    path = tmp_path / "contradicted.json"
    path.write_text(json.dumps(document))
    decisions, feedback = single_cluster_log(tmp_path, checkpoint_sha256(path),
                                             [(SMALL, 1.0, 1.0, 40)])
    return path, decisions, feedback


def test_a_checkpoint_estimated_worse_is_refused_unless_forced(contradicted, tmp_path, capsys):
    path, decisions, feedback = contradicted
    output = tmp_path / "new.json"
    argv = ["update", str(path), "--decisions", str(decisions), "--feedback", str(feedback),
            "--output", str(output)]
    assert cli.main(argv) == 1
    assert "not written: the updated checkpoint is estimated worse" in capsys.readouterr().err
    assert not output.exists()
    assert cli.main([*argv, "--force"]) == 0
    assert output.exists()


def test_report_only_prints_the_drift_and_writes_nothing(trained, tmp_path, capsys):
    decisions, feedback = single_cluster_log(tmp_path, checkpoint_sha256(trained),
                                             [(SMALL, 1.0, 0.0, 60)])
    with open(feedback, "ab") as handle:  # feedback on a decision these logs do not hold
        handle.write(json_line(feedback_record("elsewhere", good=True)))
    assert cli.main(["update", str(trained), "--decisions", str(decisions), "--feedback",
                     str(feedback), "--report-only", "--min-relative-quality", "0.95"]) == 0
    out = capsys.readouterr().out
    headline, *rest = out.splitlines()
    assert headline.startswith("at cost_bias 0.5 (100% of the decisions)")
    assert "the target 95.0% of it is" in headline
    assert any(line.split()[:2] == ["0", SMALL] and line.endswith("worse *") for line in rest)
    assert "1 of 61 feedback records match no decision of these logs" in out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.jsonl", "f.jsonl"]


def test_a_checkpoint_without_counts_is_updated_from_pseudo_counts_and_says_so(
        trained, tmp_path, capsys):
    bare = tmp_path / "bare.json"
    document = json.loads(pathlib.Path(trained).read_text())
    del document[OUTCOME_COUNTS_KEY]
    bare.write_text(json.dumps(document))
    decisions, feedback = single_cluster_log(tmp_path, checkpoint_sha256(bare),
                                             [(SMALL, 1.0, 1.0, 30)])
    output = tmp_path / "new.msgpack"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert cli.main(["update", str(bare), "--decisions", str(decisions), "--feedback",
                         str(feedback), "--output", str(output)]) == 0
    assert "keeps no outcome counts" in capsys.readouterr().out
    counts = checkpoint_counts(read_sectioned(output))
    sizes = np.asarray(read_sectioned(bare).checkpoint.metrics.cluster_sizes, dtype=float)
    small = [m.model_id for m in DATA.models].index(SMALL)
    assert counts.outcomes.counts[small, 0] == pytest.approx(sizes[0] + 30)


def new_kind_of_prompt(n, seed):
    """Prompts of a new kind near true cluster 1: they land in that cluster's old center."""
    rng = np.random.default_rng(3)
    center = DATA.centers[1] + 0.1 * rng.normal(size=DATA.centers.shape[1])
    center /= np.linalg.norm(center)
    points = center + np.random.default_rng(seed).normal(scale=0.05,
                                                         size=(n, DATA.centers.shape[1]))
    return (points / np.linalg.norm(points, axis=1, keepdims=True)).astype(np.float32)


@pytest.fixture(scope="module")
def grown(trained, tmp_path_factory):
    """The points of a new kind of prompt, and the update with new clusters made for them:
    every model's outcomes on them are the other way round from true cluster 1's."""
    checkpoint = read_sectioned(trained).checkpoint
    points = new_kind_of_prompt(1500, seed=4)
    old_cluster = int(assign_clusters(checkpoint, DATA.centers)[1])
    assert (assign_clusters(checkpoint, points) == old_cluster).mean() > 0.95
    traffic = route_and_answer(checkpoint, checkpoint_sha256(trained), points,
                               np.ones(len(points), dtype=int), drifted_truth(1), share=0.3,
                               seed=3, with_embedding=True)
    logs = tmp_path_factory.mktemp("grown")
    return points, update(trained, [write_lines(logs / "d.jsonl", traffic.decisions)],
                          [write_lines(logs / "f.jsonl", traffic.feedback)], new_clusters=True)


def test_new_clusters_take_a_new_kind_of_prompt_and_leave_old_routing_as_it_was(
        trained, grown):
    checkpoint = read_sectioned(trained).checkpoint
    points, result = grown
    truth = drifted_truth(1)
    updated = result.sectioned.checkpoint
    assert result.n_new_clusters >= 1
    assert updated.n_clusters == 4 + result.n_new_clusters
    # The new kind goes to the new clusters, whose rates follow its outcomes...
    landed = assign_clusters(updated, points)
    assert (landed >= 4).mean() > 0.9
    new_rates = rates(updated)[:, 4:]
    assert np.abs(new_rates - truth[:, [1]]).mean() < 0.15
    # ...while prompts of the old kind land where they did, with their clusters' rates.
    old_kind = more_prompts(DATA, 2000, seed=6).embeddings
    same = assign_clusters(updated, old_kind) == assign_clusters(checkpoint, old_kind)
    assert same.mean() > 0.99
    np.testing.assert_allclose(rates(updated)[:, :4], rates(checkpoint), atol=0.05)
    # The counts and the distance-free sections follow the appended clusters.
    counts = checkpoint_counts(result.sectioned)
    assert counts.outcomes.counts.shape == (len(DATA.models), updated.n_clusters)


def test_new_clusters_get_distance_statistics_from_held_out_feedback_prompts(trained, grown):
    old = DistanceStats.from_document(read_sectioned(trained).sections[DISTANCE_STATS_KEY])
    _, result = grown
    stats = DistanceStats.from_document(result.sectioned.sections[DISTANCE_STATS_KEY])
    n_new = result.n_new_clusters
    assert stats.n_clusters == 4 + n_new
    appended = [part.count for part in stats.clusters[4:]]
    assert all(count > 0 for count in appended), appended
    # The old clusters' recorded prompts stay, the held-out feedback prompts are added.
    assert stats.overall.count == old.overall.count + sum(appended)
    assert [part.count for part in stats.clusters[:4]] >= [part.count for part in old.clusters]
    # Fresh prompts of the new kind lie among the new clusters' own held-out prompts: a
    # median quantile near the middle.
    fresh = new_kind_of_prompt(400, seed=11)
    # The prompts are given as embeddings: the embedder is there only to build the Router.
    router = Router(result.sectioned, lambda texts: np.zeros((len(texts), fresh.shape[1])),
                    embedding_model=read_sectioned(trained).checkpoint.embedding_model,
                    progress=False)
    routed = router.route_many(list(fresh))
    landed = [r for r in routed if r.cluster_id >= 4]
    assert len(landed) > 0.9 * len(fresh)
    own = [distance_quantile(stats, r.cluster_id, r.cluster_distance, per_cluster=True)
           for r in landed]
    assert 0.2 < np.median(own) < 0.8
    overall = [r.distance_quantile for r in landed]
    assert None not in overall and np.median(overall) < 0.95


@pytest.mark.parametrize("recorded, atol", [(0, 1e-9), (1, 1e-9), (40, 1e-3)],
                         ids=["none-recorded", "one-exact", "forty-read-off-quantiles"])
def test_added_distances_merge_with_the_recorded_ones_as_if_measured_together(
        trained, recorded, atol):
    # A recorded cluster's distances are read back off its quantiles: exact for one prompt,
    # within interpolation between the levels (distances here are about 0.1) for more.
    checkpoint = read_sectioned(trained).checkpoint
    points = training_points(more_prompts(DATA, 120, seed=12).embeddings,
                             checkpoint.clustering.normalization, "float64")
    clusters, distances = engine_distances(checkpoint, points)
    first = distance_stats_from(distances[:recorded], clusters[:recorded], 4, above=0.9)
    merged = with_distances_added(first, checkpoint, points[recorded:])
    together = distance_stats_from(distances, clusters, 4, above=0.9)
    assert merged.above == 0.9
    assert merged.overall.count == together.overall.count == len(points)
    np.testing.assert_allclose(merged.overall.quantiles, together.overall.quantiles, atol=atol)
    for mine, theirs in zip(merged.clusters, together.clusters):
        assert mine.count == theirs.count
        np.testing.assert_allclose(mine.quantiles, theirs.quantiles, atol=atol)


def test_new_clusters_need_logged_embeddings(trained, tmp_path):
    checkpoint = read_sectioned(trained).checkpoint
    truth = drifted_truth(0)
    stream = more_prompts(DATA, 1500, seed=8)
    traffic = route_and_answer(checkpoint, checkpoint_sha256(trained), stream.embeddings,
                               stream.labels, truth, share=0.3, seed=4)
    with pytest.raises(InputError, match="logging.embeddings: true"):
        update(trained, [write_lines(tmp_path / "d.jsonl", traffic.decisions)],
               [write_lines(tmp_path / "f.jsonl", traffic.feedback)], new_clusters=True)


def test_counting_on_a_dask_cluster_gives_the_same_counts(trained, tmp_path):
    from solvane import distributed

    checkpoint = read_sectioned(trained).checkpoint
    stream = more_prompts(DATA, 2000, seed=12)
    traffic = route_and_answer(checkpoint, checkpoint_sha256(trained), stream.embeddings,
                               stream.labels, drifted_truth(3), share=0.2, seed=5)
    logs = [write_lines(tmp_path / f"d{i}.jsonl", traffic.decisions[i::4]) for i in range(4)]
    feedback = [write_lines(tmp_path / "f.jsonl", traffic.feedback)]
    local = update(trained, logs, feedback)
    with distributed.connect(n_workers=2, processes=False) as client:
        remote = update(trained, logs, feedback, client=client)
    assert remote.feedback.joined == local.feedback.joined == 2000
    np.testing.assert_allclose(checkpoint_counts(remote.sectioned).outcomes.counts,
                               checkpoint_counts(local.sectioned).outcomes.counts)


# One cluster of 10 decisions, two models; the old checkpoint believes model 0 succeeds half
# the time. Model 0 was logged 5 times at propensity 0.25 (weight 4 each: the weights add up
# to twice the decisions), model 1 the 5 others. The plain doubly robust sum gives
# 0.5 + (sum(w * score) - 20 * 0.5) / 10, above 1 for the first two cases.
QUALITY_CASES = {
    "every logged answer right": (20.0, 1.0),
    "three in five right": (12.0, 0.6),
    "none right": (0.0, 0.0),
}


@pytest.mark.parametrize("case", list(QUALITY_CASES))
def test_an_estimated_quality_is_the_weighted_mean_of_the_observed_scores(case):
    weighted_successes, expected = QUALITY_CASES[case]
    strata = Strata.of_clusters([10.0], weights=[[20.0], [5.0]],
                                weighted_successes=[[weighted_successes], [2.0]])
    belief = np.array([[0.5], [0.9]])
    quality = policy_quality(strata, np.array([0]), strata.old_cluster, belief)
    assert quality == pytest.approx(expected) and 0.0 <= quality <= 1.0


def test_a_model_never_observed_in_a_cluster_is_estimated_by_the_old_belief():
    # Cluster 1 never saw model 0: its 30 decisions count at the belief 0.7, cluster 0's 10
    # at the observed 12 / 20.
    strata = Strata.of_clusters([10.0, 30.0], weights=[[20.0, 0.0], [5.0, 30.0]],
                                weighted_successes=[[12.0, 0.0], [2.0, 9.0]])
    belief = np.array([[0.5, 0.7], [0.9, 0.3]])
    quality = policy_quality(strata, np.array([0, 0]), strata.old_cluster, belief)
    assert quality == pytest.approx((10 * 0.6 + 30 * 0.7) / 40)
