"""Updating a checkpoint with the outcomes of the traffic it routed.

[`update`][solvane.train.update] joins decision logs to their feedback, adds each outcome to
its cluster's counts and re-derives the error rates with the checkpoint's own prior; centers
and models stay. How the outcomes count:

- **Inverse propensity.** An outcome counts with the weight 1 / propensity (clipped at
  ``MAX_WEIGHT``), and a cluster's model never gains more weight than the cluster had decisions
  with feedback (self-normalised). Without it, the model routed to gains every outcome and the
  models only seen through exploration gain a few: the routed model's rate moves, the others'
  stay, and a cheaper model that did a little better than expected overtakes a stronger one
  whose own gain was never seen. With it, each model's rate moves as if every model had
  answered the cluster's traffic. The clip and the cap tame the variance of rare explored
  outcomes, which otherwise flips clusters back and forth from one update to the next.
- **Unobserved models keep their place.** Where the feedback observed a model in a cluster
  but not a model the checkpoint rated better there, the observed model's outcomes are counted
  only up to the point where it would overtake that model (the rest are held back and
  reported): one model's outcomes say nothing about another's, and letting it overtake on
  them is how a plain count update makes routing worse at every bias.
- **New clusters** (``new_clusters=True``, needs logged embeddings): the feedback prompts of
  clusters whose outcomes disagree with the checkpoint (drift test below ``alpha``) are
  clustered, one new cluster per ``NEW_CLUSTER_PROMPTS``, and the new centers are appended
  with rates from their own outcomes (a model they did not observe gets its prior rate).
  Each drifted cluster's prompts are split as training splits them (``held_out_split``): the
  centers are fitted to the larger share and the held-out share's distances to the nearest
  center of the new center set are added to the checkpoint's ``distance_stats`` (see
  ``with_distances_added``), so the new clusters get statistics of their own and the
  overall distribution counts them. A drifted cluster too small to spare its held-out share
  (fewer than ``NEW_CLUSTER_MIN_PROMPTS`` left to fit) is fitted on all its prompts and adds
  no distances. A checkpoint without the section gets none.

Before anything is written, the old and the candidate checkpoint are estimated on the logged
traffic at several cost biases (see ``solvane.train.offpolicy``); ``UpdateResult.is_worse``
says whether the candidate is estimated worse at any of them: a lower quality less the cost
weight times the normalised price, which is what routing at that bias trades (at cost_bias 0,
quality alone).
"""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext
from solvane.checkpoints import checkpoint_document, from_document
from solvane.errors import InputError
from solvane.feedback import records as fields
from solvane.feedback.drift import DRIFT_ALPHA, drift_tests
from solvane.sections import (
    DISTANCE_STATS_KEY,
    OUTCOME_COUNTS_KEY,
    SectionedCheckpoint,
    edited,
    read_sectioned,
)
from solvane.train.checkpoint_counts import CheckpointCounts, checkpoint_counts
from solvane.train.counting import OutcomeCounts
from solvane.train.feedback_logs import (
    BLOCK_BYTES,
    FeedbackCounts,
    count_log,
    joined_blocks,
    read_feedback,
)
from solvane.train.offpolicy import PolicyEstimate, Strata, compare, single_model_qualities

# Feedback prompts per new cluster made from a drifted cluster's prompts.
NEW_CLUSTER_PROMPTS = 50
# Fewer feedback prompts than this in a drifted cluster make no new cluster.
NEW_CLUSTER_MIN_PROMPTS = 20
# A candidate whose estimated objective at a bias (quality less the cost weight times the
# normalised price) is lower by more than this counts as worse.
QUALITY_TOLERANCE = 1e-3
# Cost biases (as shares of the checkpoint's cost_bias range) every estimate is made at, with
# the biases the decisions were made at.
ESTIMATE_POINTS = (0.0, 0.25, 0.5, 0.75, 1.0)


@dataclasses.dataclass(frozen=True)
class DriftRow:
    """One cluster and model: ``n`` outcomes observed with success rate ``observed`` against
    the checkpoint's ``expected``, the two-sided p-value and the direction."""

    cluster_id: int
    model_id: str
    n: int
    observed: float
    expected: float
    p_value: float
    direction: str


