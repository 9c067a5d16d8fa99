"""The gateway's YAML: ${NAME} from the environment, secrets never from the file, one-line
refusals naming the key."""

import pytest

pytest.importorskip("yaml")
pytest.importorskip("starlette")

from solvane.serve.config import ConfigError, parse_config  # noqa: E402

UPSTREAM = {"base_url": "http://127.0.0.1:9/v1"}


def config(environ=None, **sections):
    document = {"upstreams": {"openai/gpt-4o": dict(UPSTREAM)}, **sections}
    return parse_config(document, "gateway.yaml", environ or {})


def test_defaults_and_the_upstream_name_after_the_slash():
    parsed = config()
    assert (parsed.router.alias, parsed.router.cost_bias, parsed.router.max_attempts) == (
        "solvane", 0.5, 3)
    upstream = parsed.upstreams["openai/gpt-4o"]
    assert (upstream.model, upstream.api_key, upstream.timeout_s) == ("gpt-4o", None, 60.0)
    assert upstream.chat_url == "http://127.0.0.1:9/v1/chat/completions"
    assert parsed.auth.api_keys == () and parsed.limits.max_body_bytes == 1_048_576
    # Left to the worker, which takes its share of the CPUs; given, it is kept.
    assert parsed.embedding.threads is None
    assert config(embedding={"threads": 2}).embedding.threads == 2


def test_secrets_come_from_the_environment_and_never_show():
    parsed = parse_config(
        {"upstreams": {"openai/gpt-4o": {**UPSTREAM, "api_key": "${OPENAI_API_KEY}"}},
         "auth": {"api_keys": "${SOLVANE_API_KEYS}"}, "router": {"cost_bias": "${BIAS}"}},
        "gateway.yaml",
        {"OPENAI_API_KEY": "sk-upstream", "SOLVANE_API_KEYS": "one, two,,", "BIAS": "0.25"})
    assert parsed.upstreams["openai/gpt-4o"].api_key == "sk-upstream"
    assert parsed.auth.api_keys == ("one", "two")
    assert parsed.router.cost_bias == 0.25
    assert "sk-upstream" not in repr(parsed) and "one" not in repr(parsed.auth)


