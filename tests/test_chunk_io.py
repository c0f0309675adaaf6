"""Chunked matrices read and written chunk by chunk: files of other writers and
other storage layouts read correctly, and what the module writes has the
standard layout any HDF5 reader understands."""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import write_scan_with_one_stored_chunk

ROWS, COLS = 300, 257


def header(rows, cols):
    return sx.SAMHeader(
        scanspline=rows, nlines=1, scanlen=cols, samplerate=100.0, tzero=0, resolution=1.0
    )


@pytest.fixture(scope="module")
def signals():
    rng = np.random.default_rng(3)
    return np.clip(rng.normal(0, 30, (ROWS, COLS)), -128, 127).astype(np.int8)


STORAGE = {
    "gzip 1": dict(chunks=(64, COLS), compression="gzip", compression_opts=1),
    "gzip 9": dict(chunks=(64, COLS), compression="gzip", compression_opts=9),
    "one row per chunk": dict(chunks=(1, COLS), compression="gzip", compression_opts=3),
    "gzip + shuffle": dict(chunks=(64, COLS), compression="gzip", shuffle=True),
    "chunked, no filter": dict(chunks=(64, COLS)),
    "partial-width chunks": dict(chunks=(50, 100), compression="gzip"),
    "contiguous": dict(),
    "stored as int16": dict(chunks=(64, COLS), compression="gzip", dtype=np.int16),
    # Decoded by the szip library linked into the module with HDF5.
    "szip": dict(chunks=(64, COLS), compression="szip", compression_opts=("nn", 16)),
}


@pytest.mark.parametrize("storage", list(STORAGE))
def test_h5sam_written_by_h5py_reads_back(tmp_path, signals, storage):
    path = str(tmp_path / "x.h5sam")
    options = dict(STORAGE[storage])
    dtype = options.pop("dtype", np.int8)
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for name, value in dict(scanspline=ROWS, nlines=1, scanlen=COLS, samplerate=100.0).items():
            g.attrs[name] = value
        f.create_dataset("data", data=signals.astype(dtype), **options)
    np.testing.assert_array_equal(sx.io.read_h5sam(path)[0], signals)
    lazy = sx.SAMScan(path, mmap=True)
    lazy.load()
    np.testing.assert_array_equal(lazy.data, signals)


@pytest.mark.parametrize("storage", ["gzip 1", "one row per chunk", "gzip + shuffle", "contiguous"])
def test_h5samd_matrices_written_by_h5py_read_back(tmp_path, signals, storage):
    path = str(tmp_path / "x.h5samd")
    options = {k: v for k, v in STORAGE[storage].items() if k != "dtype"}
    X = signals.astype(np.float32) / 7
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=X, **options)
        f.create_dataset("Z", data=X[:, :5].copy())
    ds = sx.SAMDataset.load(path)
    np.testing.assert_array_equal(ds.X, X)
    np.testing.assert_array_equal(ds.Z, X[:, :5])


def test_written_layout_matches_h5py_with_the_same_settings(tmp_path, signals):
    ours, theirs = str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")
    sx.io.write_h5sam(ours, signals, header(ROWS, COLS), sx.SAMLabels([0] * ROWS))
    chunk_rows = 1048576 // COLS
    with h5py.File(theirs, "w") as f:
        f.create_dataset(
            "data",
            data=signals,
            chunks=(min(ROWS, chunk_rows), COLS),
            compression="gzip",
            compression_opts=3,
        )
    with h5py.File(ours, "r") as a, h5py.File(theirs, "r") as b:
        da, db = a["data"], b["data"]
        assert (da.dtype, da.shape, da.chunks) == (db.dtype, db.shape, db.chunks)
        assert (da.compression, da.compression_opts, da.shuffle, da.fletcher32) == (
            "gzip",
            3,
            False,
            False,
        )
        assert da.id.get_create_plist().get_nfilters() == 1
        assert da.id.get_num_chunks() == db.id.get_num_chunks()
        np.testing.assert_array_equal(da[()], db[()])
        size_a, size_b = da.id.get_storage_size(), db.id.get_storage_size()
        assert abs(size_a - size_b) <= 0.05 * size_b


