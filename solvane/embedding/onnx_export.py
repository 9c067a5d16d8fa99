"""ONNX exports of sentence-transformers models, for models the hub has no export of.

``export_onnx`` runs the model's transformer once on PyTorch (the embed-export extra, needed
only here) to write ``onnx/model.onnx``, checks that ONNX Runtime's vectors are the
sentence-transformers pipeline's (cosine at least 0.9999 on every check text), quantises the
weights to int8 with ONNX Runtime's dynamic quantisation into ``onnx/model_quantized.onnx``
(not for a model whose int8 export is published: that one keeps the ``:int8`` name),
and writes the tokenizer and a record, ``solvane-export.json``: which model each file holds
(the int8 one under its own name), how it was made, and what the checks measured. The folder
then loads as an export folder, on ONNX Runtime alone.
"""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from solvane.embedding.base import import_or_explain
from solvane.embedding.known_models import (
    FP32_FILE,
    INT8_FILE,
    OnnxExport,
    TextSettings,
    int8_name,
    is_int8,
    onnx_export_for,
    settings_for,
)

EXPORT_RECORD = "solvane-export.json"
EXPORT_EXTRA_HINT = 'install the embed-export extra: pip install "solvane-core[embed-export]"'
OPSET = 17
MIN_COSINE = 0.9999
# Per-channel int8 weights: the setting measured to keep the most of fp32's vectors at the
# same speed as per-tensor.
QUANTIZATION = {"method": "onnxruntime.quantization.quantize_dynamic", "weight_type": "QInt8",
                "per_channel": True, "reduce_range": False}
# Below this mean cosine to fp32 the int8 model is made again with the feed-forward output
# projections left in fp32: their inputs carry the few huge activations that one int8 scale
# per row cannot hold (all-mpnet-base-v2: 0.87 with them quantised, 0.99 without).
MIN_INT8_COSINE = 0.98
# Texts the export is checked on when the caller gives none: short and long, past every known
# model's token limit, with accents and symbols the tokenizer must treat as PyTorch's does.
CHECK_TEXTS = (
    "hey", "How do I sort a list in Python?",
    "Explique-moi la différence entre une liste et un tuple, s'il te plaît.",
    "∑ x² for x in 1..10 = ?  (show the steps)",
    " ".join(["Explain how a hash map resolves collisions and what happens when it grows."] * 60),
)


def folder_models(folder: str | os.PathLike[str]) -> dict[str, str]:
    """The model each ONNX file of an export folder holds, by file; {} for a folder without a
    record (or with one that cannot be read)."""
    try:
        record = json.loads((Path(folder) / EXPORT_RECORD).read_text(encoding="utf-8"))
        files = record["files"]
    except (OSError, ValueError, KeyError, TypeError):
        return {}
    return {str(file): str(entry["model"]) for file, entry in files.items()
            if isinstance(entry, dict) and "model" in entry}


def export_onnx(model: str, output: str | os.PathLike[str], *, revision: str | None = None,
                check_texts: Sequence[str] = CHECK_TEXTS, overwrite: bool = False
                ) -> dict[str, Any]:
    """Exports ``model`` into the folder ``output`` (made whole or not at all); the record.

    Raises ValueError when the export's vectors are not the model's own (the folder is then
    not written), ModuleNotFoundError naming the extra when PyTorch is missing.
    """
    if is_int8(model):
        raise ValueError(f"{model!r} is an int8 name: export the model it was quantised from; "
                         "its int8 file is written beside it")
    from solvane.output import StagedFolder

    torch = import_or_explain("torch", EXPORT_EXTRA_HINT)
    sentence_transformers = import_or_explain("sentence_transformers", EXPORT_EXTRA_HINT)
    import_or_explain("onnx", EXPORT_EXTRA_HINT)
    from solvane.embedding.torch_runtime import SentenceTransformerEmbedder

    reference = SentenceTransformerEmbedder(
        model, revision=revision,
        # Eager attention traces to plain matrix products; the fused kernel's shape checks
        # would be frozen into the graph at the example's length.
        model_kwargs={"attn_implementation": "eager"})
    pipeline = reference.pipeline
    settings = settings_for(model) or _pipeline_settings(pipeline, reference.query_prefix)
    with StagedFolder(output, overwrite=overwrite, argument="--output") as staged:
        inputs = _write_graph(torch, pipeline[0], staged.path / FP32_FILE)
        pipeline[0].tokenizer.save_pretrained(staged.path)
        texts = list(check_texts)
        expected = reference.embed(texts)
        fp32 = _exported_vectors(staged.path, FP32_FILE, model, settings, texts)
        cosine = _cosines(fp32, expected)
        if cosine.min() < MIN_COSINE:
            raise ValueError(f"the ONNX export of {model!r} differs from sentence-transformers "
                             f"(cosine {cosine.min():.6f} < {MIN_COSINE}): not written")
        files: dict[str, Any] = {FP32_FILE: {
            "model": model,
            "min_cosine_to_sentence_transformers": round(float(cosine.min()), 7)}}
        published = onnx_export_for(int8_name(model))
        if published is None:
            files[INT8_FILE] = _write_int8(staged.path, model, settings, texts, fp32)
        record = {
            "model": model,
            "revision": reference.revision,
            "settings": {"max_length": settings.max_length, "pooling": settings.pooling,
                         "normalize": settings.normalize, "query_prefix": settings.query_prefix},
            "files": files,
            # The name X:int8 stays the published export's where there is one: a second,
            # different file under the same name would be two models under one.
            "int8": "written" if published is None else
            f"published as {published.repo}/{published.file}, not made here",
            "inputs": inputs, "opset": OPSET, "check_texts": len(texts),
            "exported_with": {"torch": torch.__version__,
                              "sentence_transformers": sentence_transformers.__version__},
        }
        (staged.path / EXPORT_RECORD).write_text(json.dumps(record, indent=2) + "\n",
                                                 encoding="utf-8")
        staged.commit()
    return record


