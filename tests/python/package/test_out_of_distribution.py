"""Prompts unlike the training prompts: the held-out distance statistics a checkpoint keeps
through every edit, the score every interface gives a prompt, the policy in Router, and the
evaluation of new traffic."""

import json
import pickle
import sys
import types

import numpy as np
import pytest
from planted import more_prompts, planted
from test_sections import quiet

from solvane import Model, OutOfDistribution, Router
from solvane.cli import main
from solvane.errors import InputError
from solvane.evaluate import calibrate, curve
from solvane.ood import (
    QUANTILE_LEVELS,
    DistanceStats,
    Distribution,
    best_model,
    distance_quantile,
    distance_stats_from,
    stats_from_sections,
)
from solvane.sections import SectionedCheckpoint, edited, read_sectioned, write_sectioned
from solvane.train import add_model, fit, remove_model, set_prices
from solvane.train.cluster_count import held_out_split

EMBEDDER = "example/planted-embedder"
DATA = planted(n=600, k=4, d=16, seed=3, missing=0.0)
NEW = more_prompts(DATA, 200, seed=8, missing=0.0)
# Directions no cluster covers: unit vectors orthogonal to every planted center.
_FAR = np.random.default_rng(5).normal(size=(6, 16))
_FAR -= _FAR @ np.linalg.pinv(DATA.centers) @ DATA.centers
FAR = (_FAR / np.linalg.norm(_FAR, axis=1, keepdims=True)).astype(np.float32)
TEXTS = {**{f"near {i}": NEW.embeddings[i] for i in range(8)},
         **{f"far {i}": FAR[i] for i in range(len(FAR))}}
NEAR_TEXTS = [t for t in TEXTS if t.startswith("near")]
FAR_TEXTS = [t for t in TEXTS if t.startswith("far")]


@pytest.fixture(scope="module")
def trained():
    reports = []
    checkpoint = fit(DATA.embeddings, DATA.scores, DATA.models, n_clusters=4,
                     embedding_model=EMBEDDER, report=reports.append)
    return SectionedCheckpoint(checkpoint, reports[0].sections()), reports[0].distance_stats


@pytest.fixture
def planted_model(monkeypatch):
    """A sentence_transformers module whose model embeds the texts of TEXTS."""

    class SentenceTransformer:
        def __init__(self, name_or_path, **kwargs):
            self.name = name_or_path

        def get_sentence_embedding_dimension(self):
            return 16

        def encode(self, texts, **kwargs):
            return np.array([TEXTS[t] for t in texts], dtype=np.float32)

    module = types.ModuleType("sentence_transformers")
    module.SentenceTransformer = SentenceTransformer
    monkeypatch.setitem(sys.modules, "sentence_transformers", module)


def test_statistics_rest_on_the_held_out_prompts_in_the_engines_metric(trained):
    sectioned, stats = trained
    _, held = held_out_split(len(DATA.embeddings), 0)
    assert stats.overall.count == len(held)
    assert sum(c.count for c in stats.clusters) == len(held)
    assert stats.levels == QUANTILE_LEVELS and {0.5, 0.9, 0.95, 0.99, 0.999} <= set(stats.levels)
    # A prompt exactly the recorded median distance from a center scores 0.5: the recorded
    # distances are the engine's (Euclidean, not squared).
    center = np.asarray(sectioned.checkpoint.cluster_centers[0], dtype=np.float64)
    direction = FAR[0] - (FAR[0] @ center) / (center @ center) * center
    median = stats.overall.quantiles[QUANTILE_LEVELS.index(0.5)]
    at_median = (center + median * direction / np.linalg.norm(direction)).astype(np.float32)
    router = Router(sectioned, lambda texts: np.zeros((len(texts), 16)),
                    embedding_model=EMBEDDER)
    routed = router.route(at_median)
    assert (routed.cluster_id, routed.cluster_distance) == (0, pytest.approx(median, rel=1e-5))
    assert routed.distance_quantile == pytest.approx(0.5, abs=0.01)
    assert router.route(center.astype(np.float32)).distance_quantile == 0.0


EDITS = {
    "saved and read": lambda s: s,
    "add_model": lambda s: add_model(s, Model("new/model", 0.5, 1.5), NEW.embeddings,
                                     NEW.scores[:, 0]),
    "remove_model": lambda s: remove_model(s, "acme/small"),
    "set_prices": lambda s: set_prices(s, "acme/large", 12.0, 36.0),
}


