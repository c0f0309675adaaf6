"""sonivex.examples (the example files made on demand), and examples/quickstart.py, the
end-to-end demo of ./run demo, run as a user runs it."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sonivex as sx

from .conftest import make_scan

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


@pytest.fixture(autouse=True)
def cache(tmp_path, monkeypatch):
    """An empty cache of example files for each test."""
    folder = tmp_path / "cache"
    monkeypatch.setenv(sx.examples.CACHE_VARIABLE, str(folder))
    return folder


def _tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def test_the_part_opens_with_what_the_docs_describe(cache):
    path = sx.examples.part()
    assert path == cache / "part.h5sam"
    scan = sx.open_scan(path)
    assert (scan.shape, scan.scanlen, scan.sample_rate_mhz, scan.tzero_ns) == (
        (64, 96),
        384,
        500.0,
        1200,
    )
    assert scan.labels.names == sx.examples.LABEL_NAMES
    assert set(scan.labels.class_counts()) == {"healthy", "delamination", "void"}
    # The surface echo is positive, a delamination's echo inverted against it.
    surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1500))
    images = scan.cscans(sx.Gate(60, 320, follow=surface), ["polarity"], threshold=30)
    delaminated = scan.labels.mask("delamination").reshape(scan.shape)
    assert (images["polarity"][delaminated] == -1).mean() > 0.9
    data, header, labels = sx.examples.synthesize(64, 96, 384, seed=1, defects=4)
    assert np.array_equal(scan.read_rows(slice(None)), data)
    assert scan.header == header and np.array_equal(scan.labels.values, labels.values)


def test_the_dataset_opens_as_its_parts_converted(cache):
    path = sx.examples.dataset()
    assert path == cache / "pooled.h5samd"
    assert _tree(cache) == ["pooled.h5samd"]  # the parts it was made from are gone
    with sx.open_dataset(path, lazy=True) as ds:
        assert (len(ds), ds.n_cubes, ds.cube_shapes, ds.maxlen) == (6144, 4, [(32, 48)] * 4, 384)
        assert ds.labels.names == sx.examples.LABEL_NAMES
        assert ds.sample_rate_mhz == 500.0
        seeds = [h.extra["seed"] for h in ds.cube_headers]
        first = ds.cube_X(0)
    assert seeds == [10, 11, 12, 13]
    data, _, _ = sx.examples.synthesize(32, 48, 384, seed=10, defects=5)
    assert np.array_equal(first.reshape(data.shape), data.astype(np.float32))


@pytest.mark.parametrize("make", [sx.examples.part, sx.examples.dataset], ids=["part", "dataset"])
def test_the_same_call_gives_the_same_bytes_and_reuses_its_file(make, tmp_path):
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir()
    second.mkdir()
    a, b = make(first), make(second)
    assert a.name == b.name and a.read_bytes() == b.read_bytes()
    before = os.stat(a)
    assert make(first) == a
    after = os.stat(a)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)  # not rewritten
    assert _tree(first) == [a.name]


def test_parameters_name_their_own_files(tmp_path):
    default = sx.examples.part(tmp_path)
    other = sx.examples.part(tmp_path, seed=2)
    assert other.name == "part-64x96x384-seed2-defects4-tilt0.03.h5sam"
    assert sx.examples.part(tmp_path, seed=1) == default  # the defaults, given
    assert default.read_bytes() != other.read_bytes()
    # An example file of other parameters under the name asked for is made again.
    named = sx.examples.part(tmp_path, name="mine.h5sam", nlines=8, cols=8)
    assert sx.examples.part(tmp_path, name="mine.h5sam", nlines=8, cols=9) == named
    assert sx.open_scan(named).shape == (8, 9)


def test_a_file_of_the_users_is_never_replaced_and_the_caches_is(tmp_path, cache):
    theirs = tmp_path / "part.h5sam"
    make_scan().save(theirs)
    notes = tmp_path / "pooled.h5samd"
    notes.write_bytes(b"not a dataset")
    kept = theirs.read_bytes()
    for make in (sx.examples.part, sx.examples.dataset):
        with pytest.raises(FileExistsError, match="not an example file"):
            make(tmp_path)
    assert theirs.read_bytes() == kept and notes.read_bytes() == b"not a dataset"
    cache.mkdir()
    (cache / "part.h5sam").write_bytes(b"left by something else")
    assert sx.open_scan(sx.examples.part()).shape == (64, 96)


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        ({"name": "part.h5samd"}, ValueError),
        ({"name": "sub/part.h5sam"}, ValueError),
        ({"directory": "missing"}, NotADirectoryError),
    ],
)
def test_bad_targets_are_refused_before_anything_is_written(
    arguments, error, tmp_path, cache, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        sx.examples.part(**arguments)
    assert not cache.exists() or _tree(cache) == []


# The child makes an example file under a file-size limit it cannot stay within
# (SIGXFSZ ignored: the writes fail with EFBIG part-way).
CHILD = """
import json, resource, signal, sys
import sonivex as sx
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
try:
    getattr(sx.examples, sys.argv[1])()
    print(json.dumps(None))
except Exception as e:
    print(json.dumps(type(e).__name__))
"""


@pytest.mark.parametrize("what", ["part", "dataset"])
def test_a_write_failing_part_way_leaves_no_file(what, cache):
    cache.mkdir()
    name = {"part": "part.h5sam", "dataset": "pooled.h5samd"}[what]
    (cache / name).write_bytes(b"stale")  # replaced only by a complete file
    child = subprocess.run(
        [sys.executable, "-c", CHILD, what], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) is not None  # it failed
    assert _tree(cache) == [name] and (cache / name).read_bytes() == b"stale"


def test_quickstart_runs_and_saves_its_pictures():
    done = subprocess.run(
        [sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-5000:]
    out = QUICKSTART.parent / "out"
    for line in ("lazy scan: loaded=False", "split:", "saved"):
        assert line in done.stdout
    for picture in ("cscan.png", "dataset.png"):
        assert (out / picture).stat().st_size > 1000
