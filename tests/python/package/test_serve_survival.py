"""The gateway gives back what each request took, whatever a client or an upstream does:
after more failures of one kind than it has in-flight slots, an ordinary request is still
answered. Clients that close mid-body, send too slowly or too many headers are raw sockets;
upstreams that answer too deep, too big or too slowly are the loopback fakes."""

import concurrent.futures
import json
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("starlette")

from serve_support.fixtures import (  # noqa: E402,F401
    CLIENT_KEY,
    RANKED_PROMPT,
    _fresh_upstreams,
    ranking,
    ranking_of,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.upstreams import Behaviour  # noqa: E402

from solvane.serve import names  # noqa: E402

MAX_IN_FLIGHT = 3
READ_TIMEOUT_S = 3.0
MAX_HEADER_BYTES = 8192
MAX_HEADERS = 40
MAX_UPSTREAM_BYTES = 50_000
PROMPT = RANKED_PROMPT
# More of a failure than the worker has slots: one lost slot each would leave none.
REPEATS = MAX_IN_FLIGHT + 2


@pytest.fixture(scope="module")
def gateway(upstreams, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("survival")
    with running_gateway(tmp, upstream_section(upstreams, timeout_s=5.0),
                         auth={"api_keys": "${CLIENT_KEYS}"}, env={"CLIENT_KEYS": CLIENT_KEY},
                         embedding={"factory": "serve_support.embedders:make_fragile"},
                         limits={"max_in_flight": MAX_IN_FLIGHT, "read_timeout_s": READ_TIMEOUT_S,
                                 "max_header_bytes": MAX_HEADER_BYTES,
                                 "max_headers": MAX_HEADERS,
                                 "max_upstream_bytes": MAX_UPSTREAM_BYTES}) as running:
        yield running


def short(model_id):
    return model_id.split("/")[1]


def chat_body(text=PROMPT, **extra) -> bytes:
    return json.dumps({"model": "solvane", "messages": [{"role": "user", "content": text}],
                       **extra}).encode()


def post(gateway, path, data: bytes, headers=None):
    request = urllib.request.Request(gateway.url + path, data=data, method="POST", headers={
        "Authorization": f"Bearer {CLIENT_KEY}", "Content-Type": "application/json",
        **(headers or {})})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, lowered(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, lowered(error.headers), error.read()


def lowered(headers):
    return {name.lower(): value for name, value in headers.items()}


def assert_ordinary_request_answered(gateway):
    status, headers, body = post(gateway, names.PATH_CHAT, chat_body())
    assert status == 200, body
    assert json.loads(body)["solvane"]["model"] == headers[names.HEADER_MODEL]


def request_lines(gateway, request_id_prefix):
    return [line for line in gateway.log_lines("request")
            if line.get("request_id", "").startswith(request_id_prefix)]


def wait_for_lines(gateway, prefix, count):
    deadline = time.monotonic() + 30
    while len(request_lines(gateway, prefix)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return request_lines(gateway, prefix)


def raw_exchange(gateway, data: bytes, *, then_close=False, read=True) -> bytes:
    """Sends ``data`` on a fresh connection; returns what the gateway answers until it closes
    (nothing when ``then_close``: the client leaves without waiting)."""
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=30) as connection:
        connection.sendall(data)
        if then_close or not read:
            return b""
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
        return received


def status_and_error(answer: bytes):
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(body)["error"]


def request_head(path="/healthz", method="GET", headers=(), length=None) -> bytes:
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close",
             f"Authorization: Bearer {CLIENT_KEY}"]
    if length is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {length}"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def deep(levels: int) -> str:
    return "[" * levels + "]" * levels


def test_a_client_that_closes_mid_body_gives_its_slot_back(gateway):
    body = chat_body()
    for i in range(REPEATS):
        head = request_head(names.PATH_CHAT, "POST", [("x-request-id", f"mid-body/{i}")],
                            length=len(body))
        raw_exchange(gateway, head + body[:len(body) // 2], then_close=True)
    lines = wait_for_lines(gateway, "mid-body/", REPEATS)
    assert [line["status"] for line in lines] == [499] * REPEATS
    assert_ordinary_request_answered(gateway)


UPSTREAM_ANSWERS = {
    # orjson reads 1024 levels but writes only 254: the answer must not be written again.
    "nested 300 deep": b'{"id": "x", "object": "chat.completion", "deep": ' + deep(300).encode()
                       + b', "choices": []}',
    "integers beyond 64 bits": b'{"id": "x", "object": "chat.completion", "choices": [], '
                               b'"usage": {"total_tokens": 123456789012345678901234567890}}',
}


@pytest.mark.parametrize("answer", list(UPSTREAM_ANSWERS))
def test_an_upstream_answer_passes_byte_for_byte_beside_the_decision(gateway, upstreams,
                                                                     ranking, answer):
    raw = UPSTREAM_ANSWERS[answer]
    upstreams.behaviours[short(ranking[0])] = Behaviour(raw=raw)
    for _ in range(REPEATS):
        status, _, body = post(gateway, names.PATH_CHAT, chat_body())
        assert status == 200, body
        decision = json.loads(body)["solvane"]
        assert body == raw[:-1] + b"," + json.dumps(
            {"solvane": decision}, separators=(",", ":")).encode()[1:-1] + b"}"
    upstreams.reset()
    assert_ordinary_request_answered(gateway)


CLIENT_FAULTS = {
    # Read by the parser, refused by the writer: the client's to fix.
    "chat body nested 300 deep": (names.PATH_CHAT, chat_body()[:-1] + b', "metadata": '
                                  + deep(300).encode() + b"}", 400,
                                  names.ERROR_INVALID_REQUEST),
    "chat body nested 1000 deep": (names.PATH_CHAT, chat_body()[:-1] + b', "tools": [{"x": '
                                   + deep(998).encode() + b"}]}", 400,
                                   names.ERROR_INVALID_REQUEST),
    # Every distance overflows the engine's floats: its "no valid cluster" is about the data.
    "embedding of 1e19s": (names.PATH_ROUTE, json.dumps({"embedding": [1e19] * 8}).encode(),
                           400, names.ERROR_INVALID_EMBEDDING),
    "an embedder that fails": (names.PATH_CHAT, chat_body("please explode now"), 500,
                               names.ERROR_INTERNAL),
}


@pytest.mark.parametrize("fault", list(CLIENT_FAULTS))
def test_a_failing_request_is_answered_in_openai_shape_and_gives_its_slot_back(gateway, fault):
    path, body, status, code = CLIENT_FAULTS[fault]
    tag = fault.replace(" ", "-")
    for i in range(REPEATS):
        got, headers, answer = post(gateway, path, body, {names.HEADER_REQUEST_ID: f"{tag}/{i}"})
        error = json.loads(answer)["error"]
        assert (got, error["code"], headers["content-type"]) == (status, code, "application/json")
        assert headers[names.HEADER_REQUEST_ID] == f"{tag}/{i}"
    lines = request_lines(gateway, f"{tag}/")
    assert [(line["status"], line["error"]) for line in lines] == [(status, code)] * REPEATS
    if status == 500:
        assert error["message"].endswith(f"request id {tag}/{REPEATS - 1}")
        # The exception's text stays out: it may quote the prompt, and prompts are not logged.
        assert lines[0]["exception"].startswith("RuntimeError at embedders.py:")
        assert "embedder broke" not in gateway.log()
    assert_ordinary_request_answered(gateway)


def test_an_upstream_answer_beyond_max_upstream_bytes_is_a_502(gateway, upstreams, ranking):
    padding = "x" * MAX_UPSTREAM_BYTES
    upstreams.behaviours[short(ranking[0])] = Behaviour(
        raw=json.dumps({"id": "x", "choices": [], "padding": padding}).encode(), pieces=4)
    for _ in range(REPEATS):
        status, _, body = post(gateway, names.PATH_CHAT, chat_body())
        assert (status, json.loads(body)["error"]["code"]) == (502,
                                                               names.ERROR_UPSTREAM_TOO_LARGE)
    upstreams.reset()
    assert_ordinary_request_answered(gateway)


def test_a_stream_beyond_max_upstream_bytes_is_cut(gateway, upstreams, ranking):
    import http.client

    for i in range(REPEATS):
        # The rest is held until the first event reached the client: however the bytes
        # arrive, the stream has begun before the cap is reached (a cap reached before the
        # first event is the plain 502 above).
        rest = threading.Event()
        upstreams.behaviours[short(ranking[0])] = Behaviour(
            extra_words=MAX_UPSTREAM_BYTES // 50, rest_gate=rest)
        request = urllib.request.Request(gateway.url + names.PATH_CHAT,
                                         data=chat_body(stream=True), headers={
                                             "Authorization": f"Bearer {CLIENT_KEY}",
                                             names.HEADER_REQUEST_ID: f"long-stream/{i}"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            first = answer.readline()
            rest.set()
            # The stream is cut, never ended as if it were whole.
            with pytest.raises(http.client.IncompleteRead) as cut:
                answer.read()
        assert answer.status == 200 and first.startswith(b"data: ") and b'"solvane"' in first
        # What followed the first event may be nothing (the cap can be passed in one read),
        # never the stream's end.
        assert b"[DONE]" not in cut.value.partial
    lines = wait_for_lines(gateway, "long-stream/", REPEATS)
    assert [(line["status"], line["stream_broken"]) for line in lines] == [(502, True)] * REPEATS
    upstreams.reset()
    assert_ordinary_request_answered(gateway)


def test_max_in_flight_admits_exactly_that_many(gateway, upstreams, ranking):
    gate = threading.Event()
    upstreams.behaviours[short(ranking[0])] = Behaviour(gate=gate)
    with concurrent.futures.ThreadPoolExecutor(MAX_IN_FLIGHT) as pool:
        held = [pool.submit(post, gateway, names.PATH_CHAT, chat_body())
                for _ in range(MAX_IN_FLIGHT)]
        deadline = time.monotonic() + 30
        while len(upstreams.calls) < MAX_IN_FLIGHT and time.monotonic() < deadline:
            time.sleep(0.02)
        try:
            status, headers, body = post(gateway, names.PATH_CHAT, chat_body())
        finally:
            gate.set()
        answers = [future.result() for future in held]
    assert (status, headers.get("retry-after"), json.loads(body)["error"]["code"]) == (
        429, "1", names.ERROR_TOO_MANY_REQUESTS)
    assert [answer[0] for answer in answers] == [200] * MAX_IN_FLIGHT
    assert len(upstreams.calls) == MAX_IN_FLIGHT


def test_slow_clients_hold_no_slot_and_get_a_408(gateway):
    body = chat_body()
    head = request_head(names.PATH_CHAT, "POST", length=len(body))
    stalls = {"nothing sent": b"", "half the headers": head[:len(head) // 2],
              "half the body": head + body[:len(body) // 2]}
    connections = []
    try:
        for _ in range(MAX_IN_FLIGHT + 1):
            for sent in stalls.values():
                connection = socket.create_connection(("127.0.0.1", gateway.port), timeout=30)
                connection.sendall(sent)
                connections.append(connection)
        # Every stalled client waits for its deadline; none holds a slot meanwhile.
        assert_ordinary_request_answered(gateway)
        answers = []
        for connection in connections:
            received = b""
            while chunk := connection.recv(65536):
                received += chunk
            answers.append(status_and_error(received))
    finally:
        for connection in connections:
            connection.close()
    assert {(status, error["code"]) for status, error in answers} == {
        (408, names.ERROR_REQUEST_TIMEOUT)}
    assert len(answers) == len(stalls) * (MAX_IN_FLIGHT + 1)


def padded_head(total: int, n_headers: int = 1) -> bytes:
    """A GET /healthz head of exactly ``total`` bytes with ``n_headers`` of its own."""
    base = request_head(headers=[(f"x-pad-{i}", "") for i in range(n_headers)])
    return base[:-4] + b"p" * (total - len(base)) + b"\r\n\r\n"


@pytest.mark.parametrize("head, status", [
    (padded_head(MAX_HEADER_BYTES), 200),
    (padded_head(MAX_HEADER_BYTES + 1), 431),
    (padded_head(4 * MAX_HEADER_BYTES), 431),
    # Host, Connection and Authorization are three of them.
    (request_head(headers=[(f"x-n-{i}", "v") for i in range(MAX_HEADERS - 3)]), 200),
    (request_head(headers=[(f"x-n-{i}", "v") for i in range(MAX_HEADERS - 2)]), 431),
], ids=["exactly the bytes", "one byte more", "four times the bytes", "exactly the count",
        "one header more"])
def test_header_size_and_count_are_bounded(gateway, head, status):
    received = raw_exchange(gateway, head)
    got = int(received.split(b" ", 2)[1])
    assert got == status
    if status == 431:
        _, error = status_and_error(received)
        assert error["code"] == names.ERROR_HEADERS_TOO_LARGE
    assert_ordinary_request_answered(gateway)


def test_headers_are_bounded_before_the_client_key_is_checked(gateway):
    head = request_head(names.PATH_MODELS, headers=[("x-pad", "p" * MAX_HEADER_BYTES)])
    head = head.replace(f"Authorization: Bearer {CLIENT_KEY}\r\n".encode(), b"")
    status, error = status_and_error(raw_exchange(gateway, head))
    assert (status, error["code"]) == (431, names.ERROR_HEADERS_TOO_LARGE)
