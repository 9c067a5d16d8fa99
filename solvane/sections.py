"""The package's own sections of a checkpoint file, kept across loading, saving and editing.

A checkpoint file may carry top-level keys that the format does not name; the engine's readers
ignore them. This package keeps a few of them, the *sections*: the training report
(``training_report``), the outcome counts behind the error rates (``outcome_counts``) and
whatever else is registered in ``SECTION_KINDS``.
[`read_sectioned`][solvane.sections.read_sectioned] reads a checkpoint with its sections,
[`write_sectioned`][solvane.sections.write_sectioned] writes them back (JSON or MessagePack,
atomically) and [`edited`][solvane.sections.edited] carries every section through an edit of
the models or clusters, so nothing the sections say is lost or misaligned by ``add-model``,
``remove_model``, ``set_prices`` or ``update``.

Section documents are plain JSON values. A malformed section is an InputError naming its key;
unknown top-level keys are dropped.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
from collections.abc import Mapping, Sequence
from typing import Any, Protocol

import solvane_core_ext as ext
from solvane.checkpoints import is_msgpack_path
from solvane.errors import InputError

TRAINING_REPORT_KEY = "training_report"
OUTCOME_COUNTS_KEY = "outcome_counts"
DISTANCE_STATS_KEY = "distance_stats"


@dataclasses.dataclass(frozen=True)
class SectionedCheckpoint:
    """A checkpoint and its sections (key -> JSON-able section document)."""

    checkpoint: ext.SolvaneCheckpoint
    sections: Mapping[str, Any] = dataclasses.field(default_factory=dict)


class Section(Protocol):
    """How one section follows edits of the checkpoint it belongs to."""

    key: str

    def checked(self, doc: Any, checkpoint: ext.SolvaneCheckpoint) -> Any:
        """The document if it fits the checkpoint; raises ValueError saying why not."""
        ...

    def models_removed(self, doc: Any, kept: Sequence[int]) -> Any:
        """The document for the checkpoint keeping only the models at ``kept`` (in order)."""
        ...

    def model_added(self, doc: Any, n_clusters: int) -> Any:
        """The document for the checkpoint with one more model, last."""
        ...

    def clusters_appended(self, doc: Any, n_new: int) -> Any:
        """The document for the checkpoint with ``n_new`` more clusters, last."""
        ...


class _KeptByModelEdits:
    """A section about the clusters or the training run, not the models: removing or adding
    a model leaves it as it is."""

    def models_removed(self, doc: Any, kept: Sequence[int]) -> Any:
        return doc

    def model_added(self, doc: Any, n_clusters: int) -> Any:
        return doc


class TrainingReportSection(_KeptByModelEdits):
    """What training chose (see [`TrainingReport`][solvane.train.TrainingReport]): a record of
    how the checkpoint was made, unchanged by later edits."""

    key = TRAINING_REPORT_KEY

    def checked(self, doc: Any, checkpoint: ext.SolvaneCheckpoint) -> Any:
        if not isinstance(doc, dict):
            raise ValueError(f"must be an object, got {type(doc).__name__}")
        return doc

    def clusters_appended(self, doc: Any, n_new: int) -> Any:
        return doc


class DistanceStatsSection(_KeptByModelEdits):
    """The held-out prompts' distances to their nearest center (see
    [`DistanceStats`][solvane.ood.DistanceStats]). Distances depend on the centers alone;
    appended clusters start empty until the statistics are recomputed (``update`` with new
    clusters adds the distances of feedback prompts held out from fitting them)."""

    key = DISTANCE_STATS_KEY

    def checked(self, doc: Any, checkpoint: ext.SolvaneCheckpoint) -> Any:
        from solvane.ood import checked_stats_document

        return checked_stats_document(doc, checkpoint.n_clusters)

    def clusters_appended(self, doc: Any, n_new: int) -> Any:
        from solvane.ood import DistanceStats

        return DistanceStats.from_document(doc).with_clusters_appended(n_new).to_document()


class OutcomeCountsSection:
    """Per model and cluster the number of outcomes and their score sum, and each model's prior.

    The document::

        {"counts": [m rows of k], "score_sums": [m rows of k],
         "prior_strengths": [m], "prior_error_rates": [m]}

    Rows follow the checkpoint's models in order, columns its clusters.

    A model's error rate in a cluster is ``(counts - score_sums + strength * prior) /
    (counts + strength)`` with its prior error rate and strength. A model whose prior strength
    is null has no counts (it was added without them): whoever needs counts derives
    pseudo-counts from its rates.
    """

    key = OUTCOME_COUNTS_KEY
    MATRICES = ("counts", "score_sums")
    PER_MODEL = ("prior_strengths", "prior_error_rates")

    def checked(self, doc: Any, checkpoint: ext.SolvaneCheckpoint) -> Any:
        if not isinstance(doc, dict):
            raise ValueError(f"must be an object, got {type(doc).__name__}")
        missing = [name for name in (*self.MATRICES, *self.PER_MODEL) if name not in doc]
        if missing:
            raise ValueError(f"lacks {', '.join(missing)}")
        ids = checkpoint.models
        k = checkpoint.n_clusters
        for name in self.MATRICES:
            rows = doc[name]
            if (not isinstance(rows, list) or len(rows) != len(ids)
                    or any(not isinstance(row, list) or len(row) != k for row in rows)):
                raise ValueError(f"{name} must be {len(ids)} rows of {k} numbers")
            if any(not _is_number(v) or v < 0 for row in rows for v in row):
                raise ValueError(f"{name} must hold finite numbers >= 0")
        for counts, sums in zip(doc["counts"], doc["score_sums"]):
            if any(s > n * (1 + 1e-9) + 1e-9 for n, s in zip(counts, sums)):
                raise ValueError("a score sum exceeds its count")
        for name in self.PER_MODEL:
            values = doc[name]
            if not isinstance(values, list) or len(values) != len(ids):
                raise ValueError(f"{name} must hold one value (or null) per model")
            if any(v is not None and (not _is_number(v) or v < 0) for v in values):
                raise ValueError(f"{name} must be finite numbers >= 0 or null")
        if any(v is not None and v > 1 for v in doc["prior_error_rates"]):
            raise ValueError("prior_error_rates must lie in [0, 1]")
        return doc

    def models_removed(self, doc: Any, kept: Sequence[int]) -> Any:
        return {**doc, **{name: [doc[name][i] for i in kept]
                          for name in (*self.MATRICES, *self.PER_MODEL)}}

    def model_added(self, doc: Any, n_clusters: int) -> Any:
        # The new model's row says "no counts"; the edit that knows them fills it in.
        grown = {name: [*doc[name], [0.0] * n_clusters] for name in self.MATRICES}
        grown.update({name: [*doc[name], None] for name in self.PER_MODEL})
        return {**doc, **grown}

    def clusters_appended(self, doc: Any, n_new: int) -> Any:
        return {**doc, **{name: [[*row, *([0.0] * n_new)] for row in doc[name]]
                          for name in self.MATRICES}}


def _is_number(value: Any) -> bool:
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


# Every section this package reads and writes, by key.
SECTION_KINDS: dict[str, Section] = {
    section.key: section for section in (TrainingReportSection(), OutcomeCountsSection(),
                                         DistanceStatsSection())
}


def read_sectioned(path: str | os.PathLike[str]) -> SectionedCheckpoint:
    """Loads and validates a checkpoint file with its known sections.

    Raises InputError for a file the engine refuses or a malformed section (naming its key).
    """
    source = os.fspath(path)
    try:
        with open(source, "rb") as handle:
            content = handle.read()
    except OSError as error:
        raise InputError(f"cannot read: {error.strerror or error}", source=source) from error
    try:
        if is_msgpack_path(source):
            checkpoint = ext.SolvaneCheckpoint.from_msgpack_bytes(content)
        else:
            checkpoint = ext.SolvaneCheckpoint.from_json_string(content.decode("utf-8"))
        checkpoint.validate()
    except (RuntimeError, ValueError, IndexError, OverflowError, MemoryError) as error:
        raise InputError(f"not a usable checkpoint: {error}", source=source) from error
    root = _root(content, msgpack=is_msgpack_path(source))
    sections: dict[str, Any] = {}
    for key, section in SECTION_KINDS.items():
        if key not in root or root[key] is None:
            continue
        try:
            sections[key] = section.checked(root[key], checkpoint)
        except ValueError as error:
            raise InputError(f"section {key!r}: {error}", source=source) from error
    return SectionedCheckpoint(checkpoint, sections)


def _root(content: bytes, *, msgpack: bool) -> dict[str, Any]:
    """The file's top-level map (the engine has accepted the bytes already)."""
    if msgpack:
        import msgpack as packer  # type: ignore[import-untyped]

        root = packer.unpackb(content, raw=False, strict_map_key=False)
    else:
        root = json.loads(content)
    return root if isinstance(root, dict) else {}


