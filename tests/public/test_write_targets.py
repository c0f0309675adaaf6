"""Writers replace only regular files: a symbolic link to one is written through,
anything else at the target (a device node, a dangling link, a FIFO, a directory)
is refused before anything is written."""

import os
import stat

import numpy as np
import pytest

import _sonivex
import sonivex as sx
import sonivex.dask as sxd
from sonivex.cli.png import write_png

from .conftest import make_scan


def _scan():
    return make_scan(2, 4, 32, seed=5)


def _scan_writer(path, inputs):
    scan = _scan()
    with sx.ScanWriter(path, scan.header, labels=scan.labels) as out:
        out.write(scan.data)


def _cli_convert(path, inputs):
    from click.testing import CliRunner

    from sonivex.cli.app import app

    result = CliRunner().invoke(app, ["convert", str(inputs["scan"]), "-o", str(path)])
    if result.exit_code != 0:
        raise OSError(result.output)


# writer name -> (extension, write(path, inputs))
WRITERS = {
    "Scan.save": (".h5sam", lambda p, i: _scan().save(p)),
    "ScanWriter": (".h5sam", _scan_writer),
    "convert": (".h5samd", lambda p, i: sx.convert([i["scan"]], p)),
    "Dataset.save": (".h5samd", lambda p, i: sx.Dataset([_scan()]).save(p)),
    "merge_datasets": (".h5samd", lambda p, i: sx.merge_datasets([i["dataset"]], p)),
    "preprocess_file": (".h5samd", lambda p, i: sx.preprocess_file(i["dataset"], p, "detrend")),
    "sonivex convert": (".h5samd", _cli_convert),
    "dask.to_h5samd": (
        ".h5samd",
        lambda p, i: sxd.to_h5samd(sxd.read_dataset(i["dataset"]), p, like=i["dataset"]),
    ),
    "dask.convert": (".h5samd", lambda p, i: sxd.convert([i["scan"]], p)),
    "PNG picture": (".png", lambda p, i: write_png(str(p), np.zeros((2, 2, 3), np.uint8))),
}


@pytest.fixture
def inputs(tmp_path):
    directory = tmp_path / "inputs"
    directory.mkdir()
    scan, dataset = directory / "in.h5sam", directory / "in.h5samd"
    _scan().save(scan)
    sx.Dataset([_scan()]).save(dataset)
    return {"scan": scan, "dataset": dataset}


def _entries(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("writer", WRITERS)
def test_a_link_to_a_regular_file_is_written_through(tmp_path, inputs, writer):
    ext, write = WRITERS[writer]
    out = tmp_path / "out"
    real_dir = tmp_path / "real"
    out.mkdir()
    real_dir.mkdir()
    real = real_dir / ("real" + ext)
    real.write_bytes(b"old")
    link = out / ("link" + ext)
    link.symlink_to(real)
    write(link, inputs)
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_bytes() != b"old" and real.stat().st_size > 3
    # The temporary lived in the real file's directory, and nothing is left anywhere.
    assert _entries(out) == [link.name] and _entries(real_dir) == [real.name]


def _device(path):
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))


def _fifo(path):
    os.mkfifo(path)


# target kind -> (make(target, directory), expected error type)
TARGETS = {
    "link to a device node": (
        lambda t, d: (_device(d / "nulldev"), t.symlink_to(d / "nulldev")),
        FileExistsError,
    ),
    "device node": (lambda t, d: _device(t), FileExistsError),
    "dangling link": (lambda t, d: t.symlink_to(d / "missing"), FileNotFoundError),
    "FIFO": (lambda t, d: _fifo(t), FileExistsError),
    "link to a FIFO": (lambda t, d: (_fifo(d / "pipe"), t.symlink_to(d / "pipe")), FileExistsError),
    "directory": (lambda t, d: t.mkdir(), IsADirectoryError),
    "link to a directory": (
        lambda t, d: ((d / "sub").mkdir(), t.symlink_to(d / "sub")),
        IsADirectoryError,
    ),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="device nodes are made by root")
@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_target_that_is_no_regular_file_is_refused_before_writing(
    tmp_path, inputs, writer, target
):
    ext, write = WRITERS[writer]
    make, error = TARGETS[target]
    out = tmp_path / "out"
    out.mkdir()
    path = out / ("result" + ext)
    make(path, out)
    before = {n: os.lstat(out / n) for n in _entries(out)}
    expected = OSError if writer == "sonivex convert" else error
    with pytest.raises(expected) as excinfo:
        write(path, inputs)
    assert str(path) in str(excinfo.value) or path.name in str(excinfo.value)
    after = {n: os.lstat(out / n) for n in _entries(out)}
    assert after.keys() == before.keys()  # no temporary file, nothing replaced
    for name, info in before.items():
        assert (after[name].st_ino, after[name].st_mode) == (info.st_ino, info.st_mode), name
    if "device" in target:
        node = out / "nulldev" if target.startswith("link") else path
        assert stat.S_ISCHR(os.lstat(node).st_mode)


@pytest.mark.parametrize("target", ["device node", "dangling link", "FIFO", "directory"])
def test_native_writers_refuse_the_target_themselves(tmp_path, target):
    """The rule holds below the Python checks too, with the writer's context."""
    make, _ = TARGETS[target]
    if "device" in target and os.geteuid() != 0:
        pytest.skip("device nodes are made by root")
    path = tmp_path / "result.h5sam"
    make(path, tmp_path)
    scan = _scan()
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(.*\): cannot write '.*result\.h5sam'"):
        _sonivex.io.write_h5sam(str(path), scan.data, scan.header.native, scan.labels.native, None)
    assert _entries(tmp_path) == ["result.h5sam"]
