"""Writing files whole or not at all: each is filled beside its target and renamed into place."""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TypeVar

from solvane.output.refusals import cannot_write
from solvane.output.umask import give_usual_permissions

_T = TypeVar("_T")


def write_file(path: str | os.PathLike[str], write: Callable[[str], object]) -> None:
    """Has ``write`` fill a file beside the target, then renames it into place: the file
    appears whole or not at all."""
    write_files([(path, write)])


def write_files(
    outputs: Sequence[tuple[str | os.PathLike[str], Callable[[str], object]]],
) -> None:
    """Fills every output beside its target first and renames them into place only when all
    were written, so a failure while writing leaves every target as it was, none of them from
    the new run.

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


def write_bytes(path: str | os.PathLike[str], content: bytes) -> None:
    """Writes ``content`` whole or not at all (see [`write_file`][solvane.output.write_file])."""
    write_file(path, bytes_writer(content))


def write_text(path: str | os.PathLike[str], content: str) -> None:
    """Writes ``content`` as UTF-8, whole or not at all (see
    [`write_file`][solvane.output.write_file])."""
    write_file(path, text_writer(content))


def bytes_writer(content: bytes) -> Callable[[str], object]:
    """A ``write`` for [`write_files`][solvane.output.write_files] that writes ``content``."""
    return lambda temporary: Path(temporary).write_bytes(content)


def text_writer(content: str) -> Callable[[str], object]:
    """A ``write`` for [`write_files`][solvane.output.write_files] that writes ``content`` as
    UTF-8."""
    return bytes_writer(content.encode("utf-8"))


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
        give_usual_permissions(temporary)

    _guard(path, fill)


def _guard(path: str | os.PathLike[str], step: Callable[[], _T]) -> _T:
    """Runs one step of writing ``path``; an OSError becomes one InputError naming it."""
    try:
        return step()
    except OSError as error:
        raise cannot_write(path, error) from error
