import pickle

import h5py
import numpy as np
import pytest

import sonivex as sx

from .conftest import make_scan, peak_rss


@pytest.fixture
def dataset_file(tmp_path):
    """Three cubes of different shapes and lengths, with Z and V, X in several chunks."""
    scans = [
        make_scan(30, 40, 300, seed=1),
        make_scan(20, 25, 250, seed=2),
        make_scan(10, 11, 300, seed=3),
    ]
    ds = sx.Dataset(scans, pad_value=0.5)
    rng = np.random.default_rng(4)
    ds.Z = rng.normal(size=(len(ds), 6))
    ds.V = rng.normal(size=(len(ds), 2))
    path = tmp_path / "pool.h5samd"
    ds.save(path)
    return path


def test_bookkeeping_equals_the_loaded_dataset(dataset_file):
    lazy, eager = (
        sx.open_dataset(dataset_file, lazy=True),
        sx.open_dataset(dataset_file, lazy=False),
    )
    assert isinstance(lazy, sx.LazyDataset) and lazy.path == dataset_file
    assert len(lazy) == len(eager) == 1810 and lazy.maxlen == eager.maxlen == 300
    assert lazy.X.shape == eager.X.shape and lazy.X.dtype == np.float32
    assert lazy.X.chunk_rows == 1048576 // (4 * 300)
    assert lazy.labels == eager.labels and not lazy.unsupervised
    np.testing.assert_array_equal(lazy.label_values(), eager.label_values())
    for name in (
        "n_cubes",
        "cube_shapes",
        "cube_resolutions_um",
        "scan_lengths",
        "pad_value",
        "sample_rate_mhz",
        "shuffled",
    ):
        assert getattr(lazy, name) == getattr(eager, name), name
    np.testing.assert_array_equal(lazy.cube_ids, eager.cube_ids)
    assert lazy.spatial.dtype == eager.spatial.dtype
    np.testing.assert_array_equal(lazy.spatial, eager.spatial)
    for k in range(3):
        for part in ("cube_X", "cube_Z", "cube_V", "cube_labels"):
            np.testing.assert_array_equal(getattr(lazy, part)(k), getattr(eager, part)(k))
    np.testing.assert_array_equal(lazy.train_indices, eager.train_indices)
    assert lazy.test_indices.size == 0


@pytest.mark.parametrize(
    "split", [dict(test_size=0.3, seed=1, stratify=True), dict(test_size=100, shuffle=False)]
)
@pytest.mark.parametrize(
    "subset, shuffle, drop_last",
    [("train", False, False), ("test", "full", False), ("all", "block", True)],
)
def test_splits_and_batches_equal_the_loaded_dataset(
    dataset_file, split, subset, shuffle, drop_last
):
    lazy, eager = (
        sx.open_dataset(dataset_file, lazy=True),
        sx.open_dataset(dataset_file, lazy=False),
    )
    lazy.split(**split)
    eager.split(**split)
    np.testing.assert_array_equal(lazy.train_indices, eager.train_indices)
    np.testing.assert_array_equal(lazy.test_indices, eager.test_indices)
    got = list(lazy.batches(128, subset, shuffle=shuffle, seed=7, drop_last=drop_last))
    want = list(eager.batches(128, subset, shuffle=shuffle, seed=7, drop_last=drop_last))
    assert len(got) == len(want) > 0
    for (x, y), (x0, y0) in zip(got, want, strict=True):
        assert x.dtype == np.float32 and y.dtype == np.int64
        np.testing.assert_array_equal(x, x0)
        np.testing.assert_array_equal(y, y0)


