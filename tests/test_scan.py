"""SAMScan: construction, properties, indexing, deferred loading, copies."""

import gc
import math

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import make_data, make_header, make_scan, open_fds_to


@pytest.fixture
def scan():
    return make_scan()


@pytest.fixture
def scan_file(tmp_path):
    path = str(tmp_path / "scan.h5sam")
    make_scan().to_h5sam(path)
    return path


# ---------------------------------------------------------------- construction


class TestConstruction:
    def test_default_is_empty_and_loaded(self):
        s = sx.SAMScan()
        assert len(s) == 0 and s.loaded and s.path == "" and s.starts is None
        assert s.data.shape == (0, 0)
        assert s.shape == (0, 0) and s.downsample_factor == 1

    @pytest.mark.parametrize("factory", ["from_data", "handler_from_data"])
    def test_from_data_copies_input(self, factory):
        data = make_data()
        s = getattr(sx.SAMScan, factory)(data, make_header())
        np.testing.assert_array_equal(s.data, data)
        assert not np.shares_memory(s.data, data)
        data[0, 0] += 1
        assert s.data[0, 0] != data[0, 0]
        assert s.path == "" and s.loaded

    def test_default_labels_are_unlabeled(self):
        s = sx.SAMScan.from_data(make_data(), make_header())
        assert s.label_names == ["healthy"]
        np.testing.assert_array_equal(s.labels, np.full(12, -1, np.int8))

    @pytest.mark.parametrize("rows,cols", [(13, 16), (11, 16), (12, 15), (12, 17)])
    def test_shape_mismatch(self, rows, cols):
        data = np.zeros((rows, cols), np.int8)
        with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
            sx.SAMScan.from_data(data, make_header())

    def test_negative_header_geometry_is_a_mismatch(self):
        with pytest.raises(ValueError, match="Data mismatch with header."):
            sx.SAMScan.from_data(np.zeros((0, 16), np.int8), make_header(nlines=-1, cols=0))

    @pytest.mark.parametrize(
        "starts",
        [
            list(range(12)),
            tuple(range(12)),
            np.arange(12, dtype=np.int32),
            np.arange(12, dtype=np.int64),
            np.arange(24, dtype=np.int32)[::2] // 2,
        ],
    )
    def test_starts_conversions(self, starts):
        s = sx.SAMScan.from_data(make_data(), make_header(), starts)
        assert s.starts.dtype == np.int32
        np.testing.assert_array_equal(s.starts, np.arange(12))

    @pytest.mark.parametrize("starts", [[2**31], np.array([-(2**31) - 1]), [1.5], "abc", 5])
    def test_starts_out_of_range_or_wrong_type(self, starts):
        with pytest.raises(TypeError):
            sx.SAMScan.from_data(make_data(), make_header(), starts)

    def test_labels_are_copied(self):
        labels = sx.SAMLabels(np.zeros(12, np.int8), ["healthy"])
        s = sx.SAMScan.from_data(make_data(), make_header(), None, labels)
        labels.labels[0] = 5
        assert s.labels[0] == 0


# ---------------------------------------------------------------- properties


class TestProperties:
    def test_geometry(self, scan):
        assert (scan.nlines, scan.rows, scan.cols, scan.scanlen) == (3, 3, 4, 16)
        assert scan.shape == (3, 4) and scan.samplerate == 200.0
        assert scan.samplespacing == 5.0
        assert scan.downsample_factor == 1
        scan.header.samplerate = 0.0
        assert math.isinf(scan.samplespacing)

    def test_header_is_live_and_setter_copies(self, scan):
        h = scan.header
        h.cellid = "c7"
        assert scan.header.cellid == "c7"
        new = make_header(cellid="other")
        scan.header = new
        new.cellid = "changed"
        assert scan.header.cellid == "other"
        del scan
        gc.collect()
        assert h.nlines == 3  # the reference kept the scan alive

    def test_samlabels_is_live_and_setter_copies(self, scan):
        scan.samlabels.labels[0] = 1
        assert scan.labels[0] == 1
        repl = sx.SAMLabels(np.zeros(12, np.int8), ["healthy", "x"])
        scan.samlabels = repl
        repl.labels[:] = 1
        assert scan.labels.tolist() == [0] * 12 and scan.label_names == ["healthy", "x"]

    def test_labels_view_and_names_copy(self, scan):
        view = scan.labels
        view[3] = 1
        assert scan.samlabels[3] == 1
        names = scan.label_names
        names.append("zzz")
        assert scan.label_names == ["healthy", "crack"]

    def test_starts_copy_and_setter(self, scan):
        got = scan.starts
        got[0] = 99
        assert scan.starts[0] == -1
        scan.starts = None
        assert scan.starts is None
        scan.starts = [5] * 3  # accepted as given; checked where it is used
        assert scan.starts.tolist() == [5, 5, 5]

    def test_path_and_timescale(self, scan):
        scan.path = "anything"
        assert scan.path == "anything"
        np.testing.assert_array_equal(scan.timescale, scan.header.time(0, -1))
        assert scan.timescale.dtype == np.float64 and scan.timescale.shape == (16,)
        assert scan.header_hash() == hash(scan.header) % 2**64

    def test_signatures(self):
        assert sx.SAMScan.time.__doc__.startswith(
            "time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"
        )
        assert sx.SAMScan.normalized_data.__doc__.startswith(
            "normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"
        )


