"""The public benchmarks' formats read into the package's tables, their refusals in one line,
and train and evaluate on a slice of each real data set (when the data lies beside the
clone, as CI lays it)."""

import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest

from solvane import public_data
from solvane.cli import main
from solvane.errors import InputError
from solvane.tables import read_models

REPO = Path(__file__).resolve().parents[3]
# CI lays the shared data beside the clone; a worktree elsewhere names it explicitly.
DATA = Path(os.environ.get("SOLVANE_PUBLIC_DATA", REPO.parent / "shared" / "data"))
needs_data = pytest.mark.skipif(
    not DATA.is_dir(), reason=f"the public benchmark data is not at {DATA} (CI lays it beside "
    "the clone; set SOLVANE_PUBLIC_DATA to read it elsewhere)")
MMLU_MODELS = ("mistralai/Mixtral-8x7B-Instruct-v0.1", "gpt-4-1106-preview")
DIM = 32


def hashed_embeddings(texts):
    """A light deterministic embedder: signed counts of hashed words, nothing downloaded."""
    rows = np.zeros((len(texts), DIM), dtype=np.float32)
    for i, text in enumerate(texts):
        for word in text.lower().split():
            digest = hashlib.blake2b(word.encode("utf-8"), digest_size=4).digest()
            rows[i, digest[0] % DIM] += 1.0 if digest[1] & 1 else -1.0
        rows[i, DIM - 1] += 0.5  # no all-zero row, which has no direction
    return rows


def write_embeddings(path, benchmark):
    lines = (json.dumps({"prompt_id": p, "embedding": e.tolist()})
             for p, e in zip(benchmark.prompt_ids, hashed_embeddings(benchmark.texts)))
    path.write_text("\n".join(lines) + "\n")


def write_lines(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records))


# --- the readers on small hand-made files ------------------------------------------------


def mmlu_folder(tmp_path, files, contaminated=()):
    (tmp_path / "responses").mkdir()
    for name, text in files.items():
        (tmp_path / "responses" / name).write_text(text)
    write_lines(tmp_path / "contaminated_prompts.jsonl",
                [{"train_prompt": t, "eval_prompt": t, "train_idx": 0, "eval_idx": 0}
                 for t in contaminated])
    return tmp_path


HEADER = "prompt,model-a,model-b\n"


def test_mmlu_prompt_ids_name_subject_and_row_and_contaminated_prompts_are_left_out(tmp_path):
    folder = mmlu_folder(tmp_path, {
        "mmlu_beta.csv": HEADER + '"Two\nlines?",True,False\nplain,False,True\n',
        "mmlu_alpha.csv": HEADER + "first,True,True\nseen before,False,False\nthird,True,False\n",
    }, contaminated=["seen before"])
    benchmark = public_data.read_mmlu(folder)
    # Subjects in name order; rows counted from 1 below the header, as refusals count them.
    assert benchmark.prompt_ids == ("alpha/1", "alpha/3", "beta/1", "beta/2")
    assert benchmark.texts[2] == "Two\nlines?"
    assert benchmark.groups == ("alpha", "alpha", "beta", "beta")
    assert benchmark.model_ids == ("model-a", "model-b")
    np.testing.assert_array_equal(benchmark.scores, [[1, 1], [1, 0], [1, 0], [0, 1]])
    assert benchmark.excluded == 1
    kept = public_data.read_mmlu(folder, leave_out_contaminated=False)
    assert kept.prompt_ids[1] == "alpha/2" and kept.excluded == 0


def arena_line(prompt_id="AIME_1", question="q?", score=1.0, tokens=(100, 20), cost=None):
    cost = (tokens[0] * 0.25 + tokens[1] * 1.25) / 1e6 if cost is None else cost
    return {"global_index": prompt_id, "question": question,
            "token_usage": {"input_tokens": tokens[0], "output_tokens": tokens[1],
                            "total_tokens": sum(tokens)},
            "evaluation_result": {"score": score, "inference_cost": cost}}


