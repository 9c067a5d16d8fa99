"""The config keys of the learning loop: exploration, the out-of-distribution policy, the
decision and feedback logs; their defaults and their one-line refusals."""

import pytest

pytest.importorskip("yaml")
pytest.importorskip("starlette")

from solvane.serve.config import ConfigError, OutOfDistributionSection, parse_config  # noqa: E402

UPSTREAMS = {"upstreams": {"m/x": {"base_url": "http://127.0.0.1:9/v1"}}}


def test_the_loop_is_off_until_configured_and_read_when_it_is():
    default = parse_config(UPSTREAMS, "gateway.yaml", {})
    assert (default.router.explore, default.router.out_of_distribution) == (0.0, None)
    assert (default.logging.decisions, default.logging.embeddings, default.feedback.path) == (
        None, False, None)
    parsed = parse_config({**UPSTREAMS, "router": {
        "explore": 0.05, "out_of_distribution": {"above": 0.99, "route_to": "best"}},
        "logging": {"decisions": "~/d.jsonl", "embeddings": True, "decisions_max_bytes": 10},
        "feedback": {"path": "f.jsonl", "id_key": "${ID_KEY}"}}, "gateway.yaml",
        {"ID_KEY": "shared-secret"})
    assert parsed.router.explore == 0.05
    assert parsed.router.out_of_distribution == OutOfDistributionSection(0.99, "best")
    assert (parsed.logging.decisions, parsed.logging.decisions_max_bytes) == ("~/d.jsonl", 10)
    assert parsed.feedback.id_key == "shared-secret" and "shared-secret" not in repr(parsed)
    flag_only = parse_config({**UPSTREAMS, "router": {"out_of_distribution": {}}},
                             "gateway.yaml", {})
    assert flag_only.router.out_of_distribution == OutOfDistributionSection(0.95, None)


@pytest.mark.parametrize("sections, message", [
    ({"router": {"explore": 1.0}},
     "router.explore: must be a number from 0 to below 1, got 1.0"),
    ({"router": {"explore": "often"}},
     "router.explore: must be a number from 0 to below 1, got 'often'"),
    ({"router": {"out_of_distribution": {"above": 0}}},
     "router.out_of_distribution.above: must be a number above 0 and at most 1, got 0"),
    ({"router": {"out_of_distribution": {"over": 0.9}}},
     "router.out_of_distribution.over: unknown key; did you mean above?"),
    ({"router": {"out_of_distribution": "best"}},
     "router.out_of_distribution: must be a mapping, got str"),
    ({"logging": {"decisions_max_bytes": 0}},
     "logging.decisions_max_bytes: must be a whole number of at least 1, got 0"),
    ({"logging": {"embeddings": "yes"}}, "logging.embeddings: must be true or false, got 'yes'"),
    ({"feedback": {"id_key": "written-here"}},
     "feedback.id_key: must come from the environment, as ${NAME}"),
    ({"feedback": {"file": "f.jsonl"}},
     "feedback.file: unknown key; expected one of: path, max_bytes, id_key"),
], ids=["explore of 1", "explore not a number", "threshold of 0", "unknown policy key",
        "policy not a mapping", "zero log size", "embeddings not a flag",
        "id key in the file", "unknown feedback key"])
def test_refusals_name_the_key(sections, message):
    with pytest.raises(ConfigError) as refused:
        parse_config({**UPSTREAMS, **sections}, "gateway.yaml", {})
    assert str(refused.value) == f"gateway.yaml: {message}"
