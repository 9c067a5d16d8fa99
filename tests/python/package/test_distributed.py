"""Routing and training aggregation on a local Dask cluster of two workers in this process."""

import errno
import json
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pytest.importorskip("distributed")

import solvane_core_ext as ext  # noqa: E402
from conftest import checkpoint, checkpoint_dict, float64_dict  # noqa: E402
from planted import planted  # noqa: E402
from solvane import distributed, train  # noqa: E402
from solvane.checkpoints import Model, build_checkpoint, engine_for  # noqa: E402
from solvane.cli import main  # noqa: E402
from solvane.errors import InputError  # noqa: E402
from solvane.normalization import normalize  # noqa: E402

N_ROWS = 200_000


@pytest.fixture(scope="module")
def client():
    with distributed.connect(n_workers=2, processes=False) as client:
        yield client


def embedding_column(matrix):
    return pa.FixedSizeListArray.from_arrays(pa.array(matrix.ravel()), matrix.shape[1])


@pytest.fixture(scope="module")
def prompt_log(tmp_path_factory):
    """Three files of unequal row groups, one of them in a subdirectory; ids are strings."""
    root = tmp_path_factory.mktemp("log")
    (root / "day2").mkdir()
    matrix = np.random.default_rng(5).standard_normal((N_ROWS, 4)) * 3
    table = pa.table({"prompt_id": [f"p{i}" for i in range(N_ROWS)],
                      "embedding": embedding_column(matrix)})
    pq.write_table(table.slice(0, 50_000), root / "a.parquet", row_group_size=7_000)
    pq.write_table(table.slice(50_000, 1), root / "b.parquet")
    pq.write_table(table.slice(50_001), root / "day2" / "c.parquet", row_group_size=40_000)
    return root, matrix


def single_process_rows(ck, matrix, cost_bias, alternatives):
    engine = engine_for(ck)
    rows = normalize(matrix, ck.clustering.normalization, ck.dtype)
    columns = engine.route_batch_arrays(rows, cost_bias, [], alternatives)
    ids = engine.get_supported_models()
    return [
        (f"p{i}", ids[m] if m >= 0 else None, c, d, [ids[a] for a in alts if a >= 0])
        for i, (m, c, d, alts) in enumerate(zip(columns["model_index"], columns["cluster_id"],
                                                columns["cluster_distance"].tolist(),
                                                columns["alternatives"]))
    ]


@pytest.mark.parametrize(
    "doc, as_file", [(checkpoint_dict(), False), (float64_dict(), True)],
    ids=["float32-bytes", "float64-file"],
)
def test_route_parquet_equals_the_single_process_engine_row_by_row(client, prompt_log, tmp_path,
                                                                   doc, as_file):
    root, matrix = prompt_log
    ck = checkpoint(doc)
    source = ck
    if as_file:
        source = str(tmp_path / "checkpoint.msgpack")
        ck.to_msgpack_file(source)
    routed = distributed.route_parquet(source, root, tmp_path / "routed", client, cost_bias=0.3,
                                       alternatives=2, rows_per_part=30_000)
    assert routed.n_rows == N_ROWS and len(routed.parts) > 4
    table = pa.concat_tables(pq.read_table(p) for p in routed.parts)
    got = list(zip(table["prompt_id"].to_pylist(), table["model_id"].to_pylist(),
                   table["cluster_id"].to_pylist(), table["cluster_distance"].to_pylist(),
                   table["alternatives"].to_pylist()))
    assert got == single_process_rows(ck, matrix, 0.3, 2)


def test_every_worker_builds_its_engine_once(client, prompt_log, tmp_path):
    root, _ = prompt_log
    plugin = distributed.EnginePlugin(checkpoint())
    distributed.route_parquet(checkpoint(), root, tmp_path / "routed", client,
                              rows_per_part=20_000)
    engines = client.run(lambda dask_worker: id(dask_worker.plugins[plugin.name].engine))
    distributed.route_parquet(checkpoint(), root, tmp_path / "again", client)
    again = client.run(lambda dask_worker: id(dask_worker.plugins[plugin.name].engine))
    assert len(engines) == 2 and None not in engines.values()
    # Routing the same checkpoint again registers the same plugin: the engines stay built.
    assert again == engines