def test_per_model_results_give_scores_tokens_and_the_prices_that_reproduce_each_cost(tmp_path):
    write_lines(tmp_path / "cheap.jsonl", [
        {**arena_line("A_1", "one", 1.0, (10, 5), 10 * 0.1e-6 + 5 * 0.4e-6)},
        {**arena_line("B_7", "two", 0.0, (30, 1), 30 * 0.1e-6 + 1 * 0.4e-6)},
        {**arena_line("B_8", "three", 0.5, (2, 50), 2 * 0.1e-6 + 50 * 0.4e-6)}])
    write_lines(tmp_path / "dear.jsonl", [arena_line("B_7", "two", 1.0, (12, 40)),
                                          arena_line("A_1", "one", 0.0, (11, 3))])
    benchmark = public_data.read_per_model_results(tmp_path)
    assert benchmark.model_ids == ("cheap", "dear")
    assert benchmark.prompt_ids == ("A_1", "B_7", "B_8") and benchmark.groups == ("A", "B", "B")
    np.testing.assert_array_equal(benchmark.scores, [[1.0, 0.0], [0.0, 1.0], [0.5, np.nan]])
    np.testing.assert_array_equal(benchmark.tokens[1], [[30, 1], [12, 40]])
    assert [(m.input_price, m.output_price) for m in benchmark.models] == [(0.1, 0.4),
                                                                           (0.25, 1.25)]
    assert public_data.price_error(benchmark) < 1e-12


def test_mt_bench_scores_are_the_mean_judged_turn_scaled_from_1_10_to_0_1(tmp_path):
    write_lines(tmp_path / "question.jsonl", [
        {"question_id": 81, "category": "writing", "turns": ["Write.", "Again."]},
        {"question_id": 82, "category": "math", "turns": ["Add 1 and 1."]}])
    write_lines(tmp_path / "judgements.jsonl", [
        {"question_id": 81, "model": "big", "turn": 1, "score": 10},
        {"question_id": 81, "model": "big", "turn": 2, "score": 4},
        {"question_id": 81, "model": "small", "turn": 1, "score": 1},
        {"question_id": 82, "model": "big", "turn": 1, "score": 5.5}])
    write_lines(tmp_path / "contaminated_prompts.jsonl", [])
    benchmark = public_data.read_mt_bench(tmp_path)
    assert benchmark.prompt_ids == ("81", "82") and benchmark.texts == ("Write.", "Add 1 and 1.")
    # (10-1)/9 = 1 and (4-1)/9 = 1/3 average to 2/3; (5.5-1)/9 = 0.5; small has no turn of 82.
    np.testing.assert_allclose(benchmark.scores, [[2 / 3, 0.0], [0.5, np.nan]])


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: mmlu_folder(p, {"mmlu_a.csv": HEADER + "q,True,yes\n"}),
         "responses/mmlu_a.csv, row 1, column 'model-b': must be True or False, got 'yes'"),
        (lambda p: mmlu_folder(p, {"mmlu_a.csv": HEADER + "q,True,\n"}),
         "responses/mmlu_a.csv, row 1, column 'model-b': must be True or False, got ''"),
        (lambda p: mmlu_folder(p, {"mmlu_a.csv": "question,model-a\nq,True\n"}),
         "responses/mmlu_a.csv, column 'prompt': missing column (found: question, model-a)"),
        (lambda p: mmlu_folder(p, {"mmlu_a.csv": HEADER + "q,True,True\n  ,True,False\n"}),
         "responses/mmlu_a.csv, row 2, column 'prompt': empty prompt"),
        (lambda p: mmlu_folder(p, {"mmlu_a.csv": HEADER + "q,True,True\n",
                                   "mmlu_b.csv": "prompt,model-a\nq,True\n"}),
         "responses/mmlu_b.csv: model columns model-a differ from model-a, model-b in "
         "mmlu_a.csv"),
        (lambda p: p, ": holds no responses/mmlu_<subject>.csv files"),
    ],
    ids=["not a boolean", "missing answer", "no prompt column", "empty prompt",
         "other models", "no files"],
)
def test_mmlu_refusals_name_file_row_and_column(tmp_path, make, message):
    folder = make(tmp_path)
    with pytest.raises(InputError) as error:
        public_data.read_mmlu(folder)
    assert str(error.value).endswith(message) and "\n" not in str(error.value)


