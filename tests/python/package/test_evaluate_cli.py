"""`solvane evaluate` and `solvane calibrate`: what they print and write is the Python API's
result, and bad input is refused in one line with nothing written."""

import json
import os
import re

import numpy as np
import pytest
from planted import planted
from test_cli import replace_line

from solvane.checkpoints import build_checkpoint, save_checkpoint
from solvane.cli import main
from solvane.evaluate import calibrate, curve

DATA = planted(n=300, k=4, d=6, seed=12)
MODEL_IDS = [m.model_id for m in DATA.models]
TOKENS = np.random.default_rng(3).integers(50, 900, size=(300, len(MODEL_IDS), 2))


@pytest.fixture
def files(tmp_path):
    """checkpoint.json, embeddings.npy, outcomes.csv, tokens.csv (per prompt) and
    model_tokens.csv (per prompt and model)."""
    save_checkpoint(build_checkpoint(DATA.centers, DATA.error_rates, DATA.models),
                    tmp_path / "checkpoint.json")
    np.save(tmp_path / "embeddings.npy", DATA.embeddings)
    (tmp_path / "outcomes.csv").write_text("prompt_id,model_id,score\n" + "".join(
        f"{i},{m},{DATA.scores[i, j]:g}\n" for i in range(300) for j, m in enumerate(MODEL_IDS)
        if not np.isnan(DATA.scores[i, j])))
    (tmp_path / "tokens.csv").write_text("prompt_id,input_tokens,output_tokens\n" + "".join(
        f"{i},{TOKENS[i, 0, 0]},{TOKENS[i, 0, 1]}\n" for i in range(300)))
    (tmp_path / "model_tokens.csv").write_text(
        "prompt_id,model_id,input_tokens,output_tokens\n" + "".join(
            f"{i},{m},{TOKENS[i, j, 0]},{TOKENS[i, j, 1]}\n"
            for i in range(300) for j, m in enumerate(MODEL_IDS)))
    return tmp_path


FILE_NAME = re.compile(r"^\w+\.(csv|json|png|gif)$")


def command(files, name, *extra, tokens=None):
    """The command's argv; file names among ``extra`` name files in the test's directory."""
    argv = [name, str(files / "checkpoint.json"), "--embeddings", str(files / "embeddings.npy"),
            "--outcomes", str(files / "outcomes.csv")]
    if tokens:
        argv += ["--tokens", str(files / tokens)]
    return argv + [str(files / e) if FILE_NAME.match(e) else e for e in extra]


def api_curve(files, token_counts=None):
    from solvane.checkpoints import read_checkpoint

    return curve(read_checkpoint(files / "checkpoint.json"), DATA.embeddings, DATA.scores,
                 token_counts=token_counts)


@pytest.mark.parametrize("tokens, token_counts", [
    (None, None),
    ("tokens.csv", TOKENS[:, 0, :]),
    ("model_tokens.csv", TOKENS),
], ids=["blended price", "tokens per prompt", "tokens per prompt and model"])
def test_evaluate_prints_and_writes_the_curve(files, capsys, tokens, token_counts):
    assert main(command(files, "evaluate", "--json", "curve.json", "--plot", "curve.png",
                        tokens=tokens)) == 0
    expected = api_curve(files, token_counts)
    out = capsys.readouterr().out
    assert (files / "curve.json").read_text() == expected.to_json() + "\n"
    assert (files / "curve.png").stat().st_size > 10_000
    umask = os.umask(0)
    os.umask(umask)
    for name in ("curve.json", "curve.png"):  # readable as any new file, not private
        assert (files / name).stat().st_mode & 0o777 == 0o666 & ~umask

    table = out.split("\n\n")[0].splitlines()
    assert table[0].split()[:3] == ["cost_bias", "quality", "cost"]
    assert f"({expected.cost_unit})" in table[0]
    rows = [re.split(r"\s{2,}", line) for line in table[1:]]
    assert len(rows) >= 3
    for bias, quality, cost, calls in rows:
        at = int(np.flatnonzero(expected.cost_biases == np.float32(bias.split("–")[0]))[0])
        assert (quality, cost) == (f"{expected.quality[at]:.4f}", f"{expected.cost[at]:.4g}")
        top = max(expected.shares, key=lambda m: expected.shares[m][at])
        assert calls.startswith(f"{top} {expected.shares[top][at]:.0%}")
    assert rows[0][0].startswith("0.0") and rows[-1][0].endswith("1.0")
    metrics = expected.metrics
    assert f"auc                  {metrics['auc']:.4f}" in out
    assert f"apgr                 {metrics['apgr']:.4f}" in out
    assert f"prompts              {expected.n_prompts} evaluated, " \
           f"{expected.excluded_prompts} left out" in out