PLANTED = planted(n=30_000, k=5, d=8, missing=0.2, seed=3)


@pytest.fixture(scope="module")
def training_log(tmp_path_factory):
    """The planted prompts with one score column per model, in two files."""
    root = tmp_path_factory.mktemp("training")
    columns = {"embedding": embedding_column(PLANTED.embeddings)}
    for j, model in enumerate(PLANTED.models):
        columns[model.model_id] = pa.array(PLANTED.scores[:, j], from_pandas=True)
    table = pa.table(columns)
    pq.write_table(table.slice(0, 12_345), root / "a.parquet", row_group_size=4_000)
    pq.write_table(table.slice(12_345), root / "b.parquet", row_group_size=5_000)
    return root


def test_distributed_counts_equal_the_trainers_counts(client, training_log):
    rng = np.random.default_rng(0)
    centers = PLANTED.centers + rng.normal(scale=0.05, size=PLANTED.centers.shape)
    ids = [m.model_id for m in PLANTED.models]
    ck = build_checkpoint(centers, np.zeros((len(ids), len(centers))), PLANTED.models)
    counted = distributed.count_outcomes_parquet(ck, training_log, ids, client, n_folds=3,
                                                 rows_per_part=6_000)
    labels = train.assign_clusters(ck, PLANTED.embeddings)
    expected = train.count_outcomes(labels, PLANTED.scores, len(centers))
    # Scores are 0 or 1: every sum is exact, so any difference is a counting fault.
    np.testing.assert_array_equal(counted.counts.counts, expected.counts)
    np.testing.assert_array_equal(counted.counts.score_sums, expected.score_sums)
    np.testing.assert_array_equal(train.merge_counts(counted.folds).counts, expected.counts)
    fold = distributed.fold_of(np.arange(len(labels)), 3, 0)
    for i, part in enumerate(counted.folds):
        np.testing.assert_array_equal(
            part.counts, train.count_outcomes(labels[fold == i], PLANTED.scores[fold == i],
                                              len(centers)).counts)
    np.testing.assert_array_equal(counted.cluster_sizes, np.bincount(labels, minlength=5))


def test_fit_recovers_the_planted_rates(client, training_log):
    ck = distributed.fit(training_log, PLANTED.models, client, n_clusters=5, sample_size=5_000,
                         prior_strength=1.0)
    ck.validate()
    assert ck.metrics.n_samples == len(PLANTED.embeddings)
    # Match each trained cluster to the planted one its center lies nearest to.
    planted_of = np.argmax(ck.cluster_centers @ PLANTED.centers.T, axis=1)
    assert sorted(planted_of.tolist()) == list(range(5))
    rates = np.array([m.error_rates for m in ck.models])
    np.testing.assert_allclose(rates, PLANTED.error_rates[:, planted_of], atol=0.04)


def test_scores_outside_the_unit_interval_are_refused(client, tmp_path):
    matrix = np.ones((3, 4))
    pq.write_table(pa.table({"embedding": embedding_column(matrix), "m": [0.0, 1.5, 1.0]}),
                   tmp_path / "bad.parquet")
    ck = build_checkpoint(np.eye(4)[:2], np.zeros((1, 2)), [PLANTED.models[0]])
    with pytest.raises(InputError) as excinfo:
        distributed.count_outcomes_parquet(ck, tmp_path / "bad.parquet", ["m"], client)
    assert str(excinfo.value) == (f"{tmp_path / 'bad.parquet'}, row group 0, row 2, column 'm': "
                                  "score must be in [0, 1], got 1.5")


