"""Text in, model out: a checkpoint's engine together with the embedder it was trained on.

The engine routes vectors exactly as given, so a prompt embedded by another model, or
normalised differently, lands in a wrong cluster without any error. The router closes that
gap: it checks the embedder's identity against the checkpoint when it is built, applies the
checkpoint's normalisation in the engine's precision, and embeds long lists in batches.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

import solvane_core_ext as ext

from solvane.checkpoints import engine_for
from solvane.checks import check_model_ids, finite_cost_bias
from solvane.embedding import CallableEmbedder, Embedder, embed_texts, load_embedder
from solvane.embedding.base import check_texts
from solvane.embedding.cache import EmbeddingCache
from solvane.embedding.loading import folder_holds
from solvane.errors import InputError
from solvane.normalization import normalize
from solvane.ood import (
    DistanceStats,
    OutOfDistribution,
    check_policy,
    policy_target,
    score_route,
)
from solvane.sections import SectionedCheckpoint, read_sectioned

Prompt = Union[str, npt.ArrayLike]
EmbedderSpec = Union[None, str, Embedder, Any]
RouteResult = Union[ext.RouteResult32, ext.RouteResult64]

# The probe text for learning a callable's output dimension when the router is built.
_DIMENSION_PROBE = "dimension probe"
ROUTE_MANY_HINT = ("route takes one prompt (a text or an embedding); for a list of prompts "
                   "use route_many")


@dataclasses.dataclass(frozen=True)
class Route:
    """The engine's answer for one prompt with the package's score of it.

    ``selected_model``, ``alternatives``, ``cluster_id`` and ``cluster_distance`` are the
    engine's (``engine_result`` is its own object), except that an out-of-distribution
    policy that sends the prompt elsewhere puts its model first (``rerouted``).
    ``distance_quantile`` (0 to 1) is where the prompt's distance to its center falls among
    the checkpoint's held-out prompts; ``out_of_distribution`` is True beyond the threshold.
    Both are None when the checkpoint has no distance statistics (trained before they were
    recorded, or on a cluster).
    """

    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float
    distance_quantile: float | None
    out_of_distribution: bool | None
    rerouted: bool
    engine_result: RouteResult = dataclasses.field(repr=False, compare=False)

    def __repr__(self) -> str:
        quantile = "-" if self.distance_quantile is None else f"{self.distance_quantile:.3f}"
        return (f"<Route model={self.selected_model!r} cluster={self.cluster_id} "
                f"distance_quantile={quantile}{' out_of_distribution' if self.out_of_distribution else ''}>")


class Router:
    """Routes prompts given as text (embedded here) or as arrays (used exactly as given).

    ``checkpoint``: a ``SolvaneCheckpoint``, a ``SectionedCheckpoint`` (with its sections) or
    a path, read with its sections (``solvane.sections.read_sectioned``).
    ``embedder``: None loads the checkpoint's own embedding model (``load_embedder``: its
    ONNX export on ONNX Runtime where one is known, else sentence-transformers); a string
    loads that model name, hub repository or local folder; an object with ``name``,
    ``dimension`` and ``embed(texts)`` is used as it is; any other callable
    ``texts -> array`` is wrapped and called once now to learn its dimension.
    ``embedding_model``: which model the embedder is, when it cannot say (a callable, a
    repository or folder of an export); compared with the checkpoint's ``embedding_model``.
    ``allow_model_mismatch``: route even though the names differ (the dimension must still
    match, or no prompt could be routed).
    ``trust_remote_code``: the model's own code runs only when this is True and the
    checkpoint allows it too.
    ``batch_size``, ``progress``: texts go to the embedder this many at a time, with a
    progress bar on a terminal.
    ``threads``: threads of the model's runtime when the router loads the model (default:
    every CPU the process may use); a server with several workers gives each its share.
    ``cache_size``: texts whose rows are kept (least recently used dropped first), so a text
    embedded before skips the model; 0 (the default) keeps none.
    ``out_of_distribution``: an ``OutOfDistribution`` policy, the threshold beyond which a
    prompt is flagged and where it goes (default: flag beyond the checkpoint's threshold,
    route as the engine does). ``distance_stats``: the held-out distances to score prompts
    by, for a checkpoint given as an object (a path is read with its own statistics).

    Raises ValueError when the embedder's name or dimension differs from the checkpoint's,
    and ModelUnavailableError when the model cannot be downloaded or found.

    A Router pickles as its checkpoint and the embedder's description (name, files and
    settings, not the weights), and loads the model again where it is unpickled.
    """

    def __init__(
        self,
        checkpoint: ext.SolvaneCheckpoint | SectionedCheckpoint | str | os.PathLike[str],
        embedder: EmbedderSpec = None,
        *,
        embedding_model: str | None = None,
        allow_model_mismatch: bool = False,
        trust_remote_code: bool = False,
        batch_size: int = 64,
        progress: bool = True,
        threads: int | None = None,
        cache_size: int = 0,
        out_of_distribution: OutOfDistribution | None = None,
        distance_stats: DistanceStats | None = None,
    ):
        if not isinstance(checkpoint, ext.SolvaneCheckpoint):
            checkpoint, distance_stats = _with_stats(checkpoint, distance_stats)
        self.checkpoint = checkpoint
        self.distance_stats = _checked_stats(distance_stats, checkpoint)
        self.out_of_distribution = _checked_policy(out_of_distribution, checkpoint,
                                                   distance_stats)
        self.engine = engine_for(checkpoint)
        # Checked now, not at the first prompt: a checkpoint with an unknown normalisation
        # cannot be routed from text at all.
        self.normalization = checkpoint.clustering.normalization
        normalize(np.zeros((0, self.engine.embedding_dim)), self.normalization, self.engine.dtype)
        self.batch_size = batch_size
        self.progress = progress
        self.threads = threads
        self.embedder = self._resolve_embedder(
            embedder, embedding_model, trust_remote_code=trust_remote_code
        )
        self._check_identity(allow_model_mismatch)
        self.cache = EmbeddingCache(cache_size)

    def _resolve_embedder(
        self, embedder: EmbedderSpec, embedding_model: str | None, *, trust_remote_code: bool
    ) -> Embedder:
        if isinstance(embedder, Embedder):
            return embedder
        if embedder is None and not self.checkpoint.embedding_model:
            raise ValueError("the checkpoint names no embedding model: pass the embedder "
                             "it was trained with")
        if embedder is None or isinstance(embedder, (str, os.PathLike)):
            # A file's say-so alone never runs a model's own code: both must agree.
            trusted = bool(trust_remote_code and self.checkpoint.allow_trust_remote_code)
            location = self.checkpoint.embedding_model if embedder is None else os.fspath(embedder)
            # An export folder holding the checkpoint's model (an fp32 and an int8 one, say)
            # is that model without being told.
            held = self.checkpoint.embedding_model if folder_holds(
                location, self.checkpoint.embedding_model) else None
            return load_embedder(embedding_model or held or location, location,
                                 trust_remote_code=trusted, batch_size=self.batch_size,
                                 threads=self.threads)
        if callable(embedder):
            if embedding_model is None:
                raise ValueError(
                    "a callable embedder does not say which model it is: pass "
                    f"embedding_model=... (the checkpoint's embedding model is "
                    f"{self.checkpoint.embedding_model!r})"
                )
            wrapped = CallableEmbedder(embedder, embedding_model)
            wrapped.embed([_DIMENSION_PROBE])
            return wrapped
        raise TypeError(
            "embedder must be None, a model name or path, an Embedder or a callable "
            f"texts -> array, got {type(embedder).__name__}"
        )

    def __getstate__(self) -> dict[str, Any]:
        # The engine is rebuilt from the checkpoint; the embedder travels as its description.
        return {"checkpoint": self.checkpoint, "embedder": self.embedder,
                "batch_size": self.batch_size, "progress": self.progress,
                "threads": self.threads, "cache_size": self.cache.max_entries,
                "distance_stats": self.distance_stats,
                "out_of_distribution": self.out_of_distribution}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.checkpoint = state["checkpoint"]
        self.engine = engine_for(self.checkpoint)
        self.normalization = self.checkpoint.clustering.normalization
        self.batch_size = state["batch_size"]
        self.progress = state["progress"]
        self.threads = state["threads"]
        self.embedder = state["embedder"]
        self.cache = EmbeddingCache(state.get("cache_size", 0))
        self.distance_stats = state["distance_stats"]
        self.out_of_distribution = state["out_of_distribution"]

    def _check_identity(self, allow_model_mismatch: bool) -> None:
        expected = self.checkpoint.embedding_model
        if self.embedder.name != expected and not allow_model_mismatch:
            # An InputError (a ValueError) names the option for each reader: the keyword
            # here, the flag on the command line.
            raise InputError(
                f"embedder model {self.embedder.name!r} is not the checkpoint's embedding model "
                f"{expected!r}; pass {{option}} if they are the same model",
                option="allow_model_mismatch")
        dimension = self.embedder.dimension
        if dimension is not None:
            self._check_dimension(dimension)

    def _check_dimension(self, dimension: int) -> None:
        if dimension != self.engine.embedding_dim:
            raise ValueError(
                f"embedder model {self.embedder.name!r} gives {dimension}-dimensional embeddings "
                f"but the checkpoint's embedding model {self.checkpoint.embedding_model!r} has "
                f"{self.engine.embedding_dim}"
            )

    def embed(self, texts: Sequence[str]) -> npt.NDArray[np.floating]:
        """The texts as the engine must see them: embedded, normalised, in its precision.

        Texts in the cache (``cache_size``) come from it; the others go to the embedder in
        one call."""
        if self.cache.max_entries == 0:
            return self._embed_uncached(texts)
        check_texts(texts)
        self.cache.use_scope(self.cache_scope)
        return self.cache.rows(self.embedder.name, texts, self._embed_uncached)

    @property
    def cache_scope(self) -> tuple[Any, ...]:
        """What a cached row depends on besides its text: the embedder, the checkpoint's
        normalisation and the engine's precision."""
        return (id(self.embedder), self.embedder.name, self.normalization,
                np.dtype(self.engine.dtype).str)

    def _embed_uncached(self, texts: Sequence[str]) -> npt.NDArray[np.floating]:
        rows = embed_texts(
            self.embedder, texts, batch_size=self.batch_size, progress=self.progress
        )
        # An embedder that could not say its dimension up front is held to it here.
        if len(texts):
            self._check_dimension(rows.shape[1])
        return normalize(rows, self.normalization, self.engine.dtype)

    def vectors(self, prompts: Sequence[Prompt]) -> npt.NDArray[np.floating]:
        """One row per prompt: texts embedded and normalised, arrays used exactly as given."""
        if isinstance(prompts, np.ndarray) and prompts.ndim == 2:
            return np.ascontiguousarray(prompts, dtype=self.engine.dtype)
        rows = np.empty((len(prompts), self.engine.embedding_dim), dtype=self.engine.dtype)
        texts = [(i, prompt) for i, prompt in enumerate(prompts) if isinstance(prompt, str)]
        if texts:
            rows[[i for i, _ in texts]] = self.embed([text for _, text in texts])
        for i, prompt in enumerate(prompts):
            if not isinstance(prompt, str):
                rows[i] = self._given_vector(prompt)
        return rows

    def _given_vector(self, prompt: Prompt) -> npt.NDArray[np.floating]:
        vector = np.asarray(prompt, dtype=self.engine.dtype)
        if vector.shape != (self.engine.embedding_dim,):
            raise ValueError(
                f"an embedding must have shape ({self.engine.embedding_dim},), "
                f"got {vector.shape}"
            )
        return vector

    def _request(
        self, cost_bias: float, models: Sequence[str]
    ) -> tuple[float, list[str]]:
        """The caller's cost_bias and model filter, checked before any text is embedded."""
        bias = finite_cost_bias(cost_bias)
        if isinstance(models, str):
            raise TypeError("models must be a list of model ids, not one string")
        wanted = list(models)
        check_model_ids((m.model_id for m in self.checkpoint.models), wanted)
        return bias, wanted

    def _one_vector(self, prompt: Prompt) -> Any:
        """The vector of one prompt; a list of prompts is refused with a pointer."""
        if not isinstance(prompt, str) and (
            (isinstance(prompt, (list, tuple)) and any(isinstance(p, (str, list, tuple,
                                                                    np.ndarray)) for p in prompt))
            or (isinstance(prompt, np.ndarray) and prompt.ndim > 1)
        ):
            raise TypeError(ROUTE_MANY_HINT)
        vector: Any = self.vectors([prompt])[0]
        return vector

    def route(
        self, prompt: Prompt, cost_bias: float = 0.5, models: Sequence[str] = ()
    ) -> Route:
        """The engine's answer for one prompt (text or embedding), with its score."""
        bias, wanted = self._request(cost_bias, models)
        return self._scored(self.engine.route(self._one_vector(prompt), bias, wanted),
                            self._policy_target(wanted))

    def route_many(
        self, prompts: Sequence[Prompt], cost_bias: float = 0.5, models: Sequence[str] = ()
    ) -> list[Route]:
        """The engine's answers for many prompts, embedded in batches, in order."""
        if isinstance(prompts, str):
            raise TypeError("route_many takes a list of prompts; for one text use route")
        bias, wanted = self._request(cost_bias, models)
        # The rows are in the engine's own precision, whichever of the two engines it is.
        rows: Any = self.vectors(prompts)
        target = self._policy_target(wanted)
        return [self._scored(r, target) for r in self.engine.route_batch(rows, bias, wanted)]

    def _policy_target(self, models: Sequence[str]) -> str | None:
        """Where the policy sends a flagged prompt under the caller's model filter."""
        policy = self.out_of_distribution
        return None if policy is None else policy_target(policy, self.checkpoint, models)

    def _scored(self, result: RouteResult, target: str | None) -> Route:
        policy = self.out_of_distribution
        ranking = [result.selected_model, *result.alternatives] if result.selected_model else []
        scored = score_route(
            self.distance_stats, result.cluster_id, float(result.cluster_distance), ranking,
            above=None if policy is None else policy.above, target=target)
        return Route(scored.ranking[0] if scored.ranking else "", scored.ranking[1:],
                     result.cluster_id, float(result.cluster_distance),
                     scored.distance_quantile, scored.out_of_distribution, scored.rerouted,
                     result)

    def explain(self, prompt: Prompt, cost_bias: float = 0.5, models: Sequence[str] = ()) -> Any:
        """The engine's score breakdown for one prompt, where the engine can explain.

        Raises AttributeError when the installed engine has no ``explain``.
        """
        engine_explain = getattr(self.engine, "explain", None)
        if engine_explain is None:
            raise AttributeError("this build of solvane_core_ext has no explain()")
        bias, wanted = self._request(cost_bias, models)
        return engine_explain(self._one_vector(prompt), bias, wanted)


