"""Fuzzes the file readers: io.read_h5sam, the eager scan load, the deferred scan load
(SAMScan(path, mmap=True) then load()), io.read_h5samd, the row reads of deferred
scans and lazy datasets, merge_datasets, preprocess_file and the screening walk
of check_file (io._screen_file).

An input is one byte selecting the reader (KINDS) followed by the file's bytes.
Every input must end in a valid result, which is then exercised, or in one of
the module's documented exceptions; anything else (another exception, a crash,
a hang, a sanitizer report) is a finding that libFuzzer saves and stops on.

Run through `./run fuzz [seconds]`, which builds the sanitizer build, makes the
seed corpus (make_corpus.py) and starts this script single-process; extra
arguments go to libFuzzer.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
import time

try:
    import atheris
except ImportError:  # the test suite replays inputs without the fuzzing engine
    atheris = None

import numpy as np

import _sonivex as sx

instrument = atheris.instrument_func if atheris else (lambda f: f)

# The selector byte modulo their number picks one; new readers are added at the
# end, so that the inputs kept so far keep their meaning.
KINDS = (
    "read_h5sam",
    "scan_eager",
    "scan_deferred",
    "read_h5samd",
    "scan_rows",
    "lazy_rows",
    "merge",
    "preprocess",
    "screen",
)
DATASET_KINDS = ("read_h5samd", "lazy_rows", "merge", "preprocess")
# Documented error types of the readers and of the accessors the harness calls
# on their results (IndexError: cube bookkeeping of a dataset file that does
# not fit its matrix; UnicodeDecodeError, a ValueError: a string attribute that
# is not UTF-8, when it is handed to Python).
EXPECTED = (RuntimeError, ValueError, OverflowError, MemoryError, IndexError)

_dir = tempfile.mkdtemp(
    prefix="sonivex-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None
)
_paths = {
    k: os.path.join(_dir, "input.h5samd" if k in DATASET_KINDS else "input.h5sam") for k in KINDS
}
_output = os.path.join(_dir, "output.h5samd")
_stats_path = os.environ.get("SONIVEX_FUZZ_STATS")
# Optional screening through a current HDF5 (the one bundled with h5py) in a
# child process (fuzz/screen_child.py). SONIVEX_FUZZ_SCREEN=hangs skips inputs
# the child does not finish within two seconds (HDF5 loops forever on some
# corrupt global heaps); =all also skips inputs the current HDF5 rejects,
# keeping a campaign on files HDF5 itself considers valid. Skipped inputs are
# counted as "screened". The default, none, passes every input on.
SCREEN = os.environ.get("SONIVEX_FUZZ_SCREEN", "none")
_counts = {k: {"runs": 0, "screened": 0, "results": 0, "errors": 0} for k in KINDS}
_seconds_before = 0.0  # of earlier runs that wrote the same stats file
if _stats_path and os.path.exists(_stats_path):
    with open(_stats_path) as f:
        _previous = json.load(f)
    _counts, _seconds_before = _previous["kinds"], _previous["seconds"]
_started = time.monotonic()
_last_dump = 0.0


def _dump_stats():
    global _last_dump
    now = time.monotonic()
    if not _stats_path or now - _last_dump < 0.1:
        return
    _last_dump = now
    with open(_stats_path + ".tmp", "w") as f:
        json.dump(
            {"seconds": round(_seconds_before + now - _started, 1), "kinds": _counts}, f, indent=1
        )
    os.replace(_stats_path + ".tmp", _stats_path)


@instrument
def _touch_header(h):
    h.to_json()
    h.json_str()
    h.time(0, min(h.scanlen, 4)) if 0 < h.scanlen < 1 << 20 and h.samplerate > 0 else None
    return (
        h.scanspline,
        h.nlines,
        h.scanlen,
        h.samplerate,
        h.tzero,
        h.resolution,
        h.mode,
        h.cellid,
        dict(h.extra),
    )


@instrument
def _touch_labels(labels):
    values = labels.labels
    labels.class_distribution()
    labels.verify_integrity()
    return int(values.sum()), list(labels.label_names)


@instrument
def _touch_scan(s):
    s.load()
    _touch_header(s.header)
    _touch_labels(s.samlabels)
    _ = s.starts
    if s.data.size:
        s.image("max")
        s.image("power")
        s[0]
        s.time(0)
    return int(s.data.sum())


@instrument
def _touch_dataset(ds):
    ds.X.sum()
    _ = ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised
    for m in (ds.Z, ds.V):
        if m is not None:
            m.sum()
    if ds.labels is not None:
        _touch_labels(ds.labels)
    _ = ds.spatial
    for k in range(min(len(ds.cube_shapes), 2)):
        ds.get_cube_X(k)
        if ds.labels is not None:
            ds.get_cube_labels(k)


# Blocks of rows read at four places of a matrix: a file may declare millions of
# rows in chunks of a few, which read correctly but take seconds.
_BLOCK_ROWS = 4096


def _block_starts(n):
    return sorted({0, n // 4, n // 2, max(0, n - _BLOCK_ROWS)})


@instrument
def _touch_scan_rows(path):
    # The row reads of a deferred scan: ranges, index lists, and every row block by block.
    s = sx.SAMScan(path, mmap=True)
    n = len(s)
    if n:
        s._read_rows(0, min(n, 3))
        s._take_rows(np.array(sorted({n - 1, 0, n // 2}), np.int64))
        for start in _block_starts(n):
            s._read_rows(start, min(n, start + _BLOCK_ROWS))
    return n


@instrument
def _touch_lazy_rows(path):
    # The row reads of a lazy dataset's matrices.
    for name in ("X", "Z", "V"):
        try:
            m = sx.io._MatrixFile(path, name, "float32")
        except RuntimeError as e:
            if name != "X" and "doesn't exist" in str(e):
                continue
            raise
        n = m.shape[0]
        if n:
            m.take(np.array(sorted({n - 1, 0, n // 2}), np.int64))
            for start in _block_starts(n):
                m.read(start, min(n, start + _BLOCK_ROWS))
        m.close()


@instrument
def _merged_and_preprocessed(path, kind):
    if kind == "merge":
        sx.io._merge_h5samd([path], _output)
    else:
        sx.io._preprocess_h5samd(path, _output, [("detrend", {})])
    # What was written reads back.
    sx.io.read_h5samd(_output).X.sum()
    os.unlink(_output)


@instrument
def _classify(message):
    # Distinct outcomes take distinct branches, which the coverage-guided
    # engine sees as new features and so keeps inputs that reach new errors.
    if "2-D" in message:
        return 1
    if "string dataset" in message:
        return 2
    if "overflow" in message:
        return 3
    if "mismatch" in message:
        return 4
    if "Labels" in message:
        return 5
    if "label" in message:
        return 6
    if "names" in message:
        return 7
    if "healthy" in message:
        return 8
    if "starts" in message:
        return 9
    if "cube" in message:
        return 10
    if "columns" in message:
        return 11
    if "extension" in message:
        return 12
    if "unable to open" in message:
        return 13
    if "signature" in message:
        return 14
    if "object header" in message:
        return 15
    if "B-tree" in message:
        return 16
    if "heap" in message:
        return 17
    if "chunk" in message:
        return 18
    if "filter" in message:
        return 19
    if "datatype" in message:
        return 20
    if "dataspace" in message:
        return 21
    if "attribute" in message:
        return 22
    if "truncated" in message:
        return 23
    if "address" in message:
        return 24
    if "checksum" in message:
        return 25
    if "inflate" in message:
        return 26
    if "conversion" in message:
        return 27
    if "utf-8" in message:
        return 28
    if "decode" in message:
        return 29
    if "memory" in message:
        return 30
    if "H5Dread" in message:
        return 31
    if "H5Fopen" in message:
        return 32
    if "H5Gopen" in message:
        return 33
    if "H5Dopen" in message:
        return 34
    if "H5Aread" in message:
        return 35
    if "layout" in message:
        return 36
    if "superblock" in message:
        return 37
    if "symbol table" in message:
        return 38
    if "EOF" in message:
        return 39
    if "not a" in message:
        return 40
    if "no such" in message:
        return 41
    if "unsupported" in message:
        return 42
    if "bad value" in message:
        return 43
    if "out of range" in message:
        return 44
    if "version" in message:
        return 45
    return 0


class _Screen:
    """A current HDF5 in a child process without sanitizers; a file it does not
    read within SCREEN_SECONDS (HDF5 loops forever on some corrupt heaps) is
    rejected and the child replaced."""

    SCREEN_SECONDS = 2.0

    def __init__(self):
        self.child = None

    def _start(self):
        import subprocess

        env = {
            k: v
            for k, v in os.environ.items()
            if k
            not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "PYTHONPATH")
        }
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "screen_child.py")
        self.child = subprocess.Popen(
            [sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env
        )

    def verdict(self, raw):
        """True: read cleanly; False: rejected; None: did not finish in time."""
        import select

        if self.child is None or self.child.poll() is not None:
            self._start()
        try:
            self.child.stdin.write(len(raw).to_bytes(8, "little") + raw)
            self.child.stdin.flush()
            ready, _, _ = select.select([self.child.stdout], [], [], self.SCREEN_SECONDS)
            if ready:
                return self.child.stdout.read(1) == b"1"
        except (BrokenPipeError, OSError):
            pass
        self.child.kill()
        self.child.wait()
        self.child = None
        return None


_screen = _Screen()


@instrument
def TestOneInput(data: bytes) -> None:
    if len(data) < 2:
        return
    kind = KINDS[data[0] % len(KINDS)]
    path = _paths[kind]
    with open(path, "wb") as f:
        f.write(data[1:])
    counts = _counts[kind]
    counts["runs"] += 1
    verdict = _screen.verdict(data[1:]) if SCREEN in ("hangs", "all") else True
    if verdict is None or (SCREEN == "all" and not verdict):
        counts["screened"] += 1
        _dump_stats()
        return
    try:
        if kind == "read_h5sam":
            matrix, header, labels, starts = sx.io.read_h5sam(path)
            matrix.sum()
            _touch_header(header)
            _touch_labels(labels)
            if starts is not None:
                starts.sum()
        elif kind == "scan_eager":
            _touch_scan(sx.SAMScan(path))
        elif kind == "scan_deferred":
            s = sx.SAMScan(path, mmap=True)
            len(s), s.loaded, s.shape
            _touch_scan(s)
        elif kind == "read_h5samd":
            _touch_dataset(sx.io.read_h5samd(path))
        elif kind == "scan_rows":
            _touch_scan_rows(path)
        elif kind == "lazy_rows":
            _touch_lazy_rows(path)
        elif kind in ("merge", "preprocess"):
            _merged_and_preprocessed(path, kind)
        else:
            sx.io._screen_file(path)
        counts["results"] += 1
    except EXPECTED as e:
        counts["errors"] += 1
        _classify(str(e))
    _dump_stats()


def main():
    # The label constructor's warning is printed on stdout, once per input.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
