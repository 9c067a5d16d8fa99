"""Output folders that appear whole or not at all, and never mix two runs.

The files are written into a hidden folder beside the target, on the same file system, and
the folder is renamed into place only when everything in it succeeded; a run that fails
removes its folder and leaves the target as it was. A target that already holds files is
refused unless the caller asks to replace it, so files of an earlier run are never read as
this run's.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Callable
from pathlib import Path
from types import TracebackType

from solvane.output.checks import check_new_folder
from solvane.output.refusals import cannot_write
from solvane.output.umask import give_usual_permissions


class StagedFolder:
    """A folder to fill beside ``target``; :meth:`commit` moves it into place.

    Refused when made, before any work: a target that is a file, a target that holds files
    unless ``overwrite`` (None: the caller offers no way to replace one), and a place where
    no folder can be made. Used as a context manager, the folder is removed when the block
    fails or ends without a commit.
    """

    def __init__(self, target: str | os.PathLike[str], *, overwrite: bool | None = False,
                 argument: str = "output") -> None:
        self.target = Path(target)
        where = f"{argument} {os.fspath(target)}"
        check_new_folder(target, overwrite=overwrite, argument=argument)
        parent = self.target.resolve().parent
        try:
            parent.mkdir(parents=True, exist_ok=True)
            self.path = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.", dir=parent))
        except OSError as error:
            raise cannot_write(where, error) from None
        self._committed = False

    def commit(self) -> None:
        """Puts the filled folder in the target's place (the old target is removed)."""
        give_usual_permissions(self.path, folder=True)
        old = None
        if self.target.exists():
            old = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.old.", dir=self.path.parent))
            os.replace(self.target, old)
        try:
            os.replace(self.path, self.target)
        except OSError:
            if old is not None:
                os.replace(old, self.target)
            raise
        self._committed = True
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)

    @property
    def stop_marker(self) -> Path:
        """A file whose presence tells the tasks still writing here to stop: a stat is all
        a task pays per batch, on every worker of a shared file system."""
        return self.path / ".stop"

    def stop(self) -> None:
        self.stop_marker.touch()

    def discard(self) -> None:
        if not self._committed:
            shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self) -> StagedFolder:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.discard()


def write_new_folder(path: str | os.PathLike[str], write: Callable[[str], object], *,
                     argument: str = "output") -> None:
    """Has ``write`` fill a folder beside the target, then puts it in place, so the target
    holds every file or none. The target must be new or empty."""
    with StagedFolder(path, overwrite=None, argument=argument) as staged:
        try:
            write(os.fspath(staged.path))
            staged.commit()
        except OSError as error:
            raise cannot_write(path, error) from error
