"""Saves replace their target atomically: a failed save leaves the previous file as it was."""

import json
import os
import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import make_scan

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def _scan(seed, scanlen):
    return make_scan(nlines=4, cols=8, scanlen=scanlen, seed=seed)


# Each writer: (extension, error prefix, prepare(inputs_dir, seed, scanlen) -> write(path),
# prepare_failing(inputs_dir) -> write(path) that fails inside HDF5 after the file exists).
def _io_write(tmp, seed, scanlen):
    s = _scan(seed, scanlen)
    return lambda p: sx.io.write_h5sam(p, s.data, s.header, s.samlabels, s.starts)


def _io_write_failing(tmp):
    s = _scan(0, 16)
    h = s.header
    h.extra = {"nlines": 1}  # collides with a fixed attribute
    return lambda p: sx.io.write_h5sam(p, s.data, h, s.samlabels, s.starts)


def _to_h5sam(tmp, seed, scanlen):
    return _scan(seed, scanlen).to_h5sam


def _to_h5sam_failing(tmp):
    s = _scan(0, 16)
    h = s.header
    h.extra = {"scanlen": 16}
    s.header = h
    return s.to_h5sam


def _save(tmp, seed, scanlen):
    return sx.SAMDataset([_scan(seed, scanlen)]).save


def _save_failing(tmp):
    ds = sx.SAMDataset([_scan(0, 16)])
    ds.Z = np.zeros((32, 0), np.float32)  # a chunk of zero columns is refused by HDF5
    return ds.save


def _convert(tmp, seed, scanlen):
    src = str(tmp / f"in-{seed}-{scanlen}.h5sam")
    _scan(seed, scanlen).to_h5sam(src)
    return lambda p: sx.io.convert_h5sam_to_h5samd([src], p)


def _convert_failing(tmp):
    src = str(tmp / "no-columns.h5sam")
    _scan(0, 16).to_h5sam(src)
    with h5py.File(src, "a") as f:
        del f["data"]
        f.create_dataset("data", shape=(32, 0), dtype=np.int8)
        f["header"].attrs["scanlen"] = 0  # consistent, so that the input is read
    return lambda p: sx.io.convert_h5sam_to_h5samd([src], p)


WRITERS = {
    "io.write_h5sam": (".h5sam", "write_h5sam", _io_write, _io_write_failing),
    "SAMScan.to_h5sam": (".h5sam", "write_h5sam", _to_h5sam, _to_h5sam_failing),
    "SAMDataset.save": (".h5samd", "write_h5samd", _save, _save_failing),
    "convert_h5sam_to_h5samd": (".h5samd", "convert_h5sam_to_h5samd", _convert, _convert_failing),
}


def _signals(path):
    if path.endswith(".h5samd"):
        return np.asarray(sx.io.read_h5samd(path).X)
    return sx.io.read_h5sam(path)[0].astype(np.float32)


def _expected(seed, scanlen):
    return _scan(seed, scanlen).data.astype(np.float32)


@pytest.fixture(params=sorted(WRITERS))
def writer(request, tmp_path):
    ext, prefix, prepare, prepare_failing = WRITERS[request.param]
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    return {
        "name": request.param,
        "target": str(out / ("result" + ext)),
        "out": out,
        "inputs": inputs,
        "prefix": prefix,
        "prepare": prepare,
        "failing": prepare_failing,
    }


def _error_pattern(prefix, target):
    return "^" + re.escape(f"{prefix}({target}): ") + r"\S"


def test_save_replaces_target_keeping_its_mode(writer):
    target = writer["target"]
    writer["prepare"](writer["inputs"], 1, 16)(target)
    os.chmod(target, 0o640)
    writer["prepare"](writer["inputs"], 2, 24)(target)
    np.testing.assert_array_equal(_signals(target), _expected(2, 24))
    assert os.stat(target).st_mode & 0o7777 == 0o640
    assert os.listdir(writer["out"]) == ["result" + os.path.splitext(target)[1]]


@pytest.mark.parametrize("previous", [True, False], ids=["over-existing", "fresh"])
def test_failed_save_keeps_previous_file_and_leaves_no_temporary(writer, previous):
    target = writer["target"]
    if previous:
        writer["prepare"](writer["inputs"], 1, 16)(target)
        before = open(target, "rb").read()
    with pytest.raises(RuntimeError, match=_error_pattern(writer["prefix"], target)):
        writer["failing"](writer["inputs"])(target)
    if previous:
        assert open(target, "rb").read() == before
        assert os.listdir(writer["out"]) == [os.path.basename(target)]
    else:
        assert os.listdir(writer["out"]) == []


