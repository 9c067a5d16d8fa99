"""The gateway's YAML file as frozen dataclasses, ``${NAME}`` resolved from the environment.

Secrets live in the environment only: the file names the variable, and a variable that is
not set is an error rather than an empty key (an empty client-key list would switch off
authentication without a word). Every refusal is one line naming the key, as
``gateway.yaml: upstreams.openai/gpt-4o.timeout_s: must be a positive number, got 'soon'``.
"""

from __future__ import annotations

import dataclasses
import difflib
import math
import os
import re
from collections.abc import Mapping
from typing import Any

from solvane.checks import finite_cost_bias

_VARIABLE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
# How alike a key must be to an expected one to be named as what was meant.
_KEY_SIMILARITY = 0.6


class ConfigError(ValueError):
    """A gateway file that cannot be used, with the key at fault in its one-line message."""


@dataclasses.dataclass(frozen=True)
class OutOfDistributionSection:
    above: float = 0.95
    route_to: str | None = None


@dataclasses.dataclass(frozen=True)
class RouterSection:
    alias: str = "solvane"
    cost_bias: float = 0.5
    max_attempts: int = 3
    # An upstream cools down when, over the last cooldown_window_s, at least
    # cooldown_failures of its calls failed and they were at least cooldown_failure_rate of
    # them; it is then tried only after every healthy one, for cooldown_s.
    cooldown_failures: int = 3
    cooldown_failure_rate: float = 0.5
    cooldown_window_s: float = 30.0
    cooldown_s: float = 30.0
    # The share of routed requests sent to another eligible model than the top one.
    explore: float = 0.0
    # Beyond this quantile of the checkpoint's held-out distances a prompt is out of
    # distribution; route_to is "best", a model id, or None to flag only.
    out_of_distribution: OutOfDistributionSection | None = None


@dataclasses.dataclass(frozen=True)
class Upstream:
    model_id: str
    base_url: str
    # Never shown: not in repr, logs, errors or responses.
    api_key: str | None = dataclasses.field(default=None, repr=False)
    model: str = ""
    # To the answer's first byte, and the longest pause between its chunks after that.
    timeout_s: float = 60.0
    connect_timeout_s: float = 10.0
    # To the answer's status and headers; timeout_s when not given.
    first_byte_timeout_s: float | None = None
    # From sending the request to the answer's last byte, a stream's end included.
    total_timeout_s: float = 600.0

    @property
    def first_byte_s(self) -> float:
        return self.timeout_s if self.first_byte_timeout_s is None else self.first_byte_timeout_s

    @property
    def chat_url(self) -> str:
        return self.base_url.rstrip("/") + "/chat/completions"


@dataclasses.dataclass(frozen=True)
class AuthSection:
    api_keys: tuple[str, ...] = dataclasses.field(default=(), repr=False)


@dataclasses.dataclass(frozen=True)
class LimitsSection:
    max_body_bytes: int = 1_048_576
    max_in_flight: int = 256
    # The time a client has for its headers, and again for its body.
    read_timeout_s: float = 5.0
    max_header_bytes: int = 65_536
    max_headers: int = 100
    max_upstream_bytes: int = 16_777_216


@dataclasses.dataclass(frozen=True)
class EmbeddingSection:
    # A model name or local path (default: the checkpoint's embedding model), or
    # "package.module:function" returning an embedder object or a callable texts -> array.
    model: str | None = None
    factory: str | None = None
    embedding_model: str | None = None
    allow_model_mismatch: bool = False
    trust_remote_code: bool = False
    max_batch: int = 64
    # Threads of the model's runtime in each worker; by default the worker's share of the CPUs,
    # since every worker embeds at once and more threads than cores only queue.
    threads: int | None = None
    # Texts whose embeddings each worker keeps (least recently used dropped first): a repeated
    # prompt skips the model. About 2 KB each at 384 dimensions; 0 turns the cache off.
    cache_size: int = 4096


