"""The Serving page names every header, endpoint, metric and config key the gateway has."""

import dataclasses
import pathlib
import re

import pytest

pytest.importorskip("starlette")
pytest.importorskip("prometheus_client")

from prometheus_client import Counter  # noqa: E402

from solvane.serve import config, metrics, names  # noqa: E402

PAGE = (pathlib.Path(__file__).parents[3] / "docs" / "serving.md").read_text()


def test_every_header_and_endpoint_is_documented():
    constants = [names.HEADER_MODEL, names.HEADER_CLUSTER, names.HEADER_COST_BIAS,
                 names.HEADER_ATTEMPTS, names.HEADER_REQUEST_ID, names.HEADER_REQUEST_COST_BIAS,
                 names.PATH_CHAT, names.PATH_ROUTE, names.PATH_MODELS, names.PATH_HEALTH,
                 names.PATH_READY, names.PATH_METRICS, names.FAILED_CONNECTION,
                 names.FAILED_TIMEOUT, names.FAILED_STREAM, *names.DECISION_FIELDS,
                 names.HEADER_DECISION_ID, names.HEADER_OUT_OF_DISTRIBUTION, names.PATH_FEEDBACK,
                 *names.LEARNING_FIELDS, names.FEEDBACK_SCORE, names.FEEDBACK_GOOD]
    def shown(name):
        return re.search(r"(?<![\w/-])" + re.escape(name) + r"(?![\w/-])", PAGE) is not None

    assert [c for c in constants if not shown(c)] == []


def test_every_metric_is_documented():
    exposed = []
    for value in vars(metrics).values():
        if hasattr(value, "_name") and hasattr(value, "_type"):
            exposed.append(value._name + ("_total" if isinstance(value, Counter) else ""))
    # Computed at each scrape from the counters, so they are names rather than objects.
    exposed += metrics.SCRAPE_COMPUTED
    assert len(exposed) >= 10
    assert [name for name in exposed if f"`{name}`" not in PAGE] == []


@pytest.mark.parametrize("section, cls", [
    ("router", config.RouterSection), ("upstreams.ID", config.Upstream),
    ("auth", config.AuthSection), ("limits", config.LimitsSection),
    ("embedding", config.EmbeddingSection), ("logging", config.LoggingSection),
    ("feedback", config.FeedbackSection),
    ("router.out_of_distribution", config.OutOfDistributionSection)])
def test_every_config_key_is_in_the_reference_table(section, cls):
    keys = [f.name for f in dataclasses.fields(cls) if f.name != "model_id"]
    assert [key for key in keys if f"| `{section}.{key}` |" not in PAGE] == []


def test_every_error_code_is_in_the_errors_table():
    declared = [value for name, value in vars(names).items() if name.startswith("ERROR_")
                and isinstance(value, str)]
    assert sorted(declared) == sorted(names.ERROR_CODES)
    assert [code for code in names.ERROR_CODES if f"| `{code}` |" not in PAGE] == []


def test_every_curl_to_the_gateway_sends_the_client_key():
    blocks = re.findall(r"```bash\n(.*?)```", PAGE, flags=re.S)
    calls = [call for block in blocks for call in re.split(r"\n(?=curl )", block)
             if call.startswith("curl ") and "127.0.0.1:8000/v1/" in call]
    assert len(calls) >= 2
    assert [call for call in calls if "Authorization: Bearer" not in call] == []
