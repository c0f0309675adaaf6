"""Replays the fuzzer's seed corpus through the fuzz harness (each input must end in a
valid result or a documented exception) and the files it once crashed on."""

import os
import re
import sys

import numpy as np
import pytest

import _sonivex as sx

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
    counts = dict(fuzz_readers._counts)
    # The seeds are sound HDF5 files, whatever they hold: the screening walk passes them all
    # but the three that would read outside the file (external storage, an external link,
    # a virtual dataset), which it refuses.
    screened = counts.pop("screen")
    assert screened["results"] == screened["runs"] - 3 > 0, screened
    assert screened["errors"] == 3, screened
    # Every reader produced both valid results and documented errors.
    assert all(c["results"] > 0 and c["errors"] > 0 for c in counts.values()), counts


# Files the fuzzer produced that once crashed the process inside HDF5 1.10 (it
# released a half-built attribute table when an attribute message of the header
# group did not decode; it read past its buffers for a contiguous or compact
# dataset whose recorded storage is smaller than its extents, or whose number
# type has bits outside its bytes; the sanitizer run shows each reliably), or
# made streaming preprocessing run on for ever (a dataspace larger than its own
# maximum, which HDF5 1.10 accepts). Now they are refused like any other
# unreadable file, and nothing is written.
FINDINGS = os.path.join(HERE, "data", "fuzz")
READERS = {
    ".h5sam": {
        "read_h5sam": (lambda p: sx.io.read_h5sam(p), "read_h5sam"),
        "eager scan": (lambda p: sx.SAMScan(p).load(), "read_h5sam"),
        "deferred scan": (lambda p: sx.SAMScan(p, mmap=True).load(), "read_h5sam_lazy"),
    },
    ".h5samd": {
        "read_h5samd": (lambda p: sx.io.read_h5samd(p), "read_h5samd"),
        "SAMDataset.load": (lambda p: sx.SAMDataset.load(p), "read_h5samd"),
        "preprocess file to file": (
            lambda p: sx.io._preprocess_h5samd(
                p, os.path.join(os.path.dirname(p), "..", "never-written.h5samd"), [("detrend", {})]
            ),
            "read_h5samd",
        ),
        "merge": (
            lambda p: sx.io._merge_h5samd(
                [p], os.path.join(os.path.dirname(p), "..", "never-written.h5samd")
            ),
            "read_h5samd",
        ),
    },
}
CASES = [
    (name, reader)
    for name in sorted(os.listdir(FINDINGS))
    if os.path.isfile(os.path.join(FINDINGS, name))
    for reader in sorted(READERS[os.path.splitext(name)[1]])
]


@pytest.mark.parametrize("name, reader", CASES)
def test_former_crashers_are_refused(name, reader):
    path = os.path.join(FINDINGS, name)
    read, prefix = READERS[os.path.splitext(name)[1]][reader]
    with pytest.raises(RuntimeError, match="^" + re.escape(f"{prefix}({path}): ") + r"\S"):
        read(path)


# Files on which the row readers once overran a buffer (seen under the sanitizers): an
# unfiltered chunked X whose chunk index records stored sizes other than the chunks' own.
# HDF5 1.10 sized one chunk one way and read it the other. They now read through HDF5's
# own bounded path, and every way of reading rows agrees.
ROW_FINDINGS = os.path.join(FINDINGS, "rows")


@pytest.mark.parametrize("name", sorted(os.listdir(ROW_FINDINGS)))
def test_row_reads_of_former_overruns_agree(name):
    path = os.path.join(ROW_FINDINGS, name)
    matrix = sx.io._MatrixFile(path, "X", "float32")
    n = matrix.shape[0]
    whole = matrix.read(0, n)
    np.testing.assert_array_equal(matrix.take(np.arange(n)[::-1].copy()), whole[::-1])
    np.testing.assert_array_equal(matrix.read(1, n), whole[1:])
