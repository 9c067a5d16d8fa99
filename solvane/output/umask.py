"""The permissions a finished output gets: what the process's umask allows, as for any file
the user makes, not the private ones of the temporary it was staged in."""

from __future__ import annotations

import os


def current_umask() -> int:
    """The process's umask, which can only be read by setting it (and setting it back)."""
    umask = os.umask(0)
    os.umask(umask)
    return umask


def give_usual_permissions(path: str | os.PathLike[str], *, folder: bool = False) -> None:
    """mkstemp and mkdtemp make their results private (0600, 0700); a finished output gets
    0666 (a file) or 0777 (a folder) less the umask."""
    os.chmod(path, (0o777 if folder else 0o666) & ~current_umask())