def test_matrix_rows_blocks_and_whole(dataset_file):
    lazy, eager = (
        sx.open_dataset(dataset_file, lazy=True),
        sx.open_dataset(dataset_file, lazy=False),
    )
    X = eager.X
    for key in (5, -1, slice(800, 1300), slice(None, None, 97), [1809, 0, 0, 874], X[:, 0] > 0):
        np.testing.assert_array_equal(lazy.X[key], X[key])
    np.testing.assert_array_equal(lazy.X[10:20, 5:9], X[10:20, 5:9])
    np.testing.assert_array_equal(lazy.X[3, ::2], X[3, ::2])
    blocks = list(lazy.X.blocks(500))
    assert [first for first, _ in blocks] == [0, 500, 1000, 1500]
    np.testing.assert_array_equal(np.concatenate([b for _, b in blocks]), X)
    np.testing.assert_array_equal(np.asarray(lazy.X), X)
    np.testing.assert_array_equal(np.asarray(lazy.Z), eager.Z)
    np.testing.assert_array_equal(lazy.V[[4, 2]], eager.V[[4, 2]])
    with pytest.raises(IndexError):
        lazy.X[1810]
    with pytest.raises(IndexError):
        lazy.X[1, 2, 3]


def test_bookkeeping_splits_and_other_rows_never_read_x(dataset_file):
    """With one chunk of X damaged, everything but the rows in it still works."""
    with h5py.File(dataset_file, "r+") as f:
        chunk_rows = f["X"].chunks[0]
        f["X"].id.write_direct_chunk((chunk_rows, 0), b"\x78\x9c damaged")
    lazy = sx.open_dataset(dataset_file, lazy=True)
    lazy.split(0.2, seed=3, stratify=True)
    assert len(lazy) == 1810 and lazy.cube_labels(1).shape == (20, 25)
    rows = np.r_[0:chunk_rows, 2 * chunk_rows : 1810]
    lazy.train_indices = rows
    assert sum(len(x) for x, _ in lazy.batches(300, shuffle=True, seed=1)) == rows.size
    with pytest.raises(RuntimeError, match=r"read_rows\("):
        lazy.X[chunk_rows + 1]
    with pytest.raises(RuntimeError):
        sx.open_dataset(dataset_file, lazy=False)


def test_preprocess_writes_a_new_file_and_opens_it(dataset_file, tmp_path):
    lazy = sx.open_dataset(dataset_file, lazy=True)
    out = lazy.preprocess("medfilt", output=tmp_path / "m.h5samd", kernel_size=5)
    assert isinstance(out, sx.LazyDataset) and out.path == tmp_path / "m.h5samd"
    expected = sx.open_dataset(dataset_file, lazy=False).preprocess("medfilt", kernel_size=5)
    np.testing.assert_array_equal(np.asarray(out.X), expected.X)
    # fs_hz comes from the rate the file records; a file without it needs fs_hz.
    assert lazy.sample_rate_mhz == 100.0
    filtered = lazy.preprocess("bandpass", output=tmp_path / "b.h5samd", low_hz=1e6, high_hz=2e6)
    expected = sx.open_dataset(dataset_file, lazy=False).preprocess(
        "bandpass", low_hz=1e6, high_hz=2e6, fs_hz=100e6
    )
    np.testing.assert_array_equal(np.asarray(filtered.X), expected.X)
    old = tmp_path / "old.h5samd"
    sx.open_dataset(dataset_file, lazy=False).native.save(str(old))
    with pytest.raises(TypeError, match="fs_hz"):
        sx.open_dataset(old, lazy=True).preprocess(
            "bandpass", output=tmp_path / "c.h5samd", low_hz=1e6, high_hz=2e6
        )


def test_pickles_as_its_path_and_index_sets(dataset_file):
    lazy = sx.open_dataset(dataset_file, lazy=True)
    lazy.split(0.25, seed=2)
    again = pickle.loads(pickle.dumps(lazy))
    assert again.path == lazy.path and again.shuffled
    np.testing.assert_array_equal(again.test_indices, lazy.test_indices)
    np.testing.assert_array_equal(again.X[7], lazy.X[7])
    matrix = pickle.loads(pickle.dumps(lazy.Z))
    assert matrix.name == "Z" and matrix.shape == (1810, 6)
    loaded = lazy.load()
    assert isinstance(loaded, sx.Dataset) and loaded.shuffled
    np.testing.assert_array_equal(loaded.test_indices, lazy.test_indices)