def test_route_command_on_a_running_cluster(client, prompt_log, tmp_path, capsys):
    root, matrix = prompt_log
    ck_path = tmp_path / "checkpoint.json"
    checkpoint().to_json_file(str(ck_path))
    status = main(["route", str(ck_path), "--input", str(root / "b.parquet"), "--output",
                   str(tmp_path / "out"), "--cost-bias", "0.9", "--address",
                   client.scheduler.address])
    assert status == 0
    assert "routed 1 prompts from 1 parts" in capsys.readouterr().out
    table = pq.read_table(tmp_path / "out" / "part-00000.parquet")
    expected = single_process_rows(checkpoint(), matrix[50_000:50_001], 0.9, 0)[0]
    assert table.to_pylist() == [{"prompt_id": "p50000", "model_id": expected[1],
                                  "cluster_id": expected[2], "cluster_distance": expected[3]}]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--input", "{tmp}/missing"], "{tmp}/missing: no such file or directory"),
        (["--input", "{tmp}/logs"], "{tmp}/logs: holds no .parquet files"),
        (["--input", "{tmp}", "--alternatives", "-1"], "--alternatives: must be at least 0, got -1"),
    ],
    ids=["no-input", "no-parquet", "negative-alternatives"],
)
def test_route_command_refuses_bad_input_in_one_line(tmp_path, capsys, args, message):
    ck_path = tmp_path / "checkpoint.json"
    checkpoint().to_json_file(str(ck_path))
    (tmp_path / "logs").mkdir()
    args = [a.format(tmp=tmp_path) for a in args]
    assert main(["route", str(ck_path), "--output", str(tmp_path / "out"), *args]) == 1
    assert capsys.readouterr().err == f"solvane route: {message.format(tmp=tmp_path)}\n"


def test_train_command_on_a_running_cluster(client, training_log, tmp_path, capsys):
    models = tmp_path / "models.csv"
    models.write_text("model_id,input_price,output_price\n" + "".join(
        f"{m.model_id},{m.input_price},{m.output_price}\n" for m in PLANTED.models))
    output = tmp_path / "checkpoint.msgpack"
    status = main(["train", "--dataset", str(training_log), "--models", str(models),
                   "--clusters", "5", "--sample-size", "4000", "--prior-strength", "1",
                   "--output", str(output), "--address", client.scheduler.address])
    assert status == 0, capsys.readouterr().err
    trained = ext.load_checkpoint(str(output))
    trained.validate()
    assert (trained.n_clusters, trained.metrics.n_samples) == (5, len(PLANTED.embeddings))
    assert [m.model_id for m in trained.models] == [m.model_id for m in PLANTED.models]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--dataset", "{tmp}", "--embeddings", "e.npy"], "--embeddings: cannot be combined with --dataset"),
        (["--dataset", "{tmp}", "--clusters", "6"], "--clusters: takes one value with --dataset"),
        (["--dataset", "{tmp}", "--sample-size", "0"], "--sample-size: must be at least 1, got 0"),
        ([], "--embeddings: is required (or --dataset for training on a cluster)"),
    ],
    ids=["both-forms", "cluster-candidates", "no-sample", "no-input"],
)
def test_train_command_input_forms(tmp_path, capsys, args, message):
    args = [a.format(tmp=tmp_path) for a in args]
    status = main(["train", "--models", "m.csv", "--clusters", "5", "--output",
                   str(tmp_path / "out.json"), *args])
    assert status == 1
    assert capsys.readouterr().err == f"solvane train: {message}\n"


# ------------------------------------------------------------------ planning parts