@pytest.mark.parametrize("document, message", [
    ({"upstreams": {"m/x": {**UPSTREAM, "api_key": "${MISSING}"}}},
     "gateway.yaml: upstreams.m/x.api_key: environment variable MISSING is not set"),
    ({"upstreams": {"m/x": {**UPSTREAM, "api_key": "sk-in-the-file"}}},
     "gateway.yaml: upstreams.m/x.api_key: must come from the environment, as ${NAME}"),
    ({"upstreams": {"m/x": UPSTREAM}, "auth": {"api_keys": "written-here"}},
     "gateway.yaml: auth.api_keys: must come from the environment, as ${NAME}"),
    ({"upstreams": {"m/x": UPSTREAM}, "auth": {"api_keys": "${EMPTY}"}},
     "gateway.yaml: auth.api_keys: is empty; leave the key out for no client authentication"),
    ({"upstreams": {"m/x": {**UPSTREAM, "timeout_s": "soon"}}},
     "gateway.yaml: upstreams.m/x.timeout_s: must be a positive number, got 'soon'"),
    ({"upstreams": {"m/x": {"base_url": "api.example/v1"}}},
     "gateway.yaml: upstreams.m/x.base_url: must start with http:// or https:// and name a "
     "host, got 'api.example/v1'"),
    ({"upstreams": {"m/x": {"api_key": "${KEY}"}}}, "gateway.yaml: upstreams.m/x.base_url: "
     "is required"),
    ({"upstreams": {"m/x": UPSTREAM}, "router": {"cost_bias": "nan"}},
     "gateway.yaml: router.cost_bias must be a finite number, got nan"),
    ({"upstreams": {"m/x": UPSTREAM}, "router": {"alias": "a:b"}},
     "gateway.yaml: router.alias: must be a name without ':', got 'a:b'"),
    ({"upstreams": {"m/x": UPSTREAM}, "router": {"max_attempts": 0}},
     "gateway.yaml: router.max_attempts: must be a whole number of at least 1, got 0"),
    ({"upstreams": {"m/x": UPSTREAM}, "limits": {"max_body": 10}},
     "gateway.yaml: limits.max_body: unknown key; did you mean max_body_bytes?"),
    ({"upstreams": {"m/x": UPSTREAM}, "limits": {"speed": 10}},
     "gateway.yaml: limits.speed: unknown key; expected one of: max_body_bytes, max_in_flight, "
     "max_header_bytes, max_headers, max_upstream_bytes, read_timeout_s"),
    ({"upstreams": {"m/x": UPSTREAM}, "router": {"max_attempts": "3"}},
     "gateway.yaml: router.max_attempts: must be a whole number of at least 1, got '3'"),
    ({"upstreams": {"m/x": {**UPSTREAM, "timeout_s": "60"}}},
     "gateway.yaml: upstreams.m/x.timeout_s: must be a positive number, got '60'"),
    ({"upstreams": {"m/x": {**UPSTREAM, "api_key": 12345}}},
     "gateway.yaml: upstreams.m/x.api_key: must come from the environment, as ${NAME}"),
    ({"upstreams": {"m/x": {**UPSTREAM, "api_key": "sk-${KEY}"}}},
     "gateway.yaml: upstreams.m/x.api_key: must come from the environment, as ${NAME}"),
    ({"upstreams": {"m/x": UPSTREAM}, "auth": {"api_keys": "${KEY},written-here"}},
     "gateway.yaml: auth.api_keys: must come from the environment, as ${NAME}"),
    ({"upstreams": {"m/x": UPSTREAM}, "auth": {"api_keys": 4711}},
     "gateway.yaml: auth.api_keys: must come from the environment, as ${NAME}"),
    ({"upstreams": {"m/x": UPSTREAM}, "router": {"cooldown_failure_rate": 1.5}},
     "gateway.yaml: router.cooldown_failure_rate: must be a number above 0 and at most 1, "
     "got 1.5"),
    ({"upstreams": {}}, "gateway.yaml: upstreams: name at least one upstream"),
    ({"upstreams": {"m/x": UPSTREAM}, "embedding": {"factory": "no_colon"}},
     "gateway.yaml: embedding.factory: must be 'package.module:function', got 'no_colon'"),
    ({"upstreams": {"m/x": UPSTREAM}, "embedding": {"threads": 0}},
     "gateway.yaml: embedding.threads: must be a whole number of at least 1, got 0"),
], ids=["unset variable", "key in the file", "client keys in the file", "no client keys",
        "bad timeout", "no scheme", "no base_url", "nan bias", "alias with colon",
        "zero attempts", "unknown key", "unknown key far from any", "attempts as a string",
        "timeout as a string", "key as a number", "key beside a variable",
        "client key beside a variable", "client keys as a number", "rate above 1",
        "no upstreams", "factory without colon", "zero threads"])
def test_refusals_name_the_key(document, message):
    with pytest.raises(ConfigError) as refused:
        parse_config(document, "gateway.yaml", {"KEY": "k", "EMPTY": " , "})
    assert str(refused.value) == message


def test_numbers_and_keys_from_the_environment_are_read():
    parsed = parse_config(
        {"upstreams": {"m/x": {**UPSTREAM, "timeout_s": "${TIMEOUT}", "api_key": "${KEY}"}},
         "router": {"max_attempts": "${ATTEMPTS}"},
         "auth": {"api_keys": "${FIRST}, ${SECOND}"}},
        "gateway.yaml", {"TIMEOUT": "2.5", "ATTEMPTS": "4", "KEY": "k", "FIRST": "a",
                         "SECOND": "b,c"})
    assert parsed.upstreams["m/x"].timeout_s == 2.5 and parsed.router.max_attempts == 4
    assert parsed.auth.api_keys == ("a", "b", "c")


def test_timeouts_default_to_timeout_s_for_the_first_byte():
    upstream = config().upstreams["openai/gpt-4o"]
    assert (upstream.first_byte_s, upstream.connect_timeout_s, upstream.total_timeout_s) == (
        60.0, 10.0, 600.0)
    given = config(upstreams={"m/x": {**UPSTREAM, "timeout_s": 5, "first_byte_timeout_s": 20}})
    assert (given.upstreams["m/x"].first_byte_s, given.upstreams["m/x"].timeout_s) == (20.0, 5.0)


ALIAS_BOMB = """\
a: &a ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]
b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]
c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]
d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]
e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]
f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]
g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f]
h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g]
i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h]
"""


def test_yaml_aliases_are_refused_in_one_line(tmp_path):
    from solvane.serve.config import read_config

    path = tmp_path / "gateway.yaml"
    path.write_text(ALIAS_BOMB)
    with pytest.raises(ConfigError) as refused:
        read_config(path)
    assert str(refused.value) == f"{path}: line 2: YAML aliases (*a) are not allowed"
