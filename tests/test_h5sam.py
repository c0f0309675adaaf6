"""The .h5sam file format, checked with h5py as an independent HDF5 client."""

import os
import re
import zlib

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import (
    make_data,
    make_header,
    make_scan,
    open_fds_to,
    write_scan_with_one_stored_chunk,
)

FIXED_ATTRS = {
    "scanspline": ("<i8", None),
    "nlines": ("<i8", None),
    "interpolated": ("|u1", None),
    "scanlen": ("<i8", None),
    "samplerate": ("<f8", None),
    "tzero": ("<i8", None),
    "quality": ("|u1", None),
    "resolution": ("<f8", None),
    "mode": (None, "utf-8"),
    "transducer_in": (None, "utf-8"),
    "transducer_through": (None, "utf-8"),
    "cellid": (None, "utf-8"),
    "downsample_factor": ("<i8", None),
}


def attr_dtype(group, name):
    return group.attrs.get_id(name).dtype


def assert_attr_type(group, name, numeric, encoding):
    dt = attr_dtype(group, name)
    assert group.attrs.get_id(name).shape == ()
    if encoding is None:
        assert dt.str == numeric, name
    else:
        info = h5py.check_string_dtype(dt)
        assert info is not None and info.encoding == encoding and info.length is None, name


def write_layout(
    path, data=None, attrs=None, labels=None, label_names=None, starts=None, data_kw=None
):
    """A file by the documented layout, written by h5py; None leaves a part out."""
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for k, v in (attrs or {}).items():
            g.attrs[k] = v
        if data is not None:
            f.create_dataset("data", data=data, **(data_kw or {}))
        if labels is not None:
            f.create_dataset("labels", data=np.asarray(labels, np.int8))
        if label_names is not None:
            f.create_dataset("label_names", data=label_names)
        if starts is not None:
            f.create_dataset("starts", data=np.asarray(starts, np.int32))


GRID = {"nlines": 2, "scanspline": 3, "scanlen": 5}


def healthy(n):
    """One label per A-scan (the writer requires it); no labels for no A-scans."""
    return sx.SAMLabels([0] * n) if n else sx.SAMLabels()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "f.h5sam")


# ---------------------------------------------------------------- written by the module


