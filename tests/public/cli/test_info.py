"""``sonivex info``: tables and JSON that agree with the files (h5py as the oracle for storage)."""

import json
import os

import h5py
import numpy as np
import pytest

import sonivex as sx

from ..conftest import make_header, make_scan

# What a file may hold in its header strings, class names, extra entries and
# its own name: a clear-screen and a set-title sequence, a C1 control (CSI), a
# bidi override, tab, newline, DEL and Rich markup.
HOSTILE = "a\x1b[2J\x1b]0;title\x07\x9b\u202e[bold red]b\tc\nd\x7f"
HOSTILE_SHOWN = r"a\x1b[2J\x1b]0;title\x07\x9b\u202e[bold red]b\tc\nd\x7f"


def hostile_scan(directory, suffix="", **header):
    """Saves a 3 x 4 scan named HOSTILE + suffix whose mode, transducers, cell, class 1 and an
    extra entry (key and value) are HOSTILE; returns its path."""
    path = directory / f"{HOSTILE}{suffix}.h5sam"
    extra = {HOSTILE: HOSTILE, **header.pop("extra", {})}
    data = np.arange(12 * 32, dtype=np.int8).reshape(12, 32)
    labels = sx.Labels(np.arange(12) % 3 - 1, ["healthy", HOSTILE])
    header = make_header(
        3,
        4,
        32,
        mode=HOSTILE,
        transducer_in=HOSTILE,
        transducer_through=HOSTILE,
        cellid=HOSTILE,
        extra=extra,
        **header,
    )
    sx.Scan(data, header, labels=labels).save(path)
    return path


@pytest.fixture
def files(tmp_path):
    scan = tmp_path / "part.h5sam"
    make_scan(6, 5, 96, seed=3, extra={"operator": "kim"}).save(scan)
    make_scan(2, 3, 40, seed=4).save(tmp_path / "other.h5sam")
    dataset = tmp_path / "pooled.h5samd"
    sx.convert([scan, tmp_path / "other.h5sam"], dataset, pad_value=0.5)
    return scan, dataset


def test_scan_table_shows_the_header_with_units_labels_and_storage(sonivex, files):
    result = sonivex("info", files[0])
    assert result.exit_code == 0 and result.stderr == ""
    for words in [
        "6 lines x 5 columns = 30 A-scans",
        "96 (int8)",
        "100 MHz (10 ns per sample)",
        "100 .. 1060 ns (tzero 100 ns)",
        "25 um per pixel; area 0.15 x 0.125 mm",
        "extra: operator",
        "kim",
        "unlabeled 10, healthy 10, crack 10",
        "30 x 96 int8, chunks of 30 x 96, deflate 3",
        "on disk",
        "in memory",
    ]:
        assert words in result.stdout, words


def test_json_agrees_with_the_files(sonivex, files):
    scan_path, dataset_path = files
    result = sonivex("info", "--json", scan_path, dataset_path)
    assert result.exit_code == 0
    scan_info, dataset_info = json.loads(result.stdout)
    scan = sx.open_scan(scan_path)
    assert scan_info["grid"] == {"nlines": 6, "cols": 5, "ascans": 30}
    assert scan_info["samples_per_ascan"] == 96 and scan_info["sample_rate_mhz"] == 100.0
    assert scan_info["labels"] == scan.labels.class_counts()
    assert scan_info["extra"] == {"operator": "kim"} and scan_info["starts"] is True
    assert "non_finite" not in scan_info and "non_finite" not in dataset_info
    assert scan_info["size"] == {
        "on_disk_bytes": os.path.getsize(scan_path),
        "in_memory_bytes": 30 * 96 + 30 + 4 * 30,
    }

    ds = sx.open_dataset(dataset_path, lazy=False)
    assert dataset_info["ascans"] == 36 and dataset_info["samples_per_ascan"] == 96
    assert [(c["nlines"], c["cols"], c["samples_per_ascan"]) for c in dataset_info["cubes"]] == [
        (6, 5, 96),
        (2, 3, 40),
    ]
    assert dataset_info["labels"] == ds.labels.class_counts()
    assert dataset_info["features"] == {"Z": None, "V": None}

    for info, path, name in [(scan_info, scan_path, "data"), (dataset_info, dataset_path, "X")]:
        (entry,) = info["storage"]
        with h5py.File(path, "r") as f:
            d = f[name]
            assert entry["name"] == name and tuple(entry["shape"]) == d.shape
            assert tuple(entry["chunks"]) == d.chunks
            # HDF5's deflate filter is h5py's "gzip"
            assert d.compression == "gzip"
            assert entry["compression"] == [f"deflate {d.compression_opts}"]
            assert entry["stored_bytes"] == d.id.get_storage_size()
            assert entry["memory_bytes"] == d.size * (1 if name == "data" else 4)