def test_unwritable_directory_names_the_target(writer):
    target = os.path.join(str(writer["out"]), "missing-dir", os.path.basename(writer["target"]))
    with pytest.raises(RuntimeError, match=_error_pattern(writer["prefix"], target)) as info:
        writer["prepare"](writer["inputs"], 1, 16)(target)
    assert ".tmp" not in str(info.value)


@pytest.mark.parametrize("name", ["io.write_h5sam", "SAMScan.to_h5sam"])
def test_deferred_scan_keeps_reading_the_file_it_opened(tmp_path, name):
    target = str(tmp_path / "scan.h5sam")
    prepare = WRITERS[name][2]
    prepare(tmp_path, 1, 16)(target)
    deferred = sx.SAMScan(target, mmap=True)
    prepare(tmp_path, 2, 16)(target)  # replaces the file under the open scan
    deferred.load()
    np.testing.assert_array_equal(deferred.data, _scan(1, 16).data)
    np.testing.assert_array_equal(sx.io.read_h5sam(target)[0], _scan(2, 16).data)


def test_save_through_symbolic_link_updates_the_linked_file(tmp_path):
    real = tmp_path / "real.h5sam"
    link = tmp_path / "link.h5sam"
    _scan(1, 16).to_h5sam(str(real))
    link.symlink_to(real)
    _scan(2, 16).to_h5sam(str(link))
    assert link.is_symlink()
    np.testing.assert_array_equal(sx.io.read_h5sam(str(real))[0], _scan(2, 16).data)
    assert sorted(os.listdir(tmp_path)) == ["link.h5sam", "real.h5sam"]


# A path is a C string to the file system: an embedded NUL would end it there
# ("victim\0.h5sam" names "victim"). Every reader and writer refuses such a
# path before touching anything, as Python's open() does.
NUL_PATH_CALLS = {
    "io.write_h5sam": lambda d, s: sx.io.write_h5sam(
        f"{d}/victim\0.h5sam", s.data, s.header, s.samlabels
    ),
    "SAMScan.to_h5sam": lambda d, s: s.to_h5sam(f"{d}/victim\0.h5sam"),
    "SAMDataset.save": lambda d, s: sx.SAMDataset([s]).save(f"{d}/victim\0.h5samd"),
    "convert output": lambda d, s: sx.io.convert_h5sam_to_h5samd(
        [f"{d}/in.h5sam"], f"{d}/victim\0.h5samd"
    ),
    "convert input": lambda d, s: sx.io.convert_h5sam_to_h5samd(
        [f"{d}/victim\0.h5sam"], f"{d}/o.h5samd"
    ),
    "convert_from_paths": lambda d, s: sx.SAMDataset.convert_from_paths(
        [f"{d}/in.h5sam"], f"{d}/victim\0.h5samd"
    ),
    "io.read_h5sam": lambda d, s: sx.io.read_h5sam(f"{d}/victim\0.h5sam"),
    "SAMScan": lambda d, s: sx.SAMScan(f"{d}/victim\0.h5sam"),
    "SAMScan mmap": lambda d, s: sx.SAMScan.from_file(f"{d}/victim\0.h5sam", mmap=True),
    "_load_file": lambda d, s: s._load_file(f"{d}/victim\0.h5sam"),
    "io.read_h5samd": lambda d, s: sx.io.read_h5samd(f"{d}/victim\0.h5samd"),
    "SAMDataset.load": lambda d, s: sx.SAMDataset.load(f"{d}/victim\0.h5samd"),
}


@pytest.mark.parametrize("call", NUL_PATH_CALLS)
def test_path_with_nul_is_refused_before_touching_files(tmp_path, call):
    scan = _scan(1, 16)
    scan.to_h5sam(str(tmp_path / "in.h5sam"))
    (tmp_path / "victim").write_bytes(b"keep")
    with pytest.raises(ValueError, match=r"^embedded null byte in (path|output_path|input_paths)$"):
        NUL_PATH_CALLS[call](tmp_path, scan)
    assert (tmp_path / "victim").read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["in.h5sam", "victim"]


# Header text is stored as C strings (attribute values and names): a NUL would
# cut it on the way ('ec\0ho' came back as 'ec'), so saving refuses it.
@pytest.mark.parametrize(
    "field, value, message",
    [
        ("mode", "ec\0ho", "header field 'mode' contains a NUL character"),
        ("transducer_in", "\0", "header field 'transducer_in' contains a NUL character"),
        ("transducer_through", "a\0", "header field 'transducer_through' contains a NUL character"),
        ("cellid", "c\0", "header field 'cellid' contains a NUL character"),
        ("extra", {"note": "x\0y"}, "header extra 'note' contains a NUL character"),
        ("extra", {"k\0x": 1}, "header extra key 'k\\x00x' contains a NUL character"),
        ("extra", {"note": "x y", "k": 1.5}, None),
        ("mode", "écho\t", None),
    ],
)
@pytest.mark.parametrize("save", ["io.write_h5sam", "SAMScan.to_h5sam"])
def test_header_text_with_nul_is_refused_at_save(tmp_path, save, field, value, message):
    scan = _scan(1, 16)
    header = scan.header
    setattr(header, field, value)
    target = str(tmp_path / "h.h5sam")
    write = (
        (lambda: sx.io.write_h5sam(target, scan.data, header, scan.samlabels))
        if save == "io.write_h5sam"
        else (lambda: (setattr(scan, "header", header), scan.to_h5sam(target)))
    )
    if message is None:
        write()
        assert sx.io.read_h5sam(target)[1] == header
        return
    with pytest.raises(ValueError) as info:
        write()
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- fault injection

