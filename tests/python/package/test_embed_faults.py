"""What ``solvane embed`` and the loader say when the model or the prompts are at fault: the
real cause in one line (no such model, revision or file; a folder short of files; a hub that
cannot be reached), a file that is not UTF-8, empty texts; and a huge text cut before the
tokenizer reads it, to the same tokens the whole text gives."""

import importlib.util
import json
import os
import socket
import subprocess
import sys

import numpy as np
import pytest

from solvane.cli import main
from solvane.embedding import DEFAULT_MODEL, load_embedder
from solvane.errors import ModelUnavailableError

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None
        for m in ("onnxruntime", "tokenizers", "huggingface_hub")),
    reason='the embed extra is not installed (pip install "solvane-core[embed]")')
HAS_TORCH = importlib.util.find_spec("sentence_transformers") is not None


@pytest.mark.parametrize("name, source, options, cause", [
    ("nobody/no-such-model", None, {"runtime": "onnx"},
     "the Hugging Face hub has no model 'nobody/no-such-model'"),
    (DEFAULT_MODEL, None, {"revision": "no-such-revision"},
     "Xenova/all-MiniLM-L6-v2 has no revision 'no-such-revision'"),
    (DEFAULT_MODEL, "Xenova/all-MiniLM-L6-v2", {"file": "onnx/no-such-file.onnx"},
     "Xenova/all-MiniLM-L6-v2 holds no file onnx/no-such-file.onnx"),
    ("intfloat/e5-small-v2", None, {"runtime": "onnx"},
     "no ONNX export is known for embedding model 'intfloat/e5-small-v2': make one with "
     "`solvane embed --export-onnx intfloat/e5-small-v2 --output FOLDER`"),
    ("intfloat/e5-small-v2:int8", None, {}, "no ONNX export is known"),
    ("acme/model", "{tmp}", {"runtime": "onnx"},
     "the folder {tmp} holds no onnx/model.onnx and no tokenizer.json"),
    ("acme/model", "{tmp}/missing", {"runtime": "onnx"}, "no folder {tmp}/missing exists"),
], ids=["no such model", "no such revision", "no such file", "no export known",
        "no int8 export known", "folder without a model", "no such folder"])
def test_a_model_that_cannot_be_had_names_the_cause(tmp_path, name, source, options, cause):
    if source is not None:
        source = source.format(tmp=tmp_path)
    with pytest.raises(ModelUnavailableError) as excinfo:
        load_embedder(name, source, **options)
    message = str(excinfo.value)
    assert "\n" not in message and cause.format(tmp=tmp_path) in message
    assert "cannot be reached" not in message and "connection" not in message


@pytest.mark.skipif(not HAS_TORCH, reason="needs the embed-torch extra")
@pytest.mark.parametrize("name, source, options, cause", [
    ("nobody/no-such-model", None, {}, "the Hugging Face hub has no model 'nobody/no-such-model'"),
    ("intfloat/e5-small-v2", None, {"revision": "no-such-revision"},
     "intfloat/e5-small-v2 has no revision 'no-such-revision'"),
    ("acme/model", "{tmp}", {}, "the folder {tmp} holds no sentence-transformers model"),
], ids=["no such model", "no such revision", "folder without a model"])
def test_the_pytorch_runtime_names_the_cause_too(tmp_path, name, source, options, cause):
    if source is not None:
        source = source.format(tmp=tmp_path)
    with pytest.raises(ModelUnavailableError) as excinfo:
        load_embedder(name, source, runtime="sentence-transformers", **options)
    message = str(excinfo.value)
    assert "\n" not in message and cause.format(tmp=tmp_path) in message


def test_only_a_hub_that_does_not_answer_is_reported_unreachable(tmp_path):
    with socket.socket() as probe:  # a loopback port nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    prompts = tmp_path / "p.jsonl"
    prompts.write_text('{"prompt_id": "1", "text": "hi"}\n')
    environment = dict(os.environ, HF_ENDPOINT=f"http://127.0.0.1:{port}",
                       HF_HOME=str(tmp_path / "empty-cache"), HF_HUB_ETAG_TIMEOUT="2",
                       HF_HUB_DOWNLOAD_TIMEOUT="2")
    run = subprocess.run([sys.executable, "-m", "solvane.cli", "embed", str(prompts),
                          "--output", str(tmp_path / "e.npy"), "--runtime", "onnx"],
                         capture_output=True, text=True, env=environment, timeout=300,
                         check=False)
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1, run.stderr
    assert "the Hugging Face hub cannot be reached" in run.stderr
    assert not (tmp_path / "e.npy").exists()


