"""router.explore: the configured share of routed requests goes to another eligible model,
uniformly, each logged with the rule's propensity; never with one allowed model, and never
after a fallback (whose answer is logged as not explored, propensity 1).

The shares are checked against binomial bounds five standard deviations wide: a gateway that
explored at another rate, or favoured one model, falls outside them; a right one fails with
a probability below one in a million.
"""

import math

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.clients import client_of, post, routed_in_parallel  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.logs import records_for  # noqa: E402
from serve_support.upstreams import Behaviour  # noqa: E402

from solvane.serve import names  # noqa: E402

SHARE = 0.3
N = 400
# At cost_bias 0 a code prompt goes to acme/large, the best model in the code cluster.
TOP, OTHERS = "acme/large", ("acme/medium", "acme/small")


def within_binomial(count, n, p, sds=5):
    spread = sds * math.sqrt(n * p * (1 - p))
    return n * p - spread <= count <= n * p + spread


def code_prompts_routed(gateway, n, solvane=None):
    return routed_in_parallel(gateway, [f"code {i}" for i in range(n)], "solvane:0", solvane)


@pytest.fixture(scope="module")
def exploring(upstreams, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("explore")
    with running_gateway(tmp, upstream_section(upstreams), router={"explore": SHARE},
                         limits={"max_in_flight": 1000},
                         logging={"decisions": str(tmp / "decisions.jsonl")}) as gateway:
        gateway.decision_log = tmp / "decisions.jsonl"
        yield gateway


def test_the_share_goes_uniformly_to_the_other_models_with_its_propensity(exploring):
    answers = code_prompts_routed(exploring, N)
    shown = {a.headers[names.HEADER_DECISION_ID]: a.parse().model_extra["solvane"]
             for a in answers}
    by_id = records_for(exploring.decision_log, shown)
    models = [shown[i]["model"] for i in shown]
    assert within_binomial(sum(m != TOP for m in models), N, SHARE)
    for other in OTHERS:
        assert within_binomial(models.count(other), N, SHARE / 2), other
    for decision_id, decision in shown.items():
        record = by_id[decision_id]
        explored = decision["model"] != TOP
        assert decision["explored"] is record["explored"] is explored
        assert record["model"] == decision["model"]
        assert record["propensity"] == pytest.approx(SHARE / 2 if explored else 1 - SHARE)
        # An explored model goes first; the engine's ranking follows as fallbacks.
        if explored:
            assert decision["alternatives"][0] == TOP


def test_the_decision_endpoint_explores_too(exploring):
    client = client_of(exploring)
    answers = [post(client, names.PATH_ROUTE, {"input": f"code {i}", "cost_bias": 0}).json()
               for i in range(N // 2)]
    assert within_binomial(sum(a["explored"] for a in answers), N // 2, SHARE)
    assert all((a["model"] != TOP) is a["explored"] for a in answers)
    # The engine's ranking is still the engine's: exploring changes the choice, not the scores.
    assert all(a["ranking"][0]["model"] == TOP for a in answers)


@pytest.mark.parametrize("allowed", [["acme/small"], ["acme/large"]],
                         ids=["a lower model alone", "the top model alone"])
def test_one_allowed_model_is_never_explored(exploring, allowed):
    answers = code_prompts_routed(exploring, 100, solvane={"models": allowed})
    records = records_for(exploring.decision_log,
                          [a.headers[names.HEADER_DECISION_ID] for a in answers])
    assert {a.headers[names.HEADER_MODEL] for a in answers} == set(allowed)
    assert len(records) == 100
    assert {(r["explored"], r["propensity"]) for r in records.values()} == {(False, 1.0)}


def test_a_fallback_answer_is_never_explored_and_has_propensity_one(tmp_path, upstreams):
    log = tmp_path / "decisions.jsonl"
    # No cooldowns: they would leave the failing models out, and with them exploration.
    with running_gateway(tmp_path, upstream_section(upstreams),
                         router={"explore": 0.9, "cooldown_failures": 100_000},
                         limits={"max_in_flight": 1000},
                         logging={"decisions": str(log)}) as gateway:
        for name in ("medium", "small"):
            upstreams.behaviours[name] = Behaviour(status=503)
        answers = code_prompts_routed(gateway, 200)
        records = records_for(log, [a.headers[names.HEADER_DECISION_ID] for a in answers])
    assert {a.headers[names.HEADER_MODEL] for a in answers} == {TOP}
    fell_back = [a for a in answers if a.headers[names.HEADER_ATTEMPTS] == "2"]
    first_try = [a for a in answers if a.headers[names.HEADER_ATTEMPTS] == "1"]
    assert len(fell_back) + len(first_try) == 200
    assert within_binomial(len(fell_back), 200, 0.9)
    for answer, propensity in [(a, 1.0) for a in fell_back] + [(a, 0.1) for a in first_try]:
        record = records[answer.headers[names.HEADER_DECISION_ID]]
        assert (record["model"], record["explored"]) == (TOP, False)
        assert record["propensity"] == pytest.approx(propensity)
        assert answer.parse().model_extra["solvane"]["explored"] is False


def test_an_upstream_cooling_down_is_not_explored(tmp_path, upstreams):
    log = tmp_path / "decisions.jsonl"
    with running_gateway(tmp_path, upstream_section(upstreams),
                         router={"explore": SHARE, "cooldown_failures": 1, "cooldown_s": 600},
                         limits={"max_in_flight": 1000},
                         logging={"decisions": str(log)}) as gateway:
        upstreams.behaviours["medium"] = Behaviour(status=503)
        with pytest.raises(openai.InternalServerError):  # one failure cools it down
            client_of(gateway).chat.completions.create(
                model="acme/medium", messages=[{"role": "user", "content": "code"}])
        answers = code_prompts_routed(gateway, N)
        records = records_for(log, [a.headers[names.HEADER_DECISION_ID] for a in answers])
    models = [a.headers[names.HEADER_MODEL] for a in answers]
    assert "acme/medium" not in models
    assert within_binomial(models.count("acme/small"), N, SHARE)
    # The share goes to the one healthy other model: its propensity is the whole share.
    assert {(r["model"], round(r["propensity"], 9)) for r in records.values()} == {
        (TOP, round(1 - SHARE, 9)), ("acme/small", round(SHARE, 9))}
