"""Progress bars for steps that can take more than a second, quiet when not on a terminal."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import TypeVar

Item = TypeVar("Item")


def progress(
    items: Iterable[Item], description: str, *, total: int | None = None, enabled: bool = True
) -> Iterator[Item]:
    """Yields ``items`` with a bar on standard error when it is a terminal and ``enabled``."""
    if not enabled:
        yield from items
        return
    from tqdm import tqdm

    # disable=None: tqdm turns itself off when standard error is not a terminal.
    yield from tqdm(items, desc=description, total=total, disable=None, leave=False,
                    unit="step", dynamic_ncols=True)