@dataclasses.dataclass(frozen=True)
class UpdateResult:
    """The candidate checkpoint and what the update found on the way."""

    sectioned: SectionedCheckpoint
    feedback: FeedbackCounts
    drift: list[DriftRow]
    estimates: list[PolicyEstimate]
    single_models: dict[str, float]
    logged_biases: list[tuple[float, float]]  # (cost_bias, share of decisions)
    expected_quality: float  # the old checkpoint's expectation for the logged decisions
    observed_quality: float  # the logged decisions' mean score
    held_back: float  # weighted outcomes not counted to keep unobserved models' place
    n_new_clusters: int
    used_pseudo_counts: bool
    seconds: float
    alpha: float = DRIFT_ALPHA
    feedback_records: int = 0  # distinct decision ids in the feedback

    @property
    def worse_estimates(self) -> list[PolicyEstimate]:
        """The biases at which the candidate is estimated worse than the old checkpoint."""
        return [e for e in self.estimates
                if e.new_objective < e.old_objective - QUALITY_TOLERANCE]

    @property
    def is_worse(self) -> bool:
        """Whether the candidate is estimated worse than the old checkpoint at any bias."""
        return bool(self.worse_estimates)

    @property
    def drifted(self) -> list[DriftRow]:
        return [row for row in self.drift if row.p_value < self.alpha]

    @property
    def decisions_per_second(self) -> float:
        return self.feedback.rows / self.seconds if self.seconds > 0 else float("inf")


def update(
    checkpoint: str | os.PathLike[str] | SectionedCheckpoint,
    decisions: Sequence[str | os.PathLike[str]],
    feedback: Sequence[str | os.PathLike[str]],
    *,
    checkpoint_sha256: str | None = None,
    new_clusters: bool = False,
    biases: Sequence[float] | None = None,
    alpha: float = DRIFT_ALPHA,
    random_state: int = 0,
    client: Any = None,
    block_bytes: int = BLOCK_BYTES,
    skip_other_checkpoints: bool = False,
) -> UpdateResult:
    """The checkpoint updated with the outcomes of its logged decisions that have feedback.

    ``checkpoint`` is a file (its SHA-256 names the decisions it made) or a
    [`SectionedCheckpoint`][solvane.sections.SectionedCheckpoint] with ``checkpoint_sha256``
    given. ``decisions`` are decision logs (JSON lines, any number of rotated files from any
    number of gateways), ``feedback`` feedback files. With ``client`` (a Dask client) each log
    is counted on a worker. Nothing is written: see
    [`write_sectioned`][solvane.sections.write_sectioned] and ``UpdateResult.is_worse``.

    Raises InputError when any decision was made by another checkpoint (naming how many;
    with ``skip_other_checkpoints`` they are left out and counted instead: a log goes on
    across reloads, so one file can hold the decisions of several checkpoints), when no
    decision has feedback, or when ``new_clusters`` needs embeddings the logs lack.
    """
    started = time.perf_counter()
    if isinstance(checkpoint, SectionedCheckpoint):
        if checkpoint_sha256 is None:
            raise InputError("is needed with a checkpoint given as an object",
                             source="checkpoint_sha256")
        sectioned, sha = checkpoint, checkpoint_sha256
    else:
        sectioned = read_sectioned(checkpoint)
        sha = checkpoint_sha256 or fields.checkpoint_sha256(checkpoint)
    if not decisions:
        raise InputError("needs at least one decision log", source="--decisions")
    old = sectioned.checkpoint
    model_ids = [m.model_id for m in old.models]
    table = read_feedback(feedback)
    counted = _count(decisions, table, sha, model_ids, old.n_clusters, client, block_bytes)
    if counted.other_checkpoint and not skip_other_checkpoints:
        raise InputError(
            f"{counted.other_checkpoint} of {counted.rows} decisions were made by another "
            f"checkpoint (checkpoint_sha256 is not {sha}): give only the logs of this "
            "checkpoint's decisions, or leave the others out with --skip-other-checkpoints",
            source="--decisions")
    if counted.joined == 0:
        raise InputError(f"none of the {counted.rows} decisions has feedback in the "
                         f"{len(table)} feedback records", source="--feedback")
    prior = checkpoint_counts(sectioned)
    drift = drift_rows(counted, prior, model_ids)
    split = None
    if new_clusters:
        flagged = sorted({row.cluster_id for row in drift if row.p_value < alpha})
        split = _new_clusters(old, flagged, decisions, table, sha, model_ids, random_state,
                              block_bytes)
    candidate, strata, held_back = _fitted(sectioned, prior, counted, split)
    if split is not None:
        candidate = _with_held_out_distances(candidate, split)
    logged = counted.logged_biases()
    chosen_biases = list(biases) if biases is not None else estimate_biases(old, logged)
    estimates = _cross_fitted(sectioned, prior, counted, split, chosen_biases,
                              compare(old, candidate.checkpoint, strata, chosen_biases))
    singles = single_model_qualities(strata, old)
    old_success = 1 - np.array([m.error_rates for m in old.models], dtype=np.float64)
    return UpdateResult(
        sectioned=candidate, feedback=counted, drift=drift, estimates=estimates,
        single_models=dict(zip(model_ids, (float(q) for q in singles))),
        logged_biases=logged,
        expected_quality=float((counted.n * old_success).sum() / counted.n.sum()),
        observed_quality=float(counted.successes.sum() / counted.n.sum()),
        held_back=held_back, n_new_clusters=0 if split is None else len(split.centers),
        used_pseudo_counts=bool(prior.is_pseudo.any()),
        seconds=time.perf_counter() - started, alpha=alpha, feedback_records=len(table),
    )


