"""Files changed on disk under readers that keep them open, and between the passes of
the two-pass operations.

A reader must refuse to read on (FileChangedError naming the file) instead of
crashing or returning data of another file, and opening the changed file again
must work while the old reader still exists. The readers run in child processes:
before this was handled, reading a file rewritten in place could crash the
interpreter inside HDF5.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import sonivex as sx

pytest.importorskip("dask")

# Builds the files, then for each way of changing a file: opens the reader,
# changes the file, reads, and reopens.
CHILD = textwrap.dedent("""
    import os, shutil, sys
    import h5py, numpy as np
    import sonivex as sx, sonivex.dask as sxd

    reader, tmp = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(1)

    def scan(nlines, cols, scanlen):
        data = rng.integers(-100, 100, (nlines * cols, scanlen), dtype=np.int8)
        return sx.Scan(data, sx.Header(nlines=nlines, cols=cols, scanlen=scanlen, sample_rate_mhz=200.0))

    big, small = scan(64, 64, 256), scan(8, 8, 64)
    for name, s in (("big", big), ("small", small)):
        s.save(os.path.join(tmp, name + ".h5sam"))
        sx.convert([os.path.join(tmp, name + ".h5sam")], os.path.join(tmp, name + ".h5samd"))
    ext = ".h5sam" if "scan" in reader else ".h5samd"
    smaller = os.path.join(tmp, "small" + ext)

    def copy_over(p): shutil.copyfile(smaller, p)
    def h5py_w(p):
        with h5py.File(p, "w") as f:
            f["X"] = np.ones((4, 4), np.float32)
    def truncate(p):
        with open(p, "r+b") as f:
            f.truncate(os.path.getsize(p) // 2)
    def append(p):
        with open(p, "ab") as f:
            f.write(b"\\0" * 4096)

    # reader: (open, a read that keeps it open, the read after the change)
    scan_rows, X_rows = (lambda s: s[0:1000]), (lambda d: d.X[0:1000])
    dask_rows = lambda a: a[:1000].compute(scheduler="threads")
    READERS = {
        "deferred scan rows": (sx.open_scan, scan_rows, scan_rows),
        "deferred scan load": (sx.open_scan, scan_rows, lambda s: s.data),
        "deferred scan blocks": (sx.open_scan, scan_rows, lambda s: next(iter(s.blocks()))),
        "lazy dataset rows": (lambda p: sx.open_dataset(p, lazy=True), X_rows, X_rows),
        "lazy dataset batches": (lambda p: sx.open_dataset(p, lazy=True), X_rows,
                                 lambda d: next(iter(d.batches(64, "all")))),
        "lazy dataset load": (lambda p: sx.open_dataset(p, lazy=True), X_rows, lambda d: d.load()),
        "dask scan": (sxd.read_scan, dask_rows, dask_rows),
        "dask dataset": (sxd.read_dataset, dask_rows, dask_rows),
    }
    open_reader, first_read, read = READERS[reader]
    for change in (copy_over, h5py_w, truncate, append):
        p = os.path.join(tmp, change.__name__ + ext)
        shutil.copyfile(os.path.join(tmp, "big" + ext), p)
        r = open_reader(p)
        first_read(r)  # read once while the file is intact
        change(p)
        try:
            read(r)
        except sx.FileChangedError as e:
            assert p in str(e) and "changed on disk" in str(e), str(e)
        else:
            raise AssertionError(f"{change.__name__}: the read went on")
        if change is copy_over:  # the file again, while the old reader lives
            again = sx.open_scan(p, lazy=False) if ext == ".h5sam" else sx.open_dataset(p)
            want = small.data if ext == ".h5sam" else sx.open_dataset(smaller).X
            assert np.array_equal(again.data if ext == ".h5sam" else again.X, want)
        print(change.__name__, "refused")
""")

READERS = [
    "deferred scan rows",
    "deferred scan load",
    "deferred scan blocks",
    "lazy dataset rows",
    "lazy dataset batches",
    "lazy dataset load",
    "dask scan",
    "dask dataset",
]


@pytest.mark.parametrize("reader", READERS)
def test_reader_refuses_a_file_changed_under_it(reader: str, tmp_path: Path) -> None:
    try:
        done = subprocess.run(
            [sys.executable, "-c", CHILD, reader, str(tmp_path)],
            capture_output=True,
            text=True,
            timeout=300,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{reader}: hung")
    assert done.returncode == 0, f"status {done.returncode}\n{done.stderr[-3000:]}"
    assert done.stdout.split() == [
        "copy_over",
        "refused",
        "h5py_w",
        "refused",
        "truncate",
        "refused",
        "append",
        "refused",
    ]


def _scan(seed: int, nlines: int = 16, cols: int = 16, scanlen: int = 64) -> sx.Scan:
    rng = np.random.default_rng(seed)
    data = rng.integers(-100, 100, (nlines * cols, scanlen), dtype=np.int8)
    labels = sx.Labels((np.arange(nlines * cols) % 2).astype(np.int8), ["healthy", "void"])
    return sx.Scan(
        data,
        sx.Header(nlines=nlines, cols=cols, scanlen=scanlen, sample_rate_mhz=200.0),
        labels=labels,
    )


def _operations(tmp: Path) -> dict[str, tuple[Any, Path, Path]]:
    """name -> (run(progress), the input changed between the passes, its replacement)."""
    import sonivex.dask as sxd

    for k in range(3):
        _scan(k).save(tmp / f"s{k}.h5sam")
        sx.convert([tmp / f"s{k}.h5sam"], tmp / f"d{k}.h5samd")
    scans = [tmp / "s0.h5sam", tmp / "s1.h5sam"]
    sets = [tmp / "d0.h5samd", tmp / "d1.h5samd"]
    out = tmp / "out.h5samd"
    return {
        "convert": (
            lambda progress: sx.convert(scans, out, progress=progress),
            scans[1],
            tmp / "s2.h5sam",
        ),
        "dask convert": (
            lambda progress: sxd.convert(scans, out, progress=progress),
            scans[1],
            tmp / "s2.h5sam",
        ),
        "merge_datasets": (
            lambda progress: sx.merge_datasets(sets, out, progress=progress),
            sets[1],
            tmp / "d2.h5samd",
        ),
        "preprocess_file": (
            lambda progress: sx.preprocess_file(sets[1], out, "normalize", progress=progress),
            sets[1],
            tmp / "d2.h5samd",
        ),
    }


@pytest.mark.parametrize("how", ["in place", "renamed over"])
@pytest.mark.parametrize(
    "operation", ["convert", "dask convert", "merge_datasets", "preprocess_file"]
)
def test_input_changed_between_passes_is_refused(operation: str, how: str, tmp_path: Path) -> None:
    run, victim, replacement = _operations(tmp_path)[operation]

    def change_input_once(done: int, total: int) -> None:
        # The first report comes after the first pass read every input's layout.
        if done == 0:
            if how == "in place":
                shutil.copyfile(replacement, victim)
            else:
                shutil.copyfile(replacement, str(victim) + ".new")
                os.replace(str(victim) + ".new", victim)

    with pytest.raises(sx.FileChangedError, match="changed on disk") as raised:
        run(change_input_once)
    assert str(victim) in str(raised.value)
    assert not (tmp_path / "out.h5samd").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
