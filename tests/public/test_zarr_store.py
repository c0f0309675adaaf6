"""Zarr v3 stores of scans: what xarray and zarr-python read back, chunks, atomic replacement."""

import os
import warnings

import numpy as np
import pytest
import xarray as xr
import zarr

import sonivex as sx
from sonivex.zarr_store import sample_chunks, scan_summary, write_zarr

from .conftest import make_scan, temporary_files


@pytest.mark.parametrize(
    ("shape", "split_lines"),
    [((60, 70, 400), False), ((5, 300, 4096), True)],  # lines longer than a stored chunk
    ids=["whole-lines", "split-lines"],
)
def test_store_opens_as_the_engine_gives_the_scan(tmp_path, shape, split_lines):
    path, store = tmp_path / "part.h5sam", tmp_path / "part.zarr"
    make_scan(*shape, seed=4, cellid="P 9", extra={"lot": [1, 2]}).save(path)
    progress = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        write_zarr(path, store, progress=lambda done, total: progress.append((done, total)))
        back = xr.open_zarr(store)
    expected = xr.open_dataset(path, engine="sonivex")
    xr.testing.assert_identical(back.load(), expected.load())
    assert progress[0] == (0, np.prod(shape)) and progress[-1] == (np.prod(shape),) * 2

    scan = sx.open_scan(path, lazy=False)
    array = zarr.open_group(store, mode="r")["samples"]
    chunks = sample_chunks(scan.chunk_rows, *shape)
    assert array.chunks == chunks and (chunks[0] == 1) == split_lines
    assert array.shards is not None and all(
        s % c == 0 for s, c in zip(array.shards, chunks, strict=True)
    )
    assert array.metadata.zarr_format == 3
    assert np.array_equal(array[...].reshape(-1, shape[2]), scan.data)
    again = sx.Scan.from_xarray(back)
    assert again.header == scan.header and again.labels == scan.labels
    assert np.array_equal(again.starts, scan.starts)
    summary = scan_summary(store)
    assert summary["header"] == scan.header and summary["labels"] == scan.labels
    assert summary["starts"] and summary["storage"][0]["chunks"] == list(chunks)


def test_store_replaces_a_store_and_refuses_anything_else(tmp_path, scan_file):
    store = tmp_path / "part.zarr"
    small = tmp_path / "small.h5sam"
    make_scan(2, 3, 16, starts=False).save(small)
    write_zarr(small, store)
    write_zarr(scan_file, store)
    assert xr.open_zarr(store).samples.shape == (6, 5, 96)
    assert "starts" in xr.open_zarr(store)
    # Left by a killed writer (nobody holds it): removed by the next write.
    stale = tmp_path / ".part.zarr.tmp-abcd1234"
    stale.mkdir()
    (stale / "zarr.json").write_text("{}")
    write_zarr(small, store)
    assert sorted(os.listdir(tmp_path)) == ["part.h5sam", "part.zarr", "small.h5sam"]
    assert "starts" not in xr.open_zarr(store) and temporary_files(tmp_path) == []

    for existing in [tmp_path / "file.zarr", tmp_path / "dir.zarr"]:
        if existing.name == "file.zarr":
            existing.write_bytes(b"keep")
        else:
            existing.mkdir()
        with pytest.raises(FileExistsError, match="not a Zarr store"):
            write_zarr(small, existing)
    assert (tmp_path / "file.zarr").read_bytes() == b"keep"
    with pytest.raises(FileNotFoundError):
        write_zarr(small, tmp_path / "missing" / "part.zarr")
    with pytest.raises(FileNotFoundError):
        scan_summary(tmp_path / "dir.zarr")
    assert temporary_files(tmp_path) == []