@pytest.mark.parametrize("suffix, content, where", [
    (".jsonl", b'{"prompt_id": "1", "text": "ok"}\n{"prompt_id": "2", "text": "caf\xe9"}\n',
     "row 2: not UTF-8 (line 2)"),
    (".csv", b"prompt_id,text\n1,ok\n2,ok\n3,caf\xe9\n", "row 3: not UTF-8 (line 4)"),
], ids=["json lines", "csv"])
def test_a_file_that_is_not_utf8_is_one_line_naming_the_row(tmp_path, capsys, suffix, content,
                                                            where):
    prompts = tmp_path / f"latin1{suffix}"
    prompts.write_bytes(content)
    assert main(["embed", str(prompts), "--output", str(tmp_path / "e.npy")]) == 1
    err = capsys.readouterr().err
    assert err == f"solvane embed: {prompts}, {where}: save the file as UTF-8\n"
    assert not (tmp_path / "e.npy").exists()


def write_with_empty(tmp_path):
    prompts = tmp_path / "p.jsonl"
    rows = [("a", "What is 2 + 2?"), ("b", "   \t"), ("c", "Sort a list"), ("d", "")]
    prompts.write_text("".join(json.dumps({"prompt_id": i, "text": t}) + "\n" for i, t in rows))
    return prompts


def test_empty_texts_are_refused_naming_the_first(tmp_path, capsys):
    prompts = write_with_empty(tmp_path)
    assert main(["embed", str(prompts), "--output", str(tmp_path / "e.npy")]) == 1
    assert capsys.readouterr().err == (
        f"solvane embed: {prompts}, row 2, column 'text': empty text (and 1 more): fix the "
        "file, or pass --skip-empty (skip_empty=True) to leave such prompts out\n")
    assert not (tmp_path / "e.npy").exists()


def test_skip_empty_leaves_them_out_and_says_how_many(tmp_path, capsys):
    import pyarrow.parquet as pq

    prompts = write_with_empty(tmp_path)
    target = tmp_path / "e.parquet"
    assert main(["embed", str(prompts), "--output", str(target), "--skip-empty",
                 "--threads", "1"]) == 0
    assert "; 2 empty skipped, 0 at the model's token limit" in capsys.readouterr().out
    assert pq.read_table(target).column("prompt_id").to_pylist() == ["a", "c"]


@pytest.fixture(scope="module")
def embedder():
    return load_embedder(DEFAULT_MODEL, threads=1)


class Recording:
    """The real tokenizer, recording the length of every text it is given."""

    def __init__(self, inner):
        self.inner, self.lengths = inner, []

    def encode_batch(self, texts):
        self.lengths.extend(len(t) for t in texts)
        return self.inner.encode_batch(texts)


WORDS = "Explain how a hash map resolves collisions when the table grows. "


def tokenized(tokenizer, text):
    """The ids of ``text`` through the cut, and the longest text the library was given."""
    recording = Recording(tokenizer._encoder)
    tokenizer._encoder = recording
    try:
        ids = tokenizer.encode_batch([text])[0].ids
    finally:
        tokenizer._encoder = recording.inner
    return ids, max(recording.lengths)


def test_a_10_mb_prompt_is_cut_before_the_tokenizer_reads_it(embedder):
    tokenizer = embedder._tokenizer
    text = WORDS * 160_000
    ids, longest = tokenized(tokenizer, text)
    assert ids == tokenizer._encoder.encode_batch([text])[0].ids  # the library's own cut
    assert len(ids) == tokenizer.max_length and longest <= tokenizer.character_bound
    assert embedder.count_at_limit([text, "short"]) == 1


@pytest.mark.parametrize("text", [
    "x" * 5_000 + " " + WORDS * 100,                   # a huge word first
    WORDS[:20] + " " * 10_000 + WORDS * 100,          # a long run of spaces
    "∑" * 3_000 + " " + WORDS * 100,                   # symbols, one token each
], ids=["a huge word", "a long run of spaces", "symbols"])
def test_a_cut_that_holds_too_few_tokens_reads_on_to_the_same_tokens(embedder, text):
    tokenizer = embedder._tokenizer
    ids, _ = tokenized(tokenizer, text)
    assert ids == tokenizer._encoder.encode_batch([text])[0].ids
    assert len(ids) == tokenizer.max_length


def test_no_text_makes_the_tokenizer_read_past_its_widest_cut(embedder):
    from solvane.embedding.tokenizing import MAX_WIDENINGS

    tokenizer = embedder._tokenizer
    _, longest = tokenized(tokenizer, "a" + " " * 10_000_000 + "b")
    assert longest <= tokenizer.character_bound * 2 ** MAX_WIDENINGS + 1


def test_a_huge_text_embeds_as_its_first_tokens(embedder):
    huge = WORDS * 160_000
    rows = embedder.embed([huge, WORDS * 100])
    np.testing.assert_allclose(rows[0], rows[1], atol=1e-6)
