"""Fallbacks down the engine's ranking on connection failures, timeouts, 429 and 5xx; none
after the first streamed byte; cooldowns; a client that leaves cancels its upstream call."""

import json
import time
import urllib.request

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.fixtures import (  # noqa: E402,F401
    RANKED_PROMPT,
    _fresh_upstreams,
    ranking,
    ranking_of,
    running_gateway,
    unreachable_base_url,
    upstream_section,
    upstreams,
)
from serve_support.upstreams import Behaviour  # noqa: E402

from solvane.serve import names  # noqa: E402

PROMPT = RANKED_PROMPT
TIMEOUT_S = 0.5
COOLDOWN_FAILURES = 3


@pytest.fixture(scope="module")
def gateway(upstreams, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("fallback")
    # acme/medium is reached through a port nobody listens on when a test points it there;
    # the others answer as each test sets them.
    # Cooling down needs more failures than the whole module makes, so each test starts
    # with every upstream in routing; the cooldown test has a gateway of its own.
    with running_gateway(tmp, upstream_section(upstreams, timeout_s=TIMEOUT_S),
                         router={"cooldown_failures": 10_000},
                         limits={"max_in_flight": 6}) as running:
        yield running


@pytest.fixture
def client(gateway):
    return openai.OpenAI(base_url=gateway.url + "/v1", api_key="unused", max_retries=0,
                         timeout=30)


def short(model_id):
    return model_id.split("/")[1]


def user(text=PROMPT):
    return [{"role": "user", "content": text}]


FAILURES = {
    "500": (Behaviour(status=500), 500),
    "503": (Behaviour(status=503), 503),
    "429": (Behaviour(status=429), 429),
    "timeout before the first byte": (Behaviour(delay_s=TIMEOUT_S * 3), names.FAILED_TIMEOUT),
    "hang": (Behaviour(hang=True), names.FAILED_TIMEOUT),
}


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "stream"])
@pytest.mark.parametrize("failure", list(FAILURES))
def test_fallback_follows_the_alternatives(client, upstreams, ranking, failure, stream):
    behaviour, status = FAILURES[failure]
    upstreams.behaviours[short(ranking[0])] = behaviour
    raw = client.chat.completions.with_raw_response.create(model="solvane", messages=user(),
                                                           stream=stream)
    first = next(iter(raw.parse())) if stream else raw.parse()
    assert raw.headers[names.HEADER_MODEL] == ranking[1]
    assert raw.headers[names.HEADER_ATTEMPTS] == "2"
    decision = first.model_extra["solvane"]
    assert decision["model"] == ranking[1]
    # The engine's other choices: the model that answered is not one of them.
    assert decision["alternatives"] == [ranking[0], ranking[2]]
    assert decision["attempts"] == [{"model": ranking[0], "status": status}]
    assert upstreams.names_called() == [short(m) for m in ranking[:2]]


def test_a_stream_that_ends_before_its_first_event_falls_back(client, upstreams, ranking):
    upstreams.behaviours[short(ranking[0])] = Behaviour(drop_after=0)
    chunks = list(client.chat.completions.create(model="solvane", messages=user(), stream=True))
    assert chunks[0].model_extra["solvane"]["attempts"] == [
        {"model": ranking[0], "status": names.FAILED_STREAM}]


@pytest.fixture(scope="module")
def patient_gateway(upstreams, tmp_path_factory):
    # The module's timeouts are short for the tests of timeouts; here a slow first byte on a
    # loaded machine would be a fallback, and the cut stream would never be seen.
    tmp = tmp_path_factory.mktemp("patient")
    with running_gateway(tmp, upstream_section(upstreams, timeout_s=30.0),
                         name="patient") as running:
        yield running


def test_nothing_is_retried_after_the_first_streamed_byte(patient_gateway, upstreams):
    ranking = ranking_of(patient_gateway)
    client = openai.OpenAI(base_url=patient_gateway.url + "/v1", api_key="unused",
                           max_retries=0, timeout=60)
    upstreams.behaviours[short(ranking[0])] = Behaviour(drop_after=2)
    received = []
    # The cut reaches the client as a broken connection, never as a clean end.
    with pytest.raises(openai.APIConnectionError):
        for chunk in client.chat.completions.create(model="solvane", messages=user(),
                                                    stream=True):
            received.append(chunk)
    assert len(received) == 2 and received[0].model_extra["solvane"]["model"] == ranking[0]
    assert upstreams.names_called() == [short(ranking[0])]
    line = patient_gateway.log_lines("request")[-1]
    assert (line["status"], line["stream_broken"]) == (502, True)


