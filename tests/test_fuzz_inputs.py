"""Replays the fuzzer's seed corpus through the fuzz harness: each input must end in a
valid result or a documented exception."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fuzz"))

import fuzz_readers  # noqa: E402
import make_corpus  # noqa: E402


def test_seed_corpus_reads_cleanly(tmp_path, capfd):
    make_corpus.main(str(tmp_path))
    seeds = sorted(os.listdir(tmp_path))
    assert len(seeds) > 100
    for name in seeds:
        with open(tmp_path / name, "rb") as f:
            fuzz_readers.TestOneInput(f.read())
    counts = fuzz_readers._counts
    # Every reader produced both valid results and documented errors.
    assert all(c["results"] > 0 and c["errors"] > 0 for c in counts.values()), counts

