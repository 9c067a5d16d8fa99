"""The tokenizer of the default model's hub export under the installed tokenizers major:
it cuts at the model's limit, not the file's, and never pads."""

import importlib.util

import pytest

pytestmark = pytest.mark.skipif(
    any(importlib.util.find_spec(m) is None for m in ("tokenizers", "huggingface_hub")),
    reason='the embed extra is not installed (pip install "solvane-core[embed]")')


@pytest.fixture(scope="module")
def tokenizer_file():
    import huggingface_hub

    return huggingface_hub.hf_hub_download("Xenova/all-MiniLM-L6-v2", "tokenizer.json")


def test_the_installed_major_is_one_the_tokenizer_reads():
    import tokenizers

    major = int(tokenizers.__version__.split(".")[0])
    print(f"tokenizers {tokenizers.__version__}")  # which of the two paths ran
    assert major in (0, 1)


@pytest.mark.parametrize("max_length, expected", [(256, 256), (None, 128), (16, 16)],
                         ids=["model limit over the file's", "file limit", "short limit"])
def test_a_long_text_is_cut_at_the_limit_and_a_short_one_is_not_padded(
        tokenizer_file, max_length, expected):
    import tokenizers

    from solvane.embedding.tokenizing import TextTokenizer

    tokenizer = TextTokenizer(tokenizers, tokenizer_file, max_length)
    long, short = tokenizer.encode_batch(["word " * 1000, "hey"])
    assert tokenizer.max_length == expected
    assert len(long.ids) == len(long.type_ids) == expected
    assert len(short.ids) == 3  # [CLS] hey [SEP]: no padding up to the long one
