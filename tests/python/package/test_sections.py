"""The package's checkpoint sections: the outcome counts and the training report survive
loading, saving and every edit, in both file formats, and a malformed section is refused."""

import json
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(__import__("pathlib").Path(__file__).parents[1]))
from planted import planted  # noqa: E402

from solvane import Model  # noqa: E402
from solvane.errors import InputError  # noqa: E402
from solvane.sections import (  # noqa: E402
    DISTANCE_STATS_KEY,
    OUTCOME_COUNTS_KEY,
    TRAINING_REPORT_KEY,
    SectionedCheckpoint,
    read_sectioned,
    write_sectioned,
)
from solvane.train import (  # noqa: E402
    PriceRangeWarning,
    add_model,
    checkpoint_counts,
    fit,
    remove_model,
    set_prices,
)

FORMATS = ["json", "msgpack"]
DATA = planted(n=600, k=4, d=8, seed=3)


@pytest.fixture(scope="module")
def trained():
    reports = []
    checkpoint = fit(DATA.embeddings, DATA.scores, DATA.models, n_clusters=4,
                     report=reports.append)
    return SectionedCheckpoint(checkpoint, reports[0].sections())


def rates_of(checkpoint):
    return np.array([m.error_rates for m in checkpoint.models], dtype=np.float64)


def test_training_keeps_the_counts_its_rates_come_from(trained):
    counts = checkpoint_counts(trained)
    assert not counts.is_pseudo.any()
    assert counts.outcomes.counts.sum() == np.count_nonzero(~np.isnan(DATA.scores))
    np.testing.assert_allclose(counts.error_rates(), rates_of(trained.checkpoint), atol=1e-6)


def quiet(edit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PriceRangeWarning)
        return edit()


EDITS = {
    "saved as is": lambda s: s,
    "model removed": lambda s: quiet(lambda: remove_model(s, "acme/medium")),
    "prices set": lambda s: quiet(lambda: set_prices(s, "acme/small", 0.2, 0.4)),
    "model added": lambda s: quiet(lambda: add_model(
        s, Model("new/model", 0.5, 1.5), DATA.embeddings[:200], DATA.scores[:200, 0],
        prior_strength=4.0)),
}


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_sections_survive_every_edit_and_a_round_trip(trained, tmp_path, suffix, edit):
    first = tmp_path / f"first.{suffix}"
    write_sectioned(edit(trained), first)
    again = tmp_path / f"again.{suffix}"
    write_sectioned(read_sectioned(first), again)
    loaded = read_sectioned(again)
    assert set(loaded.sections) == {OUTCOME_COUNTS_KEY, TRAINING_REPORT_KEY, DISTANCE_STATS_KEY}
    assert loaded.sections[TRAINING_REPORT_KEY] == trained.sections[TRAINING_REPORT_KEY]
    counts = checkpoint_counts(loaded)
    # The counts still give every model's rates, row by row, whatever the edit moved.
    assert not counts.is_pseudo.any()
    np.testing.assert_allclose(counts.error_rates(), rates_of(loaded.checkpoint), atol=1e-6)


def test_removing_a_model_keeps_the_other_models_rows(trained):
    before = checkpoint_counts(trained).outcomes.counts
    after = checkpoint_counts(quiet(lambda: remove_model(trained, "acme/medium"))).outcomes
    np.testing.assert_array_equal(after.counts, before[[0, 2, 3]])


def test_an_added_model_counts_its_own_labelled_outcomes(trained):
    grown = EDITS["model added"](trained)
    counts = checkpoint_counts(grown)
    assert counts.outcomes.counts[-1].sum() == np.count_nonzero(~np.isnan(DATA.scores[:200, 0]))
    assert counts.prior_strengths[-1] == 4.0


def test_a_checkpoint_without_counts_gets_pseudo_counts_from_its_cluster_sizes(trained):
    bare = SectionedCheckpoint(trained.checkpoint, {})
    counts = checkpoint_counts(bare)
    assert counts.is_pseudo.all()
    sizes = np.maximum(trained.checkpoint.metrics.cluster_sizes, 1)
    np.testing.assert_array_equal(counts.outcomes.counts[0], sizes)
    np.testing.assert_allclose(counts.error_rates(), rates_of(trained.checkpoint), atol=1e-6)


def test_unknown_top_level_keys_are_dropped(trained, tmp_path):
    path = tmp_path / "c.json"
    write_sectioned(trained, path)
    document = json.loads(path.read_text())
    document["someone_elses"] = {"x": 1}
    path.write_text(json.dumps(document))
    assert set(read_sectioned(path).sections) == {OUTCOME_COUNTS_KEY, TRAINING_REPORT_KEY, DISTANCE_STATS_KEY}


def _counts(doc):
    return doc[OUTCOME_COUNTS_KEY]


MALFORMED = {
    "not an object": lambda d: d.update({OUTCOME_COUNTS_KEY: [1, 2]}),
    "a row missing": lambda d: _counts(d)["counts"].pop(),
    "a negative count": lambda d: _counts(d)["counts"][0].__setitem__(0, -1.0),
    "sum above count": lambda d: _counts(d)["score_sums"][0].__setitem__(
        0, _counts(d)["counts"][0][0] + 5),
    "a prior rate above 1": lambda d: _counts(d)["prior_error_rates"].__setitem__(0, 1.5),
    "no strengths": lambda d: _counts(d).pop("prior_strengths"),
    "report not an object": lambda d: d.update({TRAINING_REPORT_KEY: "fast"}),
}


@pytest.mark.parametrize("damage", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_section_is_refused_naming_its_key(trained, tmp_path, damage):
    path = tmp_path / "c.json"
    write_sectioned(trained, path)
    document = json.loads(path.read_text())
    damage(document)
    path.write_text(json.dumps(document))
    with pytest.raises(InputError, match=r"section '(outcome_counts|training_report)'"):
        read_sectioned(path)


def test_sections_that_do_not_fit_are_never_written(trained, tmp_path):
    smaller = quiet(lambda: remove_model(trained.checkpoint, "acme/medium"))
    with pytest.raises(ValueError, match="does not fit"):
        write_sectioned(SectionedCheckpoint(smaller, trained.sections), tmp_path / "c.json")
    assert not (tmp_path / "c.json").exists()