def test_every_attempt_failing_is_a_502_naming_them(client, upstreams, ranking):
    for model in ranking:
        upstreams.behaviours[short(model)] = Behaviour(status=500 if model != ranking[1]
                                                       else 429)
    with pytest.raises(openai.APIStatusError) as failed:
        client.chat.completions.create(model="solvane", messages=user())
    assert failed.value.status_code == 502
    assert failed.value.body["message"] == (
        f"every upstream attempt failed: {ranking[0]} (500), {ranking[1]} (429), "
        f"{ranking[2]} (500)")
    assert failed.value.response.headers[names.HEADER_ATTEMPTS] == "3"


def test_every_attempt_timing_out_is_a_504(client, upstreams, ranking):
    for model in ranking:
        upstreams.behaviours[short(model)] = Behaviour(hang=True)
    with pytest.raises(openai.APIStatusError) as failed:
        client.chat.completions.create(model="solvane", messages=user())
    assert failed.value.status_code == 504 and failed.value.body["code"] == "upstream_timeout"


def test_a_client_that_disconnects_cancels_the_upstream_request(gateway, upstreams, ranking):
    upstreams.behaviours[short(ranking[0])] = Behaviour(hang=True)
    impatient = openai.OpenAI(base_url=gateway.url + "/v1", api_key="unused", max_retries=0,
                              timeout=TIMEOUT_S * 0.3)
    with pytest.raises(openai.APITimeoutError):
        impatient.chat.completions.create(model="solvane", messages=user())
    deadline = time.monotonic() + 5
    while not upstreams.cancelled and time.monotonic() < deadline:
        time.sleep(0.02)
    assert upstreams.cancelled == [short(ranking[0])]
    # Cancelled, not failed over: no other model was called for a client that is gone.
    time.sleep(TIMEOUT_S)
    assert upstreams.names_called() == [short(ranking[0])]
    assert gateway.log_lines("request")[-1]["status"] == 499