@pytest.mark.parametrize(
    "group_rows, n_groups, n_workers, expected",
    [
        (10_000, 20, 4, [2] * 10),   # the 200,000-row file: every one of 4 workers gets work
        (10_000, 20, 1, [5] * 4),    # one worker still gets a few parts to stream through
        (200_000, 1, 4, [1]),        # one row group cannot be split: a part of its own
        (10_000, 100, 1, [25] * 4),  # 1,000,000 rows: parts stay below the largest size
        (10_000, 200, 1, [27] * 7 + [11]),  # 2,000,000 rows: no part much above the cap
    ],
    ids=["200k-4-workers", "200k-1-worker", "one-group", "1m-rows", "capped"],
)
def test_parts_are_planned_so_every_worker_gets_work(tmp_path, group_rows, n_groups, n_workers,
                                                     expected):
    path = tmp_path / "log.parquet"
    with pq.ParquetWriter(path, pa.schema([("x", pa.int8())])) as writer:
        for _ in range(n_groups):
            writer.write_table(pa.table({"x": pa.array(np.zeros(group_rows, np.int8))}))
    parts = distributed.plan_parts(path, n_workers=n_workers)
    assert [len(p.row_groups) for p in parts] == expected
    assert [p.first_row for p in parts] == list(np.cumsum([0] + [p.n_rows for p in parts])[:-1])


# --------------------------------------------------------------- rows that cannot be routed

D = 4
GROUP = 5


KEEP = object()


def small_log(path, bad=KEEP, row=12, null_id=False):
    """20 prompts of 4 values in row groups of 5; row ``row`` (from 0) replaced by ``bad``."""
    matrix = np.random.default_rng(9).standard_normal((20, D))
    embeddings = [list(r) for r in matrix]
    ids = [f"p{i}" for i in range(20)]
    if bad is not KEEP:
        embeddings[row] = bad
    if null_id:
        ids[row] = None
    table = pa.table({"prompt_id": pa.array(ids, pa.string()),
                      "embedding": pa.array(embeddings, pa.list_(pa.float64()))})
    pq.write_table(table, path, row_group_size=GROUP)
    return matrix


def no_normalization():
    doc = checkpoint_dict()
    doc["clustering"] = dict(doc["clustering"], normalization="none")
    return checkpoint(doc)


INVALID_ROWS = {
    "NaN": ([np.nan, 0, 0, 0], checkpoint, "embedding holds NaN or infinite values"),
    "infinity": ([1, -np.inf, 0, 0], checkpoint, "embedding holds NaN or infinite values"),
    "all zeros under l2": ([0, 0, 0, 0], checkpoint,
                           "embedding is all zeros: l2 normalization has no direction to keep"),
    "beyond float32": ([1e39, 0, 0, 0], checkpoint, "embedding holds values too large for float32"),
    "too long for l2 in float32": ([3e38, 3e38, 0, 0], checkpoint,
                                   "embedding is too long to normalise in float32"),
    "distances overflow": ([3e38, 3e38, 0, 0], no_normalization,
                           "the engine finds no cluster for this embedding (every distance overflows)"),
    "wrong length": ([1.0, 2.0, 3.0], checkpoint, "embedding has 3 values, the checkpoint 4"),
    "no embedding": (None, checkpoint, "has no embedding"),
    "null value": ([1.0, None, 0.0, 0.0], checkpoint, "embedding holds a null value"),
}


@pytest.mark.parametrize("bad, make, reason", INVALID_ROWS.values(), ids=INVALID_ROWS.keys())
def test_a_bad_row_stops_the_run_naming_file_row_group_and_row(client, tmp_path, bad, make,
                                                               reason):
    log = tmp_path / "log.parquet"
    small_log(log, bad)
    with pytest.raises(InputError) as excinfo:
        distributed.route_parquet(make(), log, tmp_path / "routed", client, rows_per_part=GROUP)
    assert str(excinfo.value) == f"{log}, row group 2, row 13, column 'embedding': {reason}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.parquet"]  # no folder, no leftovers


def test_a_row_without_prompt_id_stops_the_run(client, tmp_path):
    log = tmp_path / "log.parquet"
    small_log(log, null_id=True, row=0)
    with pytest.raises(InputError) as excinfo:
        distributed.route_parquet(checkpoint(), log, tmp_path / "routed", client)
    assert str(excinfo.value) == f"{log}, row group 0, row 1, column 'prompt_id': has no prompt_id"


