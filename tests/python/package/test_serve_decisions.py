"""Every routed request gets a decision id, in its headers, its body (a stream's first event)
and /v1/route's answer, and one line of the decision log: the fields `solvane update` joins
on, never the prompt unless asked, files rotated by size, two workers that never share a
file, and a reload that carries on in the same files with the new checkpoint's sha256."""

import hashlib
import json
import os
import threading
import time

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.checkpoints import ERROR_RATES, MODELS, SERVED, write_checkpoint  # noqa: E402
from serve_support.clients import client_of, post, routed_in_parallel  # noqa: E402
from serve_support.embedders import KeywordEmbedder  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.gateway import serve, write_config  # noqa: E402
from serve_support.logs import lines_of, wait_for_lines  # noqa: E402
from serve_support.upstreams import Behaviour  # noqa: E402

from solvane import Router  # noqa: E402
from solvane.serve import names  # noqa: E402
from solvane.serve.decision_ids import DecisionIds  # noqa: E402
from solvane.serve.line_files import LineFiles, numbered_path, worker_files  # noqa: E402

RECORD_FIELDS = {"decision_id", "time", "checkpoint_sha256", "cluster_id", "model", "cost_bias",
                 "propensity", "explored", "distance_quantile", "out_of_distribution"}
SECRET = "chat about the unguessable word zanzibar-4711"


def user(text):
    return [{"role": "user", "content": text}]


def route(gateway, body):
    return post(client_of(gateway), names.PATH_ROUTE, body)