@pytest.mark.parametrize("suffix", [".json", ".msgpack"])
@pytest.mark.parametrize("edit", list(EDITS.values()), ids=list(EDITS))
def test_statistics_survive_saving_and_every_edit(trained, tmp_path, suffix, edit):
    sectioned, stats = trained
    path = tmp_path / f"edited{suffix}"
    write_sectioned(quiet(lambda: edit(sectioned)), path)
    again = read_sectioned(path)
    assert stats_from_sections(again.sections, source=str(path)) == stats
    # and once more through a second save
    write_sectioned(again, tmp_path / f"twice{suffix}")
    assert stats_from_sections(read_sectioned(tmp_path / f"twice{suffix}").sections,
                               source="twice") == stats


def test_add_model_command_keeps_the_statistics(trained, tmp_path):
    sectioned, stats = trained
    write_sectioned(sectioned, tmp_path / "ck.json")
    np.save(tmp_path / "new.npy", NEW.embeddings)
    (tmp_path / "new.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},new/model,{NEW.scores[i, 0]:g}\n" for i in range(len(NEW.scores))))
    assert main(["add-model", str(tmp_path / "ck.json"), "--model-id", "new/model",
                 "--input-price", "0.5", "--output-price", "1.5",
                 "--embeddings", str(tmp_path / "new.npy"),
                 "--outcomes", str(tmp_path / "new.csv"),
                 "--output", str(tmp_path / "grown.msgpack")]) == 0
    grown = read_sectioned(tmp_path / "grown.msgpack")
    assert len(grown.checkpoint.models) == len(DATA.models) + 1
    assert stats_from_sections(grown.sections, source="grown") == stats


def test_appended_clusters_start_empty_until_recomputed(trained):
    sectioned, stats = trained
    appended = DistanceStats.from_document(edited(sectioned, appended_clusters=2)
                                           ["distance_stats"])
    assert appended.clusters[:4] == stats.clusters and appended.overall == stats.overall
    assert appended.clusters[4:] == (Distribution(0, None),) * 2
    # A prompt of an empty cluster is placed in the overall distribution.
    assert distance_quantile(appended, 5, 0.3, per_cluster=True) == \
        distance_quantile(appended, 5, 0.3)


BAD_SECTIONS = {
    "levels that do not rise": ({"levels": [0.0, 0.5, 0.5, 1.0]}, "levels must rise"),
    "quantiles that fall": ({"overall": {"count": 3, "quantiles": [0.3, 0.2, 0.4, 0.5]}},
                            "non-decreasing"),
    "a count without quantiles": ({"overall": {"count": 3, "quantiles": None}},
                                  "3 prompts but no quantiles"),
    "another number of clusters": ({"clusters": []}, "describes 0 clusters, the checkpoint has 4"),
    "a threshold beyond 1": ({"above": 1.5}, "above must be in"),
    "not an object": (None, "must be an object"),
}


@pytest.mark.parametrize("change, message", list(BAD_SECTIONS.values()), ids=list(BAD_SECTIONS))
def test_a_malformed_section_is_one_input_error_naming_it(trained, tmp_path, change, message):
    sectioned, stats = trained
    doc = {"levels": [0.0, 0.25, 0.75, 1.0], "above": 0.95,
           "overall": {"count": 3, "quantiles": [0.1, 0.2, 0.3, 0.4]},
           "clusters": [{"count": 0, "quantiles": None}] * 4}
    doc = "not an object" if change is None else {**doc, **change}
    path = tmp_path / "bad.json"
    text = json.loads(sectioned.checkpoint.to_json_string())
    path.write_text(json.dumps({**text, "distance_stats": doc}))
    with pytest.raises(InputError, match="distance_stats") as caught:
        read_sectioned(path)
    assert message in str(caught.value)


STATS = DistanceStats(levels=(0.0, 0.5, 0.9, 1.0),
                      overall=Distribution(10, (0.2, 0.4, 0.4, 1.0)),
                      clusters=(Distribution(4, (0.1, 0.2, 0.3, 0.5)), Distribution(0, None)))
QUANTILES = {
    "at the nearest": (0, 0.2, False, 0.0),
    "below the nearest": (0, 0.05, False, 0.0),
    "between two levels": (0, 0.3, False, 0.25),
    "on a tie of two levels": (0, 0.4, False, 0.9),
    "in the upper tail": (0, 0.7, False, 0.95),
    "at the farthest": (0, 1.0, False, 1.0),
    "beyond the farthest": (0, 5.0, False, 1.0),
    "infinitely far": (0, float("inf"), False, 1.0),
    "per cluster": (0, 0.25, True, 0.7),
    "per cluster, none held out there": (1, 0.3, True, 0.25),
}


