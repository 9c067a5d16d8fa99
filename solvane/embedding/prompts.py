"""Prompts files in, stamped embeddings files out: what ``solvane embed`` and
``solvane.embed`` do."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from solvane.embedding.base import DEFAULT_BATCH_SIZE, Embedder, embed_texts
from solvane.embedding.known_models import DEFAULT_MODEL
from solvane.embedding.loading import load_embedder
from solvane.embedding.record import (
    EmbeddingRecord,
    npy_record_text,
    parquet_metadata,
    record_of,
    sidecar_path,
)
from solvane.errors import InputError

PROMPT_SUFFIXES = (".jsonl", ".csv", ".parquet")
OUTPUT_SUFFIXES = (".parquet", ".npy")
# Text files are checked for UTF-8 this many bytes at a time.
_UTF8_BLOCK = 1 << 20


@dataclasses.dataclass(frozen=True)
class EmbeddedPrompts:
    """Prompt ids, one embedding row per prompt (float32), and the record of the embedder.

    ``n_empty_skipped``: empty or whitespace-only texts left out (``skip_empty``);
    ``n_at_limit``: texts that fill the model's token limit, the longer of them cut to it
    (None where the embedder cannot tell).
    """

    prompt_ids: list[str]
    embeddings: npt.NDArray[np.float32]
    record: EmbeddingRecord
    n_empty_skipped: int = 0
    n_at_limit: int | None = None


def read_prompts(path: str | os.PathLike[str]) -> tuple[list[str], list[str]]:
    """Prompt ids and texts from JSON Lines, CSV or Parquet with ``prompt_id`` and ``text``.

    Refused in one line: a missing column, a missing, empty or duplicate id, a missing text.
    """
    from solvane.tables.columns import (
        check_unique,
        checked_suffix,
        id_list,
        read_table,
        require_columns,
    )

    source = os.fspath(path)
    suffix = checked_suffix(path, PROMPT_SUFFIXES, "a prompts file")
    if suffix != ".parquet":
        check_utf8(source, header_lines=1 if suffix == ".csv" else 0)
    table = read_table(path, suffix)
    require_columns(table, ("prompt_id", "text"), source)
    prompt_ids = id_list(table, "prompt_id", source)
    check_unique(prompt_ids, source, "prompt_id", "prompt id")
    texts = table.column("text").to_pylist()
    for row, text in enumerate(texts, start=1):
        if not isinstance(text, str):
            raise InputError("must be text" if text is not None else "missing value",
                             source=source, row=row, column="text")
    if not texts:
        raise InputError("holds no prompts", source=source)
    return prompt_ids, texts


def check_utf8(path: str, *, header_lines: int = 0) -> None:
    """Refuses a text file that is not UTF-8, naming the row and line of the first bad byte
    (``header_lines`` are not rows)."""
    import codecs

    decoder = codecs.getincrementaldecoder("utf-8")()
    line = 1
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(_UTF8_BLOCK), b""):
                try:
                    decoder.decode(block)
                except UnicodeDecodeError as error:
                    line += block.count(b"\n", 0, error.start)
                    raise _not_utf8(path, line, header_lines) from None
                line += block.count(b"\n")
            decoder.decode(b"", final=True)
    except UnicodeDecodeError:
        raise _not_utf8(path, line, header_lines) from None
    except OSError:
        return  # the reader says why it cannot be read


def _not_utf8(path: str, line: int, header_lines: int) -> InputError:
    row = line - header_lines
    return InputError(f"not UTF-8 (line {line}): save the file as UTF-8", source=path,
                      row=row if row >= 1 else None)


def empty_rows(texts: Sequence[str]) -> list[int]:
    """Indices of the texts that are empty or only whitespace."""
    return [i for i, text in enumerate(texts) if not text.strip()]


def embed(
    prompts: str | os.PathLike[str] | Sequence[str],
    *,
    model: str = DEFAULT_MODEL,
    embedder: Embedder | None = None,
    output: str | os.PathLike[str] | None = None,
    prompt_ids: Sequence[str] | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    threads: int | None = None,
    progress: bool = True,
    skip_empty: bool = False,
) -> EmbeddedPrompts:
    """Embeds a prompts file (or a list of texts with ``prompt_ids``, by default "0", "1",
    ...) and optionally writes the embeddings.

    ``model``: the model by name, loaded with ``load_embedder`` (ONNX Runtime by default);
    ``embedder``: an embedder already loaded, used in its place. ``output``: a ``.parquet``
    file (columns prompt_id and embedding, the record in its metadata) or a ``.npy`` file
    (row i = the i-th prompt, the record and every row's prompt id in ``FILE.npy.json``),
    written only once every prompt is embedded.

    An empty or whitespace-only text is refused (InputError naming its row): its vector
    would say nothing of a prompt, yet train a cluster like any other, and it is most often
    a wrong column or a broken export. ``skip_empty`` leaves such prompts out instead.
    """
    if isinstance(prompts, (str, os.PathLike)):
        if prompt_ids is not None:
            raise ValueError("prompt_ids come from the prompts file; give them with texts only")
        prompt_ids, texts = read_prompts(prompts)
    else:
        texts = list(prompts)
        prompt_ids = [str(i) for i in range(len(texts))] if prompt_ids is None else [
            str(i) for i in prompt_ids]
        if len(prompt_ids) != len(texts):
            raise ValueError(f"{len(prompt_ids)} prompt ids for {len(texts)} texts")
    if output is not None and Path(output).suffix.lower() not in OUTPUT_SUFFIXES:
        raise InputError(f"must end in one of {', '.join(OUTPUT_SUFFIXES)}",
                         source=os.fspath(output))
    prompt_ids, texts, n_empty = without_empty(
        list(prompt_ids), list(texts), skip_empty,
        os.fspath(prompts) if isinstance(prompts, (str, os.PathLike)) else "texts")
    used = embedder or load_embedder(model, threads=threads, batch_size=batch_size)
    rows = np.asarray(embed_texts(used, texts, batch_size=batch_size, progress=progress),
                      dtype=np.float32)
    counter = getattr(used, "count_at_limit", None)
    result = EmbeddedPrompts(prompt_ids, rows, record_of(used, rows.shape[1]),
                             n_empty_skipped=n_empty,
                             n_at_limit=None if counter is None else counter(texts))
    if output is not None:
        write_embeddings(result, output)
    return result


def without_empty(prompt_ids: list[str], texts: list[str], skip: bool,
                  source: str) -> tuple[list[str], list[str], int]:
    """The prompts without empty texts and how many were left out; refused (naming the
    first) unless ``skip``."""
    empty = empty_rows(texts)
    if not empty:
        return prompt_ids, texts, 0
    if not skip:
        others = f" (and {len(empty) - 1} more)" if len(empty) > 1 else ""
        raise InputError(f"empty text{others}: fix the file, or pass --skip-empty "
                         "(skip_empty=True) to leave such prompts out", source=source,
                         row=empty[0] + 1, column="text")
    if len(empty) == len(texts):
        raise InputError("every text is empty", source=source)
    kept = sorted(set(range(len(texts))) - set(empty))
    return [prompt_ids[i] for i in kept], [texts[i] for i in kept], len(empty)


def write_embeddings(embedded: EmbeddedPrompts, output: str | os.PathLike[str]) -> None:
    """Writes ``embedded`` with its record, whole or not at all: a ``.npy`` and its record
    together, so new vectors never stand beside the record of earlier ones."""
    from solvane.output import text_writer, write_file, write_files

    if Path(output).suffix.lower() == ".npy":
        record = npy_record_text(embedded.record, embedded.prompt_ids)
        write_files([(output, lambda path: _save_npy(path, embedded.embeddings)),
                     (sidecar_path(output), text_writer(record))])
        return
    write_file(output, lambda path: _write_parquet(path, embedded))


def _save_npy(path: str, rows: npt.NDArray[np.float32]) -> None:
    # A file object: np.save given a name would append ".npy" to a temporary one.
    with open(path, "wb") as file:
        np.save(file, rows, allow_pickle=False)


def _write_parquet(path: str, embedded: EmbeddedPrompts) -> Any:
    import pyarrow as pa
    import pyarrow.parquet as pq

    dimension = embedded.embeddings.shape[1]
    values = pa.array(embedded.embeddings.reshape(-1), type=pa.float32())
    column = pa.FixedSizeListArray.from_arrays(values, dimension)
    table = pa.table({"prompt_id": pa.array(embedded.prompt_ids, type=pa.string()),
                      "embedding": column.cast(pa.list_(pa.float32()))})
    table = table.replace_schema_metadata(parquet_metadata(embedded.record))
    pq.write_table(table, path)
