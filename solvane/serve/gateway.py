"""One worker's gateway: its configuration, the serving checkpoint, the embedding batcher, the
upstream pool and the cooldowns, built once when the worker starts.

Loading and reloading run in a thread, so the worker answers ``/healthz`` (and ``/readyz``
with 503) while the embedder loads. A reload that is refused leaves the serving checkpoint
as it was and says why in one log line.
"""

from __future__ import annotations

import asyncio
import hmac
import os
import random
import sys
from collections.abc import Coroutine
from typing import Any

import numpy as np

from solvane.embedding.cache import EmbeddingCache
from solvane.serve import logs, metrics, names
from solvane.serve.batcher import MicroBatcher
from solvane.serve.config import GatewayConfig
from solvane.serve.decide import Serving, load_serving, unrouted_warning
from solvane.serve.decision_ids import DecisionIds, new_key
from solvane.serve.decisions import DecisionLog
from solvane.serve.fallback import Cooldowns
from solvane.serve.feedback import FeedbackLog
from solvane.serve.record import InFlight
from solvane.serve.upstreams import UpstreamClient

# How often --watch looks at the checkpoint file.
_WATCH_INTERVAL_S = 1.0


class Gateway:
    def __init__(self, config: GatewayConfig, checkpoint_path: str, *, watch: bool = False,
                 decision_key: str | None = None):
        self.config = config
        self.checkpoint_path = checkpoint_path
        self.watch = watch
        self.serving: Serving | None = None
        self.batcher = MicroBatcher(config.embedding.max_batch, on_batch=_record_batch)
        self.embedding_cache = EmbeddingCache(config.embedding.cache_size)
        self.client = UpstreamClient(config.limits.max_upstream_bytes)
        self.cooldowns = Cooldowns(config.router.cooldown_failures, config.router.cooldown_s,
                                   rate=config.router.cooldown_failure_rate,
                                   window_s=config.router.cooldown_window_s)
        self.in_flight = InFlight(config.limits.max_in_flight)
        self._api_keys = tuple(key.encode() for key in config.auth.api_keys)
        # Upstream names map to their checkpoint ids, so "gpt-4o" and "openai/gpt-4o" both
        # reach the same upstream unrouted; the ids win where a name is also an id.
        self.upstream_ids = {u.model: model_id for model_id, u in config.upstreams.items()}
        self.upstream_ids.update({model_id: model_id for model_id in config.upstreams})
        self._reloading: asyncio.Task[None] | None = None
        self._reload_again = False
        # A SIGHUP while the first load runs: that load may have read the file before it was
        # replaced, so it is loaded again once the first load is in.
        self._reload_after_first_load = False
        self._tasks: set[asyncio.Task[None]] = set()
        # Every worker of one gateway signs decision ids with the same key (see decision_ids).
        ids = DecisionIds(config.feedback.id_key or decision_key or new_key())
        self.rng = random.Random()
        self.decisions = DecisionLog(config.logging, ids)
        self.feedback = FeedbackLog(config.feedback, ids)

    async def start(self) -> None:
        await self.client.start()
        self._spawn(self._first_load())

    async def stop(self) -> None:
        for task in self._tasks:
            task.cancel()
        await self.client.close()
        self.batcher.close()
        self.decisions.close()
        self.feedback.close()

    def _spawn(self, coroutine: Coroutine[Any, Any, None]) -> None:
        task = asyncio.get_running_loop().create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _first_load(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            serving = await loop.run_in_executor(None, self._load, None)
        except Exception as error:  # an embedder's own failure is as final as a bad file
            logs.emit("load_failed", error=str(error))
            sys.stderr.flush()
            # Nothing could ever be served: end the worker instead of answering 503 forever.
            os._exit(names.EXIT_LOAD_FAILED)
        self.serving = serving
        logs.emit("ready", checkpoint=serving.path, sha256=serving.sha256,
                  embedding_model=serving.router.embedder.name, routable=serving.routable,
                  forwarded_only=serving.forwarded_only, pid=os.getpid())
        self._warn_unrouted(serving)
        if self._reload_after_first_load:
            self.request_reload()
        if self.watch:
            self._spawn(self._watch_file())

    def _load(self, previous: Serving | None) -> Serving:
        return load_serving(self.checkpoint_path, self.config.upstreams, self.config.embedding,
                            previous, self.config.router.out_of_distribution)

    def _warn_unrouted(self, serving: Serving) -> None:
        # A model id and its upstream key that differ only by a typo take that model out of
        # routing without a word otherwise.
        warning = unrouted_warning(serving.model_ids, self.config.upstreams)
        if warning is not None:
            logs.emit("models_without_upstream", **warning, pid=os.getpid())

    def request_reload(self) -> None:
        """Loads the checkpoint again (SIGHUP); a reload asked during one runs after it."""
        if self._reloading is not None and not self._reloading.done():
            self._reload_again = True
            return
        self._reloading = asyncio.get_running_loop().create_task(self._reload())

    async def _reload(self) -> None:
        while True:
            self._reload_again = False
            old = self.serving
            if old is None:  # still loading the first time: reloaded once that load is in
                self._reload_after_first_load = True
                return
            try:
                new = await asyncio.get_running_loop().run_in_executor(None, self._load, old)
            except Exception as error:  # whatever failed, the serving checkpoint stays
                metrics.RELOADS.labels("refused").inc()
                logs.emit("reload_refused", error=str(error), serving=old.sha256,
                          pid=os.getpid())
            else:
                # One reference swap: requests that took the old Serving keep it to the end.
                self.serving = new
                metrics.RELOADS.labels("loaded").inc()
                logs.emit("reloaded", checkpoint=new.path, sha256=new.sha256,
                          previous=old.sha256, pid=os.getpid())
                self._warn_unrouted(new)
            if not self._reload_again:
                return

    async def _watch_file(self) -> None:
        seen = _stamp(self.checkpoint_path)
        while True:
            await asyncio.sleep(_WATCH_INTERVAL_S)
            stamp = _stamp(self.checkpoint_path)
            if stamp != seen and stamp is not None:
                seen = stamp
                self.request_reload()

    def key_is_valid(self, authorization: str | None) -> bool:
        """True when no client keys are configured, or the bearer key is one of them."""
        if not self._api_keys:
            return True
        scheme, _, given = (authorization or "").partition(" ")
        if scheme.lower() != "bearer":
            return False
        given_bytes = given.strip().encode()
        # Every key is compared, each in constant time: neither the time nor the order of
        # the comparisons tells which key came close.
        matched = False
        for key in self._api_keys:
            matched |= hmac.compare_digest(given_bytes, key)
        return matched

    async def embed(self, serving: Serving, text: str) -> np.ndarray:
        """The text's row for ``serving``'s engine: from the cache, or embedded in a batch."""
        cache = self.embedding_cache
        if cache.max_entries == 0:
            return await self.batcher.embed(serving.router.embed, text)
        # A reload onto another embedder (or normalisation) changes the scope: the cache
        # empties, and a row computed for the old one is not kept.
        scope = serving.router.cache_scope
        model = serving.router.embedder.name
        row = cache.get(model, text, scope)
        metrics.EMBEDDING_CACHE.labels("miss" if row is None else "hit").inc()
        if row is None:
            row = await self.batcher.embed(serving.router.embed, text)
            cache.put(model, text, row, scope)
        return row


def _record_batch(size: int, _seconds: float) -> None:
    metrics.EMBEDDING_BATCH.observe(size)


def _stamp(path: str) -> tuple[float, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_mtime, status.st_size

