"""``sonivex preprocess`` and ``sonivex merge``: the files they write, their parameters, Ctrl-C."""

import pytest

import sonivex as sx
from sonivex.cli.preprocess import parse_params

from ..conftest import FILE_STRATEGIES, file_contents, make_scan, peak_rss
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
    return [
        word
        for name, value in params.items()
        for word in ("-p", f"{name}={value!r}".replace("'", ""))
    ]


@pytest.mark.parametrize("strategy, params", FILE_STRATEGIES)
def test_preprocess_writes_what_preprocess_file_writes(sonivex, pooled, tmp_path, strategy, params):
    out, ref = tmp_path / "out.h5samd", tmp_path / "ref.h5samd"
    result = sonivex("preprocess", pooled, out, "--strategy", strategy, *_as_options(params))
    assert result.exit_code == 0 and result.stderr == "", result.stderr
    assert result.stdout.startswith(f"wrote {out}: 24 A-scans after {strategy}, ")
    sx.preprocess_file(pooled, ref, strategy, **params)
    ours, theirs = file_contents(out), file_contents(ref)
    assert ours.keys() == theirs.keys()
    for name in ours:
        assert (ours[name] == theirs[name]).all(), name


@pytest.mark.parametrize(
    "items, expected",
    [
        (("kernel_size=5", "mode=zscore"), {"kernel_size": 5, "mode": "zscore"}),
        (
            ("fs_hz=200e6", "low_hz = 2.5e7", "end=None"),
            {"fs_hz": 200e6, "low_hz": 25e6, "end": None},
        ),
        ((), {}),
    ],
)
def test_params_are_numbers_none_or_text(items, expected):
    got = parse_params(items)
    assert got == expected and [type(v) for v in got.values()] == [
        type(v) for v in expected.values()
    ]


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["-s", "medfilt", "-p", "kernel_size"], 2, ["'kernel_size' is not NAME=VALUE"]),
        (["-s", "medfilt", "-p", "kernel_size=3", "-p", "kernel_size=5"], 2, ["given twice"]),
        (["-s", "medfilt", "-p", "width=3"], 1, ["takes kernel_size; unexpected width"]),
        (
            ["-s", "bandpass", "-p", "low_hz=1e6", "-p", "cutoff_hz=2e6"],
            1,
            ["unexpected cutoff_hz"],
        ),
        (["-s", "medfilt", "-p", "kernel_size=4"], 1, ["kernel_size must be odd, got 4"]),
        (["-s", "sharpen"], 2, ["'sharpen' is not one of"]),
        ([], 2, ["Missing option '-s' / '--strategy'"]),
    ],
)
def test_preprocess_errors_are_one_line_and_write_nothing(
    sonivex, pooled, tmp_path, args, status, words
):
    result = sonivex("preprocess", pooled, tmp_path / "out.h5samd", *args)
    assert result.exit_code == status and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex preprocess") and all(w in line for w in words), line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pooled.h5samd", "s0.h5sam", "s1.h5sam"]


def test_merge_of_shards_writes_what_converting_everything_writes(sonivex, tmp_path):
    scans = [
        _scan(tmp_path, k, scanlen, labelled=k != 2) for k, scanlen in enumerate([64, 48, 80, 32])
    ]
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
    args = (
        [large_dataset, target, "-s", "medfilt", "-p", "kernel_size=63"]
        if command == "preprocess"
        else [large_dataset] * 3 + ["-o", target]
    )
    check_ctrl_c_keeps_the_old_output(command, args, target, settle=0.2)


@pytest.mark.slow
@pytest.mark.parametrize(
    "args",
    [
        [
            "image",
            "{f}",
            "-o",
            "{o}.png",
            "--labels",
            "--gate",
            "0",
            "600",
            "--follow",
            "40",
            "--kind",
            "peak",
        ],
        ["image", "{f}", "-o", "{o}.png", "--bare", "--slices", "4", "--gate", "100", "5000"],
        ["report", "{f}", "--gate", "100", "5000", "--kind", "power", "--threshold", "1e4"],
        ["bscan", "{f}", "--col", "100", "-o", "{o}.png"],
        ["info", "{f}"],
    ],
    ids=["image", "slices", "report", "bscan", "info"],
)
def test_commands_on_a_scan_hold_a_block_whatever_its_size(sized_scans, tmp_path, args):
    """Peak memory of each command for 24 and 96 MiB of samples (imports made and a first
    picture drawn before)."""
    code = """
        import os, tempfile
        import numpy as np, rich.console, rich.progress, rich.table
        from sonivex.cli import main
        from sonivex.cli import bscan, image, info, plot, report
        with tempfile.TemporaryDirectory() as d:  # matplotlib's fonts and caches, once
            plot.render(os.path.join(d, "w.png"), [plot.Panel(np.zeros((2, 2)), "")], title="",
                        colormap="gray", limits=(0, 1), colorbar_label="", extent=(0, 1, 1, 0),
                        axis_labels=("x", "y"), scale_unit="mm")
        reset_peak()
        try:
            main(sys.argv[1:])
        except SystemExit as e:
            assert e.code == 0, e.code
        """
    peaks = [
        peak_rss(code, *(a.format(f=path, o=tmp_path / f"out{k}") for a in args))
        for k, path in enumerate(sized_scans)
    ]
    # A block of samples, the images, and for a picture matplotlib's drawing (about 25 MiB at
    # 1024 x 768): two thirds of the larger scan's samples, and the same for both.
    assert peaks[1] < 64 << 20, peaks
    assert peaks[1] - peaks[0] < 8 << 20, peaks