@pytest.mark.parametrize("cluster, distance, per_cluster, expected", list(QUANTILES.values()),
                         ids=list(QUANTILES))
def test_distance_quantile_interpolates_the_recorded_distribution(cluster, distance, per_cluster,
                                                                  expected):
    assert distance_quantile(STATS, cluster, distance, per_cluster=per_cluster) == \
        pytest.approx(expected)


def test_statistics_from_distances_count_each_cluster():
    stats = distance_stats_from([0.1, 0.3, 0.2, 0.9], [0, 0, 2, 0], 3)
    assert [c.count for c in stats.clusters] == [3, 0, 1]
    assert stats.overall.quantiles[0] == 0.1 and stats.overall.quantiles[-1] == 0.9
    assert stats.clusters[1].quantiles is None
    with pytest.raises(ValueError, match=r"cluster ids must be in \[0, 3\)"):
        distance_stats_from([0.1], [3], 3)


def test_the_score_is_the_same_through_every_interface(trained, tmp_path, planted_model,
                                                       capsys):
    sectioned, _ = trained
    path = tmp_path / "ck.msgpack"
    write_sectioned(sectioned, path)
    router = Router(path, progress=False)
    texts = list(TEXTS)
    one = [router.route(t, cost_bias=0.4) for t in texts]
    many = router.route_many(texts, cost_bias=0.4)
    assert main(["route", str(path), *texts, "--json", "--cost-bias", "0.4"]) == 0
    printed = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    for a, b, c in zip(one, many, printed):
        assert (a.distance_quantile, a.out_of_distribution, a.selected_model) == \
            (b.distance_quantile, b.out_of_distribution, b.selected_model) == \
            (c["distance_quantile"], c["out_of_distribution"], c["model"])
    flags = {t: r.out_of_distribution for t, r in zip(texts, one)}
    assert all(flags[t] for t in FAR_TEXTS)
    assert sum(flags[t] for t in NEAR_TEXTS) <= 1


def test_a_checkpoint_without_statistics_scores_nothing(trained, tmp_path, planted_model,
                                                        capsys):
    sectioned, _ = trained
    path = tmp_path / "bare.json"
    sectioned.checkpoint.to_json_file(str(path))
    routed = Router(path, progress=False).route("far 0")
    assert (routed.distance_quantile, routed.out_of_distribution) == (None, None)
    assert main(["route", str(path), "far 0", "--json"]) == 0
    line = json.loads(capsys.readouterr().out)
    assert (line["distance_quantile"], line["out_of_distribution"]) == (None, None)
    with pytest.raises(ValueError, match="no distance statistics"):
        Router(path, out_of_distribution=OutOfDistribution(route_to="best"))


def _planted_router(trained, policy):
    sectioned, _ = trained
    # The router embeds one probe text to learn the dimension.
    return Router(sectioned, lambda texts: np.array([TEXTS.get(t, FAR[0]) for t in texts]),
                  embedding_model=EMBEDDER, out_of_distribution=policy, progress=False)


def test_best_is_the_model_with_the_lowest_overall_error_rate(trained):
    checkpoint = trained[0].checkpoint
    sizes = np.asarray(checkpoint.metrics.cluster_sizes, dtype=np.float64)
    overall = {m.model_id: np.average(m.error_rates, weights=sizes) for m in checkpoint.models}
    assert best_model(checkpoint) == min(overall, key=overall.get)
    allowed = ["acme/small", "other/coder"]
    assert best_model(checkpoint, allowed) == min(allowed, key=overall.get)


# Each case: the policy, the prompt, the caller's model filter, and where it must go ("engine":
# wherever the engine sends it; "best": the best of the eligible models) and its flag.
POLICIES = {
    "far, to a named model": (OutOfDistribution(0.95, "acme/medium"), "far 0", (),
                              "acme/medium", True),
    "far, to the best": (OutOfDistribution(0.95, "best"), "far 1", (), "best", True),
    "far, only flagged": (OutOfDistribution(0.95, None), "far 2", (), "engine", True),
    "near, not flagged": (OutOfDistribution(0.95, "acme/medium"), "near 0", (), "engine", False),
    "far, the named model filtered out": (OutOfDistribution(0.95, "acme/medium"), "far 3",
                                          ("acme/small", "other/coder"), "engine", True),
    "far, the best of the filter": (OutOfDistribution(0.95, "best"), "far 4",
                                    ("acme/small", "other/coder"), "best", True),
    "the caller's threshold flags near prompts": (OutOfDistribution(0.0, "acme/medium"),
                                                  "near 1", (), "acme/medium", True),
    "nothing lies beyond 1": (OutOfDistribution(1.0, "acme/medium"), "far 5", (), "engine",
                              False),
}


