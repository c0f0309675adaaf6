"""C-scan images and grid operations, with NumPy on the (nlines, cols, scanlen) cube as oracle."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import make_header, make_scan


def cube(scan):
    return scan.data.reshape(scan.nlines, scan.cols, scan.scanlen)


def grid(values, scan):
    return np.asarray(values).reshape(scan.nlines, scan.cols)


@pytest.fixture
def scan():
    return make_scan(3, 5, 8, seed=11)


def letters_scan():
    """2 x 3 grid of A-scans a..f (row-major), each A-scan filled with its letter code."""
    data = np.repeat(np.frombuffer(b"abcdef", np.int8)[:, None], 4, axis=1)
    labels = sx.SAMLabels(np.arange(6, dtype=np.int8) - 1, ["healthy", "a", "b", "c", "d"])
    return sx.SAMScan.from_data(data, make_header(2, 3, 4), np.arange(6) * 10, labels)


def letters(scan):
    return [
        "".join(chr(scan.data[r, 0]) for r in range(line * scan.cols, (line + 1) * scan.cols))
        for line in range(scan.nlines)
    ]


# ---------------------------------------------------------------- image


class TestImage:
    def test_modes_against_numpy(self, scan):
        c = cube(scan).astype(np.int64)
        mx, am, pw = scan.image("max"), scan.image("absmax"), scan.image("power")
        assert (mx.dtype, am.dtype, pw.dtype) == (np.int8, np.int8, np.float32)
        assert mx.shape == am.shape == pw.shape == (3, 5)
        np.testing.assert_array_equal(mx, c.max(axis=2))
        np.testing.assert_array_equal(am, np.minimum(127, np.abs(c).max(axis=2)))
        np.testing.assert_array_equal(pw, (c * c).sum(axis=2).astype(np.float32))

    def test_edge_values(self):
        data = np.array([[-128, 5, -3, 0], [-9, -3, -5, -100], [127] * 4, [0] * 4], np.int8)
        s = sx.SAMScan.from_data(data, make_header(2, 2, 4))
        assert s.image("absmax").tolist() == [[127, 100], [127, 0]]
        assert s.image("max").tolist() == [[5, -3], [127, 0]]
        long = sx.SAMScan.from_data(np.full((1, 1000), 127, np.int8), make_header(1, 1, 1000))
        assert long.image("power")[0, 0] == 16129000.0

    def test_zero_samples(self):
        s = sx.SAMScan.from_data(np.zeros((4, 0), np.int8), make_header(2, 2, 0))
        for mode in ("max", "absmax", "power"):
            assert s.image(mode).tolist() == [[0, 0], [0, 0]]

    @pytest.mark.parametrize("mode", ["MAX", "Power", "", "mean", "max "])
    def test_unsupported(self, scan, mode):
        with pytest.raises(ValueError, match="^Unsupported image type: " + mode + "$"):
            scan.image(mode)

    def test_geometry_broken_through_header(self, scan):
        scan.header.scanspline = 6
        with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
            scan.image("max")

    def test_result_independent_of_thread_count(self, tmp_path):
        path = str(tmp_path / "t.h5sam")
        make_scan(16, 16, 300, seed=2).to_h5sam(path)
        code = (
            "import sys, _sonivex as sx; s = sx.SAMScan(sys.argv[1]);"
            "sys.stdout.buffer.write(s.image('power').tobytes() + s.image('absmax').tobytes()"
            " + s.normalized_data().tobytes())"
        )
        outputs = []
        for threads in ("1", "2", "3"):
            env = dict(os.environ, OMP_NUM_THREADS=threads)
            outputs.append(
                subprocess.run(
                    [sys.executable, "-c", code, path], env=env, capture_output=True, check=True
                ).stdout
            )
        assert outputs[0] == outputs[1] == outputs[2] and len(outputs[0]) > 0


class TestGatedImages:
    """utils._gated_images: the three image modes over a window of samples of every row."""

    @pytest.fixture
    def data(self):
        data = np.random.default_rng(4).integers(-128, 128, (37, 50), dtype=np.int8)
        data[3], data[4, 7], data[5] = -128, -128, 0
        return data

    @pytest.mark.parametrize("start, stop", [(0, 50), (3, 17), (49, 50), (0, 1)])
    def test_equals_the_image_of_the_gated_samples(self, data, start, stop):
        gated = sx.utils._gated_images(data, start, stop)
        window = sx.SAMScan.from_data(
            np.ascontiguousarray(data[:, start:stop]), make_header(37, 1, stop - start)
        )
        for mode, values in zip(("max", "absmax", "power"), gated, strict=True):
            expected = window.image(mode)[:, 0]
            assert values.dtype == expected.dtype and values.shape == (37,)
            np.testing.assert_array_equal(values, expected)

    def test_long_rows_sum_exactly(self):
        # 140000 squares of 128 pass 2**31; the sum is still exact before its one rounding.
        data = np.full((2, 140_000), -128, np.int8)
        data[1] = 127
        _, absmax, power = sx.utils._gated_images(data, 0, 140_000)
        assert absmax.tolist() == [127, 127]
        assert power.tolist() == [np.float32(140_000 * 128 * 128), np.float32(140_000 * 127 * 127)]
        whole = sx.SAMScan.from_data(data, make_header(2, 1, 140_000))
        np.testing.assert_array_equal(power, whole.image("power")[:, 0])

    @pytest.mark.parametrize("start, stop", [(5, 5), (6, 5), (0, 51)])
    def test_refuses_a_gate_without_samples_or_outside(self, data, start, stop):
        with pytest.raises(ValueError, match=r"^gated_images: the gate"):
            sx.utils._gated_images(data, start, stop)


# ---------------------------------------------------------------- rotation and mirroring


def expected_after(scan, cube_op):
    """Data, labels and starts that `cube_op` on the grid implies."""
    n, w = scan.shape
    index = cube_op(np.arange(n * w).reshape(n, w))
    flat = index.reshape(-1)
    return index.shape, scan.data[flat], scan.labels[flat], scan.starts[flat]


ROTATIONS = {
    90: lambda g: np.rot90(g, k=-1),
    180: lambda g: np.rot90(g, k=2),
    270: lambda g: np.rot90(g, k=1),
}


class TestRotate:
    @pytest.mark.parametrize(
        "degrees,effective",
        [
            (90, 90),
            (180, 180),
            (270, 270),
            (-90, 270),
            (450, 90),
            (-270, 90),
            (-180, 180),
            (810, 90),
        ],
    )
    def test_against_numpy(self, scan, degrees, effective):
        shape, data, labels, starts = expected_after(scan, ROTATIONS[effective])
        header = scan.header.copy()
        scan._rotate(degrees)
        assert scan.shape == shape and len(scan) == data.shape[0]
        np.testing.assert_array_equal(scan.data, data)
        np.testing.assert_array_equal(scan.labels, labels)
        np.testing.assert_array_equal(scan.starts, starts)
        header.nlines, header.scanspline = shape
        assert scan.header == header

    @pytest.mark.parametrize("degrees", [0, 360, -360, 720])
    def test_full_turns_change_nothing(self, scan, degrees):
        before = scan.copy()
        scan._rotate(degrees)
        np.testing.assert_array_equal(scan.data, before.data)
        assert scan.header == before.header

    @pytest.mark.parametrize("degrees", [45, 1, -1, 359, 2**31 - 1])
    def test_invalid_angle(self, scan, degrees):
        before = scan.data.copy()
        with pytest.raises(ValueError, match=r"^degrees must be 90, 180, or 270\.$"):
            scan._rotate(degrees)
        with pytest.raises(ValueError, match=r"^degrees must be 90, 180, or 270\.$"):
            scan._rotated(degrees)
        np.testing.assert_array_equal(scan.data, before)

    def test_angle_type(self, scan):
        with pytest.raises(TypeError):
            scan._rotate(90.0)
        with pytest.raises(TypeError):
            scan._rotate(2**31)

    def test_letters(self):
        for degrees, expected in [
            (90, ["da", "eb", "fc"]),
            (270, ["cf", "be", "ad"]),
            (180, ["fed", "cba"]),
        ]:
            s = letters_scan()
            s._rotate(degrees)
            assert letters(s) == expected
            # labels and starts were laid out as (letter index - 1) and 10 * letter index
            codes = s.data[:, 0] - ord("a")
            np.testing.assert_array_equal(s.labels, codes - 1)
            np.testing.assert_array_equal(s.starts, codes * 10)

    def test_four_quarter_turns_are_identity(self, scan):
        before = scan.copy()
        for _ in range(4):
            scan._rotate(90)
        np.testing.assert_array_equal(scan.data, before.data)
        np.testing.assert_array_equal(scan.labels, before.labels)
        np.testing.assert_array_equal(scan.starts, before.starts)
        assert scan.header == before.header

    def test_rotated_leaves_original(self, scan):
        scan.path = "src.h5sam"
        before = scan.data.copy()
        r = scan._rotated(90)
        np.testing.assert_array_equal(scan.data, before)
        assert r.shape == (5, 3) and r.path == "src.h5sam" and scan.shape == (3, 5)

    def test_empty_grid(self):
        s = sx.SAMScan.from_data(
            np.zeros((0, 4), np.int8), make_header(0, 3, 4), None, sx.SAMLabels([0])
        )
        s._rotate(90)
        assert s.shape == (3, 0) and s.data.shape == (0, 4)


class TestMirror:
    @pytest.mark.parametrize(
        "orientation,op",
        [
            ("x", lambda g: g[:, ::-1]),
            ("X", lambda g: g[:, ::-1]),
            ("y", lambda g: g[::-1]),
            ("Y", lambda g: g[::-1]),
        ],
    )
    def test_against_numpy(self, scan, orientation, op):
        shape, data, labels, starts = expected_after(scan, op)
        mirrored = scan._mirrored(orientation)
        scan._mirror(orientation)
        for s in (scan, mirrored):
            assert s.shape == shape
            np.testing.assert_array_equal(s.data, data)
            np.testing.assert_array_equal(s.labels, labels)
            np.testing.assert_array_equal(s.starts, starts)

    def test_letters_and_involution(self):
        s = letters_scan()
        s._mirror("x")
        assert letters(s) == ["cba", "fed"]
        s = letters_scan()
        s._mirror("y")
        assert letters(s) == ["def", "abc"]
        s._mirror("y")
        assert letters(s) == ["abc", "def"]
        np.testing.assert_array_equal(s.starts, np.arange(6) * 10)

    @pytest.mark.parametrize("orientation", ["", "xy", "z", "horizontal", "x "])
    def test_invalid(self, scan, orientation):
        with pytest.raises(ValueError, match=r"^orientation must be 'x' or 'y'$"):
            scan._mirror(orientation)
        with pytest.raises(ValueError, match=r"^orientation must be 'x' or 'y'$"):
            scan._mirrored(orientation)


class TestPerScanEntries:
    @pytest.mark.parametrize(
        "op", [lambda s: s._rotate(90), lambda s: s._mirror("x"), lambda s: s._rotate(180)]
    )
    def test_short_labels_stay_unchanged(self, scan, op):
        scan.samlabels = sx.SAMLabels([1, 0, -1], ["healthy", "a"])
        op(scan)
        assert scan.labels.tolist() == [1, 0, -1]

    @pytest.mark.parametrize(
        "op",
        [
            lambda s: s._rotate(90),
            lambda s: s._mirror("y"),
            lambda s: s._rectangle_select_ip(0, 1, 0, 1),
            lambda s: s._rectangle_select(0, 3, 0, 5),
        ],
    )
    def test_wrong_length_starts_are_refused(self, scan, op):
        scan.starts = [1, 2, 3]
        before = scan.data.copy()
        with pytest.raises(ValueError, match=r"^Length of starts must match the number of scans"):
            op(scan)
        np.testing.assert_array_equal(scan.data, before)
        assert scan.shape == (3, 5)

    def test_without_starts(self, scan):
        scan.starts = None
        scan._rotate(90)
        assert scan.starts is None and scan._rectangle_select(0, 2, 0, 2).starts is None


# ---------------------------------------------------------------- rectangle selection


class TestRectangleSelect:
    @pytest.mark.parametrize(
        "box", [(0, 3, 0, 5), (1, 3, 2, 4), (2, 3, 4, 5), (0, 1, 0, 5), (0, 3, 1, 2)]
    )
    def test_against_numpy(self, scan, box):
        l0, l1, c0, c1 = box
        scan.path = "src.h5sam"
        shape, data, labels, starts = expected_after(scan, lambda g: g[l0:l1, c0:c1])
        sub = scan._rectangle_select(*box)
        assert sub.shape == shape and sub.path == ""
        np.testing.assert_array_equal(sub.data, data)
        np.testing.assert_array_equal(cube(sub), cube(scan)[l0:l1, c0:c1])
        np.testing.assert_array_equal(sub.labels, labels)
        np.testing.assert_array_equal(sub.starts, starts)
        assert sub.label_names == scan.label_names
        h = scan.header.copy()
        h.nlines, h.scanspline = shape
        assert sub.header == h
        assert scan.shape == (3, 5) and scan.path == "src.h5sam"
        scan._rectangle_select_ip(*box)
        np.testing.assert_array_equal(scan.data, data)
        assert scan.path == "" and scan.shape == shape

    @pytest.mark.parametrize(
        "box,message",
        [
            ((2, 2, 0, 1), "^Line range out of bounds for nlines=3$"),
            ((-1, 2, 0, 1), "^Line range out of bounds for nlines=3$"),
            ((0, 4, 0, 1), "^Line range out of bounds for nlines=3$"),
            ((0, 1, 0, 6), "^Column range out of bounds for cols=5$"),
            ((0, 1, 3, 3), "^Column range out of bounds for cols=5$"),
            ((0, 1, -1, 3), "^Column range out of bounds for cols=5$"),
            ((3, 2, 6, 7), "^Line range out of bounds for nlines=3$"),
        ],
    )
    def test_bounds(self, scan, box, message):
        with pytest.raises(ValueError, match=message):
            scan._rectangle_select(*box)
        with pytest.raises(ValueError, match=message):
            scan._rectangle_select_ip(*box)
        assert scan.shape == (3, 5)

    def test_short_labels_are_refused(self, scan):
        scan.samlabels = sx.SAMLabels([1, 0], ["healthy", "a"])
        with pytest.raises(IndexError, match="^label index out of range$"):
            scan._rectangle_select(1, 2, 0, 5)
        assert scan.labels.tolist() == [1, 0]
