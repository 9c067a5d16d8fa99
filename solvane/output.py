"""Writing result files so that a failed command never leaves a partial file behind."""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path

import solvane_core_ext as ext

from solvane.checkpoints import save_checkpoint
from solvane.errors import InputError

CHECKPOINT_SUFFIXES = (".json", ".msgpack", ".bin")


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
    directory = target.parent if str(target.parent) else Path(".")
    if not directory.is_dir():
        raise InputError(f"directory {os.fspath(directory)} does not exist",
                         source=f"{argument} {os.fspath(path)}")
    return target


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
    target = Path(path)
    handle, temporary = tempfile.mkstemp(
        prefix=f".{target.name}.", suffix=target.suffix, dir=target.parent if str(target.parent) else "."
    )
    os.close(handle)
    try:
        write(temporary)
        # mkstemp makes the file private (0600); the result gets the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def write_checkpoint(checkpoint: ext.SolvaneCheckpoint, path: str | os.PathLike[str]) -> None:
    """Writes beside the target and renames it into place: the file appears whole or not at all."""
    write_file(path, lambda temporary: save_checkpoint(checkpoint, temporary))
