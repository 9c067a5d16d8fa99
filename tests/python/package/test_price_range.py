"""Edits that move a checkpoint's price range say so: every normalised price changes with the
range, so a cost_bias chosen before means something else afterwards."""

import warnings

import numpy as np
import pytest
from planted import planted

from solvane import Model
from solvane.checkpoints import build_checkpoint, engine_for, save_checkpoint
from solvane.cli import main
from solvane.train import PriceRangeWarning, add_model, remove_model, set_prices

DATA = planted(n=400, k=5, d=6, seed=8)
CHECKPOINT = build_checkpoint(DATA.centers, DATA.error_rates, DATA.models)
# Blended prices per 1M tokens: acme/small 0.2, acme/medium 2, other/coder 4, acme/large 20.
NEW_SCORES = (np.arange(400) % 3 == 0).astype(float)


def decisions_changed(before, after, bias):
    """Clusters whose winner the engine changes, routing each planted center."""
    centers = np.ascontiguousarray(DATA.centers, dtype=np.float32)
    return sum(a.selected_model != b.selected_model for a, b in zip(
        engine_for(before).route_batch(centers, bias),
        engine_for(after).route_batch(centers, bias)))


EDITS = {
    "a price inside the range": (lambda c: set_prices(c, "acme/medium", 1.5, 4.5), None),
    "a dearer price than any": (lambda c: set_prices(c, "acme/medium", 50.0, 150.0),
                                "0.2-20 to 0.2-100"),
    "a cheaper price than any": (lambda c: set_prices(c, "acme/large", 0.01, 0.03),
                                 "0.2-20 to 0.02-4"),
    "a new model dearer than any": (
        lambda c: add_model(c, Model("new/huge", 60.0, 180.0), DATA.embeddings, NEW_SCORES),
        "0.2-20 to 0.2-120"),
    "a new model inside the range": (
        lambda c: add_model(c, Model("new/mid", 3.0, 9.0), DATA.embeddings, NEW_SCORES), None),
    "removing the cheapest": (lambda c: remove_model(c, "acme/small"), "0.2-20 to 2-20"),
}


@pytest.mark.parametrize("edit, ranges", EDITS.values(), ids=EDITS.keys())
def test_an_edit_that_moves_the_price_range_warns_with_the_decisions_it_changes(edit, ranges):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        edited = edit(CHECKPOINT)
    moved = [w for w in caught if issubclass(w.category, PriceRangeWarning)]
    if ranges is None:
        assert moved == []
        return
    assert len(moved) == 1
    counts = ", ".join(f"{decisions_changed(CHECKPOINT, edited, b)} at {b:g}"
                       for b in (0.0, 0.5, 1.0))
    assert str(moved[0].message) == (
        f"the price range moves from {ranges} USD per 1M tokens, so every normalised price "
        f"changes; cluster decisions that change (of 5): {counts} cost_bias; recalibrate any "
        "cost_bias chosen before")
    assert moved[0].filename == __file__  # pointed at the caller's line


def test_add_model_prints_the_warning_and_still_writes_the_checkpoint(tmp_path, capsys):
    save_checkpoint(CHECKPOINT, tmp_path / "c.json")
    np.save(tmp_path / "e.npy", DATA.embeddings)
    (tmp_path / "o.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},new/huge,{s:g}\n" for i, s in enumerate(NEW_SCORES)))
    argv = ["add-model", str(tmp_path / "c.json"), "--model-id", "new/huge", "--input-price",
            "60", "--output-price", "180", "--embeddings", str(tmp_path / "e.npy"),
            "--outcomes", str(tmp_path / "o.csv"), "--output", str(tmp_path / "grown.json")]
    assert main(argv) == 0
    printed = capsys.readouterr()
    assert printed.err.startswith("solvane add-model: warning: the price range moves from "
                                  "0.2-20 to 0.2-120 USD per 1M tokens") and (
        printed.err.count("\n") == 1)
    assert printed.out == f"wrote {tmp_path / 'grown.json'}: new/huge added, 5 models\n"
