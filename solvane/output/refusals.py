"""The words of every refusal to write: one phrasing per cause, for files and folders alike."""

from __future__ import annotations

import os

from solvane.errors import InputError


def reason(error: OSError) -> str:
    """What the operating system said, without its error number and file name."""
    return error.strerror or str(error) or type(error).__name__


def cannot_write(source: str | os.PathLike[str], why: OSError | str) -> InputError:
    """The refusal of an output that the file system would not take."""
    text = reason(why) if isinstance(why, OSError) else why
    return InputError(f"cannot write: {text}", source=os.fspath(source))


def is_an_input(output: str | os.PathLike[str], given: str | os.PathLike[str], *,
                argument: str) -> InputError:
    return InputError(f"is the input {os.fspath(given)}: writing it would destroy that file",
                      source=f"{argument} {os.fspath(output)}")
