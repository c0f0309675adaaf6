"""The .h5samd dataset file: layout checked with h5py, odd files written with h5py."""

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import labelled_scan


def make_scan(
    nlines, cols, scanlen, labels=None, names=("healthy", "void"), seed=0, resolution=20.0
):
    return labelled_scan(
        nlines,
        cols,
        scanlen,
        labels=labels,
        names=names,
        seed=seed,
        resolution=resolution,
        samplerate=50.0,
    )


@pytest.fixture
def dataset():
    a = make_scan(2, 3, 40, labels=[0, 1, 0, 1, 1, 0], seed=1, resolution=20.0)
    b = make_scan(
        1, 4, 30, labels=[0, 0, 1, -1], names=("healthy", "crack"), seed=2, resolution=35.5
    )
    return sx.SAMDataset([a, b], pad_value=0.5)


def test_round_trip(dataset, tmp_path):
    path = str(tmp_path / "d.h5samd")
    dataset.Z = np.arange(20, dtype=np.float32).reshape(10, 2)
    dataset.V = np.ones((10, 3), dtype=np.float32)
    dataset.train_indices = [1, 2]
    dataset.test_indices = [0]
    dataset.shuffled = True
    dataset.save(path)
    back = sx.SAMDataset.load(path)
    np.testing.assert_array_equal(back.X, dataset.X)
    assert back.labels.labels.tolist() == dataset.labels.labels.tolist()
    assert back.labels.label_names == dataset.labels.label_names
    assert back.cube_shapes == [(2, 3), (1, 4)] and back.cube_resolutions == [20.0, 35.5]
    assert back.scanlens == [40, 30] and back.unsupervised is False
    np.testing.assert_array_equal(back.Z, dataset.Z)
    np.testing.assert_array_equal(back.V, dataset.V)
    assert back.pad_value == 0.0 and back.shuffled is False
    assert back.train_indices.tolist() == list(range(10)) and back.test_indices.tolist() == []
    again = sx.io.read_h5samd(path)
    np.testing.assert_array_equal(again.X, dataset.X)


def test_layout_seen_by_h5py(dataset, tmp_path):
    path = str(tmp_path / "d.h5samd")
    dataset.Z = np.zeros((10, 3), np.float32)
    dataset.save(path)
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == sorted(
            [
                "X",
                "labels",
                "label_names",
                "cube_shapes",
                "cube_resolutions",
                "scanlens",
                "unsupervised",
                "Z",
            ]
        )
        assert len(f.attrs) == 0
        X = f["X"]
        assert X.dtype == np.float32 and X.shape == (10, 40) and X.chunks == (10, 40)
        assert X.compression == "gzip" and X.compression_opts == 3
        assert f["Z"].chunks == (10, 3) and f["Z"].compression_opts == 3
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (10,)
        names = f["label_names"]
        assert (
            names.dtype.kind == "S"
            and names.dtype.itemsize == len("healthy")
            and names.chunks == (1,)
        )
        assert f["cube_shapes"].dtype == np.int32 and f["cube_shapes"].shape == (2, 2)
        assert f["cube_shapes"].chunks is None and f["cube_shapes"].compression is None
        assert f["cube_shapes"][()].tolist() == [[2, 3], [1, 4]]
        assert f["cube_resolutions"].dtype == np.float64 and f["scanlens"].dtype == np.int32
        assert f["unsupervised"].shape == () and f["unsupervised"].dtype == np.uint8
        assert f["unsupervised"][()] == 0


@pytest.mark.parametrize(
    "rows, cols, chunk",
    [(300, 1000, (262, 1000)), (10, 3, (10, 3)), (0, 5, (1, 5)), (3, 300000, (1, 300000))],
)
def test_row_chunk_rule_for_float_rows(tmp_path, rows, cols, chunk):
    path = str(tmp_path / "c.h5samd")
    ds = sx.SAMDataset([make_scan(1, 1, 8, labels=[0])])
    ds.Z = np.zeros((rows, cols), np.float32)
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert f["Z"].chunks == chunk


def test_unsupervised_file_has_placeholder_labels(tmp_path):
    path = str(tmp_path / "u.h5samd")
    ds = sx.SAMDataset([make_scan(1, 3, 8)])
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert f["labels"][()].tolist() == [-1, -1, -1] and f["label_names"].shape == (0,)
        assert f["unsupervised"][()] == 1
    back = sx.SAMDataset.load(path)
    assert back.unsupervised and back.labels is None


