"""Routing and training aggregation on a local Dask cluster of two workers in this process."""

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pytest.importorskip("distributed")

import solvane_core_ext as ext  # noqa: E402
from conftest import checkpoint, checkpoint_dict, float64_dict  # noqa: E402
from planted import planted  # noqa: E402
from solvane import distributed, train  # noqa: E402
from solvane.checkpoints import build_checkpoint, engine_for  # noqa: E402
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