def test_calibrate_prints_the_bias_the_api_chooses(files, capsys):
    assert main(command(files, "calibrate", "--min-relative-quality", "0.9", "--json",
                        "calibration.json")) == 0
    from solvane.checkpoints import read_checkpoint

    expected = calibrate(read_checkpoint(files / "checkpoint.json"), DATA.embeddings,
                         DATA.scores, min_relative_quality=0.9)
    out = capsys.readouterr().out
    assert out.startswith(f"cost_bias {expected.cost_bias}  (target min_relative_quality >= "
                          "0.9; a larger bias favours cheaper models)\n")
    assert f"quality   {expected.expected_quality:.4f}  (95% interval" in out
    assert json.loads((files / "calibration.json").read_text())["cost_bias"] == (
        expected.cost_bias)


# Each case: how the valid files are spoiled, the command's arguments, the one line printed
# ({name} is the path of a file in the test's directory; a line ending in a space is its
# start).
REFUSALS = {
    "model not in the checkpoint": (
        replace_line("outcomes.csv", 1, "0,acme/unknown,1\n"), ("evaluate",),
        "{outcomes.csv}, row 1, column 'model_id': model id 'acme/unknown' is not a known model"),
    "score above 1": (
        replace_line("outcomes.csv", 2, "0,acme/medium,2\n"), ("evaluate",),
        "{outcomes.csv}, row 2, column 'score': score must be in [0, 1], got 2.0"),
    "negative token count": (
        replace_line("tokens.csv", 4, "3,-5,10\n"), ("evaluate", "--tokens", "tokens.csv"),
        "{tokens.csv}, row 4, column 'input_tokens': token count must be finite and >= 0, "
        "got -5.0"),
    "prompt without token counts": (
        replace_line("tokens.csv", 300, ""), ("evaluate", "--tokens", "tokens.csv"),
        "{tokens.csv}: no token counts for prompt '299'"),
    "token counts of an unknown model": (
        replace_line("model_tokens.csv", 1, "0,acme/unknown,1,1\n"),
        ("evaluate", "--tokens", "model_tokens.csv"),
        "{model_tokens.csv}, row 1, column 'model_id': model id 'acme/unknown' is not a model "
        "of the checkpoint"),
    "repeated token counts": (
        replace_line("tokens.csv", 2, "0,1,1\n"), ("evaluate", "--tokens", "tokens.csv"),
        "{tokens.csv}, row 2, column 'prompt_id': duplicate token counts for prompt '0'"),
    "not a checkpoint": (
        lambda path: (path / "checkpoint.json").write_text("{}"), ("evaluate",),
        "{checkpoint.json}: not a usable checkpoint: [json.exception.out_of_range.403] key "
        "'embedding' not found"),
    "chart of unknown kind": (
        None, ("evaluate", "--plot", "curve.gif"),
        "--plot {curve.gif}: must end in .png, .svg, .pdf (the suffix picks the format)"),
    "unreachable target": (
        None, ("calibrate", "--min-quality", "0.9999"),
        "min_quality: no cost_bias reaches a mean quality of 0.9999; the highest reachable is "),
    "share without premium models": (
        None, ("calibrate", "--max-share", "0.2"),
        "premium: max_share needs the premium models it limits, and premium needs max_share"),
}


@pytest.mark.parametrize("spoil, arguments, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_bad_input_is_refused_in_one_line_and_nothing_is_written(files, capsys, spoil,
                                                                 arguments, message):
    if spoil is not None:
        spoil(files)
    before = sorted(p.name for p in files.iterdir())
    assert main(command(files, *arguments, "--json", "out.json")) == 1
    err = capsys.readouterr().err
    for file_name in re.findall(r"\{([\w.]+)\}", message):
        message = message.replace(f"{{{file_name}}}", str(files / file_name))
    assert err.count("\n") == 1
    if message.endswith(" "):  # the rest names a value computed from the data
        assert err.startswith(f"solvane {arguments[0]}: {message}")
    else:
        assert err == f"solvane {arguments[0]}: {message}\n"
    assert sorted(p.name for p in files.iterdir()) == before