@dataclasses.dataclass(frozen=True)
class _Split:
    """New centers, and the feedback prompts of the drifted clusters: their rows (model,
    score, weight, half), their old and their new cluster; ``held_out``: the normalised
    embeddings of those prompts the centers were not fitted to."""

    centers: npt.NDArray[np.float64]
    prompts: Any
    old_cluster: npt.NDArray[np.int64]
    new_cluster: npt.NDArray[np.int64]
    held_out: npt.NDArray[np.float64]

    def half(self, number: int) -> _Split:
        mine = self.prompts.column("half").to_numpy() == number
        return _Split(self.centers, self.prompts.filter(mine), self.old_cluster[mine],
                      self.new_cluster[mine], self.held_out)


def _with_held_out_distances(sectioned: SectionedCheckpoint, split: _Split) -> SectionedCheckpoint:
    """The checkpoint with the held-out prompts' distances added to its distance statistics."""
    from solvane.ood import DistanceStats
    from solvane.train.distance_stats import with_distances_added

    if DISTANCE_STATS_KEY not in sectioned.sections or not len(split.held_out):
        return sectioned
    stats = DistanceStats.from_document(sectioned.sections[DISTANCE_STATS_KEY])
    grown = with_distances_added(stats, sectioned.checkpoint, split.held_out)
    return dataclasses.replace(sectioned, sections={**sectioned.sections,
                                                    DISTANCE_STATS_KEY: grown.to_document()})


def _fitted(sectioned: SectionedCheckpoint, prior: CheckpointCounts, counted: FeedbackCounts,
            split: _Split | None) -> tuple[SectionedCheckpoint, Strata, float]:
    """The candidate from ``counted`` (and new clusters), the strata to judge by, and the
    weight held back."""
    added = weighted_outcomes(counted)
    strata = Strata.of_clusters(counted.decisions, counted.weights, counted.weighted_successes)
    centers = np.empty((0, sectioned.checkpoint.feature_dim))
    if split is not None and len(split.centers):
        centers = split.centers
        added = _moved(added, split.prompts, split.old_cluster, split.new_cluster,
                       len(centers))
        strata = _split(strata, split.prompts, split.old_cluster, split.new_cluster,
                        len(sectioned.checkpoint.models))
    counts, held_back = keep_unobserved_place(prior, added, counted.n,
                                              sectioned.checkpoint.n_clusters)
    return with_counts(sectioned, counts, centers), strata, held_back


