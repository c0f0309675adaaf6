"""Fuzzes the file readers: io.read_h5sam, the eager scan load, the deferred scan load
(SAMScan(path, mmap=True) then load()) and io.read_h5samd.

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

import _sonivex as sx

instrument = atheris.instrument_func if atheris else (lambda f: f)

KINDS = ("read_h5sam", "scan_eager", "scan_deferred", "read_h5samd")
# Documented error types of the readers and of the accessors the harness calls
# on their results (IndexError: cube bookkeeping of a dataset file that does
# not fit its matrix; UnicodeDecodeError, a ValueError: a string attribute that
# is not UTF-8, when it is handed to Python).
EXPECTED = (RuntimeError, ValueError, OverflowError, MemoryError, IndexError)

_dir = tempfile.mkdtemp(prefix="sonivex-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
_paths = {k: os.path.join(_dir, "input.h5samd" if k == "read_h5samd" else "input.h5sam") for k in KINDS}
_stats_path = os.environ.get("SONIVEX_FUZZ_STATS")
_counts = {k: {"runs": 0, "results": 0, "errors": 0} for k in KINDS}
_started = time.monotonic()
_last_dump = 0.0


def _dump_stats(force=False):
    global _last_dump
    now = time.monotonic()
    if not _stats_path or (not force and now - _last_dump < 5.0):
        return
    _last_dump = now
    with open(_stats_path + ".tmp", "w") as f:
        json.dump({"seconds": round(now - _started, 1), "kinds": _counts}, f, indent=1)
    os.replace(_stats_path + ".tmp", _stats_path)


@instrument
def _touch_header(h):
    h.to_json()
    h.json_str()
    h.time(0, min(h.scanlen, 4)) if 0 < h.scanlen < 1 << 20 and h.samplerate > 0 else None
    return (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution, h.mode,
            h.cellid, dict(h.extra))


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
    s.starts
    if s.data.size:
        s.image("max")
        s.image("power")
        s[0]
        s.time(0)
    return int(s.data.sum())


@instrument
def _touch_dataset(ds):
    ds.X.sum()
    ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised
    for m in (ds.Z, ds.V):
        if m is not None:
            m.sum()
    if ds.labels is not None:
        _touch_labels(ds.labels)
    ds.spatial
    for k in range(min(len(ds.cube_shapes), 2)):
        ds.get_cube_X(k)
        if ds.labels is not None:
            ds.get_cube_labels(k)


@instrument
def _classify(message):
    # Distinct outcomes take distinct branches, which the coverage-guided
    # engine sees as new features and so keeps inputs that reach new errors.
    for word in ("2-D", "string", "overflow", "mismatch", "Labels", "label", "names", "healthy",
                 "starts", "cube", "columns", "extension", "unable to open", "signature",
                 "object header", "B-tree", "heap", "chunk", "filter", "datatype", "dataspace",
                 "attribute", "truncated", "address", "checksum", "inflate", "conversion",
                 "utf-8", "decode", "memory", "H5", "read"):
        if word in message:
            return word
    return ""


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
        else:
            _touch_dataset(sx.io.read_h5samd(path))
        counts["results"] += 1
    except EXPECTED as e:
        counts["errors"] += 1
        _classify(str(e))
    _dump_stats()


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
