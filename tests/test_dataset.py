"""Pooling scans into a dataset and everything read or set on it afterwards."""

import gc

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import labelled_scan

UNLABELED_CUBE = (
    "Cube {} is unlabeled but dataset is supervised. Either set unsupervised=true "
    "or ensure all cubes have labels."
)


def make_scan(
    nlines,
    cols,
    scanlen,
    fill=None,
    labels=None,
    names=("healthy", "void"),
    resolution=50.0,
    seed=0,
):
    return labelled_scan(
        nlines,
        cols,
        scanlen,
        labels=labels,
        names=names,
        seed=seed,
        resolution=resolution,
        fill=fill,
    )


@pytest.fixture
def two_cubes():
    a = make_scan(2, 3, 4, labels=[0, 1, 0, 1, 0, 0], seed=1)
    b = make_scan(2, 3, 6, labels=[1, 1, 0, 0, 0, -1], names=("healthy", "crack"), seed=2)
    return a, b


def test_padding_and_bookkeeping(two_cubes):
    a, b = two_cubes
    ds = sx.SAMDataset([a, b], pad_value=0.5)
    assert ds.X.shape == (12, 6) and ds.X.dtype == np.float32
    np.testing.assert_array_equal(ds.X[:6, :4], a.data.astype(np.float32))
    assert (ds.X[:6, 4:] == 0.5).all()
    np.testing.assert_array_equal(ds.X[6:], b.data.astype(np.float32))
    assert ds.scanlens == [4, 6] and ds.cube_shapes == [(2, 3), (2, 3)]
    assert ds.cube_resolutions == [50.0, 50.0] and ds.maxlen == 6 and ds.num_samples == 12
    assert ds.labels.label_names == ["healthy", "void", "crack"]
    assert ds.labels.labels.tolist() == [0, 1, 0, 1, 0, 0, 2, 2, 0, 0, 0, -1]
    assert ds.train_indices.tolist() == list(range(12)) and ds.test_indices.tolist() == []
    assert ds.shuffled is False and ds.Z is None and ds.V is None and ds.unsupervised is False


def test_no_scaling_and_float32_pad():
    ds = sx.SAMDataset([make_scan(1, 2, 3, fill=-128), make_scan(1, 1, 5, fill=1)], pad_value=0.1)
    assert ds.X[0, 0] == -128.0
    assert ds.pad_value == pytest.approx(0.10000000149011612, abs=0) and ds.X[0, 4] == np.float32(
        0.1
    )


def test_unsupervised_detection():
    labeled = make_scan(1, 2, 3, labels=[0, 1])
    unlabeled = make_scan(1, 2, 3)
    auto = sx.SAMDataset([unlabeled, labeled])
    assert auto.unsupervised and auto.labels is None
    with pytest.raises(ValueError) as info:
        sx.SAMDataset([labeled, unlabeled], unsupervised=False)
    assert str(info.value) == UNLABELED_CUBE.format(1)
    forced = sx.SAMDataset([labeled, labeled], unsupervised=True)
    assert forced.unsupervised and forced.labels is None
    single = sx.SAMDataset([labeled])
    assert single.labels.labels.tolist() == [0, 1] and single.labels.label_names == [
        "healthy",
        "void",
    ]
    with pytest.raises(
        ValueError, match="^SAMDataset must be initialized with at least one SAMHandler.$"
    ):
        sx.SAMDataset([])
    with pytest.raises(TypeError):
        sx.SAMDataset([labeled, None])
    with pytest.raises(TypeError):
        sx.SAMDataset([labeled], unsupervised=1)


def test_deferred_scan_is_loaded(tmp_path):
    path = str(tmp_path / "a.h5sam")
    make_scan(2, 2, 8, labels=[0, 1, 1, 0]).to_h5sam(path)
    lazy = sx.SAMScan(path, mmap=True)
    ds = sx.SAMDataset([lazy])
    assert lazy.loaded and ds.X.shape == (4, 8)


def test_scan_whose_header_no_longer_fits_is_refused():
    scan = make_scan(2, 2, 8)
    scan.header.nlines = 5
    with pytest.raises(ValueError):
        sx.SAMDataset([scan])


def test_views_keep_dataset_and_buffer_alive(two_cubes):
    ds = sx.SAMDataset(list(two_cubes))
    X = ds.X
    assert not X.flags.owndata and X.flags.writeable
    X[0, 0] = 99.0
    assert ds.X[0, 0] == 99.0
    ds._preprocess("gate", start=1, end=3)
    assert ds.X.shape == (12, 2)
    assert X[0, 0] == 99.0 and X.shape == (12, 6)  # the old view still reads valid memory
    del ds
    gc.collect()
    X[1, 1] = 3.0
    assert X[1, 1] == 3.0