def _cross_fitted(sectioned: SectionedCheckpoint, prior: CheckpointCounts,
                  counted: FeedbackCounts, split: _Split | None, biases: Sequence[float],
                  whole: list[PolicyEstimate]) -> list[PolicyEstimate]:
    """Each half's outcomes judge the candidate fitted to the other half: a candidate judged
    on the outcomes it was fitted to looks better than it is. Qualities are the halves'
    estimates weighted by their decisions; costs and unjudged clusters are the whole's."""
    old = sectioned.checkpoint
    halves = []
    for number in (0, 1):
        judged, fitted = counted.halves[number], counted.halves[1 - number]
        if judged.decisions.sum() == 0 or fitted.decisions.sum() == 0:
            return whole
        candidate, _, _ = _fitted(sectioned, prior, fitted,
                                  None if split is None else split.half(1 - number))
        _, strata, _ = _fitted(sectioned, prior, judged,
                               None if split is None else split.half(number))
        halves.append((judged.decisions.sum(), compare(old, candidate.checkpoint, strata,
                                                       biases)))
    total = sum(n for n, _ in halves)
    return [
        dataclasses.replace(
            estimate,
            old_quality=sum(n * parts[i].old_quality for n, parts in halves) / total,
            new_quality=sum(n * parts[i].new_quality for n, parts in halves) / total)
        for i, estimate in enumerate(whole)
    ]


def _count(decisions: Sequence[str | os.PathLike[str]], table: Any, sha: str,
           model_ids: Sequence[str], n_clusters: int, client: Any,
           block_bytes: int) -> FeedbackCounts:
    total = FeedbackCounts.empty(len(model_ids), n_clusters)
    if client is None:
        for path in decisions:
            total = total + count_log(path, table, sha, model_ids, n_clusters, block_bytes)
        return total
    shared = client.scatter(table, broadcast=True)
    futures = [client.submit(count_log, os.fspath(path), shared, sha, list(model_ids),
                             n_clusters, block_bytes, pure=False) for path in decisions]
    for part in client.gather(futures):
        total = total + part
    return total


def estimate_biases(checkpoint: ext.SolvaneCheckpoint,
                    logged: Sequence[tuple[float, float]]) -> list[float]:
    """The biases the old and new checkpoint are compared at: spread over the checkpoint's
    cost_bias range, and the biases the logged decisions were made at."""
    low, high = checkpoint.routing.cost_bias_min, checkpoint.routing.cost_bias_max
    spread = {round(low + share * (high - low), 6) for share in ESTIMATE_POINTS}
    return sorted(spread | {bias for bias, _ in logged})


def drift_rows(counted: FeedbackCounts, prior: CheckpointCounts,
               model_ids: Sequence[str]) -> list[DriftRow]:
    """Every cluster and model with feedback: observed against expected success, tested."""
    p, expected = drift_tests(counted.n, counted.successes, prior.outcomes.counts,
                              prior.outcomes.score_sums, prior.prior_strengths[:, None],
                              prior.prior_error_rates[:, None])
    rows = []
    for j, c in zip(*np.nonzero(counted.n)):
        observed = counted.successes[j, c] / counted.n[j, c]
        rows.append(DriftRow(int(c), model_ids[j], int(counted.n[j, c]), float(observed),
                             float(expected[j, c]), float(p[j, c]),
                             "better" if observed > expected[j, c] else "worse"))
    return sorted(rows, key=lambda row: (row.p_value, row.cluster_id, row.model_id))


def weighted_outcomes(counted: FeedbackCounts) -> OutcomeCounts:
    """The outcomes to add (m, k): inverse-propensity weights, each model's total in a cluster
    scaled down to at most the cluster's decisions with feedback."""
    decisions = np.broadcast_to(counted.decisions, counted.weights.shape)
    with np.errstate(invalid="ignore", divide="ignore"):
        scale = np.where(counted.weights > decisions, decisions / counted.weights, 1.0)
    return OutcomeCounts(counted.weights * scale, counted.weighted_successes * scale)