def sha256_of(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_every_routed_answer_carries_its_decision_id_and_one_log_line(tmp_path, upstreams):
    log = tmp_path / "decisions.jsonl"
    with running_gateway(tmp_path, upstream_section(upstreams),
                         logging={"decisions": str(log)}) as gateway:
        client = client_of(gateway)
        router = Router(gateway.checkpoint, KeywordEmbedder())
        plain = client.chat.completions.with_raw_response.create(
            model="solvane:0.2", messages=user(SECRET))
        plain_id = plain.headers[names.HEADER_DECISION_ID]
        assert plain.parse().model_extra["solvane"]["decision_id"] == plain_id
        chunks = list(client.chat.completions.create(model="solvane:1", stream=True,
                                                     messages=user("write code")))
        stream_id = chunks[0].model_extra["solvane"]["decision_id"]
        routed = route(gateway, {"input": "some math", "cost_bias": 0.7})
        route_id = routed.headers[names.HEADER_DECISION_ID]
        assert routed.json()["decision_id"] == route_id
        # A request forwarded to a named model is not routed: no decision, no line.
        forwarded = client.chat.completions.with_raw_response.create(
            model="acme/small", messages=user("write code"))
        assert names.HEADER_DECISION_ID not in forwarded.headers
        assert forwarded.parse().model_extra["solvane"]["decision_id"] is None
        wait_for_lines(log, 3)
        sha = gateway.ready["sha256"]
    records = lines_of(log)
    assert [r["decision_id"] for r in records] == [plain_id, stream_id, route_id]
    assert len({plain_id, stream_id, route_id}) == 3
    for record, (text, bias) in zip(records, [(SECRET, 0.2), ("write code", 1.0),
                                              ("some math", 0.7)]):
        expected = router.route(text, bias, SERVED)
        assert set(record) == RECORD_FIELDS
        assert (record["checkpoint_sha256"], record["model"], record["cluster_id"],
                record["cost_bias"], record["propensity"], record["explored"]) == (
            sha, expected.selected_model, expected.cluster_id, bias, 1.0, False)
        assert abs(record["time"] - time.time()) < 3600
    assert sha == sha256_of(gateway.checkpoint)
    assert "zanzibar" not in log.parent.joinpath(worker_files(log)[0]).read_text()


@pytest.mark.parametrize("embeddings, prompts", [(True, False), (False, True)],
                         ids=["embeddings only", "prompts only"])
def test_embeddings_and_prompts_are_logged_only_when_asked(tmp_path, upstreams, embeddings,
                                                           prompts):
    log = tmp_path / "decisions.jsonl"
    with running_gateway(tmp_path, upstream_section(upstreams),
                         logging={"decisions": str(log), "embeddings": embeddings,
                                  "prompts": prompts}) as gateway:
        client_of(gateway).chat.completions.create(model="solvane", messages=user(SECRET))
        wait_for_lines(log, 1)
        router = Router(gateway.checkpoint, KeywordEmbedder())
    (record,) = lines_of(log)
    assert ("embedding" in record) is embeddings and ("prompt" in record) is prompts
    if embeddings:
        # The vector the engine routed: embedded, normalised, in its precision.
        assert record["embedding"] == pytest.approx(router.embed([SECRET])[0].tolist())
    if prompts:
        assert record["prompt"] == SECRET


def test_a_fallback_answer_is_logged_as_the_model_that_answered_not_explored(tmp_path,
                                                                              upstreams):
    log = tmp_path / "decisions.jsonl"
    with running_gateway(tmp_path, upstream_section(upstreams),
                         logging={"decisions": str(log)}) as gateway:
        upstreams.behaviours["large"] = Behaviour(status=503)
        raw = client_of(gateway).chat.completions.with_raw_response.create(
            model="solvane:0", messages=user("write code"))
        upstreams.behaviours["large"] = Behaviour(status=400)
        with pytest.raises(openai.BadRequestError) as refused:
            client_of(gateway).chat.completions.create(model="solvane:0",
                                                       messages=user("write code"))
        wait_for_lines(log, 1)
    (record,) = lines_of(log)
    answered = raw.headers[names.HEADER_MODEL]
    assert answered != "acme/large" and upstreams.names_called()[0] == "large"
    assert (record["model"], record["explored"], record["propensity"]) == (answered, False, 1.0)
    # An upstream's refusal is no outcome to feed back: no id, no line.
    assert names.HEADER_DECISION_ID not in refused.value.response.headers


def test_files_rotate_by_size_and_every_line_stays_whole(tmp_path, upstreams):
    log = tmp_path / "decisions.jsonl"
    max_bytes = 1500
    with running_gateway(tmp_path, upstream_section(upstreams),
                         logging={"decisions": str(log), "decisions_max_bytes": max_bytes,
                                  "embeddings": True}) as gateway:
        client = client_of(gateway)
        ids = [client.chat.completions.with_raw_response.create(
            model="solvane", messages=user(f"code number {i}")).headers[names.HEADER_DECISION_ID]
            for i in range(30)]
        wait_for_lines(log, 30)
    files = worker_files(log)
    sizes = [path.stat().st_size for path in files]
    assert len(files) >= 5 and max(sizes) <= max_bytes, sizes
    # One worker's files, numbered in order, hold the lines in the order they were decided.
    assert [path.name.rsplit(".", 2)[1] for path in files] == \
        [str(n) for n in range(1, len(files) + 1)]
    assert [r["decision_id"] for r in lines_of(log)] == ids


def test_two_workers_write_their_own_files_without_losing_or_splitting_a_line(tmp_path,
                                                                             upstreams):
    log = tmp_path / "decisions.jsonl"
    with running_gateway(tmp_path, upstream_section(upstreams), workers=2,
                         limits={"max_in_flight": 1000},
                         logging={"decisions": str(log), "embeddings": True}) as gateway:
        ids = []
        # Until both workers have answered: which one takes a connection is the kernel's
        # choice, and the point is two writers at once.
        for _ in range(10):
            answers = routed_in_parallel(gateway, [f"chat {i} " + "padding " * 50
                                                   for i in range(200)])
            ids += [a.headers[names.HEADER_DECISION_ID] for a in answers]
            records = wait_for_lines(log, len(ids))
            if len({r["decision_id"] for r in records}) == len(ids) and \
                    len([p for p in worker_files(log) if p.stat().st_size]) == 2:
                break
    files = worker_files(log)
    writers = {path.name.split(".")[1] for path in files if path.stat().st_size}
    assert len(writers) == 2, "only one worker answered in 2000 requests"
    records = lines_of(log)
    assert sorted(r["decision_id"] for r in records) == sorted(ids)
    assert all(len(r["embedding"]) == 8 for r in records)


def test_a_reload_keeps_logging_with_the_new_checkpoints_sha256(tmp_path, upstreams):
    log = tmp_path / "decisions.jsonl"
    reversed_rates = [list(reversed(row)) for row in reversed(ERROR_RATES[:3])] + \
        [ERROR_RATES[3]]
    with running_gateway(tmp_path, upstream_section(upstreams),
                         logging={"decisions": str(log)}) as gateway:
        client = client_of(gateway)
        old_sha = gateway.ready["sha256"]
        client.chat.completions.create(model="solvane", messages=user("write code"))
        partial = gateway.checkpoint.with_name("next.json")
        write_checkpoint(partial, MODELS, reversed_rates)
        os.replace(partial, gateway.checkpoint)
        gateway.reload()
        deadline = time.monotonic() + 60
        while not gateway.log_lines("reloaded") and time.monotonic() < deadline:
            time.sleep(0.05)
        new_sha = sha256_of(gateway.checkpoint)
        client.chat.completions.create(model="solvane", messages=user("write code"))
        wait_for_lines(log, 2)
    first, second = lines_of(log)
    assert old_sha != new_sha
    assert (first["checkpoint_sha256"], second["checkpoint_sha256"]) == (old_sha, new_sha)
    # The same worker's same file: a reload is no reason to start another.
    assert len(worker_files(log)) == 1
    new_router = Router(gateway.checkpoint, KeywordEmbedder())
    assert second["model"] == new_router.route("write code", 0.5, SERVED).selected_model


def test_line_files_rotate_before_a_line_would_overflow_and_continue_an_earlier_file(tmp_path):
    base = tmp_path / "log.jsonl"
    files = LineFiles("test", base, max_bytes=60, worker="w")
    for i in range(10):
        files.write({"n": i, "pad": "x" * 20})  # 33 or 34 bytes: one per file
    files.write({"n": 10, "pad": "y" * 100})  # longer than a file may be: alone in one
    files.close()
    texts = [path.read_text() for path in worker_files(base)]
    assert [len(text.splitlines()) for text in texts] == [1] * 11
    assert max(len(t) for t in texts[:10]) <= 60
    again = LineFiles("test", base, max_bytes=60, worker="w")
    again.write({"n": 11})
    again.close()
    # The full files are left as they were; the new line starts file 12.
    assert numbered_path(base, "w", 12).read_text() == '{"n":11}\n'
    assert [json.loads(line)["n"] for path in worker_files(base)
            for line in path.read_text().splitlines()] == list(range(12))


@pytest.mark.parametrize("tamper", ["none", "tag", "cluster", "other key", "short", "not hex"])
def test_decision_ids_are_read_back_only_when_this_gateway_issued_them(tamper):
    ids = DecisionIds("key")
    issued = ids.issue("ab" * 32, 2, 70000)
    changed = {
        "none": issued,
        "tag": issued[:-1] + ("0" if issued[-1] != "0" else "1"),
        "cluster": issued[:36] + "00000001" + issued[44:],
        "other key": DecisionIds("another key").issue("ab" * 32, 2, 70000),
        "short": issued[:-2],
        "not hex": "z" + issued[1:],
    }[tamper]
    read = ids.read(changed)
    if tamper == "none":
        assert (read.checkpoint_prefix, read.model_index, read.cluster_id) == ("abababab", 2,
                                                                               70000)
    else:
        assert read is None
    assert ids.issue("ab" * 32, 2, 70000) != issued  # random part: never the same twice


def test_a_log_folder_that_cannot_be_written_is_refused_before_serving(tmp_path, upstreams):
    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the folder should be")
    checkpoint = write_checkpoint(tmp_path / "checkpoint.json")
    config = write_config(tmp_path / "gateway.yaml", upstream_section(upstreams),
                          logging={"decisions": str(blocked / "decisions.jsonl")})
    refused = serve(checkpoint, "--config", config)
    assert (refused.returncode, refused.stderr) == (1, (
        f"solvane serve: {config}: logging.decisions: cannot write in {blocked}: File exists\n"))


def test_a_writer_that_falls_behind_drops_lines_and_counts_them(tmp_path, monkeypatch):
    from solvane.serve import line_files

    stalled, taken = threading.Event(), threading.Event()
    dumps = line_files.orjson.dumps

    def stalling_dumps(record, **options):  # the first line meets a disk that stopped
        if isinstance(record, dict) and record.get("n") == 0:
            taken.set()
            stalled.wait(60)
        return dumps(record, **options)

    monkeypatch.setattr(line_files, "MAX_QUEUED", 3)
    monkeypatch.setattr(line_files.orjson, "dumps", stalling_dumps)
    dropped = []
    files = LineFiles("test", tmp_path / "log.jsonl", 10_000, worker="w",
                      dropped=lambda: dropped.append(1))
    files.write({"n": 0})
    assert taken.wait(60)
    for n in range(1, 11):
        files.write({"n": n})
    stalled.set()
    files.close()
    assert len(dropped) == 7
    assert [json.loads(line)["n"] for line in
            numbered_path(tmp_path / "log.jsonl", "w", 1).read_text().splitlines()] == [0, 1, 2, 3]
