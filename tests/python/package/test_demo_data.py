"""The demo's bundled prompts are well formed and its simulated outcomes are the generator's."""

import json
import pathlib
import subprocess
import sys

DATA = pathlib.Path(__file__).parents[3] / "examples" / "data"
sys.path.insert(0, str(DATA))
from simulate_outcomes import DOMAINS, MODELS  # noqa: E402


def prompts():
    return [json.loads(line) for line in (DATA / "prompts.jsonl").read_text("utf-8").splitlines()]


def test_prompts_have_unique_ids_known_domains_and_distinct_texts():
    rows = prompts()
    assert all(set(row) == {"prompt_id", "domain", "text"} for row in rows)
    assert len({row["prompt_id"] for row in rows}) == len(rows)
    assert len({row["text"].strip().lower() for row in rows}) == len(rows)
    per_domain = {d: sum(row["domain"] == d for row in rows) for d in DOMAINS}
    assert set(row["domain"] for row in rows) == set(DOMAINS)
    assert min(per_domain.values()) >= 30, per_domain


def test_outcome_files_are_the_seeded_generator_output(tmp_path):
    subprocess.run([sys.executable, str(DATA / "simulate_outcomes.py"), str(tmp_path)], check=True)
    for name in ("models.csv", "simulated_outcomes.jsonl"):
        assert (tmp_path / name).read_bytes() == (DATA / name).read_bytes(), name
    outcomes = [json.loads(line) for line in (DATA / "simulated_outcomes.jsonl").open()]
    # Every prompt scored by every model, each row marked as simulated.
    assert len(outcomes) == len(prompts()) * len(MODELS)
    assert all(row["simulated"] is True and row["score"] in (0, 1) for row in outcomes)