# ---------------------------------------------------------------- indexing


class TestIndexing:
    @pytest.mark.parametrize("index,row", [(0, 0), (5, 5), (-1, 11), (-12, 0)])
    def test_int_index_is_a_view(self, scan, index, row):
        v = scan[index]
        np.testing.assert_array_equal(v, scan.data[row])
        assert np.shares_memory(v, scan.data)

    @pytest.mark.parametrize("index", [12, -13, 2**62, -(2**62)])
    def test_int_index_out_of_range(self, scan, index):
        with pytest.raises(IndexError, match="^scan index out of range$"):
            scan[index]

    @pytest.mark.parametrize(
        "key,shares",
        [
            (slice(1, 3), True),
            (slice(None), True),
            (slice(5, 2), None),
            (slice(None, None, 2), False),
            (slice(None, None, -1), False),
            (slice(-3, None), True),
            (slice(1, 11, 3), False),
        ],
    )
    def test_slices(self, scan, key, shares):
        expected = scan.data[key]
        got = scan[key]
        np.testing.assert_array_equal(got, expected)
        assert got.shape == expected.shape and got.dtype == np.int8
        if shares is not None:
            assert np.shares_memory(got, scan.data) == shares
        if got.size:
            got[0, 0] ^= 1
            assert (scan.data[key][0, 0] == got[0, 0]) == bool(shares)

    def test_zero_step_slice(self, scan):
        with pytest.raises(ValueError):
            scan[::0]

    @pytest.mark.parametrize("pos", [(0, 0), (2, 3), [1, 2]])
    def test_pair_and_scan_forms(self, scan, pos):
        row = pos[0] * 4 + pos[1]
        for v in (scan[pos], scan.scan(pos[0], pos[1]), scan.scan(row)):
            np.testing.assert_array_equal(v, scan.data[row])
            assert np.shares_memory(v, scan.data)

    @pytest.mark.parametrize("pos", [(0, -1), (-1, 0), (3, 0), (0, 4)])
    def test_pair_out_of_range(self, scan, pos):
        with pytest.raises(IndexError, match="^scan index out of range$"):
            scan[pos]
        with pytest.raises(IndexError, match="^scan index out of range$"):
            scan.scan(*pos)

    def test_scan_index_out_of_range(self, scan):
        with pytest.raises(IndexError, match="^scan index out of range$"):
            scan.scan(12)
        with pytest.raises(TypeError):
            scan.scan(-1)

    def test_pair_after_header_change_is_refused(self, scan):
        scan.header.nlines = 4  # grid now claims 16 A-scans, the matrix has 12
        with pytest.raises(ValueError, match="Data mismatch with header."):
            scan[3, 0]

    def test_views_keep_scan_alive(self):
        s = make_scan()
        expected = s.data.copy()
        row, block, data = s[2], s[1:4], s.data
        del s
        gc.collect()
        np.testing.assert_array_equal(data, expected)
        np.testing.assert_array_equal(row, expected[2])
        np.testing.assert_array_equal(block, expected[1:4])


