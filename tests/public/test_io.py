import os
from pathlib import Path

import h5py
import numpy as np
import pytest

import _sonivex
import sonivex as sx

from .conftest import make_scan


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize("wrap", [str, Path, PathLike])
def test_open_scan_takes_any_path_and_defers_by_default(scan_file, wrap):
    scan = sx.open_scan(wrap(scan_file))
    assert not scan.loaded and scan.path == scan_file and len(scan) == 30
    eager = sx.open_scan(wrap(scan_file), lazy=False)
    assert eager.loaded
    np.testing.assert_array_equal(scan.data, eager.data)
    np.testing.assert_array_equal(eager.data, _sonivex.SAMScan(str(scan_file)).data)


def _h5(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            if value is None:
                f.create_group(name)
            else:
                f[name] = value
    return path


def _header_group(path, nlines, cols, scanlen, **datasets):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs["nlines"], g.attrs["scanspline"], g.attrs["scanlen"] = nlines, cols, scanlen
        for name, value in datasets.items():
            f[name] = value
    return path


# (file maker, expected type, words the message must hold); every message names the file.
SCAN_INPUTS = {
    "missing": (lambda d: d / "missing.h5sam", FileNotFoundError, ["No such file"]),
    "directory": (lambda d: (d / "dir.h5sam").mkdir() or d / "dir.h5sam", IsADirectoryError,
                  ["Is a directory"]),
    "not hdf5": (lambda d: (d / "text.h5sam").write_text("a,b\n1,2\n") and d / "text.h5sam",
                 sx.FileFormatError, ["not an HDF5 file"]),
    "fifo": (lambda d: os.mkfifo(d / "pipe.h5sam") or d / "pipe.h5sam", sx.FileFormatError,
             ["not a regular file"]),  # reading its signature would block
    "no header": (lambda d: _h5(d / "nh.h5sam", data=np.zeros((2, 3), np.int8)),
                  sx.FileFormatError, ["no 'header'"]),
    "no data": (lambda d: _h5(d / "nd.h5sam", header=None), sx.FileFormatError, ["no 'data'"]),
    "3-D data": (lambda d: _header_group(d / "3d.h5sam", 1, 2, 3,
                                         data=np.zeros((1, 2, 3), np.int8)),
                 sx.FileFormatError, ["not 2-D"]),
    "data not matching header": (lambda d: _header_group(d / "mm.h5sam", 2, 2, 8,
                                                         data=np.zeros((3, 8), np.int8)),
                                 sx.FileFormatError, ["do not match the header"]),
    "other extension": (lambda d: _h5(d / "scan.h5", header=None), ValueError, [".h5sam"]),
}


@pytest.mark.parametrize("lazy", [True, False])
@pytest.mark.parametrize("case", SCAN_INPUTS)
def test_open_scan_errors(tmp_path, case, lazy):
    make, error, words = SCAN_INPUTS[case]
    path = make(tmp_path)
    with pytest.raises(error) as info:
        sx.open_scan(path, lazy=lazy)
    assert type(info.value) is error
    message = str(info.value)
    assert str(path) in message or path.name in message
    assert all(w in message for w in words), message


def _inconsistent_dataset(d):
    path = d / "rows.h5samd"
    sx.Dataset([make_scan()]).save(path)
    with h5py.File(path, "a") as f:
        del f["X"]
        f["X"] = np.zeros((5, 64), np.float32)  # the cube holds 12 A-scans
    return path


DATASET_INPUTS = {
    "missing": (lambda d: d / "missing.h5samd", FileNotFoundError, ["No such file"]),
    "directory": (lambda d: (d / "dir.h5samd").mkdir() or d / "dir.h5samd", IsADirectoryError,
                  ["Is a directory"]),
    "not hdf5": (lambda d: (d / "t.h5samd").write_bytes(b"\0" * 4096) and d / "t.h5samd",
                 sx.FileFormatError, ["not an HDF5 file"]),
    "no cubes": (lambda d: _h5(d / "empty.h5samd", other=np.zeros(3)), sx.FileFormatError,
                 ["no cubes"]),
    "rows not matching cubes": (_inconsistent_dataset, sx.FileFormatError, ["12 A-scans", "5 rows"]),
    "upper-case extension": (lambda d: _h5(d / "D.H5SAMD", X=np.zeros((1, 1), np.float32)),
                             ValueError, ["lower case"]),
}


@pytest.mark.parametrize("case", DATASET_INPUTS)
def test_open_dataset_errors(tmp_path, case):
    make, error, words = DATASET_INPUTS[case]
    path = make(tmp_path)
    with pytest.raises(error) as info:
        sx.open_dataset(path)
    assert type(info.value) is error and path.name in str(info.value)
    assert all(w in str(info.value) for w in words), str(info.value)


@pytest.mark.parametrize(
    "target, error",
    [
        (lambda d: d, IsADirectoryError),
        (lambda d: d / "missing" / "x.h5sam", FileNotFoundError),
        (lambda d: d / "x.h5", ValueError),
    ],
)
def test_save_errors(tmp_path, target, error):
    with pytest.raises(error):
        make_scan().save(target(tmp_path))
    with pytest.raises(error):
        sx.Dataset([make_scan()]).save(Path(str(target(tmp_path)).replace(".h5sam", ".h5samd")))
    assert sorted(os.listdir(tmp_path)) == []


def test_path_arguments_of_the_wrong_type():
    with pytest.raises(TypeError):
        sx.open_scan(3)


def test_convert_equals_the_native_converter(tmp_path):
    paths = []
    for k, (nlines, cols, scanlen) in enumerate([(3, 4, 64), (2, 5, 40)]):
        paths.append(tmp_path / f"c{k}.h5sam")
        make_scan(nlines, cols, scanlen, seed=k).save(paths[-1])
    sx.convert(paths, tmp_path / "pub.h5samd", pad_value=0.25)
    _sonivex.io.convert_h5sam_to_h5samd([str(p) for p in paths], str(tmp_path / "nat.h5samd"), 0.25)
    ours, theirs = sx.open_dataset(tmp_path / "pub.h5samd"), sx.open_dataset(tmp_path / "nat.h5samd")
    np.testing.assert_array_equal(ours.X, theirs.X)
    assert ours.labels == theirs.labels and ours.cube_shapes == [(3, 4), (2, 5)]
    assert ours.path == tmp_path / "pub.h5samd"
    sx.convert(paths[0], tmp_path / "one.h5samd")  # a single path
    assert len(sx.open_dataset(tmp_path / "one.h5samd")) == 12


@pytest.mark.parametrize(
    "inputs, output, error, words",
    [
        (lambda d: [d / "c0.h5sam", d / "nope.h5sam"], lambda d: d / "o.h5samd",
         FileNotFoundError, ["nope.h5sam"]),
        (lambda d: [], lambda d: d / "o.h5samd", ValueError, ["at least one"]),
        (lambda d: [d / "c0.h5sam"], lambda d: d / "no" / "o.h5samd", FileNotFoundError, ["no"]),
        (lambda d: [d / "c0.h5sam"], lambda d: d / "o.h5sam", ValueError, [".h5samd"]),
    ],
)
def test_convert_errors_name_the_file(tmp_path, inputs, output, error, words):
    make_scan().save(tmp_path / "c0.h5sam")
    with pytest.raises(error) as info:
        sx.convert(inputs(tmp_path), output(tmp_path))
    assert all(w in str(info.value) for w in words)
    assert not (tmp_path / "o.h5samd").exists()


def _recorded(call):
    seen = []
    call(lambda done, total: seen.append((done, total)))
    return seen


def test_progress_counts_bytes_up_to_the_total(tmp_path):
    shapes = [(8, 8, 300), (16, 8, 200), (4, 4, 500)]
    paths = []
    for k, shape in enumerate(shapes):
        paths.append(tmp_path / f"c{k}.h5sam")
        make_scan(*shape, seed=k).save(paths[-1])
    out, copy = tmp_path / "d.h5samd", tmp_path / "copy.h5samd"
    x_bytes = sum(a * b for a, b, _ in shapes) * 500 * 4
    reports = {
        # convert: one byte per int8 input sample, as each batch of rows is written
        "convert": (_recorded(lambda p: sx.convert(paths, out, progress=p)),
                    sum(a * b * c for a, b, c in shapes)),
        # open and save: the bytes of the float32 matrix
        "open_dataset": (_recorded(lambda p: sx.open_dataset(out, progress=p)), x_bytes),
        "save": (_recorded(lambda p: sx.open_dataset(out).save(copy, progress=p)), x_bytes),
    }
    for name, (seen, total) in reports.items():
        dones = [d for d, _ in seen]
        assert {t for _, t in seen} == {total}, name
        assert dones[0] == 0 and dones[-1] == total and dones == sorted(dones), name
    assert len(reports["convert"][0]) >= 4  # at least one report per input
    np.testing.assert_array_equal(sx.open_dataset(copy).X, sx.open_dataset(out).X)