def write_sectioned(sectioned: SectionedCheckpoint, path: str | os.PathLike[str]) -> None:
    """Writes the checkpoint and its sections, whole or not at all (format by the name).

    Every section is checked against the checkpoint first, so a file is never written with
    sections that do not fit it.
    """
    from solvane.output import write_checkpoint

    for key, doc in sectioned.sections.items():
        if key not in SECTION_KINDS:
            raise ValueError(f"unknown section {key!r}; known: {sorted(SECTION_KINDS)}")
        try:
            SECTION_KINDS[key].checked(doc, sectioned.checkpoint)
        except ValueError as error:
            raise ValueError(f"section {key!r} does not fit the checkpoint: {error}") from error
    write_checkpoint(sectioned.checkpoint, path, extra=dict(sectioned.sections))


def edited(
    sectioned: SectionedCheckpoint, *, kept_models: Sequence[int] | None = None,
    added_models: int = 0, appended_clusters: int = 0,
) -> dict[str, Any]:
    """Every section carried through an edit: the models at ``kept_models`` kept (in order),
    then ``added_models`` added last, then ``appended_clusters`` clusters appended last."""
    n_clusters = sectioned.checkpoint.n_clusters
    result: dict[str, Any] = {}
    for key, doc in sectioned.sections.items():
        section = SECTION_KINDS[key]
        if kept_models is not None:
            doc = section.models_removed(doc, list(kept_models))
        for _ in range(added_models):
            doc = section.model_added(doc, n_clusters)
        if appended_clusters:
            doc = section.clusters_appended(doc, appended_clusters)
        result[key] = doc
    return result