@pytest.mark.parametrize(
    ("lines", "message"),
    [
        ([{"global_index": "A_1", "question": "q"}],
         "m.jsonl, row 1, column 'evaluation_result.score': missing value"),
        ([arena_line(score=-0.03)],
         "m.jsonl, row 1, column 'evaluation_result.score': score must be in [0, 1], got -0.03 "
         "(clip_scores=True clips it into [0, 1])"),
        ([arena_line(score="1")],
         "m.jsonl, row 1, column 'evaluation_result.score': must be a finite number, got '1'"),
        ([arena_line(), arena_line()],
         "m.jsonl, row 2, column 'global_index': prompt id 'AIME_1' appears twice in this file"),
        ([arena_line(tokens=(-1, 2))],
         "m.jsonl, row 1, column 'token_usage.input_tokens': must be >= 0, got -1.0"),
        ([arena_line(question="")],
         "m.jsonl, row 1, column 'question': must be a non-empty string, got ''"),
    ],
    ids=["missing score", "score below 0", "score as text", "repeated id", "negative tokens",
         "empty question"],
)
def test_per_model_result_refusals_name_file_line_and_field(tmp_path, lines, message):
    write_lines(tmp_path / "m.jsonl", lines)
    with pytest.raises(InputError) as error:
        public_data.read_per_model_results(tmp_path / "m.jsonl")
    assert str(error.value) == f"{tmp_path / 'm.jsonl'}, {message.split(', ', 1)[1]}"


def test_per_model_results_refuse_one_id_with_two_texts(tmp_path):
    write_lines(tmp_path / "a.jsonl", [arena_line(question="one text")])
    write_lines(tmp_path / "b.jsonl", [arena_line(question="another")])
    with pytest.raises(InputError) as error:
        public_data.read_per_model_results(tmp_path)
    assert str(error.value) == (f"{tmp_path / 'b.jsonl'}, row 1, column 'question': question "
                                f"of 'AIME_1' differs from its text in {tmp_path / 'a.jsonl'}")


@pytest.mark.parametrize(
    ("judgement", "message"),
    [
        ({"question_id": 81, "model": "m", "turn": 1, "score": -1},
         "row 1, column 'score': score must be from 1 to 10, got -1.0"),
        ({"question_id": 99, "model": "m", "turn": 1, "score": 5},
         "row 1, column 'question_id': question 99 is not in question.jsonl"),
        ({"question_id": 81, "turn": 1, "score": 5}, "row 1, column 'model': missing value"),
    ],
    ids=["judge failed", "unknown question", "no model"],
)
def test_mt_bench_refusals_name_file_line_and_field(tmp_path, judgement, message):
    write_lines(tmp_path / "question.jsonl", [{"question_id": 81, "turns": ["Hi."]}])
    write_lines(tmp_path / "judgements.jsonl", [judgement])
    with pytest.raises(InputError) as error:
        public_data.read_mt_bench(tmp_path)
    assert str(error.value) == f"{tmp_path / 'judgements.jsonl'}, {message}"