def keep_unobserved_place(
    prior: CheckpointCounts, added: OutcomeCounts, observed_n: npt.NDArray[np.float64],
    n_old_clusters: int,
) -> tuple[CheckpointCounts, float]:
    """``prior`` plus ``added``, except that an observed model's outcomes are counted only up
    to where its rate would pass that of a model rated better in the cluster and not observed
    there. Returns the counts and the weight of the outcomes held back."""
    before = prior.plus(OutcomeCounts(np.zeros_like(added.counts),
                                      np.zeros_like(added.counts)))
    after = prior.plus(added)
    old_rates, new_rates = before.error_rates(), after.error_rates()
    n_obs = np.zeros_like(added.counts)
    n_obs[:, :observed_n.shape[1]] = observed_n
    counts, sums = after.outcomes.counts.copy(), after.outcomes.score_sums.copy()
    strength, prior_rate = prior.prior_strengths, prior.prior_error_rates
    held = 0.0
    for j, c in zip(*np.nonzero(n_obs)):
        unseen_better = [b for b in range(len(n_obs)) if n_obs[b, c] == 0
                         and old_rates[b, c] < old_rates[j, c]]
        if not unseen_better:
            continue
        floor = max(old_rates[b, c] for b in unseen_better)
        if new_rates[j, c] >= floor:
            continue
        # The share t of the added outcomes at which the rate reaches the floor: the rate is
        # (E + t e) / (N + t n) with the prior folded into E and N, linear to solve.
        base_n = before.outcomes.counts[j, c] + strength[j]
        base_e = before.outcomes.errors[j, c] + strength[j] * prior_rate[j]
        add_n, add_e = added.counts[j, c], added.counts[j, c] - added.score_sums[j, c]
        target = floor * (1 + 1e-6)
        t = float(np.clip((target * base_n - base_e) / (add_e - target * add_n), 0.0, 1.0))
        counts[j, c] = before.outcomes.counts[j, c] + t * add_n
        sums[j, c] = before.outcomes.score_sums[j, c] + t * added.score_sums[j, c]
        held += (1 - t) * add_n
    return dataclasses.replace(after, outcomes=OutcomeCounts(counts, sums)), held


def with_counts(sectioned: SectionedCheckpoint, counts: CheckpointCounts,
                centers: npt.ArrayLike = ()) -> SectionedCheckpoint:
    """The checkpoint with the rates of ``counts`` and those counts as its section; ``centers``
    (new clusters, as many as ``counts`` has beyond the checkpoint's) are appended."""
    centers = np.asarray(centers, dtype=np.float64).reshape(-1, sectioned.checkpoint.feature_dim)
    document = checkpoint_document(sectioned.checkpoint)
    rates = counts.error_rates().astype(np.float32)
    for j, model in enumerate(document["models"]):
        model["error_rates"] = [float(r) for r in rates[j]]
    if len(centers):
        document["cluster_centers"] = [*document["cluster_centers"], *centers.tolist()]
        document["clustering"]["n_clusters"] = len(document["cluster_centers"])
        metrics = document.get("metrics") or {}
        if metrics.get("cluster_sizes") is not None:
            new_sizes = counts.outcomes.counts[:, -len(centers):].max(axis=0)
            metrics["cluster_sizes"] = [*metrics["cluster_sizes"],
                                        *(int(round(s)) for s in new_sizes)]
    sections = edited(sectioned, appended_clusters=len(centers))
    sections[OUTCOME_COUNTS_KEY] = counts.to_section()
    return SectionedCheckpoint(from_document(document), sections)


