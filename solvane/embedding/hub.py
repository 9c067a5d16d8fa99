"""Files of a model from the Hugging Face hub, and why a download failed, in one line.

The hub client reports every failure to fetch a file the same way ("check your connection")
although the hub answered: a name it does not hold, a revision the repository does not have,
a file the repository does not hold. Once the client has failed, the hub is asked the plainer
questions (does the repository exist, does the revision), so the message names the real cause,
and says the hub cannot be reached only when it did not answer at all.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from solvane.embedding.base import EMBED_EXTRA_HINT, import_or_explain

# HTTP answers by which the hub says it does not hold (or will not give) a repository.
_NOT_THERE = (401, 403, 404)


def download(repo: str, files: tuple[str, ...],
             revision: str | None) -> tuple[list[str], str | None]:
    """The local paths of ``files`` of hub repository ``repo`` and the commit they came from.

    Raises LookupError whose message is the cause in a few words (see ``failure_reason``).
    """
    hub = import_or_explain("huggingface_hub", EMBED_EXTRA_HINT)
    paths = []
    # The client configures its loggers when its modules first load, lazily: load them now,
    # so the level set below is not reset by that.
    hub.hf_hub_download, hub.HfApi  # noqa: B018
    with _quiet_retries():
        for file in files:
            try:
                paths.append(hub.hf_hub_download(repo, file, revision=revision))
            except Exception as error:  # the hub client raises many types; the cause is asked
                raise LookupError(failure_reason(error, repo, revision, file)) from error
    return paths, snapshot_commit(paths[0]) or revision


@contextlib.contextmanager
def _quiet_retries() -> Iterator[None]:
    """Keeps the hub client's warning per retry off standard error: the one line that
    follows a failure says it all."""
    logger = logging.getLogger("huggingface_hub")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        logger.setLevel(level)


def failure_reason(error: BaseException, repo: str, revision: str | None,
                   file: str | None = None) -> str:
    """What stopped a download from ``repo``: no such model, no such revision, no such file,
    or the hub cannot be reached, as the hub itself tells when asked."""
    if http_status(error) is None:
        return f"the Hugging Face hub cannot be reached ({first_line(root_cause(error))})"
    hub = import_or_explain("huggingface_hub", EMBED_EXTRA_HINT)
    api = hub.HfApi()
    try:
        api.model_info(repo)
    except Exception as probe_error:  # noqa: BLE001 - classified below
        status = http_status(probe_error)
        if status is None:
            return ("the Hugging Face hub cannot be reached "
                    f"({first_line(root_cause(probe_error))})")
        if status in _NOT_THERE:
            return f"the Hugging Face hub has no model {repo!r}"
        return f"the Hugging Face hub answered {status}: {first_line(error)}"
    if revision is not None:
        try:
            api.model_info(repo, revision=revision)
        except Exception as probe_error:  # noqa: BLE001
            if http_status(probe_error) in _NOT_THERE:
                return f"{repo} has no revision {revision!r}"
    if file is not None:
        return f"{repo} holds no file {file}"
    return first_line(error)


def http_status(error: BaseException) -> int | None:
    """The HTTP status of the first answer in the error's chain; None when nothing answered."""
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        response: Any = getattr(current, "response", None)
        status = getattr(response, "status_code", None)
        if isinstance(status, int):
            return status
        current = current.__cause__ or current.__context__
    return None


def root_cause(error: BaseException) -> BaseException:
    """The first error of the chain (a refused connection, a timeout), not its wrappers."""
    seen = {id(error)}
    while (error.__cause__ or error.__context__) is not None:
        error = error.__cause__ or error.__context__  # type: ignore[assignment]
        if id(error) in seen:
            break
        seen.add(id(error))
    return error


def snapshot_commit(path: str) -> str | None:
    """The commit of a file in the hub cache, which keeps it under snapshots/<commit>/."""
    parts = Path(path).parts
    if "snapshots" in parts and parts.index("snapshots") + 1 < len(parts):
        return parts[parts.index("snapshots") + 1]
    return None


def first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
