"""Screening of untrusted files: corrupt files that crash, hang or exhaust the HDF5 library
end only a child process and are reported; sound files pass; check=True refuses first."""

import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _sonivex

import sonivex as sx
from sonivex import _screening

from .conftest import convert_scans, make_scan

HERE = os.path.dirname(os.path.abspath(__file__))
DEFECTS = os.path.join(HERE, "..", "..", "fuzz", "hdf5_defects")
# The fuzz inputs' first byte selects the reader; the last one reads .h5samd files.
_DATASET_SELECTOR = 3


def _defect_file(directory, name):
    """The defect `name` as the file its reader was given (selector byte removed)."""
    with open(os.path.join(DEFECTS, name), "rb") as f:
        raw = f.read()
    suffix = ".h5samd" if raw[0] % 4 == _DATASET_SELECTOR else ".h5sam"
    path = directory / (name + suffix)
    path.write_bytes(raw[1:])
    return path


DEFECT_NAMES = sorted(n for n in os.listdir(DEFECTS) if not n.endswith(".md"))


@pytest.mark.slow
def test_every_hdf5_defect_is_reported_and_the_caller_survives(tmp_path, quiet_sanitizer):
    paths = [_defect_file(tmp_path, name) for name in DEFECT_NAMES]
    assert len(paths) == 23
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda p: sx.check_file(p, timeout=5), paths))
    for path, result in zip(paths, results, strict=True):
        assert result.path == path and not result.ok and not result, path.name
        assert isinstance(result.problem, str) and len(result.problem) > 20, result
        assert result.current_hdf5


@pytest.mark.slow
# Defects that this module's own HDF5 cannot survive, each meeting one of the child's limits
# (the pass with the current HDF5 is left out: it refuses these before).
@pytest.mark.parametrize(
    "name, outcomes",
    [
        ("H5D__chunk_set_info-FPE", ["crashed the process"]),
        ("H5F__accum_read-SEGV", ["crashed the process"]),
        ("H5C_protect-timeout", ["took longer than 3 s"]),
        # AddressSanitizer aborts on the allocation itself.
        ("H5FL_blk_malloc-out-of-memory", ["needed more than 512 MiB", "crashed the process"]),
    ],
)
def test_the_child_contains_what_the_own_library_cannot_survive(
    tmp_path, quiet_sanitizer, name, outcomes
):
    path = str(_defect_file(tmp_path, name))
    started = time.monotonic()
    problem = _screening._run_child("own", path, started + 3, 3, 512)
    assert problem is not None and any(o in problem for o in outcomes), problem
    assert time.monotonic() - started < 20


def test_sound_files_pass(tmp_path):
    make_scan(4, 5, 64).save(tmp_path / "scan.h5sam")
    sx.Scan(
        np.zeros((6, 8), np.int8), sx.Header(nlines=2, cols=3, scanlen=8, sample_rate_mhz=50.0)
    ).save(tmp_path / "flat.h5sam")
    sx.Dataset([make_scan(2, 3, 32), make_scan(3, 2, 16)]).save(tmp_path / "set.h5samd")
    converted = convert_scans(tmp_path, "conv", 2, nlines=8, cols=8, scanlen=64)
    sx.merge_datasets([converted, tmp_path / "set.h5samd"], tmp_path / "merged.h5samd")
    for name in ("scan.h5sam", "flat.h5sam", "set.h5samd", converted.name, "merged.h5samd"):
        result = sx.check_file(tmp_path / name)
        assert result.ok and result.problem is None and result, (name, result.problem)


def test_a_file_that_refuses_to_open_is_reported_with_the_readers_words(tmp_path):
    scan = make_scan(2, 2, 16)
    scan.header.nlines = 3  # the header's grid no longer holds the rows
    _sonivex.io.write_h5sam(
        str(tmp_path / "bad.h5sam"), scan.data, scan.header.native, scan.labels.native
    )
    result = sx.check_file(tmp_path / "bad.h5sam")
    assert not result.ok and "bad.h5sam" in result.problem


@pytest.mark.parametrize(
    "opener, suffix",
    [
        (lambda p, d: sx.open_scan(p, check=True), ".h5sam"),
        (lambda p, d: sx.open_scan(p, lazy=False, check=True), ".h5sam"),
        (lambda p, d: sx.open_dataset(p, check=True, lazy=False), ".h5samd"),
        (lambda p, d: sx.open_dataset(p, lazy=True, check=True), ".h5samd"),
        (lambda p, d: sx.convert([p], d / "out.h5samd", check=True), ".h5sam"),
        (lambda p, d: sx.merge_datasets([p], d / "out.h5samd", check=True), ".h5samd"),
    ],
    ids=["open_scan", "open_scan eager", "open_dataset", "open_dataset lazy", "convert", "merge"],
)
def test_check_true_screens_before_reading(tmp_path, quiet_sanitizer, opener, suffix):
    # Crashes this module's HDF5 (in a forked or eager read); refused by the screening.
    name = "H5HG_read-SEGV" if suffix == ".h5sam" else "H5F__accum_read-SEGV"
    bad = _defect_file(tmp_path, name)
    assert bad.suffix == suffix
    with pytest.raises(sx.FileFormatError, match="did not pass the check of untrusted files"):
        opener(bad, tmp_path)
    assert not (tmp_path / "out.h5samd").exists()
    good = tmp_path / ("good" + suffix)
    (make_scan(2, 3, 16) if suffix == ".h5sam" else sx.Dataset([make_scan(2, 3, 16)])).save(good)
    opener(good, tmp_path)