def _new_clusters(
    old: ext.SolvaneCheckpoint, flagged: Sequence[int], decisions: Sequence[str | os.PathLike[str]],
    table: Any, sha: str, model_ids: Sequence[str], random_state: int, block_bytes: int,
) -> _Split | None:
    """New centers for the feedback prompts of the flagged clusters, and those prompts with
    the cluster each goes to with the new centers appended."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from solvane.train.cluster_count import held_out_split
    from solvane.train.clustering import cluster, training_points
    from solvane.train.editing import assign_clusters

    if not flagged:
        return None
    blocks = []
    for path in decisions:
        for joined in joined_blocks(path, table, sha, model_ids, old.n_clusters,
                                    with_embedding=True, block_bytes=block_bytes):
            mine = joined.filter(pc.is_in(joined.column(fields.CLUSTER_ID),
                                          value_set=pa.array(list(flagged), pa.int64())))
            blocks.append(mine.select([fields.CLUSTER_ID, "model_index", fields.SCORE,
                                       "weight", "half", fields.EMBEDDING]))
    prompts = pa.concat_tables(blocks)
    if prompts.column(fields.EMBEDDING).null_count:
        raise InputError("--new-clusters needs the decisions' embeddings: log them with "
                         "logging.embeddings: true", source="--decisions")
    embeddings = np.stack(prompts.column(fields.EMBEDDING).to_numpy(zero_copy_only=False))
    if embeddings.shape[1] != old.feature_dim:
        raise InputError(f"embeddings have {embeddings.shape[1]} dimensions, the checkpoint "
                         f"{old.feature_dim}", source="--decisions")
    old_cluster = prompts.column(fields.CLUSTER_ID).to_numpy()
    centers = []
    held_out: list[npt.NDArray[np.float64]] = [np.empty((0, old.feature_dim))]
    for c in flagged:
        points = training_points(embeddings[old_cluster == c], old.clustering.normalization,
                                 "float64")
        if len(points) < NEW_CLUSTER_MIN_PROMPTS:
            continue
        k = max(1, len(points) // NEW_CLUSTER_PROMPTS)
        kept, held = held_out_split(len(points), random_state)
        if len(kept) >= NEW_CLUSTER_MIN_PROMPTS:
            held_out.append(np.asarray(points[held], dtype=np.float64))
            points = points[kept]
        centers.append(cluster(points, k, random_state=random_state,
                               normalization=old.clustering.normalization).centers)
    if not centers:
        return None
    stacked = np.vstack(centers).astype(np.float64)
    grown = checkpoint_document(old)
    grown["cluster_centers"] = [*grown["cluster_centers"], *stacked.tolist()]
    grown["clustering"]["n_clusters"] = len(grown["cluster_centers"])
    for model in grown["models"]:
        model["error_rates"] = [*model["error_rates"], *([0.5] * len(stacked))]
    grown.pop("metrics", None)
    new_cluster = assign_clusters(from_document(grown), embeddings)
    return _Split(stacked, prompts.drop_columns([fields.EMBEDDING]), old_cluster, new_cluster,
                  np.vstack(held_out))


def _moved(added: OutcomeCounts, prompts: Any, old_cluster: npt.NDArray[np.int64],
           new_cluster: npt.NDArray[np.int64], n_new: int) -> OutcomeCounts:
    """The added counts with the outcomes of prompts now in new clusters moved there."""
    k = added.counts.shape[1]
    model = prompts.column("model_index").to_numpy()
    weight = prompts.column("weight").to_numpy()
    score = prompts.column(fields.SCORE).to_numpy()
    counts = np.hstack([added.counts, np.zeros((len(added.counts), n_new))])
    sums = np.hstack([added.score_sums, np.zeros((len(added.counts), n_new))])
    moved = new_cluster >= k
    # The old clusters' added counts were capped; move the same share of what they hold.
    for j, c in {(int(a), int(b)) for a, b in zip(model[moved], old_cluster[moved])}:
        mine = (model == j) & (old_cluster == c)
        total = weight[mine].sum()
        share = counts[j, c] / total if total > 0 else 0.0
        for target in np.unique(new_cluster[mine & moved]):
            going = mine & (new_cluster == target)
            counts[j, target] += share * weight[going].sum()
            sums[j, target] += share * (weight[going] * score[going]).sum()
            counts[j, c] -= share * weight[going].sum()
            sums[j, c] -= share * (weight[going] * score[going]).sum()
    return OutcomeCounts(np.maximum(counts, 0.0), np.clip(sums, 0.0, np.maximum(counts, 0.0)))


def _split(strata: Strata, prompts: Any, old_cluster: npt.NDArray[np.int64],
           new_cluster: npt.NDArray[np.int64], n_models: int) -> Strata:
    """The strata with each flagged cluster split by the new cluster its prompts went to."""
    model = prompts.column("model_index").to_numpy()
    weight = prompts.column("weight").to_numpy()
    score = prompts.column(fields.SCORE).to_numpy()
    flagged = set(old_cluster.tolist())
    keep = np.array([c not in flagged for c in strata.old_cluster])
    keys = sorted({(int(a), int(b)) for a, b in zip(old_cluster, new_cluster)})
    rows = {key: i for i, key in enumerate(keys)}
    index = np.array([rows[(int(a), int(b))] for a, b in zip(old_cluster, new_cluster)])
    n = np.bincount(index, minlength=len(keys)).astype(np.float64)
    w = np.zeros((len(keys), n_models))
    ws = np.zeros((len(keys), n_models))
    np.add.at(w, (index, model), weight)
    np.add.at(ws, (index, model), weight * score)
    return Strata(
        np.concatenate([strata.old_cluster[keep], [a for a, _ in keys]]).astype(np.int64),
        np.concatenate([strata.new_cluster[keep], [b for _, b in keys]]).astype(np.int64),
        np.concatenate([strata.decisions[keep], n]),
        np.vstack([strata.weights[keep], w]),
        np.vstack([strata.weighted_successes[keep], ws]),
    )