def write_raw(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            f.create_dataset(name, data=value)


def test_files_of_older_writers(tmp_path):
    path = str(tmp_path / "old.h5samd")
    write_raw(
        path,
        X=np.ones((6, 7), np.float32),
        labels=np.array([0, 1, 1, 0, 0, 1], np.int8),
        label_names=np.array([b"healthy", b"void"]),
        cube_shapes=np.array([[2, 3]], np.int32),
        cube_resolutions=np.array([10.0]),
    )
    ds = sx.SAMDataset.load(path)
    assert (
        ds.unsupervised is False
        and ds.scanlens == [7]
        and ds.labels.label_names == ["healthy", "void"]
    )
    write_raw(
        path,
        X=np.ones((2, 3), np.float64),
        unsupervised=np.uint8(1),
        labels=np.array([0, 1], np.int8),
    )
    ds = sx.SAMDataset.load(path)
    assert (
        ds.unsupervised and ds.labels is None and ds.X.dtype == np.float32 and ds.cube_shapes == []
    )
    write_raw(path, unsupervised=np.uint8(0))
    ds = sx.SAMDataset.load(path)
    assert ds.labels is None and ds.X.shape == (0, 0)
    write_raw(path, unsupervised=np.array([1, 0, 0], np.uint8))
    assert sx.SAMDataset.load(path).unsupervised is True


@pytest.mark.parametrize(
    "contents, error, message",
    [
        (dict(X=np.ones(4, np.float32)), RuntimeError, "expected a 2-D dataset"),
        (
            dict(cube_shapes=np.array([2, 3], np.int32)),
            RuntimeError,
            "'cube_shapes' dataset must be 2-D",
        ),
        (dict(cube_shapes=np.ones((2, 3), np.int32)), RuntimeError, None),
        (
            dict(labels=np.array([0, 1], np.int8), label_names=np.array([1, 2])),
            RuntimeError,
            "expected a string dataset",
        ),
        (
            dict(labels=np.array([0, 1], np.int8), label_names=np.array([b"healthy", b"a", b"a"])),
            None,
            None,
        ),
    ],
)
def test_reader_errors(tmp_path, contents, error, message):
    path = str(tmp_path / "bad.h5samd")
    write_raw(path, **contents)
    if error is None:
        sx.SAMDataset.load(path)
        return
    with pytest.raises(error) as info:
        sx.SAMDataset.load(path)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("name", ["d.H5SAMD", "d.h5sam", "d", ".h5samd", "dir.h5samd/x"])
def test_extension_is_exact(tmp_path, dataset, name):
    path = tmp_path / name
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        dataset.save(str(path))
    assert not path.exists()
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        sx.SAMDataset.load(str(path))
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        sx.io.read_h5samd(str(path))


def test_hdf5_failures_are_wrapped(tmp_path):
    missing = str(tmp_path / "missing.h5samd")
    with pytest.raises(
        RuntimeError, match=r"^read_h5samd\(" + missing.replace(".", r"\.") + r"\): "
    ):
        sx.SAMDataset.load(missing)
    junk = tmp_path / "junk.h5samd"
    junk.write_bytes(b"not an hdf5 file" * 10)
    with pytest.raises(RuntimeError, match=r"^read_h5samd\("):
        sx.SAMDataset.load(str(junk))
    blocked = str(tmp_path / "no_dir" / "x.h5samd")
    with pytest.raises(RuntimeError, match=r"^write_h5samd\("):
        sx.SAMDataset([make_scan(1, 2, 4, labels=[0, 1])]).save(blocked)


@pytest.mark.parametrize(
    "shapes",
    [
        [[2**31 - 1, 2**31 - 1]],  # 2^62 records, more than a vector can hold
        [[2**31 - 1, 2**31 - 1]] * 4 + [[2, 2]],  # the total overflows 64 bits
    ],
    ids=["one-huge-cube", "total-overflows"],
)
def test_provenance_of_impossible_cube_shapes_fails_at_once(tmp_path, shapes):
    # A loaded file's cube shapes are not checked against X; the provenance they
    # claim is refused as out of memory before anything is built.
    path = str(tmp_path / "shapes.h5samd")
    write_raw(
        path,
        X=np.zeros((4, 3), np.float32),
        cube_shapes=np.array(shapes, np.int32),
        unsupervised=np.uint8(1),
    )
    ds = sx.SAMDataset.load(path)
    for read in (lambda: ds.spatial, lambda: ds.handler_ids):
        with pytest.raises(MemoryError):
            read()
    assert ds.cube_counts[0] == (2**31 - 1) ** 2
