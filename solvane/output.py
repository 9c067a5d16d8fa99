"""Writing result files so that a failed command never leaves a partial file behind.

Every output is checked before any work (its suffix, its folder, that it is no input and no
device), and a failure while writing (a full disk, a folder that refuses the file) is one
[`InputError`][solvane.errors.InputError] naming the file, with the target left as it was.
"""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, TypeVar

import solvane_core_ext as ext

from solvane.checkpoints import is_msgpack_path
from solvane.errors import InputError

CHECKPOINT_SUFFIXES = (".json", ".msgpack", ".bin")
# The top-level key of a checkpoint file that names the solvane release that wrote it; the
# format's readers ignore keys it does not name.
VERSION_KEY = "solvane_version"
_T = TypeVar("_T")


def check_output_path(
    path: str | os.PathLike[str], *, suffixes: Sequence[str], argument: str
) -> Path:
    """Refuses, before any work, an output name with another suffix or in no directory."""
    target = Path(path)
    if target.suffix not in suffixes:
        raise InputError(
            f"must end in {', '.join(suffixes)} (the suffix picks the format)",
            source=f"{argument} {os.fspath(path)}",
        )
    source = f"{argument} {os.fspath(path)}"
    directory = target.parent if str(target.parent) else Path(".")
    if not directory.exists():
        raise InputError(f"directory {os.fspath(directory)} does not exist", source=source)
    if not directory.is_dir():
        raise InputError(f"{os.fspath(directory)} is a file, not a directory", source=source)
    if target.exists() and not target.is_file():
        # The result is renamed into place: over a device or a folder that would replace it.
        raise InputError("exists and is not a regular file", source=source)
    _check_writable(directory, source)
    return target


def _check_writable(directory: Path, source: str) -> None:
    """Creates and removes a file in ``directory``: a folder that refuses files (permissions,
    a read-only file system) is found now, not after the work."""
    try:
        with tempfile.TemporaryFile(dir=directory, prefix=".solvane-check."):
            pass
    except OSError as error:
        raise InputError(f"cannot write to {os.fspath(directory)}: {_reason(error)}",
                         source=source) from error


def _reason(error: OSError) -> str:
    return error.strerror or str(error) or type(error).__name__


def check_checkpoint_path(path: str | os.PathLike[str], *, argument: str = "--output") -> Path:
    """Refuses, before any work, an output name the loader would not read or cannot be written."""
    return check_output_path(path, suffixes=CHECKPOINT_SUFFIXES, argument=argument)


def check_not_an_input(
    output: str | os.PathLike[str] | None,
    inputs: Sequence[str | os.PathLike[str] | None],
    *,
    argument: str,
) -> None:
    """Refuses, before any work, an output that is the same file or folder as an input.

    Links are resolved first, so a symlink or a second spelling of the path is caught too;
    inputs that do not exist (yet) cannot be overwritten and are skipped.
    """
    if output is None:
        return
    target = Path(output).resolve()
    for given in inputs:
        if given is None or not Path(given).exists():
            continue
        source = Path(given).resolve()
        if target == source or (target.exists() and os.path.samefile(target, source)):
            raise InputError(
                f"is the input {os.fspath(given)}: writing it would destroy that file",
                source=f"{argument} {os.fspath(output)}",
            )


def write_file(path: str | os.PathLike[str], write: Callable[[str], object]) -> None:
    """Has ``write`` fill a file beside the target, then renames it into place: the file
    appears whole or not at all."""
    write_files([(path, write)])


def write_files(
    outputs: Sequence[tuple[str | os.PathLike[str], Callable[[str], object]]],
) -> None:
    """Fills every output beside its target first and renames them into place only when all
    were written, so a failure leaves every target as it was, none of them from the new run.

    A failure to write (a full disk, a folder that refuses files) is one InputError naming
    the file; no temporary file stays behind.
    """
    temporaries: list[str] = []
    try:
        for path, write in outputs:
            temporaries.append(_temporary_beside(path))
            _fill(path, temporaries[-1], write)
        for (path, _), temporary in zip(outputs, temporaries):
            _guard(path, lambda: os.replace(temporary, path))
        temporaries.clear()
    finally:
        for temporary in temporaries:
            if os.path.exists(temporary):
                os.unlink(temporary)


def _temporary_beside(path: str | os.PathLike[str]) -> str:
    target = Path(path)

    def make() -> str:
        handle, temporary = tempfile.mkstemp(
            prefix=f".{target.name}.", suffix=target.suffix,
            dir=target.parent if str(target.parent) else ".",
        )
        os.close(handle)
        return temporary

    return _guard(path, make)


def _fill(path: str | os.PathLike[str], temporary: str, write: Callable[[str], object]) -> None:
    def fill() -> None:
        write(temporary)
        # mkstemp makes the file private (0600); the result gets the usual permissions.
        os.chmod(temporary, 0o666 & ~current_umask())

    _guard(path, fill)


def current_umask() -> int:
    """The process's umask, which can only be read by setting it (and setting it back)."""
    umask = os.umask(0)
    os.umask(umask)
    return umask


def _guard(path: str | os.PathLike[str], step: Callable[[], _T]) -> _T:
    """Runs one step of writing ``path``; an OSError becomes one InputError naming it."""
    try:
        return step()
    except OSError as error:
        raise InputError(f"cannot write: {_reason(error)}", source=os.fspath(path)) from error


def write_bytes(path: str | os.PathLike[str], content: bytes) -> None:
    """Writes ``content`` whole or not at all (see [`write_file`][solvane.output.write_file])."""
    write_file(path, lambda temporary: Path(temporary).write_bytes(content))


def write_text(path: str | os.PathLike[str], content: str) -> None:
    """Writes ``content`` as UTF-8, whole or not at all (see
    [`write_file`][solvane.output.write_file])."""
    write_bytes(path, content.encode("utf-8"))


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
    extra = {VERSION_KEY: ext.__version__, **(extra or {})}
    if is_msgpack_path(path):
        content = _msgpack_with(checkpoint.to_msgpack_bytes(), extra)
    else:
        text = checkpoint.to_json_string()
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