@pytest.mark.parametrize("policy, text, models, goes_to, flagged", list(POLICIES.values()),
                         ids=list(POLICIES))
def test_the_policy_routes_flagged_prompts(trained, policy, text, models, goes_to, flagged):
    plain = _planted_router(trained, None).route(text, cost_bias=1.0, models=models)
    routed = _planted_router(trained, policy).route(text, cost_bias=1.0, models=models)
    assert routed.out_of_distribution is flagged
    assert routed.engine_result.selected_model == plain.selected_model
    expected = {"engine": plain.selected_model,
                "best": best_model(trained[0].checkpoint, models)}.get(goes_to, goes_to)
    assert routed.selected_model == expected
    # The others keep the engine's order behind it.
    engine_order = [plain.selected_model, *plain.alternatives]
    assert [routed.selected_model, *routed.alternatives] == \
        [expected, *(m for m in engine_order if m != expected)]
    assert routed.rerouted is (expected != plain.selected_model)
    assert routed.distance_quantile == plain.distance_quantile


def test_the_policy_reroutes_a_batch_and_travels_with_a_pickled_router(trained, planted_model):
    sectioned, stats = trained
    policy = OutOfDistribution(0.95, "acme/large")
    router = Router(sectioned, progress=False, out_of_distribution=policy)
    texts = list(TEXTS)
    routed = router.route_many(texts, cost_bias=1.0)
    assert all(r.selected_model == "acme/large" for r, t in zip(routed, texts) if t in FAR_TEXTS)
    copy = pickle.loads(pickle.dumps(router))
    assert (copy.out_of_distribution, copy.distance_stats) == (policy, stats)
    assert [repr(r) for r in copy.route_many(texts, cost_bias=1.0)] == [repr(r) for r in routed]


@pytest.mark.parametrize("policy, message", [
    (OutOfDistribution(0.9, "acme/larg"), "unknown model 'acme/larg'; closest: acme/large"),
    ("best", "out_of_distribution must be an OutOfDistribution"),
], ids=["unknown model", "not a policy"])
def test_a_policy_the_checkpoint_cannot_follow_is_refused(trained, policy, message):
    with pytest.raises((ValueError, TypeError), match=message):
        _planted_router(trained, policy)


@pytest.mark.parametrize("above, route_to", [(1.5, None), (-0.1, "best"), (0.9, "")])
def test_a_policy_out_of_range_is_refused(above, route_to):
    with pytest.raises(ValueError, match="above must be|route_to must be"):
        OutOfDistribution(above, route_to)


def _mix():
    embeddings = np.vstack([NEW.embeddings[:60], FAR])
    scores = np.vstack([NEW.scores[:60], np.ones((len(FAR), len(DATA.models)))])
    return embeddings, scores


@pytest.mark.parametrize("route_to", ["acme/large", "best", None])
def test_evaluation_with_the_policy_routes_as_router_does(trained, route_to):
    sectioned, stats = trained
    policy = OutOfDistribution(0.95, route_to)
    embeddings, scores = _mix()
    router = _planted_router(trained, policy)
    column = {m.model_id: j for j, m in enumerate(sectioned.checkpoint.models)}
    for bias in (0.0, 0.6, 1.0):
        chosen = [column[r.selected_model] for r in router.route_many(embeddings, bias)]
        expected = scores[np.arange(len(scores)), chosen].mean()
        measured = curve(sectioned.checkpoint, embeddings, scores, cost_biases=[bias],
                         out_of_distribution=(stats, policy))
        assert measured.quality[0] == pytest.approx(expected)


def test_calibration_with_the_policy_counts_the_flagged_calls(trained):
    sectioned, stats = trained
    embeddings, scores = _mix()
    policy = OutOfDistribution(0.95, "acme/large")
    without = calibrate(sectioned.checkpoint, embeddings, scores, max_share=1.0,
                        premium=["acme/large"], n_resamples=20)
    with_policy = calibrate(sectioned.checkpoint, embeddings, scores, max_share=1.0,
                            premium=["acme/large"], n_resamples=20,
                            out_of_distribution=(stats, policy))
    # The cheapest stretch routes nothing to the dearest model, except the far prompts.
    low = calibrate(sectioned.checkpoint, embeddings, scores, max_share=0.0,
                    premium=["acme/large"], n_resamples=20)
    assert low.shares["acme/large"] == 0.0
    with pytest.raises(InputError, match="no cost_bias keeps the share"):
        calibrate(sectioned.checkpoint, embeddings, scores, max_share=0.0,
                  premium=["acme/large"], n_resamples=20, out_of_distribution=(stats, policy))
    assert with_policy.shares["acme/large"] >= without.shares["acme/large"] - 1e-12


