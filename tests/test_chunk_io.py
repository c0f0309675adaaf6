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


# ------------------------------------------------------------ float16 storage

HALF_STORAGE = {
    "gzip 1": dict(chunks=(16, 256), compression="gzip", compression_opts=1),
    "one row per chunk": dict(chunks=(1, 256), compression="gzip"),
    "gzip + shuffle": dict(chunks=(16, 256), compression="gzip", shuffle=True),
    "chunked, no filter": dict(chunks=(16, 256)),
    "contiguous": dict(),
    "big-endian": dict(chunks=(16, 256), compression="gzip", dtype=">f2"),
}


def every_half():
    """All 65536 binary16 patterns as a 256 x 256 matrix."""
    return np.arange(1 << 16, dtype=np.uint16).view(np.float16).reshape(256, 256)


def widened_as_hdf5(halves):
    """float32 bits HDF5 converts halves to: NumPy's widening, every NaN with all mantissa
    bits set (sign kept)."""
    bits = halves.astype(np.float32).view(np.uint32).copy()
    nan = np.isnan(halves)
    bits[nan] = (bits[nan] & 0x80000000) | 0x7FFFFFFF
    return bits


@pytest.mark.parametrize("storage", list(HALF_STORAGE))
def test_float16_matrices_of_other_writers_read_as_hdf5_converts_them(tmp_path, storage):
    """The widening done here for little-endian binary16 chunks gives HDF5's bits for every
    pattern; other layouts go through HDF5 itself."""
    path = str(tmp_path / "x.h5samd")
    options = dict(HALF_STORAGE[storage])
    halves = every_half()
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=halves.astype(options.pop("dtype", "<f2")), **options)
    expected = widened_as_hdf5(halves)
    np.testing.assert_array_equal(sx.SAMDataset.load(path).X.view(np.uint32), expected)
    m = sx.io._MatrixFile(path, "X", "float32")
    direct = storage in ("gzip 1", "one row per chunk", "chunked, no filter")
    assert m.chunk_rows == (HALF_STORAGE[storage]["chunks"][0] if direct else 0)
    np.testing.assert_array_equal(m.read(3, 250).view(np.uint32), expected[3:250])
    rows = np.array([200, 7, 7, 255, 0, 100], np.int64)
    np.testing.assert_array_equal(m.take(rows).view(np.uint32), expected[rows])


def rounding_cases():
    """float32 values around every rounding decision of binary16: each finite half, the
    midpoints to its neighbours and one float32 step either side of them, the overflow
    threshold, subnormals, zeros, infinities, NaNs with payloads; plus random floats over
    the whole exponent range."""
    halves = every_half().ravel()
    finite = np.sort(halves[np.isfinite(halves)].astype(np.float32))
    mid = (finite[:-1].astype(np.float64) + finite[1:]) / 2
    mid = mid[np.abs(mid) < 65504].astype(np.float32)  # exact in float32
    around = [mid, np.nextafter(mid, np.float32(np.inf)), np.nextafter(mid, np.float32(-np.inf))]
    special = np.array(
        [0.0, -0.0, np.inf, -np.inf, 65504, 65519.996, -65519.996, 2**-25, 2**-24, 2**-26],
        np.float32,
    )
    payloads = np.array([0x7F800001, 0xFF812345, 0x7FC00000, 0x7FFFE000], np.uint32)
    rng = np.random.default_rng(0)
    spread = (rng.standard_normal(20000) * 2.0 ** rng.integers(-30, 17, 20000)).astype(np.float32)
    spread = spread[np.abs(spread) < 65504]
    values = np.concatenate([finite, *around, special, payloads.view(np.float32), spread])
    cols = 100
    return np.resize(values, (-(-len(values) // cols), cols))


def test_float16_writer_rounds_like_numpy(tmp_path):
    path = str(tmp_path / "x.h5samd")
    values = rounding_cases()
    w = sx.io._DatasetWriter(path)
    w.begin_matrix("X", len(values), values.shape[1], dtype="float16")
    assert w.dtype == "float16" and w.chunk_rows == sx.io._h5samd_chunk_rows(*values.shape)
    for first in range(0, len(values), 333):  # blocks across chunk boundaries
        w.append(values[first : first + 333])
    w.end_matrix()
    w.write_bookkeeping(
        np.full(len(values), -1, np.int8), [], [(len(values), 1)], [1.0], [100], True
    )
    w.commit()
    rounded = values.astype(np.float16)
    with h5py.File(path, "r") as f:
        assert f["X"].dtype == np.dtype("<f2")
        np.testing.assert_array_equal(f["X"][()].view(np.uint16), rounded.view(np.uint16))
    m = sx.io._MatrixFile(path, "X", "float32")
    np.testing.assert_array_equal(m.read(0, len(values)).view(np.uint32), widened_as_hdf5(rounded))


@pytest.mark.parametrize("value, where", [(65520.0, "row 2, column 3"), (-1e30, "row 2, column 3")])
def test_float16_writer_refuses_values_beyond_float16(tmp_path, value, where):
    path = tmp_path / "x.h5samd"
    block = np.zeros((5, 4), np.float32)
    block[2, 3] = value
    w = sx.io._DatasetWriter(str(path))
    w.begin_matrix("X", 5, 4, dtype="float16")
    with pytest.raises(
        ValueError, match=rf"{where} holds .*beyond float16 \(largest finite value 65504\)"
    ):
        w.append(block)
        w.end_matrix()
    assert not w.is_open and list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="dtype must be 'float32' or 'float16', got 'float64'"):
        sx.io._DatasetWriter(str(path)).begin_matrix("X", 5, 4, dtype="float64")


def test_float16_chunks_packed_away_from_the_writer(tmp_path):
    """Chunks rounded and compressed elsewhere (pickled, as from a worker) land as the
    writer's own; chunks of the other element type are refused."""
    import pickle

    rng = np.random.default_rng(1)
    X = rng.normal(size=(700, 300)).astype(np.float32)

    def write(path, packed):
        w = sx.io._DatasetWriter(str(path))
        w.begin_matrix("X", *X.shape, dtype="float16")
        if packed:
            chunks = sx.io._deflate_chunks(X, w.chunk_rows, w.level, dtype="float16")
            chunks = pickle.loads(pickle.dumps(chunks))
            assert chunks.dtype == "float16"
            w.append_packed(chunks)
        else:
            w.append(X)
        w.end_matrix()
        w.write_bookkeeping(np.full(len(X), -1, np.int8), [], [(700, 1)], [1.0], [300], True)
        w.commit()
        return path.read_bytes()

    assert write(tmp_path / "a.h5samd", True) == write(tmp_path / "b.h5samd", False)
    w = sx.io._DatasetWriter(str(tmp_path / "c.h5samd"))
    w.begin_matrix("X", *X.shape, dtype="float16")
    plain = sx.io._deflate_chunks(X, w.chunk_rows, w.level)
    assert pickle.loads(pickle.dumps(plain)).dtype == "float32"
    with pytest.raises(ValueError, match="append_packed: float32 chunks for a float16 matrix"):
        w.append_packed(plain)
