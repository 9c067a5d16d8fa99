"""Embedding models by the names users know them, with what it takes to reproduce them.

A checkpoint records the model as its publisher names it. ``KNOWN_MODELS`` says how that
model turns text into a vector (how many tokens it reads, how it pools them, whether it
normalises, what it puts before a query) and, where one is published, which ONNX export of
the same weights ONNX Runtime can run. Both runtimes apply these settings, so the vectors
of one name agree whichever runtime made them. A quantised (int8) export gives other
vectors: it would be another model, so it is never listed under the original's name.
"""

from __future__ import annotations

import dataclasses

POOLINGS = ("mean", "cls")
DEFAULT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"


@dataclasses.dataclass(frozen=True)
class OnnxExport:
    """Where the ONNX export of a model lives: a hub repository (or folder) and its file.

    ``revision`` pins a commit of the repository; None follows its main branch.
    """

    repo: str
    file: str = "onnx/model.onnx"
    revision: str | None = None


@dataclasses.dataclass(frozen=True)
class TextSettings:
    """How a model's token vectors become one vector per text.

    ``max_length``: tokens read, the rest cut (None: the tokenizer file's own limit).
    ``pooling``: "mean" over the attention mask, or "cls" (the first token).
    ``normalize``: scale every vector to unit length, as the model's own pipeline does.
    ``query_prefix``: put before every text, for models trained with one ("query: ").
    """

    max_length: int | None = None
    pooling: str = "mean"
    normalize: bool = True
    query_prefix: str = ""

    def __post_init__(self) -> None:
        if self.pooling not in POOLINGS:
            raise ValueError(f"unknown pooling {self.pooling!r}: expected one of {POOLINGS}")
        if self.max_length is not None and self.max_length < 2:
            raise ValueError(f"max_length must be at least 2, got {self.max_length}")


@dataclasses.dataclass(frozen=True)
class KnownModel:
    settings: TextSettings
    onnx: OnnxExport | None = None


# The settings are the models' own (their sentence-transformers configuration). An export is
# listed only where its vectors were checked against sentence-transformers on the bundled
# prompts; the others run on the embed-torch extra, or on an export the caller names.
KNOWN_MODELS: dict[str, KnownModel] = {
    DEFAULT_MODEL: KnownModel(TextSettings(max_length=256),
                              OnnxExport("Xenova/all-MiniLM-L6-v2")),
    "sentence-transformers/all-MiniLM-L12-v2": KnownModel(TextSettings(max_length=128)),
    "sentence-transformers/all-mpnet-base-v2": KnownModel(TextSettings(max_length=384)),
    "intfloat/e5-small-v2": KnownModel(TextSettings(max_length=512, query_prefix="query: ")),
}


def settings_for(name: str) -> TextSettings | None:
    """The known settings of model ``name``, or None for a model not in the table."""
    known = KNOWN_MODELS.get(name)
    return None if known is None else known.settings


def onnx_export_for(name: str) -> OnnxExport | None:
    """The checked ONNX export of model ``name``, or None."""
    known = KNOWN_MODELS.get(name)
    return None if known is None else known.onnx