@pytest.mark.parametrize("bad, make, reason", INVALID_ROWS.values(), ids=INVALID_ROWS.keys())
def test_skipping_invalid_rows_routes_the_others_and_lists_the_bad_ones(client, tmp_path, bad,
                                                                        make, reason):
    log = tmp_path / "log.parquet"
    matrix = small_log(log, bad)
    side = tmp_path / "invalid.jsonl"
    routed = distributed.route_parquet(make(), log, tmp_path / "routed", client, cost_bias=0.2,
                                       rows_per_part=GROUP, invalid_rows=side)
    assert (routed.n_rows, routed.n_invalid, routed.invalid_rows) == (19, 1, str(side))
    assert [json.loads(line) for line in side.read_text().splitlines()] == [
        {"prompt_id": "p12", "file": str(log), "row_group": 2, "row": 13, "column": "embedding",
         "reason": reason}]
    table = pa.concat_tables(pq.read_table(p) for p in routed.parts)
    kept = [i for i in range(20) if i != 12]
    expected = single_process_rows(make(), matrix[kept], 0.2, 0)
    assert table["model_id"].to_pylist() == [row[1] for row in expected]
    assert table["prompt_id"].to_pylist() == [f"p{i}" for i in kept]


def test_a_part_whose_rows_are_all_left_out_is_an_empty_part(client, tmp_path):
    log = tmp_path / "log.parquet"
    pq.write_table(pa.table({"prompt_id": [1, 2], "embedding": [[np.nan] * D, [0.0] * D]}), log)
    routed = distributed.route_parquet(checkpoint(), log, tmp_path / "routed", client,
                                       invalid_rows=tmp_path / "invalid.jsonl")
    assert (routed.n_rows, routed.n_invalid) == (0, 2)
    table = pq.read_table(tmp_path / "routed")
    assert table.num_rows == 0 and table.column_names[:2] == ["prompt_id", "model_id"]
    assert [json.loads(line)["prompt_id"] for line in
            (tmp_path / "invalid.jsonl").read_text().splitlines()] == [1, 2]


# ------------------------------------------------------------ the output folder


def tree(root):
    """Every file under root with its bytes: what a failed run must leave as it was."""
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


def test_a_non_empty_output_is_refused_unless_overwritten_and_then_holds_only_the_new_run(
        client, tmp_path):
    log = tmp_path / "log.parquet"
    small_log(log)
    out = tmp_path / "routed"
    first = distributed.route_parquet(checkpoint(), log, out, client, rows_per_part=GROUP)
    assert len(first.parts) == 4
    before = tree(tmp_path)
    with pytest.raises(InputError) as excinfo:
        distributed.route_parquet(checkpoint(), log, out, client)
    assert str(excinfo.value) == f"output {out}: is not empty: pass overwrite=True to replace it"
    assert tree(tmp_path) == before
    again = distributed.route_parquet(checkpoint(), log, out, client, rows_per_part=20,
                                      overwrite=True, cost_bias=1.0)
    # One part now: the four parts of the first run are gone, not mixed in.
    assert sorted(p.name for p in out.iterdir()) == ["part-00000.parquet"] and len(again.parts) == 1
    assert pq.read_table(out).num_rows == 20
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.parquet", "routed"]


