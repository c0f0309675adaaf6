"""``sonivex preprocess`` and ``sonivex merge``: the files they write, their parameters, Ctrl-C."""


import pytest

import sonivex as sx
from sonivex.cli.preprocess import parse_params

from ..conftest import FILE_STRATEGIES, file_contents, make_scan
from .conftest import check_ctrl_c_keeps_the_old_output


@pytest.fixture
def pooled(tmp_path):
    path = tmp_path / "pooled.h5samd"
    sx.convert([_scan(tmp_path, k, scanlen) for k, scanlen in enumerate([64, 48])], path)
    return path


def _scan(directory, seed, scanlen, **kw):
    path = directory / f"s{seed}.h5sam"
    make_scan(3, 4, scanlen, seed=seed, **kw).save(path)
    return path


def _as_options(params):
    return [word for name, value in params.items() for word in ("-p", f"{name}={value!r}"
                                                                .replace("'", ""))]


@pytest.mark.parametrize("strategy, params", FILE_STRATEGIES)
def test_preprocess_writes_what_preprocess_file_writes(sonivex, pooled, tmp_path, strategy,
                                                       params):
    out, ref = tmp_path / "out.h5samd", tmp_path / "ref.h5samd"
    result = sonivex("preprocess", pooled, out, "--strategy", strategy, *_as_options(params))
    assert result.exit_code == 0 and result.stderr == "", result.stderr
    assert result.stdout.startswith(f"wrote {out}: 24 A-scans after {strategy}, ")
    sx.preprocess_file(pooled, ref, strategy, **params)
    ours, theirs = file_contents(out), file_contents(ref)
    assert ours.keys() == theirs.keys()
    for name in ours:
        assert (ours[name] == theirs[name]).all(), name


@pytest.mark.parametrize("items, expected", [
    (("kernel_size=5", "mode=zscore"), {"kernel_size": 5, "mode": "zscore"}),
    (("fs_hz=200e6", "low_hz = 2.5e7", "end=None"), {"fs_hz": 200e6, "low_hz": 25e6, "end": None}),
    ((), {}),
])
def test_params_are_numbers_none_or_text(items, expected):
    got = parse_params(items)
    assert got == expected and [type(v) for v in got.values()] == [type(v) for v in
                                                                   expected.values()]


@pytest.mark.parametrize("args, status, words", [
    (["-s", "medfilt", "-p", "kernel_size"], 2, ["'kernel_size' is not NAME=VALUE"]),
    (["-s", "medfilt", "-p", "kernel_size=3", "-p", "kernel_size=5"], 2, ["given twice"]),
    (["-s", "medfilt", "-p", "width=3"], 1, ["takes kernel_size; unexpected width"]),
    (["-s", "bandpass", "-p", "low_hz=1e6", "-p", "cutoff_hz=2e6"], 1, ["unexpected cutoff_hz"]),
    (["-s", "medfilt", "-p", "kernel_size=4"], 1, ["kernel_size must be odd, got 4"]),
    (["-s", "sharpen"], 2, ["'sharpen' is not one of"]),
    ([], 2, ["Missing option '-s' / '--strategy'"]),
])
def test_preprocess_errors_are_one_line_and_write_nothing(sonivex, pooled, tmp_path, args,
                                                          status, words):
    result = sonivex("preprocess", pooled, tmp_path / "out.h5samd", *args)
    assert result.exit_code == status and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex preprocess") and all(w in line for w in words), line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pooled.h5samd", "s0.h5sam", "s1.h5sam"]


def test_merge_of_shards_writes_what_converting_everything_writes(sonivex, tmp_path):
    scans = [_scan(tmp_path, k, scanlen, labelled=k != 2)
             for k, scanlen in enumerate([64, 48, 80, 32])]
    shards = tmp_path / "shards"
    shards.mkdir()
    sx.convert(scans[:3], shards / "a.h5samd", pad_value=-1.0)
    sx.convert(scans[3:], shards / "b.h5samd", pad_value=-1.0)
    sx.convert(scans, tmp_path / "all.h5samd", pad_value=-1.0)
    out = tmp_path / "merged.h5samd"
    result = sonivex("merge", shards, "-o", out, "--pad-value", "-1")  # a directory: sorted
    assert result.exit_code == 0 and result.stderr == "", result.stderr
    assert result.stdout.startswith(f"wrote {out}: 2 files, 4 cubes, 48 A-scans, ")
    ours, theirs = file_contents(out), file_contents(tmp_path / "all.h5samd")
    assert ours.keys() == theirs.keys()
    for name in ours:
        assert (ours[name] == theirs[name]).all(), name

    result = sonivex("merge", shards / "b.h5samd", shards / "a.h5samd", "-o", out, "--supervised")
    assert result.exit_code == 1
    assert result.stderr.startswith("sonivex merge: error: ") and "unlabeled" in result.stderr
    result = sonivex("merge", tmp_path / "nothing", "-o", out)
    assert result.exit_code == 1 and "No such file" in result.stderr


@pytest.fixture(scope="module")
def large_dataset(tmp_path_factory):
    """128 MiB of X: several seconds of a wide median filter on two cores."""
    d = tmp_path_factory.mktemp("large")
    scan = make_scan(128, 128, 1024, seed=1, starts=False)
    scan.save(d / "s.h5sam")
    sx.convert([d / "s.h5sam", d / "s.h5sam"], d / "big.h5samd")
    return d / "big.h5samd"


@pytest.mark.parametrize("command", ["preprocess", "merge"])
def test_ctrl_c_stops_within_a_second_and_leaves_the_old_output(large_dataset, tmp_path, command):
    target = tmp_path / "out.h5samd"
    args = ([large_dataset, target, "-s", "medfilt", "-p", "kernel_size=63"]
            if command == "preprocess" else [large_dataset] * 3 + ["-o", target])
    check_ctrl_c_keeps_the_old_output(command, args, target, settle=0.2)