def _with_stats(
    checkpoint: SectionedCheckpoint | str | os.PathLike[str], given: DistanceStats | None
) -> tuple[ext.SolvaneCheckpoint, DistanceStats | None]:
    """The checkpoint (read from its file) and its distance statistics; ``given`` ones take
    precedence."""
    from solvane.ood import stats_from_sections

    source = "checkpoint"
    if not isinstance(checkpoint, SectionedCheckpoint):
        source = os.fspath(checkpoint)
        checkpoint = read_sectioned(checkpoint)
    if given is not None:
        return checkpoint.checkpoint, given
    return checkpoint.checkpoint, stats_from_sections(checkpoint.sections, source=source)


def _checked_policy(
    policy: OutOfDistribution | None, checkpoint: ext.SolvaneCheckpoint,
    stats: DistanceStats | None,
) -> OutOfDistribution | None:
    if policy is None:
        return None
    if not isinstance(policy, OutOfDistribution):
        raise TypeError("out_of_distribution must be an OutOfDistribution, got "
                        f"{type(policy).__name__}")
    check_policy(policy, checkpoint)
    if stats is None:
        # A policy that could never fire would pass every unusual prompt through silently.
        raise ValueError("the checkpoint has no distance statistics, so no prompt can be "
                         "judged out of distribution: train it again, or pass "
                         "distance_stats=...")
    return policy


def _checked_stats(
    stats: DistanceStats | None, checkpoint: ext.SolvaneCheckpoint
) -> DistanceStats | None:
    if stats is not None and stats.n_clusters != checkpoint.n_clusters:
        raise ValueError(f"the distance statistics describe {stats.n_clusters} clusters, "
                         f"the checkpoint has {checkpoint.n_clusters}")
    return stats