# Every zero-copy view of a scan, and every operation that gives the scan new
# samples or labels. A view taken before such an operation keeps the memory it
# points at: it reads the old values, takes writes, and outlives the scan
# (under `./run sanitize` a dangling view is a heap-use-after-free report). A
# view of what the operation left alone stays the scan's own.
SCAN_VIEWS = {
    "data": lambda s: s.data,
    "row": lambda s: s[3],
    "slice": lambda s: s[1:4],
    "pair": lambda s: s[1, 2],
    "scan(i)": lambda s: s.scan(3),
    "labels": lambda s: s.labels,
    "samlabels.labels": lambda s: s.samlabels.labels,
}
LABEL_VIEWS = {"labels", "samlabels.labels"}
# operation -> (call, replaces the samples, replaces the labels)
SCAN_OPERATIONS = {
    "_rotate": (lambda s, path: s._rotate(90), True, True),
    "_mirror": (lambda s, path: s._mirror("x"), True, True),
    "_rectangle_select_ip": (lambda s, path: s._rectangle_select_ip(1, 3, 1, 4), True, True),
    "_downsample": (lambda s, path: s._downsample(2, "sample"), True, False),
    "_time_range_select_ip": (lambda s, path: s._time_range_select_ip(110.0, 160.0), True, True),
    "_zgate_ip": (lambda s, path: s._zgate_ip(0.0, 8), True, False),
    "_assign": (lambda s, path: s._assign(make_scan(seed=1)), True, True),
    "_load_file": (lambda s, path: s._load_file(path), True, True),
    "set_labels": (lambda s, path: s.set_labels(np.zeros(12, np.int8), ["healthy"]), False, True),
    "samlabels setter": (
        lambda s, path: setattr(s, "samlabels", sx.SAMLabels([1] * 12)),
        False,
        True,
    ),
}


@pytest.mark.parametrize("operation", SCAN_OPERATIONS)
@pytest.mark.parametrize("view", SCAN_VIEWS)
def test_view_outlives_in_place_operation(tmp_path, view, operation):
    path = str(tmp_path / "other.h5sam")
    make_scan(seed=2).to_h5sam(path)
    call, new_samples, new_labels = SCAN_OPERATIONS[operation]
    replaced = new_labels if view in LABEL_VIEWS else new_samples
    s = make_scan()
    take = SCAN_VIEWS[view]
    old = take(s)
    before = old.copy()
    call(s, path)
    np.testing.assert_array_equal(old, before)
    old[...] = 7
    # Writes through a view taken now reach the scan.
    current = take(s)
    assert np.shares_memory(old, current) != replaced
    current[...] = 3
    assert (take(s) == 3).all()
    del s, current
    gc.collect()
    assert (old == (7 if replaced else 3)).all()


# ---------------------------------------------------------------- time / values


class TestTimeAndValues:
    @pytest.mark.parametrize("start", [0, -1])
    def test_time_without_offset(self, scan, start):
        scan.starts = np.full(12, start, np.int32)
        np.testing.assert_array_equal(scan.time(3), scan.timescale)
        np.testing.assert_array_equal(scan.time(), scan.timescale)

    def test_time_with_offset(self, scan):
        scan.starts = np.full(12, 10, np.int32)
        np.testing.assert_array_equal(scan.time(index=4), scan.header.time(10, 26))
        h = scan.header
        assert scan.time(4)[0] == h.tzero + 10 / h.samplerate * 1000

    def test_time_without_starts(self, scan):
        scan.starts = None
        np.testing.assert_array_equal(scan.time(11), scan.timescale)

    def test_time_with_offset_beyond_int64(self, scan):
        scan.header.scanlen = 2**63 - 1  # scanlen + start would overflow
        with pytest.raises(
            OverflowError, match="^time: scanlen plus the start index overflows int64$"
        ):
            scan.time(5)

    def test_time_bad_index_and_bad_starts(self, scan):
        with pytest.raises(IndexError, match="^scan index out of range$"):
            scan.time(12)
        scan.starts = [10, 10]
        with pytest.raises(
            ValueError,
            match=r"^Length of starts must match the number of scans \(nlines \* cols\)\.$",
        ):
            scan.time(5)

    def test_normalized_data(self):
        data = np.array([[-128, 64, 127, 0, -1]] * 12, np.int8)
        s = sx.SAMScan.from_data(data, make_header(scanlen=5))
        out = s.normalized_data()
        assert out.dtype == np.float32 and out.shape == (12, 5)
        assert out[0].tolist() == [-1.0, 0.5, 127 / 128, 0.0, -1 / 128]
        np.testing.assert_array_equal(out, data.astype(np.float32) / 128)