def test_spatial_provenance():
    ds = sx.SAMDataset([make_scan(2, 3, 4, resolution=50.0)])
    sp = ds.spatial
    assert isinstance(sp, np.recarray) and sp.dtype.names == ("idx", "x", "y")
    np.testing.assert_array_equal(sp.x, np.float32([0.0, 0.05, 0.1, 0.0, 0.05, 0.1]))
    np.testing.assert_array_equal(sp.y, np.float32([0.0, 0.0, 0.0, 0.05, 0.05, 0.05]))
    square = sx.SAMDataset([make_scan(2, 2, 4, resolution=1000.0)]).spatial
    assert [tuple(r) for r in square.tolist()] == [
        (0, 0.0, 0.0),
        (0, 1.0, 0.0),
        (0, 0.0, 1.0),
        (0, 1.0, 1.0),
    ]
    ds2 = sx.SAMDataset([make_scan(2, 3, 4), make_scan(4, 5, 4)])
    assert ds2.handler_ids.dtype == np.int32 and ds2.handler_ids.tolist() == [0] * 6 + [1] * 20
    assert ds2.cube_counts == {0: 6, 1: 20}


def test_cube_extraction(two_cubes):
    ds = sx.SAMDataset(list(two_cubes), pad_value=-7.0)
    c0, c1 = ds.get_cube_X(0), ds.get_cube_X(1)
    assert c0.shape == c1.shape == (2, 3, 6)
    assert (c0[..., 4:] == -7.0).all()
    np.testing.assert_array_equal(c1.reshape(6, 6), ds.X[6:])
    assert ds.get_cube_labels(1).tolist() == [[2, 2, 0], [0, 0, -1]]
    for bad in (-1, 2):
        with pytest.raises(IndexError, match="^cube index out of range$"):
            ds.get_cube_X(bad)
    with pytest.raises(TypeError):
        ds.get_cube_X(2**40)
    with pytest.raises(RuntimeError, match="^Z has not been built yet.$"):
        ds.get_cube_Z(0)
    with pytest.raises(RuntimeError, match="^V has not been set.$"):
        ds.get_cube_V(0)
    ds.Z = np.ones((12, 3), dtype=np.float32)
    assert ds.get_cube_Z(1).shape == (2, 3, 3)
    with pytest.raises(IndexError, match="^cube index out of range$"):
        ds.get_cube_Z(5)
    ds.V = np.ones((4, 2), dtype=np.float32)  # fewer rows than the cubes cover
    with pytest.raises(IndexError):
        ds.get_cube_V(1)


def test_feature_matrices_and_index_sets(two_cubes):
    ds = sx.SAMDataset(list(two_cubes))
    z = np.arange(10, dtype=np.float64).reshape(5, 2)
    ds.Z = z
    assert ds.num_features == 2 and ds.Z.dtype == np.float32
    z[0, 0] = 100
    assert ds.Z[0, 0] == 0  # copied in
    ds.Z = None
    assert ds.Z is None and ds.num_features is None
    ds.train_indices = [3, 1, 2]
    got = ds.train_indices
    assert got.dtype == np.int64 and got.tolist() == [3, 1, 2]
    got[0] = 77
    assert ds.train_indices.tolist() == [3, 1, 2]
    ds.test_indices = np.array([[4, 5], [6, 7]], dtype=np.int64)
    assert ds.test_indices.tolist() == [4, 5, 6, 7]
    with pytest.raises(TypeError):
        ds.train_indices = [1.5]
    with pytest.raises(TypeError):
        ds.shuffled = 1
    ds.shuffled = True
    assert ds.shuffled is True


def test_label_delegations(two_cubes):
    ds = sx.SAMDataset(list(two_cubes))
    assert ds.num_classes == 3
    assert ds.dataset_label_names == ["healthy", "void", "crack"]
    assert ds.class_distribution() == {"crack": 2, "healthy": 7, "unlabeled": 1, "void": 2}
    assert ds.to_binary("crack").tolist() == [0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, -1]
    assert ds.to_one_hot().shape == (12, 3)
    live = ds.labels
    ds._relabel({"crack": "void"})
    assert live.label_names == ["healthy", "void"] and ds.labels.labels.tolist()[6:8] == [1, 1]
    with pytest.raises(IndexError, match="^Label name not found: zzz$"):
        ds._relabel({"zzz": 1})


def test_unsupervised_dataset_refuses_label_operations():
    ds = sx.SAMDataset([make_scan(1, 2, 3)])
    message = "^This dataset is unsupervised. Labels are not available.$"
    for call in (
        lambda: ds.num_classes,
        ds.class_distribution,
        lambda: ds.to_binary(1),
        ds.to_one_hot,
        lambda: ds.dataset_label_names,
        lambda: ds.get_cube_labels(0),
        lambda: ds._relabel({1: "a"}),
    ):
        with pytest.raises(RuntimeError, match=message):
            call()
    with pytest.raises(RuntimeError):
        ds._relabel({1.5: 1})


