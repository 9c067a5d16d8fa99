"""A deterministic stand-in embedding model, so the many protocol tests need no real model.

A text lands near the axis of the first topic word it contains (code, math, chat), with a
small hashed part that tells texts apart; texts without a topic word land on the hash alone.
"""

from __future__ import annotations

import hashlib

import numpy as np

NAME = "example/keyword-embedder"
DIMENSION = 8
TOPICS = ("code", "math", "chat")


class KeywordEmbedder:
    name = NAME
    dimension = DIMENSION

    def embed(self, texts):
        return np.array([vector(text) for text in texts])


def vector(text: str) -> np.ndarray:
    row = np.zeros(DIMENSION)
    words = text.lower().split()
    for axis, topic in enumerate(TOPICS):
        if any(topic in word for word in words):
            row[axis] = 1.0
            break
    digest = hashlib.sha256(text.encode()).digest()
    row[len(TOPICS):] = [b / 255.0 * 0.2 for b in digest[:DIMENSION - len(TOPICS)]]
    return row


def make() -> KeywordEmbedder:
    """The factory a gateway config names as ``serve_support.embedders:make``."""
    return KeywordEmbedder()


def make_slowly() -> KeywordEmbedder:
    """The same embedder after a pause, as a large model loads: the gateway is not ready yet."""
    import time

    time.sleep(3)
    return KeywordEmbedder()


class FragileEmbedder(KeywordEmbedder):
    """Fails on a text with the word "explode": an embedder's failure the gateway never
    foresaw."""

    def embed(self, texts):
        if any("explode" in text for text in texts):
            raise RuntimeError("the embedder broke")
        return super().embed(texts)


def make_fragile() -> FragileEmbedder:
    return FragileEmbedder()


def make_when_told() -> KeywordEmbedder:
    """The same embedder once the test says so: it creates the file named by
    ``SOLVANE_TEST_LOADING`` and waits for the one named by ``SOLVANE_TEST_GO``, so a test can
    act while the gateway's first load is under way."""
    import os
    import pathlib
    import time

    pathlib.Path(os.environ["SOLVANE_TEST_LOADING"]).touch()
    go = pathlib.Path(os.environ["SOLVANE_TEST_GO"])
    deadline = time.monotonic() + 60
    while not go.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    return KeywordEmbedder()