def test_a_bad_file_among_good_ones_is_reported_after_the_others(sonivex, files, tmp_path):
    result = sonivex("info", files[0], tmp_path / "missing.h5sam", files[1])
    assert result.exit_code == 1
    assert "30 A-scans" in result.stdout and ".h5samd dataset" in result.stdout
    assert result.stderr.splitlines() == [
        f"sonivex info: error: No such file or directory: {tmp_path / 'missing.h5sam'}"
    ]


def _refuse(constant):
    raise ValueError(f"{constant} is not JSON")


def test_json_is_strict_and_keeps_the_strings_of_the_file(sonivex, tmp_path):
    scan = hostile_scan(
        tmp_path,
        resolution_um=float("nan"),
        extra={"gain/dB": float("inf"), "offsets": [1.5, float("-inf")]},
    )
    dataset = tmp_path / "pooled.h5samd"
    sx.convert([scan], dataset)
    result = sonivex("info", "--json", scan, dataset)
    assert result.exit_code == 0 and result.stdout.isascii()
    scan_info, dataset_info = json.loads(result.stdout, parse_constant=_refuse)

    assert scan_info["path"] == str(scan)
    assert [scan_info[k] for k in ("mode", "transducer_in", "transducer_through", "cellid")] == [
        HOSTILE
    ] * 4
    assert scan_info["labels"] == {"unlabeled": 4, "healthy": 4, HOSTILE: 4}
    assert scan_info["extra"] == {HOSTILE: HOSTILE, "gain/dB": None, "offsets": [1.5, None]}
    assert scan_info["resolution_um"] is None and scan_info["area_mm"] == [None, None]
    assert scan_info["non_finite"] == {
        "/resolution_um": "NaN",
        "/area_mm/0": "NaN",
        "/area_mm/1": "NaN",
        "/extra/gain~1dB": "Infinity",
        "/extra/offsets/1": "-Infinity",
    }
    assert dataset_info["labels"] == scan_info["labels"]
    assert dataset_info["cubes"][0]["resolution_um"] is None
    assert dataset_info["non_finite"] == {"/cubes/0/resolution_um": "NaN"}


def test_long_strings_are_cut_with_their_length_in_the_table(sonivex, tmp_path):
    """A string of megabytes from a file is cut in the table (whose layout would take
    minutes) and given whole in the JSON."""
    path = tmp_path / "long.h5sam"
    notes = "x" * (16 << 20)
    sx.Scan(
        np.zeros((4, 8), np.int8),
        sx.Header(nlines=2, cols=2, scanlen=8, sample_rate_mhz=100.0, extra={"notes": notes}),
    ).save(path)
    from click.testing import CliRunner

    from sonivex.cli.app import app

    result = CliRunner().invoke(app, ["info", str(path)], env={"COLUMNS": "400"})
    assert result.exit_code == 0
    assert "xxx... (16,777,216 characters)" in result.stdout and len(result.stdout) < 10_000
    result = sonivex("info", path, "--json")
    assert json.loads(result.stdout)[0]["extra"]["notes"] == notes
