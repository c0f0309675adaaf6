"""``sonivex convert``: inputs, options, warnings, the bar, and Ctrl-C on a real conversion."""

import json
import os
import shutil

import numpy as np
import pytest

import sonivex as sx

from ..conftest import make_scan
from .conftest import check_ctrl_c_keeps_the_old_output


@pytest.fixture
def scans(tmp_path):
    d = tmp_path / "scans"
    d.mkdir()
    for k, scanlen in enumerate([64, 48, 80]):
        make_scan(3, 4, scanlen, seed=k).save(d / f"c{k}.h5sam")
    (d / "notes.txt").write_text("not a scan")
    (d / "sub.h5sam").mkdir()  # a directory, however it is named
    return d


def test_directories_and_patterns_expand_to_sorted_scan_files(sonivex, scans, tmp_path):
    out = tmp_path / "all.h5samd"
    result = sonivex("convert", scans, "-o", out)
    assert result.exit_code == 0 and result.stderr == ""
    assert result.stdout.startswith(f"wrote {out}: 3 scans, 36 A-scans")
    sx.convert(sorted(scans.glob("c*.h5sam")), tmp_path / "ref.h5samd")
    ours, ref = (
        sx.open_dataset(out, lazy=False),
        sx.open_dataset(tmp_path / "ref.h5samd", lazy=False),
    )
    np.testing.assert_array_equal(ours.X, ref.X)
    assert ours.scan_lengths == [64, 48, 80]

    # A quoted pattern, then a file: in that order.
    result = sonivex("convert", scans / "c[12].h5sam", scans / "c0.h5sam", "-o", out)
    assert result.exit_code == 0
    assert sx.open_dataset(out, lazy=False).scan_lengths == [48, 80, 64]


def test_options_reach_the_converter(sonivex, scans, tmp_path):
    out = tmp_path / "o.h5samd"
    assert sonivex("convert", scans, "-o", out, "--pad-value", "7", "--unsupervised").exit_code == 0
    ds = sx.open_dataset(out, lazy=False)
    assert ds.unsupervised and ds.labels is None
    assert (ds.cube_X(1)[..., 48:] == 7).all()

    make_scan(3, 4, 64, labelled=False).save(tmp_path / "plain.h5sam")
    result = sonivex("convert", tmp_path / "plain.h5sam", "-o", out, "--supervised")
    assert result.exit_code == 1 and len(result.stderr.splitlines()) == 1
    assert "unlabeled but dataset is supervised" in result.stderr


def test_warnings_are_one_line_each(sonivex, tmp_path):
    make_scan(3, 4, 64, sample_rate_mhz=100.0).save(tmp_path / "a.h5sam")
    make_scan(3, 4, 64, sample_rate_mhz=200.0).save(tmp_path / "b.h5sam")
    result = sonivex(
        "convert", tmp_path / "a.h5sam", tmp_path / "b.h5sam", "-o", tmp_path / "o.h5samd"
    )
    assert result.exit_code == 0
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex convert: warning: pooling scans with different sample rates")


def test_the_bar_shows_files_rate_and_time_left(sonivex, scans, tmp_path, monkeypatch):
    # Rich draws bars only on an interactive terminal; these variables say it is one.
    monkeypatch.setenv("TTY_INTERACTIVE", "1")
    monkeypatch.setenv("TTY_COMPATIBLE", "1")
    result = sonivex("convert", scans, "-o", tmp_path / "o.h5samd")
    assert result.exit_code == 0
    final = result.stderr.split("\r")[-1]
    assert "converting" in final and "3/3 files" in final and "/s" in final and "0:00:00" in final


@pytest.fixture(scope="module")
def large_scans(tmp_path_factory):
    """8 scans of 16 MiB of samples: several seconds of conversion on two cores."""
    d = tmp_path_factory.mktemp("large")
    make_scan(128, 128, 1024, seed=1, starts=False).save(d / "s0.h5sam")
    for k in range(1, 8):
        shutil.copy(d / "s0.h5sam", d / f"s{k}.h5sam")
    return d


@pytest.mark.parametrize("quiet", [False, True], ids=["with-bar", "quiet"])
def test_ctrl_c_stops_a_conversion_within_a_second(large_scans, tmp_path, quiet):
    target = tmp_path / "out.h5samd"
    check_ctrl_c_keeps_the_old_output(
        "convert", [large_scans, "-o", target, *(["-q"] if quiet else [])], target
    )


def test_a_scan_becomes_a_zarr_store_that_info_reads(sonivex, scans, tmp_path):
    import xarray as xr

    source, store = scans / "c2.h5sam", tmp_path / "part.zarr"
    for args in [(source, store), (source, "-o", store)]:
        result = sonivex("convert", *args)
        assert result.exit_code == 0 and result.stderr == "", result.stderr
        assert result.stdout.startswith(f"wrote {store}: 12 A-scans, ")
    expected = xr.open_dataset(source, engine="sonivex").load()
    xr.testing.assert_identical(xr.open_zarr(store).load(), expected)

    ours, theirs = (json.loads(sonivex("info", "--json", p).stdout)[0] for p in (store, source))
    for key in ("path", "storage", "size"):
        ours.pop(key), theirs.pop(key)
    assert ours == theirs
    table = " ".join(sonivex("info", store).stdout.split())
    assert "Zarr store of a scan" in table and "shards of 3 x 4 x 80" in table


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["c0.h5sam", "c1.h5sam", "out.zarr"], "a Zarr store holds one scan; 2 inputs given"),
        (["c0.h5sam", "out.zarr", "--pad-value", "3"], "--pad-value applies to .h5samd"),
        (["c0.h5sam", "-o", "out.zarr", "--unsupervised"], "--unsupervised applies to .h5samd"),
        (["c0.h5sam"], "Missing option '-o'"),
    ],
)
def test_zarr_output_refuses_what_it_cannot_hold(sonivex, scans, args, message, monkeypatch):
    monkeypatch.chdir(scans)
    result = sonivex("convert", *args)
    assert result.exit_code in (1, 2) and message in result.stderr
    assert not (scans / "out.zarr").exists()


def test_ctrl_c_leaves_the_previous_store(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    from sonivex.zarr_store import write_zarr

    from ..conftest import write_pooled_scan

    big = write_pooled_scan(tmp_path / "big.h5sam", 256, 256, 2048)  # 128 MiB: 8 shards
    store = tmp_path / "part.zarr"
    make_scan(2, 3, 16).save(tmp_path / "small.h5sam")
    write_zarr(tmp_path / "small.h5sam", store)
    before = sorted(p.relative_to(store) for p in store.rglob("*"))
    env = {**os.environ, "TTY_INTERACTIVE": "1", "TTY_COMPATIBLE": "1"}
    child = subprocess.Popen(
        [sys.executable, "-m", "sonivex", "convert", big, store],
        stderr=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        deadline = time.monotonic() + 60
        while not list(tmp_path.glob(".part.zarr.tmp-*/samples")) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        assert child.poll() is None, "the command ended before it could be interrupted"
        signalled = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
        elapsed = time.monotonic() - signalled
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 130, stderr
    assert elapsed < (3.0 if os.environ.get("SONIVEX_SANITIZE") else 1.0), elapsed
    assert stderr.rstrip().endswith(f"error: interrupted; {store} was left as it was")
    assert sorted(p.relative_to(store) for p in store.rglob("*")) == before
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
