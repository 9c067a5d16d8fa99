"""Writing checkpoints whole or not at all, with the bytes of the checkpoint's own writers."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from typing import Any

import solvane_core_ext as ext

from solvane.output.files import write_bytes

# The top-level key of a checkpoint file that names the solvane release that wrote it; the
# format's readers ignore keys it does not name.
VERSION_KEY = "solvane_version"


def write_checkpoint(
    checkpoint: ext.SolvaneCheckpoint, path: str | os.PathLike[str], *,
    extra: Mapping[str, Any] | None = None,
) -> None:
    """Writes beside the target and renames it into place: the file appears whole or not at all.

    The bytes are the checkpoint's own writer's (chosen by the name, as load_checkpoint reads
    it); Python writes them, so a full disk is reported with its reason. ``extra`` adds
    top-level keys that the format does not name (such as how training chose its cluster
    count): every reader ignores them, and they are gone once the checkpoint is loaded and
    written again. Every file also records, under ``VERSION_KEY``, the version of this
    package that wrote it.
    """
    from solvane.checkpoints import is_msgpack_path

    extra = {VERSION_KEY: ext.__version__, **(extra or {})}
    if is_msgpack_path(path):
        content = _msgpack_with(checkpoint.to_msgpack_bytes(), extra)
    else:
        text = checkpoint.to_json_string()
        # Raw UTF-8, as the checkpoint's own writer prints it.
        text = json.dumps({**json.loads(text), **extra}, indent=2, allow_nan=False,
                          ensure_ascii=False)
        content = text.encode("utf-8")
    write_bytes(path, content)


def _msgpack_with(content: bytes, extra: Mapping[str, Any]) -> bytes:
    """The MessagePack map ``content`` with the entries of ``extra`` appended; the checkpoint's
    own bytes stay as its writer made them (float32 values stay float32)."""
    import msgpack  # type: ignore[import-untyped]

    first = content[0]
    if 0x80 <= first <= 0x8F:
        count, body = first & 0x0F, content[1:]
    elif first == 0xDE:
        count, body = int.from_bytes(content[1:3], "big"), content[3:]
    elif first == 0xDF:
        count, body = int.from_bytes(content[1:5], "big"), content[5:]
    else:
        raise ValueError("a checkpoint's MessagePack root must be a map")
    count += len(extra)
    header = (bytes([0x80 | count]) if count < 16
              else b"\xde" + count.to_bytes(2, "big") if count < 2**16
              else b"\xdf" + count.to_bytes(4, "big"))
    entries = b"".join(msgpack.packb(key) + msgpack.packb(value) for key, value in extra.items())
    return header + body + entries
