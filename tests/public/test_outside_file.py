"""A file reads only itself: external storage, links to other files and virtual
datasets are refused by every reader and by check_file, and nothing outside the
file is returned as data."""

import os

import h5py
import numpy as np
import pytest

import sonivex as sx
import sonivex.dask as sxd

from .conftest import make_scan

REFUSED = "stores its data outside the file"
SECRET = b"root:x:0:0:root:/root:/bin/bash\n" * 8


def _other_file(directory, name, array):
    """A file beside the hostile one with the same dataset, for links and views."""
    path = directory / "other.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset(name, data=array)
    return path


def _replace(f, name, how, directory):
    """Replaces dataset ``name`` of the open file ``f`` by one whose data lies outside it."""
    old = f[name]
    array, shape, dtype = old[()], old.shape, old.dtype
    del f[name]
    nbytes = int(np.prod(shape)) * dtype.itemsize
    if how == "external-file":
        secret = directory / "secret.txt"
        secret.write_bytes((SECRET * (nbytes // len(SECRET) + 1))[:nbytes])
        f.create_dataset(name, shape, dtype, external=[(str(secret), 0, nbytes)])
    elif how == "external-dev-zero":
        f.create_dataset(name, shape, dtype, external=[("/dev/zero", 0, nbytes)])
    elif how == "link-absolute":
        f[name] = h5py.ExternalLink(str(_other_file(directory, name, array)), name)
    elif how == "link-relative":
        _other_file(directory, name, array)
        f[name] = h5py.ExternalLink("other.h5", name)
    elif how == "virtual":
        other = _other_file(directory, name, array)
        layout = h5py.VirtualLayout(shape, dtype)
        layout[...] = h5py.VirtualSource(str(other), name, shape=shape, dtype=dtype)
        f.create_virtual_dataset(name, layout)
    else:
        raise AssertionError(how)


HOW = ["external-file", "external-dev-zero", "link-absolute", "link-relative", "virtual"]


def _hostile_scan(directory, name, how):
    path = directory / "upload.h5sam"
    make_scan(2, 4, 32, seed=1).save(path)
    with h5py.File(path, "a") as f:
        if name == "header":  # a group: only as a link to another file's
            other = directory / "other.h5"
            with h5py.File(other, "w") as g:
                f.copy("header", g)
            del f["header"]
            target = str(other) if how == "link-absolute" else "other.h5"
            f["header"] = h5py.ExternalLink(target, "header")
        else:
            _replace(f, name, how, directory)
    return path


def _hostile_dataset(directory, how):
    path = directory / "upload.h5samd"
    sx.Dataset([make_scan(2, 4, 32, seed=1)]).save(path)
    with h5py.File(path, "a") as f:
        _replace(f, "X", how, directory)
    return path


def _assert_refused(excinfo, name):
    text = str(excinfo.value)
    assert REFUSED in text and f"'{name}'" in text and "upload.h5sam" in text, text


SCAN_CASES = [(name, how) for name in ("data", "labels", "starts") for how in HOW] + [
    ("header", "link-absolute"),
    ("header", "link-relative"),
]

SCAN_READERS = {
    "open_scan lazy": lambda p, out: sx.open_scan(p).read_rows([0, 7]),
    "open_scan eager": lambda p, out: sx.open_scan(p, lazy=False),
    "convert": lambda p, out: sx.convert([p], out),
    "dask.read_scan": lambda p, out: sxd.read_scan(p).compute(),
}


@pytest.mark.parametrize(
    "name, how, reader",
    [
        (name, how, reader)
        for name, how in SCAN_CASES
        for reader in SCAN_READERS
        if name == "data" or reader != "dask.read_scan"  # which reads 'data' alone
    ],
)
def test_scan_readers_refuse_data_outside_the_file(tmp_path, name, how, reader):
    path = _hostile_scan(tmp_path, name, how)
    out = tmp_path / "out.h5samd"
    with pytest.raises(ValueError) as excinfo:
        SCAN_READERS[reader](path, out)
    _assert_refused(excinfo, name)
    assert not out.exists()


DATASET_READERS = {
    "open_dataset eager": lambda p, out: sx.open_dataset(p, lazy=False),
    "open_dataset lazy": lambda p, out: sx.open_dataset(p, lazy=True).X[[0, 7]],
    "merge_datasets": lambda p, out: sx.merge_datasets([p], out),
    "preprocess_file": lambda p, out: sx.preprocess_file(p, out, "detrend"),
    "dask.read_dataset": lambda p, out: sxd.read_dataset(p).compute(),
}


@pytest.mark.parametrize("reader", DATASET_READERS)
@pytest.mark.parametrize("how", HOW)
def test_dataset_readers_refuse_data_outside_the_file(tmp_path, how, reader):
    path = _hostile_dataset(tmp_path, how)
    out = tmp_path / "out.h5samd"
    with pytest.raises(ValueError) as excinfo:
        DATASET_READERS[reader](path, out)
    _assert_refused(excinfo, "X")
    assert not out.exists()


@pytest.mark.parametrize("stage", ["current", "own"])
@pytest.mark.parametrize(
    "kind, name, how",
    [("scan", n, h) for n, h in SCAN_CASES if n in ("data", "header")]
    + [("scan", "labels", "external-file")]
    + [("dataset", "X", h) for h in HOW],
)
def test_check_file_refuses_data_outside_the_file(tmp_path, kind, name, how, stage):
    from sonivex._screening import _run_child

    path = _hostile_scan(tmp_path, name, how) if kind == "scan" else _hostile_dataset(tmp_path, how)
    problem = _run_child(stage, str(path), float("inf"), 60.0, 2048)
    assert problem is not None and REFUSED in problem and f"'{name}'" in problem, problem
    assert "refused" in problem
    result = sx.check_file(path)
    assert not result.ok and REFUSED in result.problem


def test_a_link_to_another_file_anywhere_fails_the_check(tmp_path):
    """Links the readers never open are refused by the check as well: the formats hold none."""
    path = tmp_path / "upload.h5sam"
    make_scan(2, 4, 32).save(path)
    _other_file(tmp_path, "x", np.zeros(3))
    with h5py.File(path, "a") as f:
        f.create_group("extra")["x"] = h5py.ExternalLink("other.h5", "x")
    assert sx.open_scan(path).shape == (2, 4)  # the readers never look there
    result = sx.check_file(path)
    assert not result.ok and "'extra/x'" in result.problem and REFUSED in result.problem


def test_external_storage_naming_a_fifo_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    path = tmp_path / "upload.h5sam"
    make_scan(2, 4, 32).save(path)
    with h5py.File(path, "a") as f:
        del f["data"]
        f.create_dataset("data", (8, 32), np.int8, external=[(str(fifo), 0, 256)])
    with pytest.raises(ValueError, match=REFUSED):
        sx.open_scan(path).read_rows([0])
    assert not sx.check_file(path, timeout=20).ok


@pytest.mark.parametrize("kind", ["FIFO", "character device"])
def test_check_file_answers_a_special_file_at_once(tmp_path, kind):
    """Opening a FIFO for reading waits for a writer: check_file looks, never opens."""
    import stat
    import subprocess
    import sys
    import time

    path = tmp_path / "upload.h5sam"
    if kind == "FIFO":
        os.mkfifo(path)
    elif os.geteuid() == 0:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    else:
        pytest.skip("device nodes are made by root")
    start = time.monotonic()
    result = sx.check_file(path, timeout=2)
    assert not result.ok and result.problem == f"it is not a regular file (a {kind})"
    command = [sys.executable, "-m", "sonivex", "check", str(path)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "not a regular file" in done.stdout + done.stderr
    assert time.monotonic() - start < 30
