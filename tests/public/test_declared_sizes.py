"""What a file declares is compared with its grid before anything is allocated: a
12 KiB file declaring 2**34 labels is refused at once, and labels that do not
match the grid are refused on open and by check_file."""

import resource

import h5py
import numpy as np
import pytest
from click.testing import CliRunner

import sonivex as sx
from sonivex.cli.app import app

from .conftest import make_scan


def _peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _scan_with(path, name, shape=None, data=None, dtype=np.int8):
    """An 8-A-scan scan whose ``name`` dataset is replaced: by ``data``, or by
    ``shape`` entries never written (fill values, no bytes in the file)."""
    make_scan(2, 4, 32, seed=2).save(path)
    with h5py.File(path, "a") as f:
        del f[name]
        if data is not None:
            f.create_dataset(name, data=data)
        else:
            f.create_dataset(name, shape=shape, dtype=dtype, chunks=(1 << 16,))
    return path


def _dataset_with(path, name, shape, dtype=np.int8):
    sx.Dataset([make_scan(2, 4, 32, seed=2)]).save(path)
    with h5py.File(path, "a") as f:
        del f[name]
        f.create_dataset(name, shape=shape, dtype=dtype, chunks=(1 << 16,))
    return path


BOMB = (1 << 34,)

SCAN_OPENS = {
    "open_scan lazy": lambda p: sx.open_scan(p),
    "open_scan eager": lambda p: sx.open_scan(p, lazy=False),
    "convert": lambda p: sx.convert([p], p.with_suffix(".h5samd")),
}


@pytest.mark.parametrize("open_", SCAN_OPENS)
@pytest.mark.parametrize(
    "name, dtype, words",
    [
        ("labels", np.int8, "17179869184 labels for 8 A-scans"),
        ("starts", np.int32, "'starts' declares 17179869184 elements, more than the 8"),
    ],
)
def test_declared_bombs_are_refused_before_allocation(tmp_path, open_, name, dtype, words):
    path = _scan_with(tmp_path / "bomb.h5sam", name, shape=BOMB, dtype=dtype)
    assert path.stat().st_size < 64 << 10
    before = _peak_mib()
    with pytest.raises((ValueError, RuntimeError), match=words):
        SCAN_OPENS[open_](path)
    assert _peak_mib() - before < 256


def test_a_dataset_declaring_more_labels_than_rows_is_refused(tmp_path):
    path = _dataset_with(tmp_path / "bomb.h5samd", "labels", BOMB)
    before = _peak_mib()
    for lazy in (False, True):
        with pytest.raises(sx.FileFormatError, match="it has 17179869184 labels for 8 rows of 'X'"):
            sx.open_dataset(path, lazy=lazy)
    with pytest.raises(ValueError, match="17179869184 labels for 8 rows"):
        sx.merge_datasets([path], tmp_path / "out.h5samd")
    assert _peak_mib() - before < 256


def test_info_and_check_refuse_the_label_bomb(tmp_path):
    path = _scan_with(tmp_path / "bomb.h5sam", "labels", shape=BOMB)
    result = CliRunner().invoke(app, ["info", str(path)])
    assert result.exit_code != 0 and "17179869184 labels for 8 A-scans" in result.output
    check = sx.check_file(path, timeout=30)
    assert not check.ok and "17179869184 labels for 8 A-scans" in check.problem


@pytest.mark.parametrize("count", [5, 9, 1])
def test_labels_not_matching_the_grid_are_refused(tmp_path, count):
    path = _scan_with(tmp_path / "wrong.h5sam", "labels", data=np.zeros(count, np.int8))
    words = f"{count} labels for 8 A-scans"
    for lazy in (True, False):
        with pytest.raises(sx.FileFormatError, match=words):
            sx.open_scan(path, lazy=lazy)
    check = sx.check_file(path)
    assert not check.ok and words in check.problem


def test_no_labels_is_unlabeled_and_passes(tmp_path):
    path = _scan_with(tmp_path / "unlabeled.h5sam", "labels", data=np.zeros(0, np.int8))
    assert (sx.open_scan(path).labels.values == -1).all()
    assert sx.check_file(path).ok


def test_metadata_beyond_the_cap_is_refused_by_name(tmp_path):
    """Strings and bookkeeping vectors are capped whatever the grid (256 MiB)."""
    path = tmp_path / "names.h5samd"
    sx.Dataset([make_scan(2, 4, 32, seed=2)]).save(path)
    with h5py.File(path, "a") as f:
        del f["cube_resolutions"]
        f.create_dataset("cube_resolutions", shape=(1 << 30,), dtype=np.float64, chunks=(1 << 16,))
    with pytest.raises(sx.FileFormatError, match="'cube_resolutions' declares 1073741824 elements"):
        sx.open_dataset(path, lazy=True)
    path = _scan_with(tmp_path / "names.h5sam", "label_names", shape=(1 << 20,), dtype="S512")
    with pytest.raises(sx.FileFormatError, match="'label_names' declares more than 256 MiB"):
        sx.open_scan(path)


def test_matrices_declaring_more_rows_than_the_grid_are_refused_before_reading(tmp_path):
    """A 'data' or 'X' of 2**34 unwritten rows is refused on an eager open before the
    samples are allocated, by the grid (scans) or the cubes (datasets)."""
    scan = tmp_path / "bomb.h5sam"
    make_scan(2, 4, 32, seed=2).save(scan)
    with h5py.File(scan, "a") as f:
        del f["data"]
        f.create_dataset("data", shape=(1 << 34, 32), dtype=np.int8, chunks=(1 << 12, 32))
    dataset = tmp_path / "bomb.h5samd"
    sx.Dataset([make_scan(2, 4, 32, seed=2)]).save(dataset)
    with h5py.File(dataset, "a") as f:
        del f["X"]
        f.create_dataset("X", shape=(1 << 34, 32), dtype=np.float32, chunks=(1 << 12, 32))
    before = _peak_mib()
    with pytest.raises(sx.FileFormatError, match="do not match the header's grid"):
        sx.open_scan(scan, lazy=False)
    with pytest.raises(
        sx.FileFormatError, match="its cubes hold 8 A-scans but 'X' has 17179869184"
    ):
        sx.open_dataset(dataset, lazy=False)
    assert _peak_mib() - before < 256
