"""POST /v1/feedback through the official client: behind the client keys, bodies checked with
OpenAI-shaped 400s, records appended to the feedback log, and ids this gateway did not
issue accepted but counted as unknown, whichever worker or instance receives them."""

import json

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.clients import (  # noqa: E402
    client_of,
    fed_back_in_parallel,
    post,
    routed_in_parallel,
)
from serve_support.fixtures import (  # noqa: E402,F401
    CLIENT_KEY,
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.logs import lines_of, wait_for_lines  # noqa: E402
from serve_support.metrics import scrape  # noqa: E402

from solvane.serve import names  # noqa: E402


@pytest.fixture(scope="module")
def gateway(upstreams, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("feedback")
    with running_gateway(tmp, upstream_section(upstreams), auth={"api_keys": "${KEYS}"},
                         feedback={"path": str(tmp / "feedback.jsonl")},
                         env={"KEYS": CLIENT_KEY}) as running:
        running.feedback_log = tmp / "feedback.jsonl"
        yield running


@pytest.fixture
def client(gateway):
    return client_of(gateway, CLIENT_KEY)


def decision_id(client, text="write code"):
    raw = client.chat.completions.with_raw_response.create(
        model="solvane", messages=[{"role": "user", "content": text}])
    return raw.headers[names.HEADER_DECISION_ID]


def test_feedback_is_appended_and_known_ids_are_told_from_unknown_ones(gateway, client):
    before = scrape(gateway.url)
    issued = decision_id(client)
    answers = [post(client, names.PATH_FEEDBACK, body).json() for body in (
        {"decision_id": issued, "score": 0.25},
        {"decision_id": issued, "good": True},
        {"decision_id": "made-up-id", "good": False},
        {"decision_id": issued[:-1] + ("0" if issued[-1] != "0" else "1"), "score": 1})]
    assert [a["known"] for a in answers] == [True, True, False, False]
    assert answers[0] == {"object": "feedback", "decision_id": issued, "known": True}
    after = scrape(gateway.url)
    for decision, added in (("known", 2), ("unknown", 2)):
        key = f'solvane_feedback_total{{decision="{decision}"}}'
        assert after[key] == before.get(key, 0) + added
    records = wait_for_lines(gateway.feedback_log, 4)[-4:]
    assert [(r["decision_id"], r["score"]) for r in records] == [
        (issued, 0.25), (issued, 1.0), ("made-up-id", 0.0), (answers[3]["decision_id"], 1.0)]
    assert all(set(r) == {"decision_id", "score", "time"} for r in records)


def test_feedback_needs_the_client_key(gateway):
    for key in ("wrong-key", "-"):
        with pytest.raises(openai.AuthenticationError):
            post(client_of(gateway, key), names.PATH_FEEDBACK, {"decision_id": "x", "good": True})


@pytest.mark.parametrize("body, message", [
    ({"score": 0.5}, "decision_id must be a non-empty string"),
    ({"decision_id": "", "score": 0.5}, "decision_id must be a non-empty string"),
    ({"decision_id": 7, "score": 0.5}, "decision_id must be a non-empty string"),
    ({"decision_id": "x" * 257, "score": 0.5},
     "decision_id must be at most 256 characters, got 257"),
    ({"decision_id": "x"}, 'give one of "score" (0 to 1) and "good" (true or false)'),
    ({"decision_id": "x", "score": 1, "good": True},
     'give one of "score" (0 to 1) and "good" (true or false)'),
    ({"decision_id": "x", "score": 1.5}, '"score" must be a number from 0 to 1, got 1.5'),
    ({"decision_id": "x", "score": "high"}, "\"score\" must be a number from 0 to 1, got 'high'"),
    ({"decision_id": "x", "score": True}, '"score" must be a number from 0 to 1, got True'),
    ({"decision_id": "x", "good": "yes"}, "\"good\" must be true or false, got 'yes'"),
    ({"decision_id": "x", "good": True, "comment": "nice"},
     "unknown field 'comment'; a feedback body has decision_id, score, good"),
], ids=["no id", "empty id", "id not a string", "id too long", "no outcome", "both outcomes",
        "score above 1", "score a word", "score a flag", "good a word", "unknown field"])
def test_bad_bodies_are_400s_in_openai_shape(client, gateway, body, message):
    lines = len(lines_of(gateway.feedback_log, finished=False))
    with pytest.raises(openai.BadRequestError) as refused:
        post(client, names.PATH_FEEDBACK, body)
    assert refused.value.body == {"message": message, "type": "invalid_request_error",
                                  "code": "invalid_feedback", "param": None}
    assert len(lines_of(gateway.feedback_log, finished=False)) == lines  # nothing written


def test_a_body_that_is_not_a_json_object_is_refused(client):
    with pytest.raises(openai.BadRequestError) as refused:
        client.post("/feedback", body=["decision_id", "x"], cast_to=object)
    assert refused.value.body["message"] == "the body must be a JSON object"


def test_every_worker_knows_the_ids_any_worker_issued(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams), workers=2,
                         limits={"max_in_flight": 1000}) as gateway:
        answers = routed_in_parallel(gateway, [f"chat {i}" for i in range(200)])
        told = fed_back_in_parallel(gateway, [
            {"decision_id": a.headers[names.HEADER_DECISION_ID], "good": True} for a in answers])
        pids = {line["pid"] for line in gateway.log_lines("ready")}
    # Half of these would reach the other worker than the one that decided: all are known.
    assert len(pids) == 2 and [t["known"] for t in told] == [True] * 200


def test_a_shared_id_key_makes_ids_known_across_instances_and_restarts(tmp_path, upstreams):
    shared = {"feedback": {"id_key": "${DECISION_KEY}"}, "env": {"DECISION_KEY": "k" * 32}}
    with running_gateway(tmp_path, upstream_section(upstreams), name="first", **shared) as one:
        issued = decision_id(client_of(one))
    body = {"decision_id": issued, "good": True}
    with running_gateway(tmp_path, upstream_section(upstreams), name="second", **shared) as two:
        assert post(client_of(two), names.PATH_FEEDBACK, body).json()["known"] is True
    with running_gateway(tmp_path, upstream_section(upstreams), name="own-key") as three:
        assert post(client_of(three), names.PATH_FEEDBACK, body).json()["known"] is False


def test_feedback_without_a_log_is_counted_only(tmp_path, upstreams):
    with running_gateway(tmp_path, upstream_section(upstreams)) as gateway:
        client = client_of(gateway)
        answer = post(client, names.PATH_FEEDBACK, {"decision_id": decision_id(client),
                                                    "score": 0.5})
        assert answer.json()["known"] is True
        assert json.loads(answer.content)["object"] == "feedback"
    assert [p.name for p in tmp_path.iterdir() if "feedback" in p.name] == []
