"""The one exception type for bad user input: it names the file, the row and the column."""

from __future__ import annotations


class InputError(ValueError):
    """Input that cannot be used, refused before any work is done or any file is written.

    ``str(error)`` is one line naming the source (a file name or an argument), the row (or
    prompt id) and the column where they are known, so the command line can print it as is.

    A message that tells the caller to turn an option on says ``{option}`` where the option
    goes and names it in ``option`` (its Python keyword, e.g. "overwrite"): ``str(error)``
    reads "overwrite=True" there, [`for_command_line`][solvane.errors.InputError.for_command_line]
    the flag "--overwrite", so each reader is told what they can type.
    """

    def __init__(
        self,
        message: str,
        *,
        source: str | None = None,
        row: object | None = None,
        column: str | None = None,
        option: str | None = None,
    ) -> None:
        self.message = message
        self.source = source
        self.row = row
        self.column = column
        self.option = option
        super().__init__(self._one_line(f"{option}=True"))

    def for_command_line(self) -> str:
        """The message with the option spelled as the command line's flag."""
        if self.option is None:
            return str(self)
        return self._one_line("--" + self.option.replace("_", "-"))

    def _one_line(self, option: str) -> str:
        where = []
        if self.source is not None:
            where.append(str(self.source))
        if self.row is not None:
            where.append(f"row {self.row}")
        if self.column is not None:
            where.append(f"column {self.column!r}")
        prefix = ", ".join(where)
        # Replaced, not formatted: the rest of the message may quote braces from the input.
        message = self.message.replace("{option}", option) if self.option else self.message
        return f"{prefix}: {message}" if prefix else message


class ModelUnavailableError(InputError):
    """An embedding model that cannot be had: not downloadable, not in the named folder, or
    needing a runtime that is not installed. One line naming the model and how to provide it."""
