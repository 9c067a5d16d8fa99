"""An output folder that appears whole or not at all, and never mixes two runs.

The parts are written into a hidden folder beside the target, on the same file system, and
the folder is renamed into place only when every part succeeded; a run that fails removes
its folder and leaves the target as it was. A target that already holds files is refused
unless the caller asks to replace it, so parts of an earlier run are never read as this
run's.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Sequence
from pathlib import Path
from types import TracebackType

from solvane.errors import InputError
from solvane.output import check_not_an_input, check_output_path, current_umask


def check_apart(output: str | os.PathLike[str], inputs: Sequence[str | os.PathLike[str] | None],
                *, argument: str) -> None:
    """Refuses an output that is an input, lies inside an input folder, or holds an input."""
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


def check_side_file(path: str | os.PathLike[str], inputs: Sequence[str | os.PathLike[str] | None],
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


def check_target(target: str | os.PathLike[str], *, overwrite: bool, argument: str) -> None:
    """Refuses an output folder that is a file, or holds files unless ``overwrite``."""
    path = Path(target)
    where = f"{argument} {os.fspath(target)}"
    if path.exists() and not path.is_dir():
        raise InputError("is a file, not a folder", source=where)
    if path.is_dir() and any(path.iterdir()) and not overwrite:
        raise InputError("is not empty: pass --overwrite (overwrite=True) to replace it",
                         source=where)
    # The nearest folder that exists must be one: a file on the way makes every part fail.
    ancestor = path.resolve().parent
    while not ancestor.exists():
        ancestor = ancestor.parent
    if not ancestor.is_dir():
        raise InputError(f"cannot be written: {ancestor} is a file", source=where)


class StagedFolder:
    """A folder to fill beside ``target``; :meth:`commit` moves it into place.

    Refused when made, before any work: a target that is a file, a target that holds files
    unless ``overwrite``, and a place where no folder can be made. Used as a context manager,
    the folder is removed when the block fails or ends without a commit.
    """

    def __init__(self, target: str | os.PathLike[str], *, overwrite: bool = False,
                 argument: str = "output") -> None:
        self.target = Path(target)
        where = f"{argument} {os.fspath(target)}"
        check_target(target, overwrite=overwrite, argument=argument)
        parent = self.target.resolve().parent
        try:
            parent.mkdir(parents=True, exist_ok=True)
            self.path = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.", dir=parent))
        except OSError as error:
            raise InputError(f"cannot be written: {error.strerror or error}", source=where) from None
        self._committed = False

    def commit(self) -> None:
        """Puts the filled folder in the target's place (the old target is removed)."""
        # mkdtemp makes the folder private (0700); the result gets the usual permissions.
        os.chmod(self.path, 0o777 & ~current_umask())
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
