"""Training checkpoints: cluster the prompt embeddings, then estimate each model's error rate
per cluster from its outcomes, shrunk toward the model's overall error rate.

The modules: ``solvane.train.clustering`` (k-means over the normalised embeddings),
``solvane.train.counting`` (outcome counts, shrunk error rates and the choice of the prior
strength, all from counts alone, so shards can count apart and add up),
``solvane.train.cluster_count`` (choosing the number of clusters on held-out prompts),
``solvane.train.fitting`` ([`fit`][solvane.train.fit], the whole run), ``solvane.train.editing``
(adding, removing and repricing models of a trained checkpoint), and for learning from routed
traffic ``solvane.train.checkpoint_counts`` (the counts a checkpoint keeps),
``solvane.train.feedback_logs`` (reading decision logs and feedback),
``solvane.train.offpolicy`` (estimating a checkpoint on logged traffic) and
``solvane.train.updating`` ([`update`][solvane.train.update]). Every name is importable
from ``solvane.train`` itself.
"""

from solvane.train.checkpoint_counts import (
    PSEUDO_COUNT,
    CheckpointCounts,
    checkpoint_counts,
    pseudo_cluster_counts,
    shrunk_with_prior,
    trained_counts,
)
from solvane.train.cluster_count import (
    HELD_OUT_SHARE,
    SELECTIONS,
    CandidateScore,
    ClusterCountChoice,
    choose_n_clusters,
    score_n_clusters,
)
from solvane.train.clustering import (
    LLOYD_MAX_PROMPTS,
    MINIBATCH_SEED_SAMPLE,
    MINIBATCH_SIZE,
    SILHOUETTE_SAMPLE,
    Clustering,
    cluster,
    nearest_centers,
    silhouette,
    training_points,
)
from solvane.train.counting import (
    CV_FOLDS,
    PRIOR_STRENGTHS,
    PROBABILITY_FLOOR,
    OutcomeCounts,
    choose_prior_strength,
    count_outcomes,
    counts_and_prior_strength,
    error_rates,
    fold_counts,
    log_likelihood,
    merge_counts,
    outcome_log_likelihoods,
    overall_error_rates,
    shrunk_error_rates,
)
from solvane.train.editing import (
    REPORTED_BIASES,
    PriceRangeWarning,
    add_model,
    assign_clusters,
    price_range_change,
    remove_model,
    set_prices,
)
from solvane.train.feedback_logs import MAX_WEIGHT, FeedbackCounts, count_log, read_feedback
from solvane.train.fitting import REPORT_KEY, TrainingReport, fit
from solvane.train.offpolicy import PolicyEstimate, Strata
from solvane.train.updating import (
    NEW_CLUSTER_PROMPTS,
    QUALITY_TOLERANCE,
    DriftRow,
    UpdateResult,
    update,
    with_counts,
)

__all__ = [
    "CV_FOLDS",
    "HELD_OUT_SHARE",
    "LLOYD_MAX_PROMPTS",
    "MAX_WEIGHT",
    "NEW_CLUSTER_PROMPTS",
    "QUALITY_TOLERANCE",
    "MINIBATCH_SEED_SAMPLE",
    "MINIBATCH_SIZE",
    "PRIOR_STRENGTHS",
    "PROBABILITY_FLOOR",
    "PSEUDO_COUNT",
    "REPORT_KEY",
    "SELECTIONS",
    "SILHOUETTE_SAMPLE",
    "CandidateScore",
    "CheckpointCounts",
    "ClusterCountChoice",
    "Clustering",
    "DriftRow",
    "FeedbackCounts",
    "PolicyEstimate",
    "Strata",
    "UpdateResult",
    "OutcomeCounts",
    "TrainingReport",
    "PriceRangeWarning",
    "REPORTED_BIASES",
    "add_model",
    "assign_clusters",
    "checkpoint_counts",
    "choose_n_clusters",
    "choose_prior_strength",
    "cluster",
    "count_log",
    "count_outcomes",
    "counts_and_prior_strength",
    "error_rates",
    "fit",
    "fold_counts",
    "log_likelihood",
    "merge_counts",
    "nearest_centers",
    "outcome_log_likelihoods",
    "overall_error_rates",
    "price_range_change",
    "read_feedback",
    "pseudo_cluster_counts",
    "remove_model",
    "score_n_clusters",
    "set_prices",
    "shrunk_error_rates",
    "shrunk_with_prior",
    "silhouette",
    "trained_counts",
    "training_points",
    "update",
    "with_counts",
]
