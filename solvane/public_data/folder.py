"""Writing a new folder of files whole or not at all."""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Callable
from pathlib import Path

from solvane.errors import InputError
from solvane.output import current_umask


def check_new_folder(path: str | os.PathLike[str], *, argument: str) -> Path:
    """Refuses, before any work, a target that is a file or a folder with files in it."""
    target = Path(path)
    if target.exists() and (not target.is_dir() or any(target.iterdir())):
        what = "a folder that is not empty" if target.is_dir() else "a file"
        raise InputError(f"is {what}: name a new or empty folder", source=f"{argument} {path}")
    if not target.resolve().parent.is_dir():
        raise InputError("is in a folder that does not exist", source=f"{argument} {path}")
    return target


def write_new_folder(path: str | os.PathLike[str], write: Callable[[str], object]) -> None:
    """Has ``write`` fill a folder beside the target, then renames it into place, so the
    target holds every file or none (an empty target folder is replaced)."""
    target = Path(path)
    parent = target.resolve().parent
    try:
        temporary = tempfile.mkdtemp(prefix=f".{target.name}.", dir=parent)
    except OSError as error:
        raise InputError(f"cannot write: {error.strerror or error}", source=os.fspath(path)) from error
    try:
        write(temporary)
        os.chmod(temporary, 0o777 & ~current_umask())
        if target.is_dir():
            target.rmdir()  # empty, as checked before any work
        os.replace(temporary, target)
    except OSError as error:
        shutil.rmtree(temporary, ignore_errors=True)
        raise InputError(f"cannot write: {error.strerror or error}", source=os.fspath(path)) from error
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