@dataclasses.dataclass(frozen=True)
class LoggingSection:
    # Prompt text goes into the request log only when the operator asks for it.
    prompts: bool = False
    # One JSON line per routed request, in a file per worker beside this path; embeddings in
    # it only when asked for (they are what --new-clusters needs, and they are large).
    decisions: str | None = None
    embeddings: bool = False
    decisions_max_bytes: int = 100 * 1024 * 1024


@dataclasses.dataclass(frozen=True)
class FeedbackSection:
    # Where POST /v1/feedback appends its records (a file per worker beside this path).
    path: str | None = None
    max_bytes: int = 100 * 1024 * 1024
    # The key decision ids are signed with; by default one made at start, so ids from before
    # a restart, or from another instance, count as unknown.
    id_key: str | None = dataclasses.field(default=None, repr=False)


@dataclasses.dataclass(frozen=True)
class GatewayConfig:
    router: RouterSection
    upstreams: Mapping[str, Upstream]
    auth: AuthSection
    limits: LimitsSection
    embedding: EmbeddingSection
    logging: LoggingSection
    feedback: FeedbackSection = FeedbackSection()
    source: str = "gateway.yaml"


def read_config(path: str | os.PathLike[str], environ: Mapping[str, str] | None = None
                ) -> GatewayConfig:
    """The gateway file at ``path``; raises ConfigError naming the key at fault."""
    import yaml

    source = os.fspath(path)
    try:
        with open(source, encoding="utf-8") as file:
            document = yaml.load(file, Loader=_loader_without_aliases())
    except OSError as error:
        raise ConfigError(f"{source}: {error.strerror}") from None
    except _AliasRefused as error:
        raise ConfigError(f"{source}: {error}") from None
    except yaml.YAMLError as error:
        raise ConfigError(f"{source}: not valid YAML: {' '.join(str(error).split())}") from None
    return parse_config(document, source, os.environ if environ is None else environ)


class _AliasRefused(Exception):
    pass


def _loader_without_aliases() -> Any:
    """PyYAML's safe loader refusing ``*alias``: a few lines of nested aliases expand to
    gigabytes, and a gateway file has no need for them."""
    import yaml

    class Loader(yaml.SafeLoader):
        def compose_node(self, parent: Any, index: Any) -> Any:
            if self.check_event(yaml.AliasEvent):
                event = self.peek_event()  # type: ignore[no-untyped-call]
                raise _AliasRefused(f"line {event.start_mark.line + 1}: YAML aliases "
                                    f"(*{event.anchor}) are not allowed")
            return super().compose_node(parent, index)

    return Loader


def unknown_key_message(where: str, allowed: tuple[str, ...]) -> str:
    """The refusal of the key at ``where`` (its last dotted part), naming the closest of
    ``allowed``, or all of them when none is close."""
    name = where.rsplit(".", 1)[-1]
    closest = difflib.get_close_matches(name, allowed, n=1, cutoff=_KEY_SIMILARITY)
    if closest:
        return f"{where}: unknown key; did you mean {closest[0]}?"
    return f"{where}: unknown key; expected one of: {', '.join(allowed)}"


def parse_config(document: Any, source: str, environ: Mapping[str, str]) -> GatewayConfig:
    """The gateway configuration from a parsed YAML document."""
    reader = _Reader(source, environ)
    top = reader.mapping(document if document is not None else {}, "")
    reader.only(top, "", ("router", "upstreams", "auth", "limits", "embedding", "logging",
                          "feedback"))
    router = _router(reader, reader.mapping(top.get("router", {}), "router"))
    upstreams_doc = reader.mapping(top.get("upstreams", {}), "upstreams")
    if not upstreams_doc:
        raise ConfigError(f"{source}: upstreams: name at least one upstream")
    upstreams = {str(model_id): _upstream(reader, str(model_id), value)
                 for model_id, value in upstreams_doc.items()}
    auth_doc = reader.mapping(top.get("auth", {}), "auth")
    reader.only(auth_doc, "auth", ("api_keys",))
    keys: tuple[str, ...] = ()
    if "api_keys" in auth_doc:
        raw = reader.text(auth_doc["api_keys"], "auth.api_keys", secret=True)
        keys = tuple(key for key in (part.strip() for part in raw.split(",")) if key)
        if not keys:
            raise ConfigError(f"{source}: auth.api_keys: is empty; leave the key out for no "
                              "client authentication")
    limits = _limits(reader, reader.mapping(top.get("limits", {}), "limits"))
    return GatewayConfig(router=router, upstreams=upstreams, auth=AuthSection(keys),
                         limits=limits,
                         embedding=_embedding(reader, reader.mapping(top.get("embedding", {}),
                                                                     "embedding")),
                         logging=_logging(reader, reader.mapping(top.get("logging", {}),
                                                                 "logging")),
                         feedback=_feedback(reader, reader.mapping(top.get("feedback", {}),
                                                                   "feedback")),
                         source=source)