def _write_int8(folder: Path, model: str, settings: TextSettings, texts: list[str],
               fp32: np.ndarray) -> dict[str, Any]:
    """Quantises the fp32 file beside it; its record entry, with how far it moved."""
    def quantised(excluded: list[str]) -> np.ndarray:
        _quantize(folder / FP32_FILE, folder / INT8_FILE, excluded)
        return _cosines(_exported_vectors(folder, INT8_FILE, int8_name(model), settings, texts),
                        fp32)

    excluded: list[str] = []
    cosine = quantised(excluded)
    whole = float(cosine.mean())
    if whole < MIN_INT8_COSINE:
        excluded = _feed_forward_outputs(folder / FP32_FILE)
        cosine = quantised(excluded)
    entry = {"model": int8_name(model), "quantization": {**QUANTIZATION,
                                                         "nodes_to_exclude": excluded},
             "mean_cosine_to_fp32": round(float(cosine.mean()), 5),
             "min_cosine_to_fp32": round(float(cosine.min()), 5)}
    if excluded:
        entry["mean_cosine_to_fp32_every_matmul_quantised"] = round(whole, 5)
    return entry


def _feed_forward_outputs(path: Path) -> list[str]:
    """The MatMul nodes of each layer's feed-forward output projection (``output/dense``
    outside the attention block), as transformers' exports name them."""
    import onnx

    graph = onnx.load(str(path), load_external_data=False).graph
    return [node.name for node in graph.node if node.op_type == "MatMul"
            and "/output/dense/" in node.name and "/attention/" not in node.name]


def _write_graph(torch: Any, transformer: Any, path: Path) -> list[str]:
    """The transformer as an ONNX graph of token vectors, batch and length left free."""
    path.parent.mkdir(parents=True, exist_ok=True)
    network = transformer.auto_model.eval()
    example = transformer.tokenizer(["an example", "a second, longer example text"],
                                    padding=True, return_tensors="pt")
    names = [n for n in ("input_ids", "attention_mask", "token_type_ids") if n in example]

    class TokenVectors(torch.nn.Module):  # type: ignore[misc]
        def __init__(self) -> None:
            super().__init__()
            self.network = network

        def forward(self, *tensors: Any) -> Any:
            return self.network(**dict(zip(names, tensors))).last_hidden_state

    free = {name: {0: "batch", 1: "tokens"} for name in [*names, "last_hidden_state"]}
    # The tracer warns of every Python branch it freezes; with eager attention and the
    # lengths left free, none of them depends on the example's shape.
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(TokenVectors(), tuple(example[n] for n in names), str(path),
                          input_names=names, output_names=["last_hidden_state"],
                          dynamic_axes=free, opset_version=OPSET, dynamo=False)
    return names


def _quantize(source: Path, target: Path, excluded: list[str]) -> None:
    import logging

    from onnxruntime.quantization import QuantType, quantize_dynamic

    # The quantiser logs advice for static quantisation on every call; it does not apply.
    logging.getLogger().setLevel(max(logging.getLogger().level, logging.ERROR))
    quantize_dynamic(str(source), str(target), weight_type=QuantType.QInt8,
                     per_channel=bool(QUANTIZATION["per_channel"]),
                     reduce_range=bool(QUANTIZATION["reduce_range"]),
                     nodes_to_exclude=excluded)


def _exported_vectors(folder: Path, file: str, name: str, settings: TextSettings,
                      texts: list[str]) -> np.ndarray:
    from solvane.embedding.onnx_runtime import OnnxEmbedder

    return OnnxEmbedder(OnnxExport(str(folder), file), name, settings).embed(texts)


def _cosines(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    cosine: np.ndarray = (a * b).sum(axis=1) / (np.linalg.norm(a, axis=1)
                                               * np.linalg.norm(b, axis=1))
    return cosine


def _pipeline_settings(pipeline: Any, prefix: str) -> TextSettings:
    """The settings of a model the table does not know, read from its own pipeline."""
    pooling = next((m for m in pipeline if type(m).__name__ == "Pooling"), None)
    mode = "cls" if pooling is not None and getattr(pooling, "pooling_mode_cls_token", False) \
        else "mean"
    return TextSettings(max_length=pipeline.max_seq_length, pooling=mode,
                        normalize=any(type(m).__name__ == "Normalize" for m in pipeline),
                        query_prefix=prefix)