def test_a_failed_run_leaves_the_earlier_output_as_it_was(client, tmp_path):
    log = tmp_path / "log.parquet"
    small_log(log)
    out = tmp_path / "routed"
    distributed.route_parquet(checkpoint(), log, out, client, rows_per_part=GROUP)
    before = tree(tmp_path)
    small_log(tmp_path / "bad.parquet", [np.nan] * D, row=19)
    with pytest.raises(InputError):
        distributed.route_parquet(checkpoint(), tmp_path / "bad.parquet", out, client,
                                  overwrite=True, rows_per_part=GROUP)
    after = tree(tmp_path)
    del after["bad.parquet"]
    assert after == before
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_disk_full_while_writing_a_part_is_one_line_and_keeps_the_earlier_output(
        client, tmp_path, monkeypatch):
    log = tmp_path / "log.parquet"
    small_log(log)
    out = tmp_path / "routed"
    distributed.route_parquet(checkpoint(), log, out, client)
    before = tree(tmp_path)

    def full(self, table, *args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    # The workers are threads of this process, so they write through the patched writer.
    monkeypatch.setattr(pq.ParquetWriter, "write_table", full)
    with pytest.raises(InputError) as excinfo:
        distributed.route_parquet(checkpoint(), log, out, client, overwrite=True)
    assert str(excinfo.value) == f"{out}: cannot write: No space left on device"
    assert tree(tmp_path) == before
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


# --------------------------------------------------- refusals before any task runs


def refused_before_work(tmp_path):
    log = tmp_path / "log.parquet"
    small_log(log)
    return log


API_REFUSALS = {
    "NaN cost_bias": ({"cost_bias": float("nan")}, ValueError,
                      "cost_bias must be a finite number, got nan"),
    "infinite cost_bias": ({"cost_bias": float("inf")}, ValueError,
                           "cost_bias must be a finite number, got inf"),
    "unknown model": ({"models": ["openai/gpt4"]}, ValueError,
                      "unknown model 'openai/gpt4'; closest: openai/gpt-4"),
    "negative alternatives": ({"alternatives": -1}, ValueError,
                              "alternatives must be an integer >= 0, got -1"),
    "output is the input": ({"output": "{tmp}/log.parquet"}, InputError,
                            "output {tmp}/log.parquet: is the input {tmp}/log.parquet: writing "
                            "it would destroy that file"),
    "output holds the input": ({"output": "{tmp}"}, InputError,
                               "output {tmp}: holds the input {tmp}/log.parquet: replacing it "
                               "would destroy that input"),
    "output is a file": ({"output": "{tmp}/note.txt"}, InputError,
                         "output {tmp}/note.txt: is a file, not a folder"),
    "output under a file": ({"output": "{tmp}/note.txt/routed"}, InputError,
                            "output {tmp}/note.txt/routed: cannot write: {tmp}/note.txt is "
                            "a file"),
    "side file not JSON Lines": ({"invalid_rows": "{tmp}/bad.csv"}, InputError,
                                 "invalid_rows {tmp}/bad.csv: must end in .jsonl (the suffix "
                                 "picks the format)"),
    "side file inside the output": ({"invalid_rows": "{tmp}/routed/bad.jsonl"}, InputError,
                                    "invalid_rows {tmp}/routed/bad.jsonl: lies inside the "
                                    "output {tmp}/routed, which the run replaces"),
}


@pytest.mark.parametrize("changes, kind, message", API_REFUSALS.values(), ids=API_REFUSALS.keys())
def test_route_parquet_refuses_before_any_work(client, tmp_path, changes, kind, message):
    log = refused_before_work(tmp_path)
    (tmp_path / "note.txt").write_text("keep me")
    (tmp_path / "routed").mkdir()
    arguments = {"output": str(tmp_path / "routed"), **changes}
    arguments = {k: v.format(tmp=tmp_path) if isinstance(v, str) else v
                 for k, v in arguments.items()}
    output = arguments.pop("output")
    before = tree(tmp_path)
    with pytest.raises(kind) as excinfo:
        distributed.route_parquet(checkpoint(), log, output, client, **arguments)
    assert str(excinfo.value) == message.format(tmp=tmp_path)
    assert tree(tmp_path) == before and sorted(p.name for p in tmp_path.iterdir()) == [
        "log.parquet", "note.txt", "routed"]


# ----------------------------------------------------------------- the connection


def test_an_unreachable_scheduler_is_one_line_naming_the_address():
    with pytest.raises(InputError) as excinfo:
        distributed.connect("tcp://127.0.0.1:1", timeout=0.5)
    assert str(excinfo.value) == "tcp://127.0.0.1:1: no Dask scheduler answered within 0.5 s"
    with pytest.raises(InputError) as excinfo:
        distributed.connect("nonsense://head", timeout=0.5)
    assert str(excinfo.value).startswith("nonsense://head: is not a Dask scheduler address: ")


def test_a_local_cluster_serves_no_dashboard_unless_asked(client):
    server = client.cluster.scheduler.services["dashboard"]
    # Only the scheduler's health page, on a free loopback port: 8787 stays free.
    assert server.address == "127.0.0.1" and server.port != 8787
    assert urllib.request.urlopen(f"http://127.0.0.1:{server.port}/health").read() == b"ok"
    with pytest.raises(urllib.error.HTTPError) as excinfo:
        urllib.request.urlopen(f"http://127.0.0.1:{server.port}/status")
    assert excinfo.value.code == 404


# ------------------------------------------------------------- training refusals


def wide_dataset(path, embeddings, scores):
    pq.write_table(pa.table({"embedding": pa.array([list(r) for r in embeddings],
                                                   pa.list_(pa.float64())),
                             "acme/a": scores}), path, row_group_size=4)


TRAINING_REFUSALS = {
    "long outcomes table": (
        lambda path: pq.write_table(pa.table({"prompt_id": [1], "model_id": ["acme/a"],
                                              "score": [1.0], "embedding": [[1.0, 0.0]]}), path),
        "{path}: is a long outcomes table (prompt_id, model_id, score); --dataset takes one "
        "score column per model: train with --embeddings and --outcomes, or pivot it"),
    "no score column": (
        lambda path: pq.write_table(pa.table({"embedding": [[1.0, 0.0]], "b": [1.0]}), path),
        "{path}, column 'acme/a': has no score column 'acme/a' (found: embedding, b)"),
    "NaN embedding": (
        lambda path: wide_dataset(path, [[1.0, 0.0]] * 5 + [[np.nan, 1.0]] + [[0.0, 1.0]] * 4,
                                  [1.0] * 10),
        "{path}, row group 1, row 6, column 'embedding': embedding holds NaN or infinite values"),
    "all-zero embedding": (
        lambda path: wide_dataset(path, [[1.0, 0.0]] * 9 + [[0.0, 0.0]], [1.0] * 10),
        "{path}, row group 2, row 10, column 'embedding': embedding is all zeros: l2 "
        "normalization has no direction to keep"),
}


def test_training_refuses_a_non_finite_cost_bias_range(client, tmp_path):
    with pytest.raises(ValueError) as excinfo:
        distributed.fit(tmp_path, [Model("acme/a", 1.0, 1.0)], client, n_clusters=2,
                        cost_bias_max=float("inf"))
    assert str(excinfo.value) == "cost_bias_max must be a finite number, got inf"


@pytest.mark.parametrize("write, message", TRAINING_REFUSALS.values(), ids=TRAINING_REFUSALS.keys())
def test_training_on_the_cluster_refuses_in_one_line(client, tmp_path, write, message):
    path = tmp_path / "data.parquet"
    write(path)
    with pytest.raises(InputError) as excinfo:
        distributed.fit(path, [Model("acme/a", 1.0, 1.0)], client, n_clusters=2,
                        prior_strength=1.0)
    assert str(excinfo.value) == message.format(path=path)


def test_alternatives_beyond_the_candidates_are_capped_not_allocated(client, tmp_path):
    log = tmp_path / "log.parquet"
    matrix = small_log(log)
    routed = distributed.route_parquet(checkpoint(), log, tmp_path / "routed", client,
                                       alternatives=2**31 - 1)
    table = pq.read_table(tmp_path / "routed")
    assert routed.n_rows == 20
    assert table["alternatives"].to_pylist() == [r[4] for r in
                                                 single_process_rows(checkpoint(), matrix, 0.5, 2)]


def test_the_docs_page_states_how_parts_are_planned():
    from solvane.distributed import parts

    page = (Path(__file__).parents[3] / "docs" / "distributed.md").read_text()
    assert f"{parts.PARTS_PER_WORKER} parts per worker" in page
    assert f"{parts.MAX_PART_ROWS:,} rows" in page
    assert f"{distributed.BATCH_ROWS:,} rows" in page
