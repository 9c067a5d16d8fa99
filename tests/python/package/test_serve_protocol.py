"""`solvane serve` speaks OpenAI's protocol to the official client: routed and forwarded
requests, the knobs and their precedence, the decision in headers and bodies, streaming,
the decision-only endpoint, probes, and every refusal in OpenAI's shape."""

import hashlib
import json
import urllib.error
import urllib.request

import numpy as np
import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.checkpoints import SERVED  # noqa: E402
from serve_support.embedders import KeywordEmbedder  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    CLIENT_KEY,
    UPSTREAM_KEY,
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.metrics import scrape  # noqa: E402
from serve_support.upstreams import Behaviour  # noqa: E402

from solvane import Router  # noqa: E402
from solvane.checks import finite_cost_bias, unknown_model_message  # noqa: E402
from solvane.serve import names  # noqa: E402
from solvane.serve.sse import with_field_in_first_event  # noqa: E402

PROMPT = "please write code that sorts a list"


@pytest.fixture(scope="module")
def gateway(upstreams, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("protocol")
    section = upstream_section(upstreams, **{"acme/large": {"api_key": "${UPSTREAM_KEY}"}})
    with running_gateway(tmp, section, auth={"api_keys": "${CLIENT_KEYS}"},
                         limits={"max_body_bytes": 20_000},
                         env={"UPSTREAM_KEY": UPSTREAM_KEY,
                              "CLIENT_KEYS": f"other-key,{CLIENT_KEY}"}) as running:
        yield running


@pytest.fixture(scope="module")
def router(gateway):
    return Router(gateway.checkpoint, KeywordEmbedder())


@pytest.fixture
def client(gateway):
    return openai.OpenAI(base_url=gateway.url + "/v1", api_key=CLIENT_KEY, max_retries=0)


def user(text):
    return [{"role": "system", "content": "be brief"}, {"role": "user", "content": text}]


def served(router, text, bias):
    return router.route(text, bias, SERVED)


def raw_post(gateway, path, data: bytes, headers=None):
    request = urllib.request.Request(gateway.url + path, data=data, method="POST", headers={
        "Authorization": f"Bearer {CLIENT_KEY}", "Content-Type": "application/json",
        **(headers or {})})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


@pytest.mark.parametrize("text", [PROMPT, "some math: integrate x squared", "chat with me",
                                  "no topic word at all"])
@pytest.mark.parametrize("bias", [0.0, 0.5, 1.0])
def test_routed_model_is_the_routers_and_the_decision_is_reported(gateway, client, upstreams,
                                                                  router, text, bias):
    raw = client.chat.completions.with_raw_response.create(
        model=f"solvane:{bias}", messages=user(text))
    completion = raw.parse()
    expected = served(router, text, bias)
    assert raw.headers[names.HEADER_MODEL] == expected.selected_model
    assert raw.headers[names.HEADER_CLUSTER] == str(expected.cluster_id)
    assert float(raw.headers[names.HEADER_COST_BIAS]) == bias
    assert raw.headers[names.HEADER_ATTEMPTS] == "1"
    shown = completion.model_extra[names.BODY_FIELD]
    assert shown == {
        "model": expected.selected_model, "cluster_id": expected.cluster_id, "cost_bias": bias,
        "alternatives": list(expected.alternatives), "attempts": [],
        # No exploration configured, and this checkpoint has no distance statistics.
        "explored": False, "distance_quantile": None, "out_of_distribution": None,
        "decision_id": raw.headers[names.HEADER_DECISION_ID]}
    assert names.HEADER_OUT_OF_DISTRIBUTION not in raw.headers
    short = expected.selected_model.split("/")[1]
    assert completion.choices[0].message.content == f"answered by {short}"
    # The upstream got its own model name and no gateway knobs.
    call = upstreams.calls[-1]
    assert call.body["model"] == short and names.BODY_FIELD not in call.body
    assert call.body["messages"] == user(text)


def test_the_model_without_an_upstream_is_never_chosen(gateway, router):
    everything = router.route("chat with me", 0.5)
    assert everything.selected_model == "other/unserved"  # the best, were it served
    assert gateway.ready["models"] == SERVED


@pytest.mark.parametrize("body_bias, header_bias, alias, expected", [
    (0.1, "0.2", "solvane:0.3", 0.1),
    (None, "0.2", "solvane:0.3", 0.2),
    (None, None, "solvane:0.3", 0.3),
    (None, None, "solvane", 0.5),
], ids=["body wins", "then the header", "then the alias suffix", "then the config"])
def test_cost_bias_precedence(client, router, body_bias, header_bias, alias, expected):
    extra = {"extra_body": {"solvane": {"cost_bias": body_bias}}} if body_bias is not None else {}
    headers = {names.HEADER_REQUEST_COST_BIAS: header_bias} if header_bias else {}
    raw = client.chat.completions.with_raw_response.create(
        model=alias, messages=user("chat with me"), extra_headers=headers, **extra)
    assert float(raw.headers[names.HEADER_COST_BIAS]) == expected
    expected_model = served(router, "chat with me", expected).selected_model
    assert raw.headers[names.HEADER_MODEL] == expected_model


def test_allow_list_and_text_parts_of_a_content_list(client, router):
    content = [{"type": "text", "text": "please write"},
               {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
               {"type": "text", "text": "code that sorts"}]
    raw = client.chat.completions.with_raw_response.create(
        model="solvane:0", messages=[{"role": "user", "content": content}],
        extra_body={"solvane": {"models": ["acme/small", "acme/medium"]}})
    expected = router.route("please write\ncode that sorts", 0.0, ["acme/small", "acme/medium"])
    assert raw.headers[names.HEADER_MODEL] == expected.selected_model == "acme/medium"
    assert raw.parse().model_extra["solvane"]["alternatives"] == ["acme/small"]


@pytest.mark.parametrize("requested, forwarded", [("acme/small", "small"), ("small", "small")],
                         ids=["checkpoint id", "upstream name"])
def test_a_model_with_an_upstream_is_forwarded_unrouted(client, upstreams, requested, forwarded):
    raw = client.chat.completions.with_raw_response.create(model=requested,
                                                           messages=user(PROMPT))
    assert raw.headers[names.HEADER_MODEL] == "acme/small"
    assert names.HEADER_CLUSTER not in raw.headers
    assert raw.parse().model_extra["solvane"]["cluster_id"] is None
    assert upstreams.calls[-1].body["model"] == forwarded


def test_upstream_key_is_sent_to_its_upstream_only_and_never_shown(gateway, client, upstreams):
    for model in ("acme/large", "acme/small"):
        client.chat.completions.create(model=model, messages=user(PROMPT))
    large, small = upstreams.calls[-2:]
    assert large.headers["Authorization"] == f"Bearer {UPSTREAM_KEY}"
    # The client's own key is for the gateway; it never travels on.
    assert "Authorization" not in small.headers
    assert UPSTREAM_KEY not in gateway.log() and CLIENT_KEY not in gateway.log()


def test_upstream_client_errors_pass_through_unchanged(client, upstreams):
    upstreams.behaviours["medium"] = Behaviour(status=422)
    with pytest.raises(openai.UnprocessableEntityError) as refused:
        client.chat.completions.create(model="acme/medium", messages=user(PROMPT))
    assert refused.value.body == {"message": "medium says 422", "type": "upstream",
                                  "code": "fake"}
    assert upstreams.names_called() == ["medium"]  # not a reason to try another model


@pytest.mark.parametrize("bias", ["nan", "cheap", "inf"])
def test_a_bad_cost_bias_is_a_400_with_the_packages_text(client, bias):
    with pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="solvane", messages=user(PROMPT),
                                       extra_headers={names.HEADER_REQUEST_COST_BIAS: bias})
    with pytest.raises(ValueError) as expected:
        finite_cost_bias(bias)
    assert refused.value.body["message"] == str(expected.value)
    assert refused.value.body["code"] == "invalid_cost_bias"


def test_model_lists_are_checked(client, router):
    with pytest.raises(openai.BadRequestError) as unknown:
        client.chat.completions.create(model="solvane", messages=user(PROMPT),
                                       extra_body={"solvane": {"models": ["acme/smal"]}})
    assert unknown.value.body["message"] == unknown_model_message(
        "acme/smal", [m.model_id for m in router.checkpoint.models])
    with pytest.raises(openai.BadRequestError) as unserved:
        client.chat.completions.create(model="solvane", messages=user(PROMPT),
                                       extra_body={"solvane": {"models": ["other/unserved"]}})
    assert unserved.value.body["message"] == \
        "none of the models other/unserved has an upstream here"


def test_refusals_in_openai_shape(gateway, client):
    with pytest.raises(openai.NotFoundError) as missing:
        client.chat.completions.create(model="gpt-5", messages=user(PROMPT))
    assert missing.value.body["code"] == "model_not_found"
    for key in ("wrong-key", CLIENT_KEY + "x", ""):
        wrong = openai.OpenAI(base_url=gateway.url + "/v1", api_key=key or "-", max_retries=0)
        with pytest.raises(openai.AuthenticationError):
            wrong.chat.completions.create(model="solvane", messages=user(PROMPT))
    with pytest.raises(openai.BadRequestError) as no_user:
        client.chat.completions.create(model="solvane",
                                       messages=[{"role": "system", "content": "hi"}])
    assert no_user.value.body["message"] == "messages has no user message with text to route"
    status, headers, body = raw_post(gateway, names.PATH_CHAT, b'{"model": "solvane", ')
    assert status == 400 and json.loads(body)["error"]["code"] == "invalid_json"
    assert headers["content-type"] == "application/json"
    status, _, body = raw_post(gateway, names.PATH_CHAT, b"[1, 2]")
    assert (status, json.loads(body)["error"]["message"]) == (
        400, "the body must be a JSON object")
    huge = json.dumps({"model": "solvane", "messages": user("x" * 30_000)}).encode()
    status, _, body = raw_post(gateway, names.PATH_CHAT, huge)
    assert (status, json.loads(body)["error"]["code"]) == (413, "body_too_large")
    status, _, body = raw_post(gateway, "/v1/nothing", b"{}")
    assert (status, set(json.loads(body)["error"])) == (404, {"message", "type", "code",
                                                              "param"})


def test_stream_first_chunk_carries_the_decision_and_other_bytes_pass_unchanged(
        gateway, client, upstreams, router):
    chunks = list(client.chat.completions.create(model="solvane:1", messages=user(PROMPT),
                                                 stream=True))
    expected = served(router, PROMPT, 1.0)
    assert chunks[0].model_extra["solvane"]["model"] == expected.selected_model
    assert all("solvane" not in (c.model_extra or {}) for c in chunks[1:])
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text == f"answered by {expected.selected_model.split('/')[1]}"
    # Byte for byte: the first event gains the field, everything after is the upstream's.
    body = json.dumps({"model": "solvane:1", "messages": user(PROMPT), "stream": True}).encode()
    status, headers, received = raw_post(gateway, names.PATH_CHAT, body)
    sent = bytes(upstreams.calls[-1].sent)
    decision = json.loads(received.split(b"\n\n")[0][len(b"data: "):])["solvane"]
    assert status == 200 and headers["content-type"].startswith("text/event-stream")
    assert received == with_field_in_first_event(sent, "solvane", decision)
    assert received.endswith(b"data: [DONE]\n\n")


def test_async_client_plain_and_streaming(gateway, router):
    import asyncio

    async def both():
        async with openai.AsyncOpenAI(base_url=gateway.url + "/v1", api_key=CLIENT_KEY,
                                      max_retries=0) as aclient:
            plain = await aclient.chat.completions.create(model="solvane", messages=user(PROMPT))
            stream = await aclient.chat.completions.create(model="solvane", stream=True,
                                                           messages=user("chat with me"))
            first = None
            async for chunk in stream:
                first = first or chunk
            return plain, first

    plain, first = asyncio.run(both())
    assert plain.model_extra["solvane"]["model"] == served(router, PROMPT, 0.5).selected_model
    assert first.model_extra["solvane"]["model"] == \
        served(router, "chat with me", 0.5).selected_model


def test_models_list(gateway, client):
    listed = [model.id for model in client.models.list()]
    assert listed == ["solvane", *SERVED]
    stranger = openai.OpenAI(base_url=gateway.url + "/v1", api_key="wrong", max_retries=0)
    with pytest.raises(openai.AuthenticationError):
        stranger.models.list()


def test_probes_name_the_checkpoint(gateway):
    with urllib.request.urlopen(gateway.url + names.PATH_HEALTH, timeout=5) as answer:
        assert json.loads(answer.read()) == {"status": "ok"}
    assert gateway.ready["sha256"] == hashlib.sha256(gateway.checkpoint.read_bytes()).hexdigest()
    assert gateway.ready["embedding_model"] == KeywordEmbedder.name


@pytest.mark.parametrize("given", ["embedding", "input", "messages"])
def test_route_endpoint_gives_the_engines_explanation(gateway, upstreams, router, given):
    text = "some math: integrate x squared"
    vector = router.embed([text])[0]
    request = {"embedding": vector.tolist(), "input": text, "messages": user(text)}[given]
    status, _, body = raw_post(gateway, names.PATH_ROUTE, json.dumps(
        {given: request, "cost_bias": 0.2, "models": ["acme/large", "acme/small"]}).encode())
    assert status == 200
    answer = json.loads(body)
    explained = router.engine.explain(vector, 0.2, ["acme/large", "acme/small"])
    assert answer["model"] == explained.ranking[0].model_id
    assert answer["cluster_id"] == explained.cluster_id
    assert answer["cost_weight"] == pytest.approx(explained.cost_weight)
    assert [(e["model"], e["score"], e["error_rate"], e["normalized_cost"])
            for e in answer["ranking"]] == pytest.approx(
        [(e.model_id, e.score, e.error_rate, e.normalized_cost) for e in explained.ranking])
    assert upstreams.calls == []  # a decision only


@pytest.mark.parametrize("request_body, message", [
    ({"embedding": [0.1, 0.2]}, "embedding must be a list of 8 finite numbers"),
    ({"embedding": [float("nan")] * 8}, None),
    ({"input": "x", "cost_bias": "high"}, "cost_bias must be a finite number, got 'high'"),
    ({"cost_bias": 0.3}, "give messages, input (text) or embedding"),
    ({"input": "x", "models": "acme/small"}, "models must be a list of model ids"),
], ids=["short embedding", "nan embedding", "bad bias", "nothing to route", "models not a list"])
def test_route_endpoint_refusals(gateway, request_body, message):
    status, _, body = raw_post(gateway, names.PATH_ROUTE,
                               json.dumps(request_body).replace("NaN", "1e999").encode())
    assert status == 400
    if message is not None:
        assert json.loads(body)["error"]["message"] == message


def test_one_json_log_line_per_request_without_the_prompt(gateway, client):
    secret_prompt = "chat about the unguessable word zanzibar-4711"
    raw = client.chat.completions.with_raw_response.create(model="solvane",
                                                           messages=user(secret_prompt))
    request_id = raw.headers[names.HEADER_REQUEST_ID]
    lines = [line for line in gateway.log_lines("request") if line["request_id"] == request_id]
    assert len(lines) == 1
    line = lines[0]
    assert {"alias", "model", "cluster", "cost_bias", "attempts", "status", "embedding_ms",
            "routing_ms", "upstream_first_byte_ms", "total_ms"} <= set(line)
    assert (line["status"], line["model"], line["attempts"]) == (
        200, raw.headers[names.HEADER_MODEL], 1)
    assert "zanzibar" not in gateway.log()


def test_metrics_count_routes_by_model(gateway, client):
    before = scrape(gateway.url)
    client.chat.completions.create(model="solvane:0", messages=user(PROMPT))
    after = scrape(gateway.url)
    key = 'solvane_routed_total{model="acme/large"}'
    assert after[key] == before.get(key, 0) + 1
    assert 'solvane_request_seconds_count{endpoint="chat"}' in after
    assert after["solvane_in_flight"] == 0


def test_embedding_is_used_as_given_in_the_engines_precision(router):
    # The stand-in's vectors are float64; the engine routes float32 rows.
    assert router.embed(["x"]).dtype == np.float32


@pytest.mark.parametrize("key", ["other-key", CLIENT_KEY], ids=["first key", "last key"])
def test_every_configured_client_key_is_admitted(gateway, key):
    admitted = openai.OpenAI(base_url=gateway.url + "/v1", api_key=key, max_retries=0)
    completion = admitted.chat.completions.create(model="solvane", messages=user(PROMPT))
    assert completion.model_extra["solvane"]["attempts"] == []


def body_of_size(size: int) -> bytes:
    """A routable chat body of exactly ``size`` bytes."""
    empty = json.dumps({"model": "solvane", "messages": user(PROMPT + " ")}).encode()
    return json.dumps({"model": "solvane",
                       "messages": user(PROMPT + " " + "x" * (size - len(empty)))}).encode()


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
@pytest.mark.parametrize("extra, status", [(0, 200), (1, 413)], ids=["at the limit",
                                                                       "one byte more"])
def test_max_body_bytes_is_the_largest_body_accepted(gateway, chunked, extra, status):
    import http.client

    body = body_of_size(20_000 + extra)
    assert len(body) == 20_000 + extra
    connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=30)
    try:
        headers = {"Authorization": f"Bearer {CLIENT_KEY}", "Content-Type": "application/json"}
        if chunked:
            connection.request("POST", names.PATH_CHAT, body=iter([body[:7000], body[7000:]]),
                               headers=headers, encode_chunked=True)
        else:
            connection.request("POST", names.PATH_CHAT, body=body, headers=headers)
        answer = connection.getresponse()
        payload = json.loads(answer.read())
    finally:
        connection.close()
    assert answer.status == status
    if status == 413:
        assert payload["error"]["code"] == names.ERROR_BODY_TOO_LARGE