class TestWrittenLayout:
    def test_datasets_and_attributes(self, path):
        h = make_header(
            3,
            4,
            16,
            cellid="cell-9",
            mode="echo",
            extra={"z_int": 7, "a_real": 0.25, "m_bool": True, "s": "text"},
        )
        labels = sx.SAMLabels(np.array([0, 1, 2, -1] * 3, np.int8), ["healthy", "crack", "void"])
        starts = np.arange(12, dtype=np.int32)
        sx.io.write_h5sam(path, make_data(), h, labels, starts)
        with h5py.File(path, "r") as f:
            assert set(f) == {"header", "data", "labels", "label_names", "starts"}
            assert not f.attrs and all(not f[k].attrs for k in f if k != "header")
            d = f["data"]
            assert d.dtype == np.int8 and d.shape == (12, 16) and d.chunks == (12, 16)
            assert (d.compression, d.compression_opts) == ("gzip", 3)
            np.testing.assert_array_equal(d[()], make_data())
            lab = f["labels"]
            assert lab.dtype == np.int8 and lab.chunks == (12,) and lab.compression_opts == 3
            names = f["label_names"]
            info = h5py.check_string_dtype(names.dtype)
            assert (info.encoding, info.length) == ("ascii", 7)
            assert names.chunks == (1,) and names.compression_opts == 3
            assert names[()].tolist() == [b"healthy", b"crack", b"void"]
            st = f["starts"]
            assert st.dtype == np.int32 and st.chunks == (12,)
            np.testing.assert_array_equal(st[()], starts)
            g = f["header"]
            assert set(g.attrs) == set(FIXED_ATTRS) | {"z_int", "a_real", "m_bool", "s"}
            for name, (numeric, enc) in FIXED_ATTRS.items():
                assert_attr_type(g, name, numeric, enc)
            for name, numeric, enc in [
                ("z_int", "<i8", None),
                ("a_real", "<f8", None),
                ("m_bool", "|u1", None),
                ("s", None, "utf-8"),
            ]:
                assert_attr_type(g, name, numeric, enc)
            assert g.attrs["cellid"] == "cell-9" and g.attrs["quality"] == 1
            assert g.attrs["samplerate"] == 200.0 and g.attrs["m_bool"] == 1

    @pytest.mark.parametrize(
        "shape,chunk",
        [
            ((10000, 1000), (1048, 1000)),
            ((5, 1000), (5, 1000)),
            ((2, 1048577), (1, 1048577)),
            ((3, 1048576), (1, 1048576)),
            ((0, 100), (1, 100)),
            ((1, 1), (1, 1)),
        ],
    )
    def test_row_chunk_rule(self, path, shape, chunk):
        h = make_header(shape[0], 1, shape[1])
        sx.io.write_h5sam(path, np.zeros(shape, np.int8), h, healthy(shape[0]))
        with h5py.File(path, "r") as f:
            assert f["data"].chunks == chunk and f["data"].shape == shape

    def test_contiguous_empty_vectors_and_no_starts(self, path):
        sx.io.write_h5sam(path, make_data(), make_header(), sx.SAMLabels([0] * 12, []))
        with h5py.File(path, "r") as f:
            assert f["label_names"].shape == (0,) and f["label_names"].chunks is None
            assert h5py.check_string_dtype(f["label_names"].dtype).length == 1
            assert "starts" not in f
        sx.io.write_h5sam(path, make_data(), make_header(), healthy(12), [])
        with h5py.File(path, "r") as f:
            assert f["starts"].shape == (0,) and f["starts"].chunks is None
        assert sx.io.read_h5sam(path)[3].shape == (0,)

    def test_large_vectors_chunk_at_65536(self, path):
        n = 70000
        sx.io.write_h5sam(
            path,
            np.zeros((n, 2), np.int8),
            make_header(n, 1, 2),
            sx.SAMLabels(np.zeros(n, np.int8)),
            np.zeros(n, np.int32),
        )
        with h5py.File(path, "r") as f:
            assert f["labels"].chunks == (65536,) and f["starts"].chunks == (65536,)

    def test_roundtrip_through_module(self, path):
        h = make_header(
            3,
            4,
            16,
            interpolated=True,
            quality=False,
            transducer_in="t1",
            extra={"a": True, "b": 2, "c": 1.5, "d": "x"},
        )
        s = make_scan()
        sx.io.write_h5sam(path, s.data, h, s.samlabels, s.starts)
        data, h2, labels, starts = sx.io.read_h5sam(path)
        np.testing.assert_array_equal(data, s.data)
        assert data.flags.writeable and not np.shares_memory(data, s.data)  # read, not aliased
        assert h2.extra == {"a": 1, "b": 2, "c": 1.5, "d": "x"}
        h.extra = {"a": 1, "b": 2, "c": 1.5, "d": "x"}
        assert h2 == h
        np.testing.assert_array_equal(labels.labels, s.labels)
        assert labels.label_names == s.label_names
        np.testing.assert_array_equal(starts, s.starts)
        assert starts.dtype == np.int32

    def test_write_checks_only_one_label_per_row(self, path):
        sx.io.write_h5sam(
            path, np.zeros((2, 3), np.int8), make_header(), sx.SAMLabels([1] * 2), [5]
        )
        data, h, labels, starts = sx.io.read_h5sam(path)
        assert data.shape == (2, 3) and len(labels) == 2 and starts.tolist() == [5]
        with pytest.raises(ValueError, match=r"^7 labels for 2 A-scans; "):
            sx.io.write_h5sam(path, np.zeros((2, 3), np.int8), make_header(), sx.SAMLabels([1] * 7))

    def test_empty_label_set_is_written_as_unlabeled(self, path):
        # The format reads a `labels` dataset without values as "unlabeled".
        sx.io.write_h5sam(path, make_data(), make_header(), sx.SAMLabels())
        with h5py.File(path, "r") as f:
            assert f["labels"].shape == (0,)
        assert sx.io.read_h5sam(path)[2].labels.tolist() == [-1] * 12
        for deferred in (False, True):
            scan = sx.SAMScan(path, mmap=deferred)
            assert scan.samlabels.labels.tolist() == [-1] * 12
        scan.samlabels = sx.SAMLabels()
        scan.to_h5sam(path)
        assert sx.SAMScan(path).samlabels.labels.tolist() == [-1] * 12

    @pytest.mark.parametrize("name", ["x.h5", "x.h5sam.tmp", "h5sam"])
    def test_extension_rejected_before_touching_files(self, tmp_path, name):
        p = str(tmp_path / name)
        msg = "^Unsupported file extension for path: " + re.escape(p) + "$"
        with pytest.raises(ValueError, match=msg):
            sx.io.write_h5sam(p, make_data(), make_header(), healthy(12))
        assert not os.path.exists(p)
        with pytest.raises(ValueError, match=msg):
            sx.io.read_h5sam(p)

    def test_upper_case_extension(self, tmp_path):
        p = str(tmp_path / "X.H5Sam")
        sx.io.write_h5sam(p, make_data(), make_header(), healthy(12))
        assert sx.io.read_h5sam(p)[0].shape == (12, 16)

    def test_extra_key_colliding_with_fixed_attribute(self, path):
        h = make_header(extra={"nlines": 99})
        with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + re.escape(path) + r"\): \S"):
            sx.io.write_h5sam(path, make_data(), h, healthy(12))

    def test_zero_columns_fail_in_hdf5(self, path):
        with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + re.escape(path) + r"\): \S"):
            sx.io.write_h5sam(path, np.zeros((3, 0), np.int8), make_header(3, 1, 0), healthy(3))
        assert open_fds_to(path) == 0


