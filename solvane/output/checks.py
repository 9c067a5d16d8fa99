"""The checks every output passes before any work: its name, its place, and that it is no
input, so a refused command has read nothing it did not need and written nothing."""

from __future__ import annotations

import os
import tempfile
from collections.abc import Sequence
from pathlib import Path

from solvane.errors import InputError
from solvane.output.refusals import cannot_write, is_an_input

CHECKPOINT_SUFFIXES = (".json", ".msgpack", ".bin")

Inputs = Sequence[str | os.PathLike[str] | None]


def check_output_path(
    path: str | os.PathLike[str], *, suffixes: Sequence[str], argument: str
) -> Path:
    """Refuses, before any work, an output name with another suffix or in no directory."""
    target = Path(path)
    source = f"{argument} {os.fspath(path)}"
    if target.suffix not in suffixes:
        raise InputError(f"must end in {', '.join(suffixes)} (the suffix picks the format)",
                         source=source)
    check_takes_a_new_file(target, source=source)
    return target


def check_checkpoint_path(path: str | os.PathLike[str], *, argument: str = "--output") -> Path:
    """Refuses, before any work, an output name the loader would not read or cannot be written."""
    return check_output_path(path, suffixes=CHECKPOINT_SUFFIXES, argument=argument)


def check_takes_a_new_file(target: Path, *, source: str) -> None:
    """Refuses a place where no new file can be put: a folder that does not exist, is a file
    or refuses files, and a target that is not a regular file."""
    directory = target.parent if str(target.parent) else Path(".")
    if not directory.exists():
        raise InputError(f"directory {os.fspath(directory)} does not exist", source=source)
    if not directory.is_dir():
        raise InputError(f"{os.fspath(directory)} is a file, not a directory", source=source)
    if target.exists() and not target.is_file():
        # The result is renamed into place: over a device or a folder that would replace it.
        raise InputError("exists and is not a regular file", source=source)
    # A file made and removed now finds permissions or a read-only file system before the
    # work, not after it.
    try:
        with tempfile.TemporaryFile(dir=directory, prefix=".solvane-check."):
            pass
    except OSError as error:
        raise cannot_write(source, error) from error


def check_not_an_input(output: str | os.PathLike[str] | None, inputs: Inputs, *,
                       argument: str) -> None:
    """Refuses, before any work, an output that is the same file or folder as an input.

    Links are resolved first and the files compared by identity, so a symlink, a hard link
    or a second spelling of the path is caught too; inputs that do not exist (yet) cannot be
    overwritten and are skipped.
    """
    if output is None:
        return
    target = Path(output).resolve()
    for given in inputs:
        if given is None or not Path(given).exists():
            continue
        if target == Path(given).resolve() or (target.exists()
                                               and os.path.samefile(target, given)):
            raise is_an_input(output, given, argument=argument)


def check_apart(output: str | os.PathLike[str], inputs: Inputs, *, argument: str) -> None:
    """Refuses an output folder that is an input, lies inside an input folder, or holds an
    input."""
    check_not_an_input(output, inputs, argument=argument)
    target = Path(output).resolve()
    for given in inputs:
        if given is None or not Path(given).exists():
            continue
        source = Path(given).resolve()
        if target in source.parents:
            raise InputError(f"holds the input {os.fspath(given)}: replacing it would destroy "
                             "that input", source=f"{argument} {os.fspath(output)}")
        if source in target.parents:
            raise InputError(f"lies inside the input {os.fspath(given)}: its parts would be "
                             "read as input", source=f"{argument} {os.fspath(output)}")


def check_side_file(path: str | os.PathLike[str], inputs: Inputs,
                    output: str | os.PathLike[str], *, argument: str) -> None:
    """Refuses a side file that is not ``.jsonl``, lies in no folder, is an input, or lies in
    the output folder (which the run replaces)."""
    if Path(output).resolve() == Path(path).resolve():
        raise InputError("is the output folder too", source=f"{argument} {os.fspath(path)}")
    if Path(output).resolve() in Path(path).resolve().parents:
        raise InputError(f"lies inside the output {os.fspath(output)}, which the run replaces",
                         source=f"{argument} {os.fspath(path)}")
    check_output_path(path, suffixes=(".jsonl",), argument=argument)
    check_not_an_input(path, inputs, argument=argument)


def check_new_folder(target: str | os.PathLike[str], *, argument: str,
                     overwrite: bool | None = None) -> Path:
    """Refuses, before any work, an output folder that is a file, one that holds files (unless
    ``overwrite``; None when the caller offers no way to replace it), and one under a file.
    Folders missing on the way are made when it is written."""
    path = Path(target)
    where = f"{argument} {os.fspath(target)}"
    if path.exists() and not path.is_dir():
        raise InputError("is a file, not a folder", source=where)
    if path.is_dir() and any(path.iterdir()) and not overwrite:
        if overwrite is None:
            raise InputError("is not empty: name a new or empty folder", source=where)
        raise InputError("is not empty: pass {option} to replace it", source=where,
                         option="overwrite")
    # The nearest folder that exists must be one: a file on the way makes every part fail.
    ancestor = path.resolve().parent
    while not ancestor.exists():
        ancestor = ancestor.parent
    if not ancestor.is_dir():
        raise cannot_write(where, f"{ancestor} is a file")
    return path