def _limits(reader: _Reader, doc: Mapping[str, Any]) -> LimitsSection:
    counts = ("max_body_bytes", "max_in_flight", "max_header_bytes", "max_headers",
              "max_upstream_bytes")
    reader.only(doc, "limits", (*counts, "read_timeout_s"))
    return LimitsSection(
        **{name: reader.positive_int(doc, f"limits.{name}", getattr(LimitsSection, name))
           for name in counts},
        read_timeout_s=reader.seconds(doc, "limits.read_timeout_s",
                                      LimitsSection.read_timeout_s))


def _router(reader: _Reader, doc: Mapping[str, Any]) -> RouterSection:
    reader.only(doc, "router", ("alias", "cost_bias", "max_attempts", "cooldown_failures",
                                "cooldown_failure_rate", "cooldown_window_s", "cooldown_s",
                                "explore", "out_of_distribution"))
    alias = reader.text(doc.get("alias", RouterSection.alias), "router.alias")
    if not alias or ":" in alias:
        raise ConfigError(f"{reader.source}: router.alias: must be a name without ':', "
                          f"got {alias!r}")
    try:
        bias = finite_cost_bias(reader.resolve(doc.get("cost_bias", RouterSection.cost_bias)))
    except ValueError as error:
        raise ConfigError(f"{reader.source}: router.{error}") from None
    return RouterSection(
        alias=alias, cost_bias=bias,
        max_attempts=reader.positive_int(doc, "router.max_attempts", RouterSection.max_attempts),
        cooldown_failures=reader.positive_int(doc, "router.cooldown_failures",
                                              RouterSection.cooldown_failures),
        cooldown_failure_rate=reader.fraction(doc, "router.cooldown_failure_rate",
                                              RouterSection.cooldown_failure_rate),
        cooldown_window_s=reader.seconds(doc, "router.cooldown_window_s",
                                         RouterSection.cooldown_window_s),
        cooldown_s=reader.seconds(doc, "router.cooldown_s", RouterSection.cooldown_s),
        explore=reader.share(doc, "router.explore", RouterSection.explore),
        out_of_distribution=_out_of_distribution(reader, doc.get("out_of_distribution")))


def _out_of_distribution(reader: _Reader, value: Any) -> OutOfDistributionSection | None:
    if value is None:
        return None
    key = "router.out_of_distribution"
    doc = reader.mapping(value, key)
    reader.only(doc, key, ("above", "route_to"))
    above = reader.fraction(doc, f"{key}.above", OutOfDistributionSection.above)
    route_to = reader.text(doc["route_to"], f"{key}.route_to") \
        if doc.get("route_to") is not None else None
    return OutOfDistributionSection(above=above, route_to=route_to)