def test_compressed_chunks_do_not_depend_on_the_thread_count(tmp_path):
    code = (
        "import sys, numpy as np, _sonivex as sx\n"
        "d = (np.arange(2000 * 700) % 251 - 125).astype(np.int8).reshape(2000, 700)\n"
        "h = sx.SAMHeader(2000, 1, 700, 10.0, 0, 1.0)\n"
        "sx.io.write_h5sam(sys.argv[1], d, h, sx.SAMLabels([0] * 2000))\n"
    )
    chunks = []
    for n in ("1", "2"):
        path = str(tmp_path / f"t{n}.h5sam")
        subprocess.run(
            [sys.executable, "-c", code, path], check=True, env=dict(os.environ, OMP_NUM_THREADS=n)
        )
        with h5py.File(path, "r") as f:
            d = f["data"]
            chunks.append([d.id.read_direct_chunk((r, 0)) for r in range(0, 2000, d.chunks[0])])
    assert chunks[0] == chunks[1]


def test_converter_streams_chunks_across_file_boundaries(tmp_path):
    scans = []
    for i, rows in enumerate((5, 1200, 7, 2500, 1)):
        data = np.full((rows, 90 + i), i + 1, dtype=np.int8)
        path = str(tmp_path / f"s{i}.h5sam")
        sx.io.write_h5sam(path, data, header(rows, 90 + i), sx.SAMLabels([i % 2] * rows))
        scans.append(path)
    out = str(tmp_path / "o.h5samd")
    sx.io.convert_h5sam_to_h5samd(scans, out, pad_value=-1.0)
    with h5py.File(out, "r") as f:
        X = f["X"]
        assert X.chunks == (1048576 // (4 * 94), 94) and X.compression_opts == 3
        values = X[()]
    starts = np.cumsum([0, 5, 1200, 7, 2500])
    for i, (start, rows) in enumerate(zip(starts, (5, 1200, 7, 2500, 1), strict=True)):
        block = values[start : start + rows]
        assert (block[:, : 90 + i] == i + 1).all() and (block[:, 90 + i :] == -1.0).all()


# ------------------------------------------------ rows of a deferred scan


def write_h5sam_with(path, signals, **options):
    dtype = options.pop("dtype", np.int8)
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for name, value in dict(scanspline=ROWS, nlines=1, scanlen=COLS, samplerate=100.0).items():
            g.attrs[name] = value
        return f.create_dataset("data", data=signals.astype(dtype), **options).chunks


SELECTIONS = {
    "one row": np.array([77]),
    "unsorted with repeats": np.array([299, 3, 150, 3, 64, 63, 0, 299, 128]),
    "every 7th row": np.arange(5, ROWS, 7),
    "reversed": np.arange(ROWS)[::-1].copy(),
    "empty": np.array([], dtype=np.int64),
}


@pytest.mark.parametrize("storage", list(STORAGE))
def test_deferred_rows_read_like_hdf5(tmp_path, signals, storage):
    path = str(tmp_path / "x.h5sam")
    write_h5sam_with(path, signals, **STORAGE[storage])
    scan = sx.SAMScan(path, mmap=True)
    # Ranges inside one chunk, across chunk boundaries, the partial last chunk, all, none.
    for start, stop in ((0, 1), (63, 65), (10, 200), (250, 300), (0, ROWS), (17, 17)):
        np.testing.assert_array_equal(scan._read_rows(start, stop), signals[start:stop])
    for rows in SELECTIONS.values():
        np.testing.assert_array_equal(scan._take_rows(rows.astype(np.int64)), signals[rows])
    # Repeated requests (the last chunks are kept) give the same rows.
    np.testing.assert_array_equal(scan._take_rows(np.array([64, 65], np.int64)), signals[64:66])
    # Layouts the chunk path cannot take (0) are read through HDF5.
    direct = {"gzip 1": 64, "gzip 9": 64, "chunked, no filter": 64, "one row per chunk": 1}
    assert not scan.loaded and scan._chunk_rows == direct.get(storage, 0)


def test_deferred_rows_read_only_the_chunks_they_touch(tmp_path, signals):
    """A damaged chunk fails only the reads that need it, and the scan stays deferred."""
    path = str(tmp_path / "x.h5sam")
    write_h5sam_with(path, signals, chunks=(64, COLS), compression="gzip")
    with h5py.File(path, "r+") as f:
        f["data"].id.write_direct_chunk((128, 0), b"\x78\x9c not a deflate stream")
    scan = sx.SAMScan(path, mmap=True)
    np.testing.assert_array_equal(scan._read_rows(0, 128), signals[:128])
    np.testing.assert_array_equal(
        scan._take_rows(np.array([299, 5, 200], np.int64)), signals[[299, 5, 200]]
    )
    for read in (
        lambda: scan._read_rows(100, 130),
        lambda: scan._take_rows(np.array([150], np.int64)),
        scan.load,
    ):
        with pytest.raises(RuntimeError, match=r"^read_h5sam_lazy\("):
            read()
    assert not scan.loaded


def test_deferred_rows_of_missing_chunks_take_the_fill_value(tmp_path):
    path = str(tmp_path / "x.h5sam")
    write_scan_with_one_stored_chunk(path)
    scan = sx.SAMScan(path, mmap=True)
    assert scan._read_rows(1, 5)[:, 0].tolist() == [7, -3, -3, 7]
    assert scan._take_rows(np.array([5, 2], np.int64))[:, 0].tolist() == [7, -3]


@pytest.mark.parametrize("mmap", [True, False])
def test_row_reads_refuse_rows_outside_the_scan(tmp_path, signals, mmap):
    path = str(tmp_path / "x.h5sam")
    write_h5sam_with(path, signals, chunks=(64, COLS), compression="gzip")
    scan = sx.SAMScan(path, mmap=mmap)
    for bad in (
        lambda: scan._read_rows(290, 301),
        lambda: scan._read_rows(301, 302),
        lambda: scan._take_rows(np.array([0, 300], np.int64)),
        lambda: scan._take_rows(np.array([-1], np.int64)),
    ):
        with pytest.raises(IndexError, match="scan index out of range"):
            bad()
    assert scan._read_rows(5, 3).shape == (0, COLS)
    assert scan.loaded is not mmap


def test_deferred_rows_come_from_the_file_that_was_opened(tmp_path, signals):
    path = str(tmp_path / "x.h5sam")
    sx.io.write_h5sam(path, signals, header(ROWS, COLS), sx.SAMLabels([0] * ROWS))
    scan = sx.SAMScan(path, mmap=True)
    sx.io.write_h5sam(path, -signals // 2, header(ROWS, COLS), sx.SAMLabels([0] * ROWS))
    np.testing.assert_array_equal(scan._read_rows(0, ROWS), signals)


def test_files_and_reads_are_the_same_on_every_thread_count(tmp_path):
    # 20 whole chunks of 1024 rows and a partial one: eager writes, a writer fed less
    # than a chunk at a time (its chunks wait for a batch) and the parallel reads
    # must give the same bytes whatever number of threads compress and inflate.
    rng = np.random.default_rng(41)
    rows, cols = 20 * 1024 + 300, 1024
    data = np.clip(rng.normal(0, 20, (rows, cols)), -128, 127).astype(np.int8)
    h = header(rows, cols)
    labels = sx.SAMLabels(np.zeros(rows, np.int8), ["a"])
    files = {}
    before = sx._thread_setting()
    try:
        for threads in (1, 2, 5, 15):
            sx._set_num_threads(threads)
            eager, piecewise = tmp_path / f"e{threads}.h5sam", tmp_path / f"p{threads}.h5sam"
            sx.io.write_h5sam(str(eager), data, h, labels)
            writer = sx.io._ScanWriter(str(piecewise), h, labels, None, rows, cols)
            for a in range(0, rows, 700):
                writer.append(data[a : a + 700])
            writer.commit()
            files[threads] = eager.read_bytes()
            assert piecewise.read_bytes() == files[threads], threads
            assert sx.io.read_h5sam(str(eager))[0].tobytes() == data.tobytes(), threads
            lazy = sx.io._MatrixFile(str(eager), "data", "int8")
            try:
                assert lazy.read(5, rows - 3).tobytes() == data[5:-3].tobytes(), threads
            finally:
                lazy.close()
    finally:
        sx._set_num_threads(before)
    assert len(set(files.values())) == 1
