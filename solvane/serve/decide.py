"""Text -> embedding -> the engine's decision, for one loaded checkpoint.

A :class:`Serving` is everything one checkpoint needs to answer requests: the router (its
engine and embedder), which of its models have an upstream, and the file's sha256. It never
changes after it is built; a reload builds another and swaps the reference, so a request
that took the old one finishes on it.
"""

from __future__ import annotations

import dataclasses
import difflib
import importlib
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

from solvane.checks import check_model_ids
from solvane.feedback.records import checkpoint_sha256
from solvane.ood import (
    BEST,
    DistanceStats,
    OutOfDistribution,
    check_policy,
    stats_from_sections,
)
from solvane.router import Router
from solvane.sections import SectionedCheckpoint, read_sectioned
from solvane.serve.config import EmbeddingSection, OutOfDistributionSection, Upstream

# The text embedded once before the gateway says it is ready, so the first request does not
# pay for the model's lazy initialisation.
_WARM_UP_TEXT = "warm-up"


class LoadRefused(ValueError):
    """A checkpoint the gateway will not serve; the message says why, in one line."""


@dataclasses.dataclass(frozen=True)
class Decision:
    model: str
    cluster_id: int
    cost_bias: float
    # The selected model first, then the alternatives, all with an upstream.
    ranking: tuple[str, ...]
    cluster_distance: float = 0.0


@dataclasses.dataclass(frozen=True)
class Serving:
    path: str
    sha256: str
    router: Router
    model_ids: tuple[str, ...]
    # The checkpoint's models that have an upstream, in the checkpoint's order.
    routable: tuple[str, ...]
    # The checkpoint's models no request can reach, and the upstreams reached by name only.
    without_upstream: tuple[str, ...] = ()
    forwarded_only: tuple[str, ...] = ()
    # The package's own sections of the file (outcome counts, distance statistics, ...).
    sections: Mapping[str, Any] = dataclasses.field(default_factory=dict)

    def model_index(self, model_id: str) -> int:
        return self.model_ids.index(model_id)

    @property
    def engine(self) -> Any:
        return self.router.engine

    def check_models(self, requested: Sequence[str]) -> None:
        """Refuses an id the checkpoint does not know, naming the closest."""
        check_model_ids(self.model_ids, requested)

    def decide(self, vector: np.ndarray, cost_bias: float, allowed: Sequence[str]) -> Decision:
        """The engine's ranking among ``allowed`` (models with an upstream)."""
        result = self.engine.route(vector, cost_bias, list(allowed))
        return Decision(model=result.selected_model, cluster_id=int(result.cluster_id),
                        cost_bias=cost_bias,
                        ranking=(result.selected_model, *result.alternatives),
                        cluster_distance=float(result.cluster_distance))

    def explain(self, vector: np.ndarray, cost_bias: float, allowed: Sequence[str]) -> Any:
        return self.engine.explain(vector, cost_bias, list(allowed))

    def given_vector(self, values: Any) -> np.ndarray:
        """An embedding sent by the client, used exactly as given in the engine's precision."""
        vector = np.asarray(values, dtype=self.engine.dtype)
        if vector.shape != (self.engine.embedding_dim,) or not np.all(np.isfinite(vector)):
            raise ValueError(f"embedding must be a list of {self.engine.embedding_dim} finite "
                             "numbers")
        return vector


def routable_models(model_ids: Iterable[str], upstreams: Mapping[str, Upstream]) -> tuple[str, ...]:
    return tuple(model_id for model_id in model_ids if model_id in upstreams)


def unrouted_warning(model_ids: Sequence[str], upstreams: Mapping[str, Upstream]
                     ) -> dict[str, Any] | None:
    """The fields of the one warning line about the checkpoint's models without an upstream,
    each with the upstream key it was likely meant to be, or None when all have one."""
    missing = [m for m in model_ids if m not in upstreams]
    if not missing:
        return None
    spare = {key.lower(): key for key in upstreams if key not in model_ids}
    typos = {}
    for model_id in missing:
        close = difflib.get_close_matches(model_id.lower(), list(spare), n=1, cutoff=0.8)
        if close:
            typos[model_id] = spare[close[0]]
    return {"models": missing, "closest_upstreams": typos}