# A child process prepares a save far larger than its file-size limit, then runs it
# with SIGXFSZ ignored, so every write beyond the limit fails with EFBIG part-way.
CHILD = """
import json, resource, signal, sys, pathlib
sys.path.insert(0, {tests!r})
import test_safe_save as t
prepare = t.WRITERS[{name!r}][2]
write = prepare(pathlib.Path({inputs!r}), 2, 4096)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
try:
    write({target!r})
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def test_save_failing_part_way_on_file_size_limit(writer):
    target = writer["target"]
    writer["prepare"](writer["inputs"], 1, 16)(target)
    before = open(target, "rb").read()
    limit = 64 * 1024  # the new file needs about 128 KiB (32 rows of 4096 random samples)
    code = CHILD.format(
        tests=TESTS_DIR,
        name=writer["name"],
        inputs=str(writer["inputs"]),
        limit=limit,
        target=target,
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120
    )
    assert child.returncode == 0, child.stderr
    kind, message = json.loads(child.stdout)
    assert kind == "RuntimeError"
    assert re.match(_error_pattern(writer["prefix"], target), message), message
    assert open(target, "rb").read() == before
    assert os.listdir(writer["out"]) == [os.path.basename(target)]


# A writer that stops while its temporary file exists: "native" saves a dataset and
# waits inside its progress callback, "python" waits inside the package's own
# replacing writer (that of the PNG pictures).
_HOLDING_WRITER = r"""
import glob, os, sys, time
target = sys.argv[2]
stem = os.path.join(os.path.dirname(target), "." + os.path.basename(target) + ".tmp-")
before = set(glob.glob(glob.escape(stem) + "*"))

def hold(*_):
    if set(glob.glob(glob.escape(stem) + "*")) - before:  # this writer's own file exists
        print("writing", flush=True)
        time.sleep(600)

if sys.argv[1] == "native":
    import _sonivex as sx
    from scan_helpers import make_scan
    sx.SAMDataset([make_scan(nlines=4, cols=8, scanlen=16)]).save(target, progress=hold)
else:
    from sonivex._files import write_replacing
    with write_replacing(target) as f:
        f.write(b"partial")
        hold()
"""


def _start_holding_writer(kind, target):
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [TESTS_DIR] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    )
    child = subprocess.Popen(
        [sys.executable, "-c", _HOLDING_WRITER, kind, str(target)], stdout=subprocess.PIPE, env=env
    )
    import select

    ready, _, _ = select.select([child.stdout], [], [], 60)
    assert ready and child.stdout.readline() == b"writing\n", "the writer did not start"
    return child


def _temporaries(directory):
    return {p.name for p in directory.iterdir() if ".tmp-" in p.name}


def _write(kind, target):
    if kind == "native":
        sx.SAMDataset([_scan(1, 16)]).save(str(target))
        assert sx.SAMDataset.load(str(target)).X.shape == (32, 16)
    else:
        from sonivex.cli.png import write_png

        write_png(str(target), np.zeros((2, 2, 3), np.uint8))
        assert target.read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize(
    "kind, other",
    [("native", "native"), ("python", "python"), ("native", "python"), ("python", "native")],
)
def test_temporaries_of_killed_writers_are_removed_by_the_next_write(tmp_path, kind, other):
    """A writer killed mid-write leaves its temporary file; the next write of the same
    target (by either kind of writer) removes it, but never a live writer's."""
    target = tmp_path / "t.h5samd"
    killed = _start_holding_writer(kind, target)
    killed.kill()
    killed.wait()
    stale = _temporaries(tmp_path)
    assert len(stale) == 1 and not target.exists()
    live = _start_holding_writer(other, target)
    try:
        held = _temporaries(tmp_path)
        assert len(held) == 1 and not held & stale  # the live writer removed the stale file
        _write(kind, target)
        assert _temporaries(tmp_path) == held  # a live writer's file is left alone
    finally:
        live.kill()
        live.wait()
    _write(other, target)
    assert not _temporaries(tmp_path)