# ---------------------------------------------------------------- written by h5py


class TestReadingForeignFiles:
    def test_layout_written_by_h5py(self, path):
        data = make_data(2, 3, 5)
        write_layout(
            path,
            data,
            {**GRID, "samplerate": 50.0, "tzero": -3, "cellid": "c"},
            labels=[0, 1, 1, 0, -1, 2],
            label_names=["healthy", "a", "b"],
            starts=[1, 2, 3, 4, 5, 6],
        )
        for s in (sx.SAMScan(path), sx.SAMScan(path, mmap=True)):
            np.testing.assert_array_equal(s.data, data)
            assert (s.shape, s.scanlen, s.samplerate, s.header.tzero) == ((2, 3), 5, 50.0, -3)
            assert s.header.cellid == "c" and s.labels.tolist() == [0, 1, 1, 0, -1, 2]
            assert s.label_names == ["healthy", "a", "b"] and s.starts.tolist() == [
                1,
                2,
                3,
                4,
                5,
                6,
            ]

    def test_defaults_for_missing_attributes(self, path):
        write_layout(path, np.zeros((0, 0), np.int8), {}, labels=[0])
        _, h, _, starts = sx.io.read_h5sam(path)
        assert (h.nlines, h.scanspline, h.scanlen, h.tzero, h.samplerate, h.resolution) == (
            0,
            0,
            0,
            0,
            0.0,
            0.0,
        )
        assert h.quality is True and h.interpolated is False and h.downsample_factor == 1
        assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("", "", "", "")
        assert h.extra == {} and starts is None

    @pytest.mark.parametrize(
        "attrs,expected",
        [
            ({"headerlen": 512, "bytes_p_sample": 1, "version": "2.1"}, {"extra": {}}),
            ({"mode": 3}, {"mode": "", "extra": {}}),
            ({"scanlen": "long"}, {"scanlen": 0}),
            ({"samplerate": "fast"}, {"samplerate": 0.0}),
            ({"interpolated": 0.5}, {"interpolated": False}),
            (
                {"interpolated": 1.5, "quality": np.int32(0)},
                {"interpolated": True, "quality": False},
            ),
            ({"quality": "yes"}, {"quality": False}),
            ({"nlines": np.float32(-2.9), "tzero": 7.99}, {"nlines": -2, "tzero": 7}),
            (
                {"samplerate": np.int16(40), "resolution": np.uint64(3)},
                {"samplerate": 40.0, "resolution": 3.0},
            ),
            ({"nlines": 1e300, "scanlen": float("nan")}, {"nlines": 2**63 - 1, "scanlen": 0}),
            (
                {"cellid": np.bytes_(b"ab\x00\x00"), "mode": np.bytes_(b"echo  ")},
                {"cellid": "ab", "mode": "echo  "},
            ),
            (
                {"flag": np.bool_(True), "u": np.uint8(200), "f": np.float32(0.5), "t": "x"},
                {"extra": {"flag": 1, "u": 200, "f": 0.5, "t": "x"}},
            ),
            ({"vec": np.array([4, 5, 6])}, {"extra": {"vec": 4}}),
        ],
    )
    def test_attribute_conversions(self, path, attrs, expected):
        write_layout(path, np.zeros((1, 1), np.int8), attrs, labels=[0])
        h = sx.io.read_h5sam(path)[1]
        for key, value in expected.items():
            assert getattr(h, key) == value, key

    @pytest.mark.parametrize(
        "labels,names,expected_values,expected_names",
        [
            (None, None, [-1] * 6, ["healthy"]),
            ([], ["healthy", "dropped"], [-1] * 6, ["healthy"]),
            ([0, 1], None, [0, 1], []),
            ([0, 1], np.array([b"healthy", b"a\x00b"], dtype="S8"), [0, 1], ["healthy", "a\x00b"]),
            (
                [0, 1],
                np.array([b"healthy", b"crack  "], dtype="S7"),
                [0, 1],
                ["healthy", "crack  "],
            ),
            ([0, 1, 2], ["healthy", "\u00e4", ""], [0, 1, 2], ["healthy", "\u00e4", ""]),
            ([[0, 1], [1, 0]], None, [0, 1, 1, 0], []),
        ],
    )
    def test_labels(self, path, labels, names, expected_values, expected_names):
        write_layout(path, np.zeros((6, 5), np.int8), GRID, labels=labels, label_names=names)
        read = sx.io.read_h5sam(path)[2]
        assert read.labels.tolist() == expected_values and read.label_names == expected_names

    def test_first_label_name_is_forced(self, path, capfd):
        write_layout(path, np.zeros((6, 5), np.int8), GRID, labels=[0], label_names=["good", "a"])
        assert sx.io.read_h5sam(path)[2].label_names == ["healthy", "a"]
        assert "Changing first label name to 'healthy'" in capfd.readouterr().out

    @pytest.mark.parametrize(
        "starts,expected", [(None, None), ([], []), ([[1, 2], [3, 4]], [1, 2, 3, 4])]
    )
    def test_starts(self, path, starts, expected):
        write_layout(path, np.zeros((6, 5), np.int8), GRID, labels=[0], starts=starts)
        got = sx.io.read_h5sam(path)[3]
        assert (got is None) if expected is None else got.tolist() == expected

    def test_stored_types_are_converted(self, path):
        write_layout(
            path,
            np.array([[1.0, -2.0, 3.0]] * 6, np.float64),
            {**GRID, "scanlen": 3},
            labels=np.zeros(6, np.int16),
            starts=np.arange(6, dtype=np.int64),
        )
        data, _, labels, starts = sx.io.read_h5sam(path)
        assert data.dtype == np.int8 and data[0].tolist() == [1, -2, 3]
        assert starts.dtype == np.int32 and starts.tolist() == list(range(6))

    def test_rank3_data(self, path):
        write_layout(path, np.zeros((2, 3, 5), np.int8), GRID, labels=[0])
        for read in (sx.io.read_h5sam, sx.SAMScan, lambda p: sx.SAMScan(p, mmap=True)):
            with pytest.raises(RuntimeError, match=r"^'data' dataset must be 2-D$"):
                read(path)
        assert open_fds_to(path) == 0

    def test_zero_rows_without_labels(self, path):
        write_layout(path, np.zeros((0, 5), np.int8), GRID)
        with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
            sx.io.read_h5sam(path)

    def test_label_names_not_strings(self, path):
        write_layout(path, np.zeros((6, 5), np.int8), GRID, labels=[0], label_names=[1, 2])
        with pytest.raises(RuntimeError, match=r"^expected a string dataset$"):
            sx.io.read_h5sam(path)

    @pytest.mark.parametrize(
        "build",
        [
            lambda p: open(p, "wb").write(b"not an HDF5 file at all" * 10),
            lambda p: write_layout(p, None, GRID, labels=[0]),
            lambda p: h5py.File(p, "w").close(),
            lambda p: write_layout(p, np.zeros((6, 5), np.complex64), GRID),
        ],
        ids=["not-hdf5", "no-data", "no-header", "unconvertible"],
    )
    @pytest.mark.parametrize("mode", ["eager", "lazy"])
    def test_hdf5_failures_are_wrapped(self, path, build, mode, capfd):
        build(path)
        prefix = "read_h5sam(" if mode == "eager" else "read_h5sam_lazy("
        with pytest.raises(RuntimeError, match="^" + re.escape(prefix + path + "): ") + r"\S"):
            sx.SAMScan(path, mmap=mode == "lazy").load()
        out, err = capfd.readouterr()
        assert err == "" and out == ""
        assert open_fds_to(path) == 0

    def test_missing_file(self, tmp_path, capfd):
        p = str(tmp_path / "missing.h5sam")
        with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + re.escape(p) + r"\): .*"):
            sx.io.read_h5sam(p)
        assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- hostile input