def _upstream(reader: _Reader, model_id: str, value: Any) -> Upstream:
    key = f"upstreams.{model_id}"
    doc = reader.mapping(value, key)
    reader.only(doc, key, ("base_url", "api_key", "model", "timeout_s", "connect_timeout_s",
                           "first_byte_timeout_s", "total_timeout_s"))
    if "base_url" not in doc:
        raise ConfigError(f"{reader.source}: {key}.base_url: is required")
    base_url = reader.text(doc["base_url"], f"{key}.base_url")
    if not re.match(r"https?://[^/\s]+", base_url):
        raise ConfigError(f"{reader.source}: {key}.base_url: must start with http:// or "
                          f"https:// and name a host, got {base_url!r}")
    api_key = reader.text(doc["api_key"], f"{key}.api_key", secret=True) \
        if doc.get("api_key") is not None else None
    model = reader.text(doc.get("model", model_id.rsplit("/", 1)[-1]), f"{key}.model")
    first_byte = reader.seconds(doc, f"{key}.first_byte_timeout_s", 1.0) \
        if doc.get("first_byte_timeout_s") is not None else None
    return Upstream(model_id=model_id, base_url=base_url, api_key=api_key or None, model=model,
                    timeout_s=reader.seconds(doc, f"{key}.timeout_s", Upstream.timeout_s),
                    connect_timeout_s=reader.seconds(doc, f"{key}.connect_timeout_s",
                                                     Upstream.connect_timeout_s),
                    first_byte_timeout_s=first_byte,
                    total_timeout_s=reader.seconds(doc, f"{key}.total_timeout_s",
                                                   Upstream.total_timeout_s))


def _embedding(reader: _Reader, doc: Mapping[str, Any]) -> EmbeddingSection:
    reader.only(doc, "embedding", ("model", "factory", "embedding_model",
                                   "allow_model_mismatch", "trust_remote_code", "max_batch",
                                   "threads", "cache_size"))
    optional = {name: reader.text(doc[name], f"embedding.{name}") if doc.get(name) is not None
                else None for name in ("model", "factory", "embedding_model")}
    if optional["model"] and optional["factory"]:
        raise ConfigError(f"{reader.source}: embedding: give model or factory, not both")
    if optional["factory"] and ":" not in optional["factory"]:
        raise ConfigError(f"{reader.source}: embedding.factory: must be "
                          f"'package.module:function', got {optional['factory']!r}")
    return EmbeddingSection(
        model=optional["model"], factory=optional["factory"],
        embedding_model=optional["embedding_model"],
        allow_model_mismatch=reader.flag(doc, "embedding.allow_model_mismatch"),
        trust_remote_code=reader.flag(doc, "embedding.trust_remote_code"),
        max_batch=reader.positive_int(doc, "embedding.max_batch", EmbeddingSection.max_batch),
        threads=(reader.positive_int(doc, "embedding.threads", 1)
                 if doc.get("threads") is not None else None),
        cache_size=_cache_size(reader, doc))


def _cache_size(reader: _Reader, doc: Mapping[str, Any]) -> int:
    key = "embedding.cache_size"
    value = reader.resolve(doc.get("cache_size", EmbeddingSection.cache_size), key)
    try:
        number = int(value) if not isinstance(value, (bool, float)) else None
    except (TypeError, ValueError):
        number = None
    if number is None or number < 0:
        raise reader.fail(key, "must be a whole number of entries (0 turns the cache off), "
                          f"got {value!r}")
    return number


def _logging(reader: _Reader, doc: Mapping[str, Any]) -> LoggingSection:
    reader.only(doc, "logging", ("prompts", "decisions", "embeddings", "decisions_max_bytes"))
    return LoggingSection(
        prompts=reader.flag(doc, "logging.prompts"),
        decisions=reader.optional_text(doc, "logging.decisions"),
        embeddings=reader.flag(doc, "logging.embeddings"),
        decisions_max_bytes=reader.positive_int(doc, "logging.decisions_max_bytes",
                                                LoggingSection.decisions_max_bytes))


def _feedback(reader: _Reader, doc: Mapping[str, Any]) -> FeedbackSection:
    reader.only(doc, "feedback", ("path", "max_bytes", "id_key"))
    id_key = reader.text(doc["id_key"], "feedback.id_key", secret=True) \
        if doc.get("id_key") is not None else None
    return FeedbackSection(path=reader.optional_text(doc, "feedback.path"),
                           max_bytes=reader.positive_int(doc, "feedback.max_bytes",
                                                         FeedbackSection.max_bytes),
                           id_key=id_key or None)


