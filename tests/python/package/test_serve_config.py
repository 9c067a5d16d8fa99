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
     "gateway.yaml: limits.max_body: unknown key; expected one of: max_body_bytes, "
     "max_in_flight"),
    ({"upstreams": {}}, "gateway.yaml: upstreams: name at least one upstream"),
    ({"upstreams": {"m/x": UPSTREAM}, "embedding": {"factory": "no_colon"}},
     "gateway.yaml: embedding.factory: must be 'package.module:function', got 'no_colon'"),
    ({"upstreams": {"m/x": UPSTREAM}, "embedding": {"threads": 0}},
     "gateway.yaml: embedding.threads: must be a whole number of at least 1, got 0"),
], ids=["unset variable", "key in the file", "client keys in the file", "no client keys",
        "bad timeout", "no scheme", "no base_url", "nan bias", "alias with colon",
        "zero attempts", "unknown key", "no upstreams", "factory without colon", "zero threads"])
def test_refusals_name_the_key(document, message):
    with pytest.raises(ConfigError) as refused:
        parse_config(document, "gateway.yaml", {"KEY": "k", "EMPTY": " , "})
    assert str(refused.value) == message
