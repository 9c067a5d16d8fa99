"""Embedding models by the names users know them, with what it takes to reproduce them.

A checkpoint records the model as its publisher names it. ``KNOWN_MODELS`` says how that
model turns text into a vector (how many tokens it reads, how it pools them, whether it
normalises, what it puts before a query) and, where one is published, which ONNX export of
the same weights ONNX Runtime can run. Both runtimes apply these settings, so the vectors
of one name agree whichever runtime made them. A quantised (int8) export gives other
vectors: it is another model, so it is listed under a name of its own, the original's with
``:int8`` after it, and a checkpoint trained on one refuses the other.
"""

from __future__ import annotations

import dataclasses

POOLINGS = ("mean", "cls")
DEFAULT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
# The qualifier of a model's int8 export, and where an export folder keeps each file (the
# layout of the hub's ONNX exports, which ``solvane embed --export-onnx`` writes too).
INT8_QUALIFIER = ":int8"
FP32_FILE = "onnx/model.onnx"
INT8_FILE = "onnx/model_quantized.onnx"


@dataclasses.dataclass(frozen=True)
class OnnxExport:
    """Where the ONNX export of a model lives: a hub repository (or folder) and its file.

    ``revision`` pins a commit of the repository; None follows its main branch.
    """

    repo: str
    file: str = FP32_FILE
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


def int8_name(name: str) -> str:
    """The name of the int8 export of model ``name``."""
    return name + INT8_QUALIFIER


def is_int8(name: str) -> bool:
    return name.endswith(INT8_QUALIFIER)


def full_precision_name(name: str) -> str:
    """The model an int8 name was quantised from (any other name as it is)."""
    return name[:-len(INT8_QUALIFIER)] if is_int8(name) else name


def _with_int8(models: dict[str, KnownModel],
               published_int8: dict[str, OnnxExport]) -> dict[str, KnownModel]:
    table = dict(models)
    for name, known in models.items():
        table[int8_name(name)] = KnownModel(known.settings, published_int8.get(name))
    return table


# The settings are the models' own (their sentence-transformers configuration), and an int8
# export reads text as its original does. An export is listed only where its vectors were
# checked: fp32 against sentence-transformers on the bundled prompts, a published int8 one
# against fp32. The others run on an export made with ``solvane embed --export-onnx`` (given
# as a folder), or on the embed-torch extra for fp32.
KNOWN_MODELS: dict[str, KnownModel] = _with_int8({
    DEFAULT_MODEL: KnownModel(TextSettings(max_length=256),
                              OnnxExport("Xenova/all-MiniLM-L6-v2")),
    "sentence-transformers/all-MiniLM-L12-v2": KnownModel(TextSettings(max_length=128)),
    "sentence-transformers/all-mpnet-base-v2": KnownModel(TextSettings(max_length=384)),
    "intfloat/e5-small-v2": KnownModel(TextSettings(max_length=512, query_prefix="query: ")),
}, published_int8={DEFAULT_MODEL: OnnxExport("Xenova/all-MiniLM-L6-v2", INT8_FILE)})


def settings_for(name: str) -> TextSettings | None:
    """The known settings of model ``name``, or None for a model not in the table."""
    known = KNOWN_MODELS.get(name)
    return None if known is None else known.settings


def onnx_export_for(name: str) -> OnnxExport | None:
    """The checked ONNX export of model ``name``, or None."""
    known = KNOWN_MODELS.get(name)
    return None if known is None else known.onnx


def onnx_file_for(name: str) -> str:
    """The file of an export folder that holds model ``name``: the int8 one for an int8 name."""
    return INT8_FILE if is_int8(name) else FP32_FILE