def _valid_bytes(tmp_path):
    p = tmp_path / "valid.h5sam"
    make_scan(8, 8, 256).to_h5sam(str(p))
    return p.read_bytes()


def _random(tmp_path, p):
    p.write_bytes(np.random.default_rng(5).integers(0, 256, 4096, np.uint8).tobytes())


def _hdf5_signature_then_garbage(tmp_path, p):
    raw = bytearray(_valid_bytes(tmp_path))
    rng = np.random.default_rng(6)
    raw[64:] = rng.integers(0, 256, len(raw) - 64, np.uint8).tobytes()
    p.write_bytes(bytes(raw))


def _truncated(fraction):
    def build(tmp_path, p):
        raw = _valid_bytes(tmp_path)
        p.write_bytes(raw[: int(len(raw) * fraction)])

    return build


def _huge(shape, attrs=None, what="data"):
    def build(tmp_path, p):
        with h5py.File(p, "w") as f:
            g = f.create_group("header")
            for k, v in (attrs or {}).items():
                g.attrs[k] = v
            if what == "data":
                f.create_dataset(
                    "data", shape=shape, dtype=np.int8, chunks=(1, min(shape[1], 2**20))
                )
            else:
                f.create_dataset("data", data=np.zeros((6, 5), np.int8))
                dtype = "S1" if what == "label_names" else np.int8
                f.create_dataset(what, shape=shape, dtype=dtype, chunks=(2**16,))
                if what == "label_names":
                    f.create_dataset("labels", data=np.zeros(6, np.int8))

    return build