def test_held_out_split_depends_on_the_texts_alone():
    texts = [f"question {i}" for i in range(40)] + ["same"] * 2
    groups = ["a"] * 20 + ["b"] * 22
    held = public_data.held_out_mask(texts, groups, 0.3)
    # 6 of a's 20 distinct texts, 6 of b's 21 (the two copies of "same" count once).
    assert held[:20].sum() == 6 and held[40] == held[41]
    assert held[20:40].sum() + held[40] * 1 == 6
    order = np.random.default_rng(0).permutation(42)
    shuffled = public_data.held_out_mask([texts[i] for i in order], [groups[i] for i in order],
                                         0.3)
    np.testing.assert_array_equal(shuffled, held[order])


@pytest.mark.parametrize("sizes, share, held_out", [
    ([8], 0.2, [2]),      # 1.6: the nearest count, not the 1 that cutting off would give
    ([6], 0.2, [1]),      # 1.2: the nearest count, not the 2 that rounding up would give
    ([5], 0.5, [2]),      # 2.5: a half to the even count
    ([7], 0.5, [4]),      # 3.5: a half to the even count
    ([1], 0.3, [0]),      # 0.3: a group too small to give any
    ([8, 8], 0.2, [2, 2]),  # each group alone: 4 in all, where 16 at 0.2 would round to 3
], ids=["8 at 0.2", "6 at 0.2", "5 at 0.5", "7 at 0.5", "1 at 0.3", "two groups of 8"])
def test_each_group_holds_out_its_share_rounded_to_the_nearest_count(sizes, share, held_out):
    groups = [f"g{g}" for g, size in enumerate(sizes) for _ in range(size)]
    texts = [f"question {i}" for i in range(len(groups))]
    held = public_data.held_out_mask(texts, groups, share)
    assert [int(held[np.array(groups) == f"g{g}"].sum()) for g in range(len(sizes))] == held_out


def test_import_writes_the_tables_and_refuses_a_folder_with_files(tmp_path, capsys):
    (tmp_path / "in").mkdir()
    folder = mmlu_folder(tmp_path / "in", {
        "mmlu_a.csv": HEADER + "".join(f"question {i},True,{i % 2 == 0}\n" for i in range(10))})
    (tmp_path / "prices.csv").write_text("model_id,input_price,output_price\n"
                                         "model-a,1,1\nmodel-b,10,30\n")
    out = tmp_path / "out"
    assert main(["import", "mmlu", str(folder), "--output", str(out), "--models",
                 str(tmp_path / "prices.csv"), "--held-out", "0.3"]) == 0
    assert capsys.readouterr().out == f"wrote {out}: 10 prompts (3 in test/), 2 models\n"
    assert sorted(p.name for p in (out / "test").iterdir()) == [
        "models.csv", "outcomes.jsonl", "prompts.jsonl"]
    prompts = [json.loads(line) for line in (out / "train" / "prompts.jsonl").open()]
    assert len(prompts) == 7 and set(prompts[0]) == {"prompt_id", "text"}
    before = sorted(p.name for p in out.rglob("*"))
    assert main(["import", "mmlu", str(folder), "--output", str(out)]) == 1
    assert capsys.readouterr().err == (f"solvane import: --output {out}: is not empty: name a "
                                       "new or empty folder\n")
    assert sorted(p.name for p in out.rglob("*")) == before
    assert main(["import", "mmlu", str(folder), "--output", str(tmp_path / "x"), "--models",
                 str(tmp_path / "prices.csv"), "--clip-scores"]) == 1
    assert not (tmp_path / "x").exists()


# --- the real data sets --------------------------------------------------------------------


@needs_data
def test_mmlu_as_published():
    benchmark = public_data.read_mmlu(DATA / "routellm-mmlu")
    assert (len(benchmark), benchmark.excluded) == (14_037, 5)
    assert benchmark.model_ids == MMLU_MODELS
    assert benchmark.prompt_ids[0] == "abstract_algebra/1"
    only_mixtral = (benchmark.scores[:, 0] == 1) & (benchmark.scores[:, 1] == 0)
    assert only_mixtral.sum() == 742
    np.testing.assert_allclose(benchmark.scores.mean(axis=0), [0.681, 0.806], atol=5e-4)


