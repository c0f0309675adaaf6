"""``sonivex info``: tables and JSON that agree with the files (h5py as the oracle for storage)."""

import json
import os

import h5py
import pytest

import sonivex as sx

from ..conftest import make_scan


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
    for words in ["6 lines x 5 columns = 30 A-scans", "96 (int8)", "100 MHz (10 ns per sample)",
                  "100 .. 1060 ns (tzero 100 ns)", "25 um per pixel; area 0.15 x 0.125 mm",
                  "extra: operator", "kim", "crack 10, healthy 10, unlabeled 10",
                  "30 x 96 int8, chunks of 30 x 96, deflate 3", "on disk", "in memory"]:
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
    assert scan_info["size"] == {"on_disk_bytes": os.path.getsize(scan_path),
                                 "in_memory_bytes": 30 * 96 + 30 + 4 * 30}

    ds = sx.open_dataset(dataset_path)
    assert dataset_info["ascans"] == 36 and dataset_info["samples_per_ascan"] == 96
    assert [(c["nlines"], c["cols"], c["samples_per_ascan"]) for c in dataset_info["cubes"]] == \
        [(6, 5, 96), (2, 3, 40)]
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
        f"sonivex info: error: No such file or directory: {tmp_path / 'missing.h5sam'}"]