@pytest.mark.parametrize(
    "replacement, error, words",
    [
        ((3, 4), RuntimeError, ["holds 12 A-scans now, 20 when the dataset was pickled"]),
        ((6, 4), RuntimeError, ["holds 24 A-scans now, 20 when the dataset was pickled"]),
        (None, FileNotFoundError, ["No such file"]),
    ],
)
def test_unpickling_checks_the_file_still_has_the_rows(tmp_path, replacement, error, words):
    path = tmp_path / "d.h5samd"
    sx.Dataset([make_scan(5, 4)]).save(path)
    lazy = sx.open_dataset(path, lazy=True)
    lazy.split(0.25, seed=1)
    pickled = pickle.dumps(lazy)
    lazy.close()
    path.unlink()
    if replacement is not None:
        sx.Dataset([make_scan(*replacement)]).save(path)
    with pytest.raises(error) as info:
        pickle.loads(pickled)
    assert str(path) in str(info.value) and all(w in str(info.value) for w in words)


def test_unpickling_a_dataset_of_an_earlier_version_checks_its_indices(tmp_path):
    # Pickles made before the row count was recorded: the index sets are checked.
    path = tmp_path / "d.h5samd"
    sx.Dataset([make_scan(2, 3)]).save(path)
    reopen = sx.open_dataset(path, lazy=True).__reduce__()[0]
    with pytest.raises(RuntimeError, match="up to row 9"):
        reopen(str(path), np.arange(10), np.empty(0, np.int64), False)
    assert len(reopen(str(path), np.arange(6), np.empty(0, np.int64), False)) == 6


def test_repr_and_close(dataset_file):
    lazy = sx.open_dataset(dataset_file, lazy=True)
    text = repr(lazy)
    for part in (
        "pool.h5samd",
        "on disk",
        "1810 A-scans x 300 samples",
        "3 (lines x columns",
        "Z (1810, 6), V (1810, 2)",
    ):
        assert part in text, text
    assert "LazyMatrix" in repr(lazy.X)
    # Past its first lines (where the matrices are) it says what the loaded dataset says.
    eager = sx.open_dataset(dataset_file, lazy=False)
    for ds in (lazy, eager):
        ds.split(0.25, seed=1)
    assert repr(lazy).splitlines()[2:] == repr(eager).splitlines()[2:]
    assert "split:    1357 train, 453 test" in repr(lazy)
    lazy.close()
    with pytest.raises(RuntimeError, match="closed"):
        lazy.X[0]


def test_unsupervised_and_label_errors(tmp_path):
    path = tmp_path / "u.h5samd"
    sx.Dataset([make_scan(labelled=False), make_scan(seed=1)]).save(path)
    lazy = sx.open_dataset(path, lazy=True)
    assert lazy.unsupervised and lazy.labels is None
    assert (lazy.label_values() == -1).all()
    assert all((y == -1).all() for _, y in lazy.batches(5, "all"))
    with pytest.raises(RuntimeError, match="unsupervised"):
        lazy.cube_labels(0)
    for bad in (lambda: lazy.cube_X(2), lambda: lazy.cube_X(-1)):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(IndexError):
        lazy.train_indices = [0, 24]
    with pytest.raises(RuntimeError, match="no Z"):
        lazy.cube_Z(0)


def test_batches_hold_one_batch_and_a_few_chunks_whatever_the_size(sized_datasets):
    """Peak memory of reading every row in batches, for X of 24 and 96 MiB."""
    code = """
        import numpy as np, sonivex as sx
        ds = sx.open_dataset(sys.argv[1], lazy=True)
        ds.split(0.02, seed=0)
        reset_peak()
        for X, y in ds.batches(512, "all", shuffle=False):  # in file order
            pass
        for X, y in ds.batches(512, "test", shuffle=True, seed=1):  # a chunk per row at worst
            pass
        """
    assert sx.open_dataset(sized_datasets[1], lazy=True).X.shape == (49152, 512)
    small, large = peaks = [peak_rss(code, path) for path in sized_datasets]
    x_large = 4096 * 12 * 512 * 4
    assert large < x_large / 4, peaks  # never anything like X
    assert large - small < 8 << 20, peaks  # does not grow with X