@needs_data
def test_per_model_results_as_published():
    source = DATA / "routerarena-sub10"
    with pytest.raises(InputError) as error:
        public_data.read_per_model_results(source)
    assert str(error.value).startswith(
        f"{source / 'claude-3-haiku-20240307.jsonl'}, row 495, column 'evaluation_result.score'")
    benchmark = public_data.read_per_model_results(source, clip_scores=True)
    assert len(benchmark) == 809 and not np.isnan(benchmark.scores).any()
    np.testing.assert_allclose(np.nanmean(benchmark.scores, axis=0), [0.523, 0.690], atol=5e-4)
    np.testing.assert_allclose(benchmark.costs.sum(axis=0), [0.142, 0.038], atol=5e-4)
    assert public_data.price_error(benchmark) < 1e-9


def run_cli(*argv):
    assert main([str(a) for a in argv]) == 0


@needs_data
@pytest.mark.parametrize(
    ("source", "format", "options", "tokens"),
    [
        ("routellm-mmlu", "mmlu", [], False),
        ("routerarena-sub10", "per-model", ["--clip-scores"], True),
        ("routellm-mt-bench", "mt-bench", [], False),
    ],
    ids=["mmlu", "809-prompt split", "mt-bench"],
)
def test_a_slice_trains_and_evaluates_through_the_commands(tmp_path, capsys, source, format,
                                                           options, tokens):
    benchmark = public_data.read_benchmark(format, DATA / source, **(
        {"clip_scores": True} if tokens else {}))
    if format == "mmlu":  # a slice: three subjects
        benchmark = benchmark.subset(np.isin(benchmark.groups, ["anatomy", "astronomy",
                                                                "virology"]))
    prices = tmp_path / "prices.csv"
    prices.write_text("model_id,input_price,output_price\n" + "".join(
        f"{m},{10.0 if 'gpt-4' in m else 0.6},{30.0 if 'gpt-4' in m else 0.6}\n"
        for m in benchmark.model_ids))
    held = public_data.held_out_mask(benchmark.texts, benchmark.groups, 0.3)
    for name, rows in (("train", ~held), ("test", held)):
        (tmp_path / name).mkdir()
        part = benchmark.subset(rows)
        if part.models is None:
            part = part.with_prices(read_models(prices))
        public_data.write_tables(part, tmp_path / name)
        write_embeddings(tmp_path / name / "embeddings.jsonl", part)
    train, test = tmp_path / "train", tmp_path / "test"
    run_cli("train", "--embeddings", train / "embeddings.jsonl", "--outcomes",
            train / "outcomes.jsonl", "--models", train / "models.csv", "--clusters", 2,
            "--clusters", 4, "--output", tmp_path / "checkpoint.json")
    extra = ["--tokens", test / "tokens.jsonl"] if tokens else []
    run_cli("evaluate", tmp_path / "checkpoint.json", "--embeddings", test / "embeddings.jsonl",
            "--outcomes", test / "outcomes.jsonl", "--json", tmp_path / "curve.json", *extra)
    capsys.readouterr()
    result = json.loads((tmp_path / "curve.json").read_text())
    scores = benchmark.scores[held]
    # Each model alone scores its mean on the held-out prompts, from the files as published.
    for j, model in enumerate(benchmark.model_ids):
        assert result["single_models"][model]["quality"] == pytest.approx(scores[:, j].mean())
    if tokens:
        # With token counts, each model's cost is the publisher's recorded mean cost per call.
        for j, model in enumerate(benchmark.model_ids):
            assert result["single_models"][model]["cost"] == pytest.approx(
                benchmark.costs[held, j].mean(), rel=1e-9)
    assert result["cost_unit"] == ("USD per query" if tokens else "USD per 1M tokens")
    assert result["n_prompts"] == int(held.sum())
    assert set(result["metrics"]) >= {"apgr", "cpt_50", "cpt_80", "best_share_at_95"}