def three_labels_for_twenty():
    data = np.zeros((20, 8), np.int8)
    header = sx.SAMHeader(
        scanspline=5, nlines=4, scanlen=8, samplerate=100.0, tzero=0, resolution=1.0
    )
    return sx.SAMScan.from_data(data, header, samlabels=sx.SAMLabels([1] * 3, ["healthy", "void"]))


def dataset_file_with_short_labels(tmp_path):
    """A dataset file (from another writer) holding 3 labels for 4 rows of X."""
    path = str(tmp_path / "short.h5samd")
    sx.SAMDataset([make_scan(2, 2, 8, labels=[0, 1, 1, 0])]).save(path)
    with h5py.File(path, "a") as f:
        del f["labels"]
        f["labels"] = np.array([0, 1, 1], np.int8)
    return sx.SAMDataset.load(path)


# Operations that rely on one label per A-scan (or per row of X) refuse a label
# vector of another length, before anything is written.
SCAN_WRONG_LENGTH = (
    "3 labels for 20 A-scans; the length of labels must match the number of scans (nlines * cols)."
)
ROWS_WRONG_LENGTH = "3 labels for 4 samples; a dataset needs one label per row of X."


@pytest.mark.parametrize(
    "act, message",
    [
        (lambda tmp: three_labels_for_twenty().to_h5sam(str(tmp / "out.h5sam")), SCAN_WRONG_LENGTH),
        (
            lambda tmp: sx.io.write_h5sam(
                str(tmp / "out.h5sam"),
                np.zeros((20, 8), np.int8),
                three_labels_for_twenty().header,
                sx.SAMLabels([1] * 3),
            ),
            SCAN_WRONG_LENGTH,
        ),
        (lambda tmp: sx.SAMDataset([three_labels_for_twenty()] * 2), SCAN_WRONG_LENGTH),
        (
            lambda tmp: sx.SAMDataset(
                [make_scan(1, 2, 8, labels=[0, 1]), three_labels_for_twenty()], unsupervised=True
            ),
            SCAN_WRONG_LENGTH,
        ),
        (
            lambda tmp: dataset_file_with_short_labels(tmp).save(str(tmp / "out.h5samd")),
            ROWS_WRONG_LENGTH,
        ),
        (lambda tmp: dataset_file_with_short_labels(tmp).class_distribution(), ROWS_WRONG_LENGTH),
        (lambda tmp: dataset_file_with_short_labels(tmp).to_binary(1), ROWS_WRONG_LENGTH),
        (lambda tmp: dataset_file_with_short_labels(tmp).to_one_hot(), ROWS_WRONG_LENGTH),
        (lambda tmp: dataset_file_with_short_labels(tmp).num_classes, ROWS_WRONG_LENGTH),
        (lambda tmp: dataset_file_with_short_labels(tmp).dataset_label_names, ROWS_WRONG_LENGTH),
        (lambda tmp: dataset_file_with_short_labels(tmp).get_cube_labels(0), ROWS_WRONG_LENGTH),
        (lambda tmp: dataset_file_with_short_labels(tmp)._relabel({1: 2}), ROWS_WRONG_LENGTH),
    ],
)
def test_labels_of_another_length_are_refused(tmp_path, act, message):
    with pytest.raises(ValueError) as info:
        act(tmp_path)
    assert str(info.value) == message
    assert not (tmp_path / "out.h5sam").exists() and not (tmp_path / "out.h5samd").exists()


def test_labels_of_another_length_are_kept_until_used():
    # Construction and the setter take labels as given, as the header; a
    # matching set makes the scan usable again.
    s = three_labels_for_twenty()
    assert len(s.labels) == 3
    s.samlabels = sx.SAMLabels([0, 1] * 10, ["healthy", "void"])
    assert sx.SAMDataset([s, s]).labels.labels.shape == (40,)


def test_copy_is_deep(two_cubes):
    ds = sx.SAMDataset(list(two_cubes), pad_value=0.5)
    ds.Z = np.zeros((12, 2), np.float32)
    ds.test_indices = [1]
    ds.shuffled = True
    c = ds.copy()
    c.X[0, 0] = 1234.0
    c.labels.labels[0] = 2
    assert ds.X[0, 0] != 1234.0 and ds.labels[0] == 0
    assert (
        c.pad_value == 0.5
        and c.test_indices.tolist() == [1]
        and c.shuffled
        and c.Z.shape == (12, 2)
    )