class TestSetLabels:
    def test_valid(self, scan):
        scan.set_labels(np.array([0, 1, 2] * 4, np.int8), ["healthy", "a", "b"])
        assert scan.labels.tolist() == [0, 1, 2] * 4 and scan.label_names == ["healthy", "a", "b"]
        scan.set_labels(np.full(12, 2, np.int8))
        assert scan.label_names == []

    @pytest.mark.parametrize(
        "values,names,message",
        [
            (
                [0] * 11,
                [],
                r"^Length of labels must match the number of scans \(nlines \* cols\)\.$",
            ),
            (
                [2] * 12,
                ["healthy", "a"],
                r"^Length of label_names must be greater than the maximum label index\.$",
            ),
            ([-2] * 12, [], r"^Labels array contains invalid values \(less than -1\)\.$"),
            (
                [1] * 12,
                ["Healthy", "a"],
                r"^First label name must be 'healthy' if label names are provided\.$",
            ),
            ([1] * 12, ["healthy", "a", "a"], r"^Duplicate label name found: a$"),
            ([], [], r"^Labels array cannot be empty\.$"),
        ],
    )
    def test_rejected_leaves_labels(self, scan, values, names, message):
        before = scan.labels.copy(), scan.label_names
        with pytest.raises(ValueError, match=message):
            scan.set_labels(np.array(values, np.int8), names)
        np.testing.assert_array_equal(scan.labels, before[0])
        assert scan.label_names == before[1]


class TestCopies:
    def test_copy_is_deep(self, scan):
        scan.path = "p.h5sam"
        c = scan.copy()
        assert c.path == "p.h5sam" and c.header == scan.header
        c.data[0, 0] ^= 0x55
        c.labels[0] = 1
        c.header.cellid = "x"
        assert scan.data[0, 0] != c.data[0, 0] and scan.labels[0] != 1 and scan.header.cellid == ""

    def test_assign(self, scan):
        other = make_scan(2, 2, 8, seed=3, with_starts=False)
        other.path = "o.h5sam"
        scan._assign(other)
        np.testing.assert_array_equal(scan.data, other.data)
        assert scan.shape == (2, 2) and scan.starts is None and scan.path == "o.h5sam"
        assert not np.shares_memory(scan.data, other.data)
        before = scan.data.copy()
        scan._assign(scan)
        np.testing.assert_array_equal(scan.data, before)


# ---------------------------------------------------------------- files and deferred mode


class TestFiles:
    @pytest.mark.parametrize("mmap", [False, True])
    def test_load_modes_agree(self, scan_file, mmap):
        ref = make_scan()
        for s in (sx.SAMScan(scan_file, mmap=mmap), sx.SAMScan.from_file(scan_file, mmap)):
            assert s.path == scan_file and s.loaded != mmap
            np.testing.assert_array_equal(s.data, ref.data)
            np.testing.assert_array_equal(s.starts, ref.starts)
            np.testing.assert_array_equal(s.labels, ref.labels)
            assert s.header == ref.header and s.label_names == ref.label_names

    def test_load_file_method(self, scan_file):
        s = make_scan(1, 1, 4)
        s._load_file(scan_file)
        assert s.loaded and s.shape == (3, 4) and s.path == scan_file

    @pytest.mark.parametrize("name", ["scan.h5", "scan", ".h5sam", "dir.h5sam/x", "scan.h5sam.bak"])
    def test_unsupported_extension(self, tmp_path, name):
        path = str(tmp_path / name)
        message = "^File format not supported: " + path.replace(".", r"\.") + "$"
        with pytest.raises(ValueError, match=message):
            sx.SAMScan(path)
        with pytest.raises(ValueError, match=message):
            sx.SAMScan.from_file(path, mmap=True)

    def test_mmap_must_be_bool(self, scan_file):
        with pytest.raises(TypeError):
            sx.SAMScan(scan_file, mmap=1)

    def test_to_h5sam_extension(self, scan, tmp_path):
        upper = tmp_path / "UP.H5SAM"
        scan.to_h5sam(str(upper))
        assert sx.SAMScan(str(upper)).shape == (3, 4)
        bad = tmp_path / "x.h5"
        with pytest.raises(ValueError, match="^Output path must end with .h5sam$"):
            scan.to_h5sam(str(bad))
        assert not bad.exists()
        assert scan.path == ""

    @pytest.mark.parametrize("mmap", [False, True])
    def test_file_header_mismatch(self, tmp_path, mmap):
        path = str(tmp_path / "bad.h5sam")
        sx.io.write_h5sam(path, make_data(), make_header(nlines=2), sx.SAMLabels([0] * 12))
        with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
            sx.SAMScan(path, mmap=mmap)
        assert open_fds_to(path) == 0