class _Reader:
    """Typed reads of one document's values, each refusal naming the file and the key."""

    def __init__(self, source: str, environ: Mapping[str, str]):
        self.source = source
        self.environ = environ

    def fail(self, key: str, message: str) -> ConfigError:
        return ConfigError(f"{self.source}: {key}: {message}")

    def resolve(self, value: Any, key: str = "", *, secret: bool = False) -> Any:
        """A string with every ``${NAME}`` replaced by the environment's value."""
        if not isinstance(value, str):
            return value

        def lookup(match: re.Match[str]) -> str:
            name = match.group(1)
            if name not in self.environ:
                raise self.fail(key, f"environment variable {name} is not set")
            return self.environ[name]

        if secret and _VARIABLE.sub("", value).strip(" ,"):
            # A key written into the file itself, whole or in part, would sit in version
            # control and backups.
            raise self.fail(key, "must come from the environment, as ${NAME}")
        return _VARIABLE.sub(lookup, value)

    def mapping(self, value: Any, key: str) -> Mapping[str, Any]:
        if not isinstance(value, Mapping):
            raise self.fail(key or "(top)", f"must be a mapping, got {type(value).__name__}")
        return value

    def only(self, doc: Mapping[str, Any], key: str, allowed: tuple[str, ...]) -> None:
        for name in doc:
            if name not in allowed:
                where = f"{key}.{name}" if key else str(name)
                raise ConfigError(f"{self.source}: {unknown_key_message(where, allowed)}")

    def number(self, doc: Mapping[str, Any], key: str, default: Any) -> tuple[Any, bool]:
        """The value at ``key``, resolved, and whether it may be read as a number: a YAML
        string ("3") may not, as no other wrongly typed value may, unless it is all
        ``${NAME}`` (the environment has only strings)."""
        raw = doc.get(key.rsplit(".", 1)[-1], default)
        literal_text = isinstance(raw, str) and not _VARIABLE.fullmatch(raw.strip())
        return self.resolve(raw, key), not literal_text and not isinstance(raw, bool)

    def text(self, value: Any, key: str, *, secret: bool = False) -> str:
        if secret and not isinstance(value, str):
            raise self.fail(key, "must come from the environment, as ${NAME}")
        value = self.resolve(value, key, secret=secret)
        if isinstance(value, bool) or not isinstance(value, (str, int, float)):
            raise self.fail(key, f"must be a string, got {type(value).__name__}")
        return str(value)

    def optional_text(self, doc: Mapping[str, Any], key: str) -> str | None:
        name = key.rsplit(".", 1)[-1]
        return self.text(doc[name], key) if doc.get(name) is not None else None

    def share(self, doc: Mapping[str, Any], key: str, default: float) -> float:
        """A number from 0 up to, not including, 1."""
        value, numeric = self.number(doc, key, default)
        number = _as_float(value) if numeric else math.nan
        if not 0.0 <= number < 1.0:
            raise self.fail(key, f"must be a number from 0 to below 1, got {value!r}")
        return number

    def positive_int(self, doc: Mapping[str, Any], key: str, default: int) -> int:
        value, numeric = self.number(doc, key, default)
        try:
            number = int(value) if numeric and not isinstance(value, float) else None
        except (TypeError, ValueError):
            number = None
        if number is None or number < 1:
            raise self.fail(key, f"must be a whole number of at least 1, got {value!r}")
        return number

    def seconds(self, doc: Mapping[str, Any], key: str, default: float) -> float:
        value, numeric = self.number(doc, key, default)
        number = _as_float(value) if numeric else math.nan
        if not math.isfinite(number) or number <= 0:
            raise self.fail(key, f"must be a positive number, got {value!r}")
        return number

    def fraction(self, doc: Mapping[str, Any], key: str, default: float) -> float:
        value, numeric = self.number(doc, key, default)
        number = _as_float(value) if numeric else math.nan
        if not 0 < number <= 1:
            raise self.fail(key, f"must be a number above 0 and at most 1, got {value!r}")
        return number

    def flag(self, doc: Mapping[str, Any], key: str) -> bool:
        value = self.resolve(doc.get(key.rsplit(".", 1)[-1], False), key)
        if isinstance(value, str) and value.lower() in ("true", "false"):
            return value.lower() == "true"
        if not isinstance(value, bool):
            raise self.fail(key, f"must be true or false, got {value!r}")
        return value


def _as_float(value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan
