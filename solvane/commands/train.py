"""``solvane train``: a checkpoint from embedding, outcome and model files."""

from __future__ import annotations

import argparse
from typing import Any

from solvane.checkpoints import DTYPES, NORMALIZATIONS
from solvane.checks import check_at_least
from solvane.commands import arguments
from solvane.train import SELECTIONS


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "train",
        help="train a checkpoint from prompt embeddings and model outcomes",
        description="Clusters the prompt embeddings and estimates every model's error rate in "
        "every cluster from its outcomes, then writes the checkpoint. Input is checked in full "
        "before anything is written. With --dataset instead of --embeddings and --outcomes, "
        "trains on a Dask cluster from a Parquet dataset larger than memory (needs the "
        "distributed extra).",
    )
    # Required unless --dataset gives both; run() checks which form was used.
    arguments.add_embeddings(parser, required=False)
    arguments.add_outcomes(parser, required=False)
    arguments.add_models(parser)
    parser.add_argument("--clusters", required=True, type=int, action="append", metavar="K",
                        help="number of clusters; repeat to let held-out prompts choose")
    parser.add_argument("--choose-by", choices=SELECTIONS, default="log_likelihood_max",
                        help="how repeated --clusters are judged on held-out prompts: "
                        "log_likelihood_max (default), the best log-likelihood of their "
                        "outcomes; log_likelihood, the fewest clusters within one standard "
                        "error of that best; auc, the largest area under their "
                        "cost-quality curve. Each candidate's score is printed and recorded "
                        "in the checkpoint file")
    arguments.add_output(parser)
    parser.add_argument("--embedding-model", default="", metavar="NAME",
                        help="name of the model that made the embeddings, recorded for routing "
                        "(default: the model the embeddings file records)")
    arguments.add_allow_other_embedding_model(parser)
    parser.add_argument("--seed", type=int, default=0, metavar="S",
                        help="random state of clustering and cross-validation (default 0)")
    parser.add_argument("--dtype", choices=DTYPES, default="float32",
                        help="precision of the cluster centers (default float32)")
    parser.add_argument("--normalization", choices=NORMALIZATIONS, default="l2",
                        help="l2 scales embeddings to unit length before clustering (default)")
    arguments.add_prior_strength(parser)
    parser.add_argument("--threads", type=int, default=None, metavar="N",
                        help="threads for k-means and linear algebra (default: one per CPU; "
                        "1 is often faster on a busy machine)")
    cluster = parser.add_argument_group("training on a Dask cluster")
    cluster.add_argument("--dataset", default=None, metavar="DATA",
                         help="a Parquet file or directory with embedding (a list of floats) and "
                         "one score column per model, named by its model_id (NaN or null where "
                         "not evaluated), in place of --embeddings and --outcomes. Only this "
                         "wide shape: each worker counts the rows it reads, and a long outcomes "
                         "table (prompt_id, model_id, score) would first have to be joined to "
                         "the embeddings across the cluster; train such a table with "
                         "--embeddings and --outcomes, or pivot it")
    cluster.add_argument("--sample-size", type=int, default=None, metavar="N",
                         help="prompts k-means runs on (default 100000); every prompt is then "
                         "assigned and counted on the workers")
    cluster.add_argument("--address", default=None, metavar="ADDRESS",
                         help="scheduler of a running Dask cluster, e.g. tcp://head:8786 "
                         "(default: a local cluster with one worker per core)")
    cluster.add_argument("--workers", type=int, default=None, metavar="N",
                         help="workers of the local cluster (default: one per core)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.embedding.record import checked_embedding_model
    from solvane.errors import InputError
    from solvane.output import check_checkpoint_path, check_not_an_input
    from solvane.progress import progress
    from solvane.sections import SectionedCheckpoint, write_sectioned
    from solvane.tables import read_embeddings, read_models, read_outcomes, score_matrix
    from solvane.train import TrainingReport, fit

    output = check_checkpoint_path(args.output)
    check_not_an_input(output, [args.embeddings, args.outcomes, args.models, args.dataset],
                       argument="--output")
    arguments.check_non_negative("--prior-strength", args.prior_strength)
    check_at_least(0, ("--seed", args.seed))
    check_at_least(1, *[("--clusters", k) for k in args.clusters], ("--threads", args.threads))
    args.embedding_model = checked_embedding_model(
        args.embeddings or args.dataset, args.embedding_model, expected_from="--embedding-model",
        allow_other=args.allow_other_embedding_model,
        argument="--embeddings" if args.embeddings else "--dataset")
    if args.dataset is not None:
        return run_on_cluster(args, output)
    for flag, value in (("--embeddings", args.embeddings), ("--outcomes", args.outcomes)):
        if value is None:
            raise InputError("is required (or --dataset for training on a cluster)", source=flag)
    readers = [(read_embeddings, args.embeddings), (read_outcomes, args.outcomes),
               (read_models, args.models)]
    embeddings, outcomes, models = (
        read(path) for read, path in progress(readers, "reading", total=3)
    )
    if args.normalization == "l2":
        embeddings.check_directions()
    if len(embeddings) < max(args.clusters):
        raise InputError(
            f"{len(embeddings)} prompts are fewer than the {max(args.clusters)} clusters asked "
            "for", source=args.embeddings,
        )
    scores = score_matrix(embeddings, outcomes, [m.model_id for m in models],
                          outcomes_source=args.outcomes, models_source=args.models)
    reports: list[TrainingReport] = []
    checkpoint = fit(
        embeddings.matrix, scores, models, n_clusters=args.clusters, random_state=args.seed,
        normalization=args.normalization, embedding_model=args.embedding_model,
        dtype=args.dtype, prior_strength=args.prior_strength, selection=args.choose_by,
        n_threads=args.threads,
        show_progress=True, report=reports.append,
    )
    report = reports[0]
    if report.cluster_count is not None:
        print("\n".join(report.cluster_count.lines()))
    write_sectioned(SectionedCheckpoint(checkpoint, report.sections()), output)
    print(f"wrote {args.output}: {checkpoint.n_clusters} clusters, {len(models)} models, "
          f"{len(embeddings)} prompts")
    return 0


def run_on_cluster(args: argparse.Namespace, output: Any) -> int:
    """``solvane train --dataset``: k-means on a sample, counting on the workers."""
    from solvane import distributed
    from solvane.errors import InputError
    from solvane.output import write_checkpoint
    from solvane.tables import read_models

    for flag, value in (("--embeddings", args.embeddings), ("--outcomes", args.outcomes)):
        if value is not None:
            raise InputError("cannot be combined with --dataset", source=flag)
    if len(args.clusters) > 1:
        raise InputError("takes one value with --dataset", source="--clusters")
    check_at_least(1, ("--sample-size", args.sample_size), ("--workers", args.workers))
    models = read_models(args.models)
    distributed.plan_parts(args.dataset)  # a missing or unreadable dataset fails here
    with distributed.connect(args.address, n_workers=args.workers) as client:
        checkpoint = distributed.fit(
            args.dataset, models, client, n_clusters=args.clusters[0],
            sample_size=args.sample_size or distributed.TRAINING_SAMPLE,
            random_state=args.seed, normalization=args.normalization,
            embedding_model=args.embedding_model, dtype=args.dtype,
            prior_strength=args.prior_strength, show_progress=True,
        )
    write_checkpoint(checkpoint, output)
    print(f"wrote {args.output}: {checkpoint.n_clusters} clusters, {len(models)} models, "
          f"{checkpoint.metrics.n_samples} prompts")
    return 0