HOSTILE = {
    "random-bytes": _random,
    "signature-then-garbage": _hdf5_signature_then_garbage,
    "empty": _truncated(0.0),
    "truncated-8": lambda t, p: p.write_bytes(_valid_bytes(t)[:8]),
    "truncated-10pct": _truncated(0.1),
    "truncated-50pct": _truncated(0.5),
    "truncated-90pct": _truncated(0.9),
    "truncated-last-byte": _truncated(0.9999),
    "extents-overflow": _huge((2**40, 2**30), {"nlines": 2**40, "scanspline": 1, "scanlen": 2**30}),
    "extents-beyond-memory": _huge(
        (2**44, 2**4), {"nlines": 2**44, "scanspline": 1, "scanlen": 2**4}
    ),
    "extents-mismatch-header": _huge((2**44, 2**4), GRID),
    "labels-beyond-memory": _huge((2**46,), GRID, "labels"),
    "starts-beyond-memory": _huge((2**46,), GRID, "starts"),
    "label-names-beyond-memory": _huge((2**46,), GRID, "label_names"),
}


def _read_hostile(path, mode):
    """The error a hostile file raises; the scan (if any) is gone on return."""
    try:
        if mode == "io":
            sx.io.read_h5sam(path)
        else:
            s = sx.SAMScan(path, mmap=mode == "lazy")
            s.load()
            s.image("max")
    except (RuntimeError, ValueError, OverflowError, MemoryError) as e:
        return type(e), str(e)
    return None, ""


# Files whose extents ask for more memory than any machine has (MemoryError),
# per read mode: the deferred load sizes the default labels by the 2^40 rows
# before the matrix's own size is ever computed.
HUGE = {
    "extents-beyond-memory",
    "extents-mismatch-header",
    "labels-beyond-memory",
    "starts-beyond-memory",
    "label-names-beyond-memory",
    ("lazy", "extents-overflow"),
}
MODES = ["io", "eager", "lazy"]


