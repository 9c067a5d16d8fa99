"""Out of distribution in the gateway: the same score as the Router for the same prompt, in
the solvane object, a stream's first event, /v1/route, the header and the decision log; the
policy of router.out_of_distribution applied; flagged requests counted per cluster; and the
refusals of a policy that could never act."""

import pytest

pytest.importorskip("starlette")
openai = pytest.importorskip("openai")

from serve_support.checkpoints import (  # noqa: E402,E501
    MODELS,
    SERVED,
    write_checkpoint,
    write_checkpoint_with_distances,
)
from serve_support.clients import client_of, post, routed_in_parallel  # noqa: E402
from serve_support.embedders import KeywordEmbedder  # noqa: E402
from serve_support.fixtures import (  # noqa: E402,F401
    _fresh_upstreams,
    running_gateway,
    upstream_section,
    upstreams,
)
from serve_support.gateway import serve, write_config  # noqa: E402
from serve_support.logs import records_for  # noqa: E402
from serve_support.metrics import scrape, series  # noqa: E402

from solvane import OutOfDistribution, Router  # noqa: E402
from solvane.checks import unknown_model_message  # noqa: E402
from solvane.serve import names  # noqa: E402

USUAL, UNUSUAL = "write code for me", "no topic word at all"


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    return write_checkpoint_with_distances(tmp_path_factory.mktemp("ood") / "checkpoint.json")


@pytest.fixture(scope="module")
def flagging(upstreams, checkpoint, tmp_path_factory):
    """A gateway with no policy: prompts are scored and flagged at the checkpoint's threshold."""
    tmp = tmp_path_factory.mktemp("flagging")
    with running_gateway(tmp, upstream_section(upstreams), checkpoint=checkpoint,
                         logging={"decisions": str(tmp / "decisions.jsonl")}) as gateway:
        gateway.decision_log = tmp / "decisions.jsonl"
        yield gateway


@pytest.mark.parametrize("text", [USUAL, UNUSUAL, "chat with me"])
def test_the_score_is_the_routers_through_every_interface(flagging, checkpoint, text):
    expected = Router(checkpoint, KeywordEmbedder()).route(text, 0.5)
    client = client_of(flagging)
    raw = client.chat.completions.with_raw_response.create(
        model="solvane", messages=[{"role": "user", "content": text}])
    shown = raw.parse().model_extra["solvane"]
    first = next(iter(client.chat.completions.create(
        model="solvane", stream=True, messages=[{"role": "user", "content": text}])))
    route_answer = post(client, names.PATH_ROUTE, {"input": text})
    routed = route_answer.json()
    for answer in (shown, first.model_extra["solvane"], routed):
        assert answer["distance_quantile"] == pytest.approx(expected.distance_quantile,
                                                            abs=1e-12)
        assert answer["out_of_distribution"] is expected.out_of_distribution
    for headers in (raw.headers, route_answer.headers):
        assert headers[names.HEADER_OUT_OF_DISTRIBUTION] == \
            str(expected.out_of_distribution).lower()
    (record,) = records_for(flagging.decision_log,
                            [raw.headers[names.HEADER_DECISION_ID]]).values()
    assert record["distance_quantile"] == pytest.approx(expected.distance_quantile, abs=1e-12)
    assert record["out_of_distribution"] is expected.out_of_distribution
    # Flagging alone changes no route.
    assert shown["model"] == Router(checkpoint, KeywordEmbedder()).route(
        text, 0.5, ["acme/large", "acme/medium", "acme/small"]).selected_model


def flagged_by_cluster(gateway):
    return {labels["cluster"]: value for labels, value in
            series(scrape(gateway.url), "solvane_out_of_distribution_total")}


def test_flagged_requests_are_counted_per_cluster(flagging, checkpoint):
    router = Router(checkpoint, KeywordEmbedder())
    unusual = [UNUSUAL + f" {i}" for i in range(8)]
    clusters = [str(router.route(text).cluster_id) for text in unusual]
    before = flagged_by_cluster(flagging)
    routed_in_parallel(flagging, unusual + [USUAL] * 5)
    after = flagged_by_cluster(flagging)
    assert {c: after[c] - before.get(c, 0) for c in after} == {
        c: float(clusters.count(c)) for c in after}
    assert sum(after.values()) - sum(before.values()) == 8


# At cost_bias 1 the cheapest model wins everywhere; the policy's model shows when it acts.
@pytest.mark.parametrize("route_to, allowed, unusual_goes_to", [
    ("acme/large", None, "acme/large"),
    ("best", None, "acme/large"),
    ("best", ["acme/medium", "acme/small"], "acme/medium"),
    ("acme/large", ["acme/medium", "acme/small"], "acme/small"),
    (None, None, "acme/small"),
], ids=["a named model", "the best model", "the best the request allows",
        "a named model the request excludes", "flag only"])
def test_the_policy_sends_flagged_prompts_only(tmp_path, upstreams, checkpoint, route_to,
                                               allowed, unusual_goes_to):
    policy = {"above": 0.95, "route_to": route_to}
    with running_gateway(tmp_path, upstream_section(upstreams), checkpoint=checkpoint,
                         router={"out_of_distribution": policy, "explore": 0.5}) as gateway:
        knobs = {"models": allowed} if allowed else None
        unusual = routed_in_parallel(gateway, [UNUSUAL + f" {i}" for i in range(40)],
                                     "solvane:1", knobs)
        usual = routed_in_parallel(gateway, [USUAL], "solvane:0", knobs)[0]
    router = Router(checkpoint, KeywordEmbedder(),
                    out_of_distribution=OutOfDistribution(0.95, route_to))
    shown = [answer.parse().model_extra["solvane"] for answer in unusual]
    assert {s["out_of_distribution"] for s in shown} == {True}
    if unusual_goes_to != "acme/small":  # the policy acted: its model, never explored
        assert {(s["model"], s["explored"]) for s in shown} == {(unusual_goes_to, False)}
        # The Router agrees when given the same choice: the models that have an upstream.
        assert router.route(UNUSUAL, 1.0, allowed or SERVED).selected_model == unusual_goes_to
    else:  # the engine's choice stands, explored as any other
        assert {s["model"] for s in shown} >= {"acme/small"}
    assert usual.parse().model_extra["solvane"]["out_of_distribution"] is False


@pytest.mark.parametrize("route_to, message", [
    ("acme/larg", "router.out_of_distribution.route_to: " + unknown_model_message(
        "acme/larg", [m.model_id for m in MODELS])),
    ("other/unserved", "router.out_of_distribution.route_to: other/unserved has no upstream"),
], ids=["unknown model", "model without an upstream"])
def test_a_policy_that_cannot_act_is_refused_before_serving(tmp_path, upstreams, checkpoint,
                                                            route_to, message):
    config = write_config(tmp_path / "gateway.yaml", upstream_section(upstreams),
                          router={"out_of_distribution": {"route_to": route_to}})
    refused = serve(checkpoint, "--config", config)
    assert (refused.returncode, refused.stderr) == (
        1, f"solvane serve: checkpoint {checkpoint}: {message}\n")


def test_a_policy_needs_distance_statistics(tmp_path, upstreams):
    plain = write_checkpoint(tmp_path / "plain.json")
    config = write_config(tmp_path / "gateway.yaml", upstream_section(upstreams),
                          router={"out_of_distribution": {"route_to": "best"}})
    refused = serve(plain, "--config", config)
    assert (refused.returncode, refused.stderr) == (1, (
        f"solvane serve: checkpoint {plain}: router.out_of_distribution needs the checkpoint's "
        "distance statistics, and it has none: train it again to record them\n"))