class TestDeferred:
    def test_state_without_reading(self, scan_file):
        s = sx.SAMScan(scan_file, mmap=True)
        assert not s.loaded and len(s) == 12 and s.shape == (3, 4)
        assert s.labels.tolist() == make_scan().labels.tolist()
        s.time(3), s.timescale, s.header_hash(), s.starts
        s.header.cellid = "still deferred"
        assert not s.loaded

    @pytest.mark.parametrize("index", [12, -13])
    def test_range_errors_do_not_load(self, scan_file, index):
        s = sx.SAMScan(scan_file, mmap=True)
        with pytest.raises(IndexError, match="scan index out of range"):
            s[index]
        with pytest.raises(IndexError):
            s[3, 0]
        assert not s.loaded

    @pytest.mark.parametrize(
        "action",
        [
            lambda s: s.load(),
            lambda s: s.data,
            lambda s: s[0],
            lambda s: s[1:2],
            lambda s: s[0, 1],
            lambda s: s.scan(0),
            lambda s: s.normalized_data(),
            lambda s: s.copy(),
            lambda s: s.image("max"),
            lambda s: s._rotated(90),
            lambda s: s._rectangle_select(0, 1, 0, 1),
            lambda s: sx.SAMScan()._assign(s),
        ],
    )
    def test_loading_operations(self, scan_file, action):
        s = sx.SAMScan(scan_file, mmap=True)
        action(s)
        assert s.loaded
        np.testing.assert_array_equal(s.data, make_scan().data)
        s.load()  # a second load does nothing
        assert s.loaded

    def test_checks_before_loading(self, scan_file):
        s = sx.SAMScan(scan_file, mmap=True)
        with pytest.raises(ValueError, match="Unsupported image type: MAX"):
            s.image("MAX")
        with pytest.raises(ValueError, match="orientation must be 'x' or 'y'"):
            s._mirrored("z")
        assert not s.loaded

    def test_file_closed_after_load_and_death(self, scan_file):
        s = sx.SAMScan(scan_file, mmap=True)
        assert open_fds_to(scan_file) == 1
        s.load()
        assert open_fds_to(scan_file) == 0
        s2 = sx.SAMScan(scan_file, mmap=True)
        assert open_fds_to(scan_file) == 1
        del s2
        gc.collect()
        assert open_fds_to(scan_file) == 0
        s3 = sx.SAMScan(scan_file, mmap=True)
        s3._assign(make_scan(1, 1, 4))
        assert open_fds_to(scan_file) == 0
        s4 = sx.SAMScan(scan_file, mmap=True)
        s4._load_file(scan_file)
        assert open_fds_to(scan_file) == 0
        make_scan(2, 2, 4).to_h5sam(scan_file)  # rewritable once nothing holds it

    def test_failed_deferred_read_stays_deferred(self, tmp_path):
        path = str(tmp_path / "c.h5sam")
        make_scan(2, 2, 4096, seed=1).to_h5sam(path)
        with h5py.File(path, "r") as f:
            info = f["data"].id.get_chunk_info(0)
        with open(path, "r+b") as fh:
            fh.seek(info.byte_offset)
            original = fh.read(info.size)
            fh.seek(info.byte_offset)
            fh.write(b"\xff" * info.size)
        s = sx.SAMScan(path, mmap=True)
        with pytest.raises(RuntimeError, match=r"^read_h5sam_lazy\(" + path + r"\): \S"):
            s.load()
        assert not s.loaded and len(s) == 4
        # Mended in place: the open scan refuses the changed file; a new one reads it.
        with open(path, "r+b") as fh:
            fh.seek(info.byte_offset)
            fh.write(original)
        with pytest.raises(sx.FileChangedError, match="changed on disk"):
            s.load()
        assert not s.loaded
        del s
        s = sx.SAMScan(path, mmap=True)
        np.testing.assert_array_equal(s.data, make_scan(2, 2, 4096, seed=1).data)
        assert s.loaded and open_fds_to(path) == 0