@pytest.fixture
def evaluation_files(trained, tmp_path):
    sectioned, _ = trained
    write_sectioned(sectioned, tmp_path / "ck.json")
    ids = [m.model_id for m in DATA.models]
    for name, (embeddings, scores) in {"held": (NEW.embeddings[60:], NEW.scores[60:]),
                                       "shifted": (FAR, np.ones((len(FAR), len(ids))))}.items():
        np.save(tmp_path / f"{name}.npy", embeddings)
        (tmp_path / f"{name}.csv").write_text("prompt_id,model_id,score\n" + "".join(
            f"{i},{m},{scores[i, j]:g}\n" for i in range(len(scores)) for j, m in enumerate(ids)))
    return tmp_path


def _evaluate(files, *extra):
    return ["evaluate", str(files / "ck.json"), "--embeddings", str(files / "held.npy"),
            "--outcomes", str(files / "held.csv"), *extra]


def test_evaluate_reports_the_shifted_traffic(evaluation_files, capsys):
    files = evaluation_files
    assert main(_evaluate(files, "--shifted", str(files / "shifted.npy"), "--shifted-outcomes",
                          str(files / "shifted.csv"), "--json", str(files / "out.json"))) == 0
    printed = capsys.readouterr().out
    written = json.loads((files / "out.json").read_text())["shifted"]
    assert "new traffic: 6 shifted prompts beside 140 held out" in printed
    # A held-out prompt beyond the farthest recorded one ties with the far prompts at 1.
    assert written["auroc"] > 0.99 and written["flagged"]["shifted"] == 1.0
    assert f"auroc of distance_quantile  {written['auroc']:.4f}" in printed
    assert "100.0% of shifted prompts, routed to " + best_model(
        read_sectioned(files / "ck.json").checkpoint) in printed
    assert set(written) >= {"mix", "mix_with_policy", "above", "route_to"}
    for label in ("apgr", "calls at 95% of best"):
        assert any(line.startswith(label) for line in printed.splitlines())


@pytest.mark.parametrize("extra, message", [
    (["--shifted", "{files}/shifted.npy"], "--shifted-outcomes: --shifted and "
                                           "--shifted-outcomes go together"),
    (["--route-out-of-distribution-to", "best"], "--route-out-of-distribution-to: only "
                                                 "applies with --shifted"),
    (["--shifted", "{files}/shifted.npy", "--shifted-outcomes", "{files}/shifted.csv",
      "--route-out-of-distribution-to", "acme/larg"],
     "--route-out-of-distribution-to: unknown model 'acme/larg'"),
], ids=["outcomes missing", "policy without shifted prompts", "unknown model"])
def test_evaluate_refuses_shifted_arguments_that_do_not_fit(evaluation_files, capsys, extra,
                                                            message):
    files = evaluation_files
    assert main(_evaluate(files, *(e.format(files=files) for e in extra))) != 0
    assert message in capsys.readouterr().err


def test_calibrate_with_the_policy_on(evaluation_files, capsys):
    files = evaluation_files
    common = ["calibrate", str(files / "ck.json"), "--embeddings", str(files / "shifted.npy"),
              "--outcomes", str(files / "shifted.csv"), "--max-share", "0",
              "--premium", "acme/large", "--resamples", "10"]
    assert main(common) == 0
    printed = capsys.readouterr().out
    assert "acme/large" not in printed.split("calls")[1].splitlines()[0]
    assert "out-of-distribution" not in printed
    assert main(common[:-6] + ["--min-quality", "0", "--route-out-of-distribution-to",
                               "acme/large", "--resamples", "10"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == (
        "with the out-of-distribution policy on: prompts beyond the 0.95 quantile of held-out "
        "distances go to acme/large")
    # Every shifted prompt is flagged and sent to acme/large: no bias avoids it.
    assert main(common + ["--route-out-of-distribution-to", "acme/large"]) != 0
    assert "no cost_bias keeps the share of calls to acme/large" in capsys.readouterr().err
