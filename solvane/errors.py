"""The one exception type for bad user input: it names the file, the row and the column."""

from __future__ import annotations


class InputError(ValueError):
    """Input that cannot be used, refused before any work is done or any file is written.

    ``str(error)`` is one line naming the source (a file name or an argument), the row (or
    prompt id) and the column where they are known, so the command line can print it as is.
    """

    def __init__(
        self,
        message: str,
        *,
        source: str | None = None,
        row: object | None = None,
        column: str | None = None,
    ) -> None:
        self.message = message
        self.source = source
        self.row = row
        self.column = column
        super().__init__(self._one_line())

    def _one_line(self) -> str:
        where = []
        if self.source is not None:
            where.append(str(self.source))
        if self.row is not None:
            where.append(f"row {self.row}")
        if self.column is not None:
            where.append(f"column {self.column!r}")
        prefix = ", ".join(where)
        return f"{prefix}: {self.message}" if prefix else self.message


class ModelUnavailableError(InputError):
    """An embedding model that cannot be had: not downloadable, not in the named folder, or
    needing a runtime that is not installed. One line naming the model and how to provide it."""