def test_too_many_in_flight_is_a_429_with_retry_after(gateway, upstreams, ranking):
    import concurrent.futures

    for model in ranking:
        upstreams.behaviours[short(model)] = Behaviour(delay_s=TIMEOUT_S * 0.8)
    body = json.dumps({"model": "acme/small", "messages": user()}).encode()

    def post():
        request = urllib.request.Request(gateway.url + names.PATH_CHAT, data=body,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, None
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Retry-After")

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        answers = list(pool.map(lambda _: post(), range(12)))
    assert (200, None) in answers and (429, "1") in answers
    assert {status for status, _ in answers} == {200, 429}


def test_repeated_failures_cool_an_upstream_down(tmp_path, upstreams, ranking):
    with running_gateway(tmp_path, upstream_section(upstreams), name="cooling",
                         router={"cooldown_failures": COOLDOWN_FAILURES,
                                 "cooldown_s": 600}) as gateway:
        client = openai.OpenAI(base_url=gateway.url + "/v1", api_key="-", max_retries=0)
        upstreams.behaviours[short(ranking[0])] = Behaviour(status=500)
        for _ in range(COOLDOWN_FAILURES):
            client.chat.completions.create(model="solvane", messages=user())
        upstreams.reset()
        raw = client.chat.completions.with_raw_response.create(model="solvane",
                                                               messages=user())
        with urllib.request.urlopen(gateway.url + names.PATH_METRICS, timeout=5) as answer:
            metrics = answer.read().decode()
        called = upstreams.names_called()
        upstreams.reset()
        upstreams.behaviours[short(ranking[1])] = Behaviour(status=500)
        upstreams.behaviours[short(ranking[2])] = Behaviour(status=503)
        last_resort = client.chat.completions.create(model="solvane", messages=user())
    # Tried last: the next model is first choice, and the failing one is not tried.
    assert raw.headers[names.HEADER_MODEL] == ranking[1]
    assert raw.parse().model_extra["solvane"]["attempts"] == []
    assert called == [short(ranking[1])]
    assert f'solvane_upstream_cooled_down{{model="{ranking[0]}"}} 1.0' in metrics
    assert f'solvane_fallbacks_total{{model="{ranking[0]}",reason="500"}} ' in metrics
    # ...but never dropped: when every healthy one fails, the cooled-down one still answers.
    assert last_resort.model_extra["solvane"]["model"] == ranking[0]
    assert last_resort.model_extra["solvane"]["attempts"] == [
        {"model": ranking[1], "status": 500}, {"model": ranking[2], "status": 503}]


def test_a_connection_failure_falls_back(tmp_path, upstreams, ranking):
    broken = upstream_section(upstreams, **{ranking[0]: {"base_url": unreachable_base_url()}})
    with running_gateway(tmp_path, broken, name="refused") as gateway:
        client = openai.OpenAI(base_url=gateway.url + "/v1", api_key="-", max_retries=0)
        completion = client.chat.completions.create(model="solvane", messages=user())
    assert completion.model_extra["solvane"]["attempts"] == [
        {"model": ranking[0], "status": names.FAILED_CONNECTION}]


def test_max_attempts_caps_the_calls_when_the_ranking_is_longer(tmp_path, upstreams, ranking):
    with running_gateway(tmp_path, upstream_section(upstreams), name="capped",
                         router={"max_attempts": 2}) as gateway:
        for model in ranking:
            upstreams.behaviours[short(model)] = Behaviour(status=500)
        client = openai.OpenAI(base_url=gateway.url + "/v1", api_key="-", max_retries=0)
        with pytest.raises(openai.APIStatusError) as failed:
            client.chat.completions.create(model="solvane", messages=user())
    assert len(ranking) == 3
    assert upstreams.names_called() == [short(m) for m in ranking[:2]]
    assert failed.value.response.headers[names.HEADER_ATTEMPTS] == "2"


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


# Each outcome is one call: F failed, S succeeded; "." lets a second pass.
COOLDOWN_CASES = {
    # Three failures in a row among many successes: a rate of 3 in 40, no cooldown.
    "a run of failures in a busy upstream": ("S" * 20 + "FFF" + "S" * 17, False),
    # 7% of calls failing all the time, as one unlucky upstream does.
    "a steady 7% failing": (("S" * 13 + "F") * 20, False),
    "mostly failing": ("FSFFSF", True),
    "every call failing": ("FFF", True),
    "fewer failures than cooldown_failures": ("FF", False),
    # Failures that left the window no longer count.
    "old failures": ("FF" + "." * 31 + "F", False),
}


@pytest.mark.parametrize("case", list(COOLDOWN_CASES))
def test_cooldowns_follow_the_failure_rate_over_the_window(case):
    from solvane.serve.fallback import Cooldowns

    outcomes, cooled = COOLDOWN_CASES[case]
    clock = FakeClock()
    cooldowns = Cooldowns(3, 60.0, rate=0.5, window_s=30.0, clock=clock)
    for outcome in outcomes:
        if outcome == ".":
            clock.now += 1.0
        elif outcome == "F":
            cooldowns.failed("m/x")
        else:
            cooldowns.succeeded("m/x")
    assert ("m/x" in cooldowns.cooled()) is cooled
    assert cooldowns.order(["m/x", "m/y"]) == (["m/y", "m/x"] if cooled else ["m/x", "m/y"])
    clock.now += 60.0
    assert cooldowns.cooled() == frozenset()


TIMEOUTS = {
    # timeout_s 0.5 to the first byte and between chunks; total 2 s.
    "a pause after the headers": (Behaviour(pieces=2, gap_s=1.5), {}, names.FAILED_TIMEOUT),
    "a body trickling past the total": (Behaviour(pieces=12, gap_s=0.3),
                                        {"total_timeout_s": 2.0}, names.FAILED_TIMEOUT),
    "a slow first byte within first_byte_timeout_s": (Behaviour(delay_s=1.5),
                                                      {"first_byte_timeout_s": 30.0}, None),
}


@pytest.mark.parametrize("case", list(TIMEOUTS))
def test_each_timeout_bounds_its_part_of_the_answer(tmp_path, upstreams, ranking, case):
    behaviour, settings, failure = TIMEOUTS[case]
    section = upstream_section(upstreams, timeout_s=TIMEOUT_S,
                               **{ranking[0]: {**settings, "timeout_s": TIMEOUT_S}})
    with running_gateway(tmp_path, section, name="timeouts") as gateway:
        upstreams.behaviours[short(ranking[0])] = behaviour
        client = openai.OpenAI(base_url=gateway.url + "/v1", api_key="-", max_retries=0,
                               timeout=60)
        decision = client.chat.completions.create(model="solvane",
                                                  messages=user()).model_extra["solvane"]
    if failure is None:
        assert (decision["model"], decision["attempts"]) == (ranking[0], [])
    else:
        assert decision["model"] == ranking[1]
        assert decision["attempts"] == [{"model": ranking[0], "status": failure}]