@pytest.mark.parametrize(
    "mode, name",
    [
        pytest.param(m, n, marks=pytest.mark.huge_alloc) if n in HUGE or (m, n) in HUGE else (m, n)
        for m in MODES
        for n in sorted(HOSTILE)
    ],
)
def test_hostile_files_raise(tmp_path, name, mode, capfd):
    p = tmp_path / "hostile.h5sam"
    HOSTILE[name](tmp_path, p)
    kind, message = _read_hostile(str(p), mode)
    assert kind is not None
    if kind is RuntimeError and "2-D" not in message:
        assert message.startswith(("read_h5sam(", "read_h5sam_lazy("))
    assert capfd.readouterr().err == ""
    assert open_fds_to(str(p)) == 0


# ---------------------------------------------------------------- storage variants


STORAGE_VARIANTS = {
    "contiguous": {},
    "whole-rows-plain": {"chunks": (7, 40)},
    "whole-rows-gzip-partial-tail": {
        "chunks": (7, 40),
        "compression": "gzip",
        "compression_opts": 3,
    },
    "whole-rows-gzip9-one-chunk": {
        "chunks": (50, 40),
        "compression": "gzip",
        "compression_opts": 9,
    },
    "sub-row-chunks": {"chunks": (4, 16), "compression": "gzip"},
    "shuffle-gzip": {"chunks": (10, 40), "compression": "gzip", "shuffle": True},
    "fletcher32": {"chunks": (10, 40), "fletcher32": True},
    "unsigned-stored": {"chunks": (10, 40), "compression": "gzip", "dtype": np.uint8},
    "int16-stored": {"chunks": (10, 40), "compression": "gzip", "dtype": np.int16},
}


@pytest.mark.parametrize("variant", sorted(STORAGE_VARIANTS))
@pytest.mark.parametrize("mmap", [False, True])
def test_storage_variants_read_like_hdf5(path, variant, mmap):
    kw = dict(STORAGE_VARIANTS[variant])
    dtype = kw.pop("dtype", np.int8)
    rng = np.random.default_rng(3)
    stored = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, (50, 40), endpoint=True).astype(
        dtype
    )
    write_layout(
        path, stored, {"nlines": 5, "scanspline": 10, "scanlen": 40}, labels=[0], data_kw=kw
    )
    with h5py.File(path, "r") as f:
        expected = f["data"].astype(np.int8)[()]  # HDF5's own conversion as the oracle
    np.testing.assert_array_equal(sx.SAMScan(path, mmap=mmap).data, expected)


def test_missing_chunks_take_the_fill_value(path):
    write_scan_with_one_stored_chunk(path)
    data = sx.io.read_h5sam(path)[0]
    assert data[:, 0].tolist() == [7, 7, -3, -3, 7, 7]


def test_chunks_are_standard_deflate_streams(tmp_path):
    """Every stored chunk is a zlib stream that inflates to the same bytes as the
    chunk HDF5's own deflate filter writes, including the zero-padded edge chunk."""
    ours, theirs = str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")
    data = np.random.default_rng(1).integers(-20, 20, (5000, 300), dtype=np.int8)  # 2 chunks
    sx.io.write_h5sam(ours, data, make_header(5000, 1, 300), healthy(5000))
    with h5py.File(theirs, "w") as f:
        f.create_dataset(
            "data", data=data, chunks=(3495, 300), compression="gzip", compression_opts=3
        )
    with h5py.File(ours, "r") as a, h5py.File(theirs, "r") as b:
        assert a["data"].chunks == (3495, 300)
        assert a["data"].compression == "gzip" and a["data"].compression_opts == 3
        assert a["data"].id.get_num_chunks() == b["data"].id.get_num_chunks() == 2
        for first in (0, 3495):
            mask_a, stream_a = a["data"].id.read_direct_chunk((first, 0))
            mask_b, stream_b = b["data"].id.read_direct_chunk((first, 0))
            assert mask_a == mask_b == 0
            assert zlib.decompress(stream_a) == zlib.decompress(stream_b)
        np.testing.assert_array_equal(a["data"][()], data)
