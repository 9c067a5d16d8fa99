"""Choosing the number of clusters: every candidate trained on the same share of the prompts
and judged on the rest."""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.checkpoints import Model, build_checkpoint
from solvane.errors import InputError
from solvane.progress import progress
from solvane.tables import FloatArray
from solvane.train.clustering import Clustering, cluster
from solvane.train.counting import outcome_log_likelihoods, shrunk_error_rates

HELD_OUT_SHARE = 0.2
# "log_likelihood": the fewest clusters within one standard error of the best held-out
# log-likelihood; "log_likelihood_max": the best itself; "auc": the held-out cost-quality area.
SELECTIONS = ("log_likelihood", "auc", "log_likelihood_max")


@dataclasses.dataclass(frozen=True)
class CandidateScore:
    """How one candidate cluster count did on the held-out prompts.

    ``score``: the mean log-likelihood per held-out outcome, or the area under the held-out
    cost-quality curve for the "auc" selection. ``standard_error``: of the candidate's paired
    per-outcome difference from the best candidate (0 for the best itself; None for "auc").
    """

    n_clusters: int
    score: float
    standard_error: float | None


@dataclasses.dataclass(frozen=True)
class ClusterCountChoice:
    """The candidates' held-out scores and the cluster count chosen from them."""

    selection: str
    candidates: tuple[CandidateScore, ...]
    chosen: int
    n_held_out: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "selection": self.selection,
            "chosen": self.chosen,
            "held_out_prompts": self.n_held_out,
            "candidates": [dataclasses.asdict(c) for c in self.candidates],
        }

    def lines(self) -> list[str]:
        """One line per candidate, and the choice, as ``solvane train`` prints them."""
        what = ("cost-quality area" if self.selection == "auc"
                else "log-likelihood per outcome")
        error_header = "standard error vs best"
        lines = [f"clusters  held-out {what}  {error_header}"]
        for c in self.candidates:
            error = "-" if c.standard_error is None else f"{c.standard_error:.4g}"
            mark = "  chosen" if c.n_clusters == self.chosen else ""
            lines.append(f"{c.n_clusters:>8}  {c.score:>{len(what) + 9}.6g}  "
                         f"{error:>{len(error_header)}}{mark}")
        rule = {
            "log_likelihood": "the fewest within one standard error of the best",
            "log_likelihood_max": "the best",
            "auc": "the fewest with the largest area",
        }[self.selection]
        lines.append(f"chose {self.chosen} clusters: {rule}, on {self.n_held_out} held-out "
                     "prompts")
        return lines


def held_out_split(
    n_prompts: int, random_state: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """(training rows, held-out rows): HELD_OUT_SHARE of the prompts, at least one, held out
    at random; the same rows for the same count and random state."""
    order = np.random.default_rng(random_state).permutation(n_prompts)
    held = order[: max(1, int(round(HELD_OUT_SHARE * n_prompts)))]
    return order[len(held):], held


def choose_n_clusters(
    points: FloatArray, scores: npt.NDArray[np.float64], candidates: Sequence[int],
    *, random_state: int = 0, algorithm: str = "auto", normalization: str = "l2",
    selection: str = "log_likelihood_max", models: Sequence[Model] = (), dtype: str = "float32",
    show_progress: bool = False,
) -> int:
    """The candidate whose clusters do best on held-out prompts (see
    [`score_n_clusters`][solvane.train.score_n_clusters])."""
    return score_n_clusters(points, scores, candidates, random_state=random_state,
                            algorithm=algorithm, normalization=normalization,
                            selection=selection, models=models, dtype=dtype,
                            show_progress=show_progress).chosen


def score_n_clusters(
    points: FloatArray, scores: npt.NDArray[np.float64], candidates: Sequence[int],
    *, random_state: int = 0, algorithm: str = "auto", normalization: str = "l2",
    selection: str = "log_likelihood_max", models: Sequence[Model] = (), dtype: str = "float32",
    show_progress: bool = False,
) -> ClusterCountChoice:
    """Every candidate's held-out score, and the candidate chosen by ``selection``.

    Each candidate is trained on the same 80% of the prompts and judged on the other 20%.
    ``selection`` "log_likelihood_max" (the default): the candidate with the best held-out
    log-likelihood of the outcomes. It chose better than the alternatives on planted data and
    on public benchmark outcomes: the one-standard-error rule often kept too few clusters on
    small logs and lost a quarter of the routing gain there.
    "log_likelihood": the fewest clusters within one standard error (of the paired
    per-outcome difference) of the best, on the view that more clusters than the data
    supports differ from the best only by noise.
    "auc": by the area under the held-out cost-quality curve of the routing itself (see
    [`solvane.evaluate.curve`][solvane.evaluate.curve]; needs ``models`` for the prices and
    held-out prompts with every model's score); the fewest clusters among those with the
    highest area.
    """
    if selection not in SELECTIONS:
        raise ValueError(f"selection must be one of {SELECTIONS}, got {selection!r}")
    kept, held = held_out_split(len(points), random_state)
    if max(candidates) > len(kept):
        raise InputError(
            f"choosing among candidates needs at least as many training prompts as clusters: "
            f"{max(candidates)} clusters, {len(kept)} of {len(points)} prompts for training",
            source="n_clusters",
        )
    areas: list[float] = []
    likelihoods: list[npt.NDArray[np.float64]] = []
    for k in progress(candidates, "choosing n_clusters", enabled=show_progress):
        clustering = cluster(points[kept], int(k), random_state=random_state,
                             algorithm=algorithm, normalization=normalization,
                             show_progress=show_progress)
        rates, _ = shrunk_error_rates(clustering.labels, scores[kept], int(k),
                                      random_state=random_state)
        if selection == "auc":
            areas.append(_held_out_auc(clustering, rates, models, dtype, points[held],
                                       scores[held]))
        else:
            likelihoods.append(
                outcome_log_likelihoods(rates, clustering.predict(points[held]), scores[held]))
    ks = [int(k) for k in candidates]
    if selection == "auc":
        chosen = min(k for k, area in zip(ks, areas) if area == max(areas))
        scored = tuple(CandidateScore(k, area, None) for k, area in zip(ks, areas))
        return ClusterCountChoice(selection, scored, chosen, len(held))
    best = max(likelihoods, key=lambda values: float(values.mean()))
    errors = [float((best - values).std() / np.sqrt(len(values))) for values in likelihoods]
    scored = tuple(CandidateScore(k, float(values.mean()), error)
                   for k, values, error in zip(ks, likelihoods, errors))
    if selection == "log_likelihood_max":
        chosen = ks[max(range(len(ks)), key=lambda i: (scored[i].score, -ks[i]))]
    else:
        # Never empty: the best is within one standard error of itself.
        chosen = min(k for k, values, error in zip(ks, likelihoods, errors)
                     if (best - values).mean() <= error)
    return ClusterCountChoice(selection, scored, chosen, len(held))


def _held_out_auc(
    clustering: Clustering, rates: npt.NDArray[np.float64], models: Sequence[Model], dtype: str,
    points: FloatArray, scores: npt.NDArray[np.float64],
) -> float:
    from solvane import evaluate

    candidate = build_checkpoint(clustering.centers, rates, models, clustering=clustering.info,
                                 dtype=dtype)
    area = evaluate.curve(candidate, points, scores).metrics["auc"]
    if area is None:
        raise InputError(
            "the held-out prompts give no cost-quality area (the best model is also the "
            "cheapest, or routing has nothing to gain); choose by log_likelihood",
            source="selection",
        )
    return float(area)
