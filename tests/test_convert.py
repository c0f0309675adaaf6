"""Streaming conversion of .h5sam files into one .h5samd file."""

import os

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import labelled_scan

UNLABELED_CUBE = (
    "Cube {} is unlabeled but dataset is supervised. Either set unsupervised=true "
    "or ensure all cubes have labels."
)


def write_scan(
    path, nlines, cols, scanlen, labels=None, names=("healthy", "void"), seed=0, resolution=10.0
):
    scan = labelled_scan(
        nlines,
        cols,
        scanlen,
        labels=labels,
        names=names,
        seed=seed,
        resolution=resolution,
        samplerate=50.0,
    )
    scan.to_h5sam(str(path))
    return scan


@pytest.fixture
def two_files(tmp_path):
    a = write_scan(tmp_path / "a.h5sam", 2, 5, 100, labels=[0, 1] * 5, seed=1, resolution=10.0)
    b = write_scan(
        tmp_path / "b.h5sam",
        4,
        5,
        80,
        labels=[1, 0] * 10,
        names=("healthy", "crack"),
        seed=2,
        resolution=12.5,
    )
    return [str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")], [a, b]


def test_conversion_equals_in_memory_dataset(two_files, tmp_path):
    paths, scans = two_files
    out = str(tmp_path / "out.h5samd")
    assert sx.io.convert_h5sam_to_h5samd(paths, out, pad_value=0.5) is None
    expected = sx.SAMDataset(scans, pad_value=0.5)
    with h5py.File(out, "r") as f:
        X = f["X"][()]
        assert X.shape == (30, 100) and f["X"].chunks == (30, 100) and f["X"].compression_opts == 3
        assert (X[10:, 80:] == 0.5).all()
        assert f["scanlens"][()].tolist() == [100, 80]
        assert f["cube_resolutions"][()].tolist() == [10.0, 12.5]
        assert f["cube_shapes"][()].tolist() == [[2, 5], [4, 5]]
        assert "Z" not in f and "V" not in f
    np.testing.assert_array_equal(X, expected.X)
    ds = sx.SAMDataset.convert_from_paths(paths, out, pad_value=0.5)
    np.testing.assert_array_equal(ds.X, expected.X)
    assert ds.pad_value == 0.0
    assert ds.labels.labels.tolist() == expected.labels.labels.tolist()
    assert ds.labels.label_names == ["healthy", "void", "crack"]


def test_many_files_span_chunks(tmp_path):
    paths, scans = [], []
    for i in range(5):
        p = tmp_path / f"s{i}.h5sam"
        scans.append(write_scan(p, 37, 11, 300 + 7 * i, labels=[i % 2] * 407, seed=i))
        paths.append(str(p))
    ds = sx.SAMDataset.convert_from_paths(paths, str(tmp_path / "o.h5samd"), pad_value=-3.0)
    np.testing.assert_array_equal(ds.X, sx.SAMDataset(scans, pad_value=-3.0).X)


def test_files_spanning_several_write_batches(tmp_path):
    # Rows are widened and written a few chunks at a time (4 to 32 chunks of
    # about 1 MiB): every file here spans several batches, and a shorter file
    # after a longer one must get fresh padding.
    paths, scans = [], []
    for i, scanlen in enumerate([48, 64, 16]):
        p = tmp_path / f"s{i}.h5sam"
        scans.append(write_scan(p, 190, 190, scanlen, labels=[i % 2] * 190 * 190, seed=i))
        paths.append(str(p))
    ds = sx.SAMDataset.convert_from_paths(paths, str(tmp_path / "o.h5samd"), pad_value=-3.0)
    np.testing.assert_array_equal(ds.X, sx.SAMDataset(scans, pad_value=-3.0).X)


def test_single_file_and_unsupervised_detection(tmp_path):
    write_scan(tmp_path / "u.h5sam", 1, 4, 10)
    out = str(tmp_path / "u.h5samd")
    sx.io.convert_h5sam_to_h5samd([str(tmp_path / "u.h5sam")], out)
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == 1 and f["labels"][()].tolist() == [-1] * 4
    assert sx.SAMDataset.load(out).labels is None
    write_scan(tmp_path / "l.h5sam", 1, 3, 10, labels=[0, 1, 1])
    one = sx.SAMDataset.convert_from_paths([str(tmp_path / "l.h5sam")], out)
    assert one.labels.labels.tolist() == [0, 1, 1] and one.labels.label_names == ["healthy", "void"]


@pytest.mark.parametrize(
    "inputs, output, message",
    [
        (["a.h5sam"], "o.H5SAMD", "Output path must end with .h5samd"),
        ([], "o.h5samd", "At least one input path is required."),
        ([], "o.h5", "Output path must end with .h5samd"),
        (["a.h5sam", "b.H5SAM"], "o.h5samd", "Input path must be a .h5sam file: {}/b.H5SAM"),
    ],
)
def test_checks_in_order(tmp_path, two_files, inputs, output, message):
    inputs = [str(tmp_path / p) for p in inputs]
    with pytest.raises(ValueError) as info:
        sx.io.convert_h5sam_to_h5samd(inputs, str(tmp_path / output))
    assert str(info.value) == message.format(tmp_path)
    assert not (tmp_path / output).exists()


def test_failures_leave_no_output(tmp_path, two_files):
    paths, _ = two_files
    write_scan(tmp_path / "u.h5sam", 1, 2, 10)
    out = tmp_path / "o.h5samd"
    with pytest.raises(ValueError) as info:
        sx.io.convert_h5sam_to_h5samd(
            [paths[0], str(tmp_path / "u.h5sam")], str(out), unsupervised=False
        )
    assert str(info.value) == UNLABELED_CUBE.format(1) and not out.exists()
    with pytest.raises(RuntimeError, match=r"^read_h5sam\("):
        sx.io.convert_h5sam_to_h5samd([paths[0], str(tmp_path / "missing.h5sam")], str(out))
    assert not out.exists()
    out.write_bytes(b"previous")
    with pytest.raises(ValueError):
        sx.io.convert_h5sam_to_h5samd(
            [paths[0], str(tmp_path / "u.h5sam")], str(out), unsupervised=False
        )
    assert out.read_bytes() == b"previous"


def test_first_pass_reads_no_samples(tmp_path, two_files):
    """Every input is inflated once: the first pass takes shapes from the headers and
    extents, so a damaged sample chunk is only met while writing, which then
    leaves an existing output as it was."""
    paths, _ = two_files
    with h5py.File(paths[1], "r+") as f:
        f["data"].id.write_direct_chunk((0, 0), b"\x78\x9c damaged")
    write_scan(tmp_path / "u.h5sam", 1, 2, 10)
    out = tmp_path / "o.h5samd"
    out.write_bytes(b"previous")
    # The labelling problem of the third input is found before the damaged data of the second.
    with pytest.raises(ValueError) as info:
        sx.io.convert_h5sam_to_h5samd(
            paths + [str(tmp_path / "u.h5sam")], str(out), unsupervised=False
        )
    assert str(info.value) == UNLABELED_CUBE.format(2)
    with pytest.raises(RuntimeError, match=rf"^read_h5sam\({paths[1]}\): "):
        sx.io.convert_h5sam_to_h5samd(paths, str(out))
    assert out.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["a.h5sam", "b.h5sam", "o.h5samd", "u.h5sam"]


def tamper(path, attribute=None, value=None, labels=None):
    with h5py.File(path, "a") as f:
        if attribute:
            f["header"].attrs[attribute] = value
        if labels is not None:
            del f["labels"]
            f["labels"] = np.array(labels, np.int8)


# An input whose grid or labels contradict its samples is refused like an
# unreadable input, before anything is written.
@pytest.mark.parametrize(
    "change, problem",
    [
        (dict(attribute="nlines", value=5), "Data mismatch with header."),
        (dict(attribute="nlines", value=3), "Data mismatch with header."),
        (dict(attribute="scanspline", value=4), "Data mismatch with header."),
        (dict(attribute="nlines", value=-4), "Data mismatch with header."),
        (
            dict(labels=[1, 0, 1]),
            "3 labels for 20 A-scans; the length of labels must match the number of scans (nlines * cols).",
        ),
        (
            dict(labels=[1, 0] * 11),
            "22 labels for 20 A-scans; the length of labels must match the number of scans (nlines * cols).",
        ),
    ],
)
def test_inputs_contradicting_their_header_are_refused(tmp_path, two_files, change, problem):
    paths, _ = two_files
    tamper(paths[1], **change)
    out = tmp_path / "o.h5samd"
    with pytest.raises(RuntimeError) as info:
        sx.io.convert_h5sam_to_h5samd(paths, str(out))
    assert str(info.value) == f"read_h5sam({paths[1]}): {problem}"
    assert not out.exists()
    out.write_bytes(b"previous")
    with pytest.raises(RuntimeError):
        sx.SAMDataset.convert_from_paths(paths, str(out))
    assert out.read_bytes() == b"previous"


# The converter takes every scan length from the extents of the data, so a
# header whose scanlen disagrees with them changes nothing in the output.
@pytest.mark.parametrize("scanlen", [81, 7, 0, -3])
def test_header_scanlen_other_than_the_data_is_taken_from_the_data(tmp_path, two_files, scanlen):
    paths, scans = two_files
    reference = str(tmp_path / "reference.h5samd")
    sx.io.convert_h5sam_to_h5samd(paths, reference, pad_value=0.5)
    tamper(paths[1], attribute="scanlen", value=scanlen)
    out = str(tmp_path / "o.h5samd")
    sx.io.convert_h5sam_to_h5samd(paths, out, pad_value=0.5)
    with h5py.File(out, "r") as f, h5py.File(reference, "r") as g:
        assert f["scanlens"][()].tolist() == [100, 80]
        for name in ("X", "labels", "cube_shapes", "cube_resolutions", "scanlens"):
            np.testing.assert_array_equal(f[name][()], g[name][()])
    plan = sx.io._plan_conversion(paths)
    assert plan["scanlens"] == [100, 80] and plan["maxlen"] == 100
    # The public converters check their inputs by the same rule.
    import sonivex
    import sonivex.dask

    for convert in (sonivex.convert, sonivex.dask.convert):
        other = tmp_path / "other.h5samd"
        convert(paths, other, pad_value=0.5)
        with h5py.File(other, "r") as f, h5py.File(reference, "r") as g:
            np.testing.assert_array_equal(f["X"][()], g["X"][()])
            assert f["scanlens"][()].tolist() == [100, 80]


# The output must not be one of the inputs, whatever path leads to it: the
# dataset would replace that input.
@pytest.mark.parametrize("link", ["symbolic", "symbolic to a link", "hard"])
def test_output_that_is_an_input_is_refused(tmp_path, two_files, link):
    paths, _ = two_files
    before = [open(p, "rb").read() for p in paths]
    out = tmp_path / "o.h5samd"
    if link == "symbolic":
        out.symlink_to(paths[1])
    elif link == "hard":
        os.link(paths[1], out)
    else:
        (tmp_path / "middle.h5sam").symlink_to(paths[1])
        out.symlink_to(tmp_path / "middle.h5sam")
    with pytest.raises(ValueError) as info:
        sx.io.convert_h5sam_to_h5samd(paths, str(out))
    assert (
        str(info.value)
        == f"Output path {out} is the input file {paths[1]}; the converter would replace it."
    )
    assert [open(p, "rb").read() for p in paths] == before
    # A link to something else is written through as before.
    out.unlink()
    (tmp_path / "elsewhere.h5samd").write_bytes(b"previous")
    out.symlink_to(tmp_path / "elsewhere.h5samd")
    sx.io.convert_h5sam_to_h5samd(paths, str(out))
    assert sx.SAMDataset.load(str(tmp_path / "elsewhere.h5samd")).num_samples == 30