def check_checkpoint(path: str, upstreams: Mapping[str, Upstream],
                     previous: Serving | None = None
                     ) -> tuple[SectionedCheckpoint, str, tuple[str, ...]]:
    """The checkpoint at ``path`` with its sections, its sha256 and its model ids, refused
    when it cannot serve.

    Refused: a file that does not load, one with no model that has an upstream, and (when
    replacing ``previous``) one that brings models without an upstream, which is what a
    checkpoint trained under other model ids looks like.
    """
    from solvane.errors import InputError

    try:
        sha256 = checkpoint_sha256(path)
    except ValueError as error:
        raise LoadRefused(str(error)) from None
    except OSError as error:
        raise LoadRefused(f"checkpoint {path} does not load: {error}") from None
    try:
        sectioned = read_sectioned(path)
    except (OSError, InputError, ValueError, RuntimeError) as error:
        raise LoadRefused(f"checkpoint {path} does not load: {error}") from None
    checkpoint = sectioned.checkpoint
    model_ids = tuple(model.model_id for model in checkpoint.models)
    if not routable_models(model_ids, upstreams):
        raise LoadRefused(f"checkpoint {path}: none of its models has an upstream "
                          f"(models: {', '.join(model_ids)})")
    if previous is not None:
        lost = [m for m in model_ids if m not in upstreams and m not in previous.model_ids]
        if lost:
            raise LoadRefused(f"checkpoint {path}: models without an upstream: "
                              f"{', '.join(lost)}")
    return sectioned, sha256, model_ids


def load_serving(path: str, upstreams: Mapping[str, Upstream], embedding: EmbeddingSection,
                 previous: Serving | None = None,
                 out_of_distribution: OutOfDistributionSection | None = None) -> Serving:
    """Loads the checkpoint and its embedder (reusing ``previous``'s when it is the same model)
    and embeds one text, so the result is ready to serve. Raises LoadRefused."""
    sectioned, sha256, model_ids = check_checkpoint(path, upstreams, previous)
    checkpoint = sectioned.checkpoint
    stats, policy = distance_policy(path, sectioned, out_of_distribution, upstreams)
    try:
        router = Router(checkpoint, _embedder_for(checkpoint, embedding, previous),
                        embedding_model=embedding.embedding_model,
                        allow_model_mismatch=embedding.allow_model_mismatch,
                        trust_remote_code=embedding.trust_remote_code, progress=False,
                        threads=embedding.threads, distance_stats=stats,
                        out_of_distribution=policy)
        router.embed([_WARM_UP_TEXT])
    except (ValueError, TypeError, AttributeError, ImportError, OSError) as error:
        raise LoadRefused(f"checkpoint {path}: no embedder: {error}") from None
    return Serving(path=path, sha256=sha256, router=router, model_ids=model_ids,
                   routable=routable_models(model_ids, upstreams),
                   without_upstream=tuple(m for m in model_ids if m not in upstreams),
                   forwarded_only=tuple(key for key in upstreams if key not in model_ids),
                   sections=sectioned.sections)


def distance_policy(path: str, sectioned: SectionedCheckpoint,
                    section: OutOfDistributionSection | None, upstreams: Mapping[str, Upstream]
                    ) -> tuple[DistanceStats | None, OutOfDistribution | None]:
    """The checkpoint's distance statistics and the configured policy, refused (LoadRefused)
    when the policy could never act: no statistics to judge by, or a model to send prompts
    to that the checkpoint or the upstreams lack."""
    from solvane.errors import InputError

    try:
        stats = stats_from_sections(sectioned.sections, source=path)
    except InputError as error:
        raise LoadRefused(f"checkpoint {path} does not load: {error}") from None
    if section is None:
        return stats, None
    where = f"checkpoint {path}: router.out_of_distribution"
    if stats is None:
        raise LoadRefused(f"{where} needs the checkpoint's distance statistics, and it has "
                          "none: train it again to record them")
    policy = OutOfDistribution(above=section.above, route_to=section.route_to)
    try:
        check_policy(policy, sectioned.checkpoint)
    except ValueError as error:
        raise LoadRefused(f"{where}.route_to: {error}") from None
    if policy.route_to not in (None, BEST) and policy.route_to not in upstreams:
        raise LoadRefused(f"{where}.route_to: {policy.route_to} has no upstream")
    return stats, policy


def _embedder_for(checkpoint: Any, embedding: EmbeddingSection, previous: Serving | None) -> Any:
    # Loading a model takes seconds; a checkpoint retrained on the same embedder keeps it.
    if previous is not None and (embedding.model or embedding.factory
                                 or previous.router.checkpoint.embedding_model
                                 == checkpoint.embedding_model):
        return previous.router.embedder
    if embedding.factory:
        module_name, _, attribute = embedding.factory.partition(":")
        factory = getattr(importlib.import_module(module_name), attribute)
        return factory()
    return os.path.expanduser(embedding.model) if embedding.model else None