@pytest.mark.parametrize("extra_body, headers, message, code", [
    ({"solvane": {"cost_bais": 0.3}}, {}, "solvane.cost_bais: unknown key; did you mean "
     "cost_bias?", names.ERROR_UNKNOWN_PARAMETER),
    ({"solvane": {"budget": 3}}, {}, "solvane.budget: unknown key; expected one of: "
     "cost_bias, models", names.ERROR_UNKNOWN_PARAMETER),
    ({"solvane": {"cost_bias": True}}, {}, "cost_bias must be a finite number, got True",
     names.ERROR_INVALID_COST_BIAS),
    ({"solvane": {"cost_bias": False}}, {}, "cost_bias must be a finite number, got False",
     names.ERROR_INVALID_COST_BIAS),
    ({"solvane": {"cost_bias": "0.3"}}, {}, "cost_bias must be a finite number, got '0.3'",
     names.ERROR_INVALID_COST_BIAS),
    ({}, {names.HEADER_REQUEST_COST_BIAS: "true"}, "cost_bias must be a finite number, got "
     "'true'", names.ERROR_INVALID_COST_BIAS),
    ({}, {names.HEADER_REQUEST_COST_BIAS: "1_0"}, "cost_bias must be a finite number, got "
     "'1_0'", names.ERROR_INVALID_COST_BIAS),
    ({"solvane": {"models": []}}, {}, "no model allowed", names.ERROR_NO_MODEL_ALLOWED),
], ids=["misspelt knob", "unknown knob", "bias true", "bias false", "bias as text",
        "header bias true", "header bias with underscore", "no models"])
def test_the_solvane_object_is_checked_as_the_config_is(client, extra_body, headers, message,
                                                        code):
    with pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="solvane", messages=user(PROMPT),
                                       extra_body=extra_body, extra_headers=headers)
    assert (refused.value.body["message"], refused.value.body["code"]) == (message, code)


def test_route_endpoint_refuses_an_empty_model_list(gateway):
    status, _, body = raw_post(gateway, names.PATH_ROUTE,
                               json.dumps({"input": PROMPT, "models": []}).encode())
    assert (status, json.loads(body)["error"]["message"]) == (400, "no model allowed")


def test_a_forwarded_request_has_its_solvane_object_checked_too(client, upstreams):
    with pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="acme/small", messages=user(PROMPT),
                                       extra_body={"solvane": {"model": "acme/large"}})
    assert refused.value.body["message"] == "solvane.model: unknown key; did you mean models?"
    assert upstreams.calls == []
