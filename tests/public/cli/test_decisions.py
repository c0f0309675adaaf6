"""sonivex defects, judge, compare, ascan and image --export."""

import csv
import io
import json

import numpy as np
import pytest

import sonivex as sx

from ..conftest import VoidedPart
from ..test_criteria import MEASURES

GATE = ["--gate", "300", "500", "--follow", "50", "--follow-polarity", "positive"]
GATE += ["--follow-edge", "peak"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("decisions")
    good, bad = VoidedPart().save(d / "good.h5sam"), VoidedPart(scale=2).save(d / "bad.h5sam")
    criteria = d / "c.toml"
    criteria.write_text(MEASURES + '\n[[rules]]\nregion = "die"\nmax_void_percent = 10\n')
    roi = d / "die.json"
    roi.write_text(VoidedPart().die().to_json())
    return good, bad, criteria, roi


def test_defects_csv_and_json_are_the_api_table(sonivex, files):
    good, _, _, roi = files
    part = VoidedPart()
    expected = sx.find_defects(
        part.scan.cscan(part.gate(), "absmax", measured=True),
        "50%",
        region=part.die(),
        resolution_um=part.RESOLUTION_UM,
    )
    result = sonivex("defects", good, *GATE, "--threshold", "50%", "--roi", roi, "--csv")
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert result.exit_code == 0 and len(rows) == expected.count
    assert [int(r["pixels"]) for r in rows] == [d.pixels for d in expected]
    assert {r["polarity"] for r in rows} == {"-1"} and rows[0]["file"] == str(good)
    document = json.loads(sonivex("defects", good, *GATE, "--threshold", "otsu", "--json").stdout)
    assert document[0]["count"] == 7 and document[0]["defects"][0]["mean_depth"] == 400.0


def test_report_roi_counts_the_region_of_the_file(sonivex, files, tmp_path):
    good, _, _, roi = files
    part = VoidedPart()
    die = part.die().mask(part.scan.shape, part.RESOLUTION_UM)
    corner = tmp_path / "two.json"
    corner.write_text(
        f'[{part.die().to_json()}, {{"name": "corner", "rectangle": [0, 0, 9, 5], "units": "grid"}}]'
    )
    for path, names in ((roi, ["die"]), (corner, ["die", "corner"])):
        result = sonivex("report", good, *GATE, "--threshold", "50%", "--roi", path, "--json")
        rows = json.loads(result.stdout)["regions"]
        assert result.exit_code == 0 and [r["region"] for r in rows[-len(names) :]] == names
    # Every A-scan was measured here: the share is the planted voids' in the die.
    assert rows[-2]["pixels"] == die.sum() == 45 * 31
    assert rows[-2]["selected_pixels"] == (part.voids & die).sum()
    assert rows[-1]["pixels"] == 10 * 6 and rows[-1]["selected_pixels"] == 6
    bad = tmp_path / "bad.json"
    bad.write_text('{"rectangle": [0, 0, 1]}')
    result = sonivex("report", good, *GATE, "--threshold", "50%", "--roi", bad)
    assert result.exit_code == 1 and "rectangle" in result.stderr


def test_judge_exit_status_and_reasons(sonivex, files):
    good, bad, criteria, _ = files
    assert sonivex("judge", good, "--criteria", criteria).exit_code == 0
    result = sonivex("judge", good, bad, "--criteria", criteria, "--json")
    assert result.exit_code == 4
    verdicts = json.loads(result.stdout)
    assert [v["verdict"] for v in verdicts] == ["pass", "fail"]
    assert verdicts[1]["reasons"][0].startswith("max_void_percent: void in die 17.28 % > 10")
    wrong = sonivex("judge", good, "--criteria", criteria, "--before", good, "--before", bad)
    assert wrong.exit_code == 2 and "--before given 2 times for 1 FILE" in wrong.stderr


def test_compare_reports_the_offset_and_the_change(sonivex, files, tmp_path):
    good, bad, _, roi = files
    picture = tmp_path / "d.png"
    args = ["compare", good, bad, *GATE, "--threshold", "50%", "--roi", roi, "--json"]
    result = sonivex(*args, "-o", picture)
    document = json.loads(result.stdout)
    assert abs(document["offset_lines"]) < 0.5 and abs(document["offset_cols"]) < 0.5
    (die,) = document["regions"]
    assert die["name"] == "die" and die["change_percent"] == pytest.approx(17.276 - 5.5197, 1e-3)
    assert picture.read_bytes().startswith(b"\x89PNG")


def test_ascan_csv_is_the_row(sonivex, files):
    good, *_ = files
    part = VoidedPart()
    result = sonivex("ascan", good, "--at", "0.25", "0.5", "--csv", "-")  # column 10, line 20
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows[0] == ["time_ns", "sample"] and len(rows) == part.SCANLEN + 1
    assert [int(r[1]) for r in rows[1:]] == part.data[20 * part.COLS + 10].tolist()
    outside = sonivex("ascan", good, "--at", "99", "0", "--grid", "--csv", "-")
    assert outside.exit_code == 2 and "outside the grid" in outside.stderr


@pytest.mark.parametrize("suffix", [".npy", ".csv", ".tiff"])
def test_image_export_round_trips(sonivex, files, tmp_path, suffix):
    good, *_ = files
    target = tmp_path / f"values{suffix}"
    args = ["image", good, "-o", tmp_path / "p.png", "--bare", *GATE, "--export", target]
    assert sonivex(*args).exit_code == 0
    part = VoidedPart()
    expected = part.scan.cscan(part.gate(), "absmax").astype(np.float64)
    if suffix == ".npy":
        values = np.load(target)
    elif suffix == ".csv":
        values = np.loadtxt(target, delimiter=",")
    else:
        from PIL import Image

        values = np.asarray(Image.open(target), np.float64)
    np.testing.assert_array_equal(values, expected)


def test_image_of_several_gates_takes_one_pass_and_shows_each(sonivex, files, tmp_path):
    good, *_ = files
    part = VoidedPart()
    args = ["image", good, "--bare", "--gate", "300", "500", "--gate", "-50", "50", *GATE[3:]]
    out, values = tmp_path / "x.png", tmp_path / "v.npy"
    result = sonivex(*args, "-o", out, "--separate", "--export", values)
    assert result.exit_code == 0 and "absmax over 2 gates from the surface" in result.stdout
    surface = sx.Interface(**part.SURFACE)
    expected = [
        part.scan.cscan(sx.Gate(a, b, follow=surface), "absmax") for a, b in ((300, 500), (-50, 50))
    ]
    np.testing.assert_array_equal(np.load(values), np.stack(expected))
    assert sorted(p.name for p in tmp_path.glob("x-*.png")) == ["x-1.png", "x-2.png"]
    for extra in (("--slices", "2"), ("--frequency", "1e7")):
        wrong = sonivex(*args, *extra, "-o", tmp_path / "y.png")
        assert (
            wrong.exit_code == 2
            and "several --gate exclude --slices and --frequency" in wrong.stderr
        )
    assert not (tmp_path / "y.png").exists()


@pytest.mark.parametrize("bare", [True, False], ids=["bare", "annotated"])
def test_image_outlines_the_defects_the_api_finds(sonivex, files, tmp_path, bare):
    good, *_ = files
    part = VoidedPart()
    expected = sx.find_defects(
        part.scan.cscan(part.gate(), "absmax", measured=True), "50%", above=False
    )
    plain, outlined = tmp_path / "plain.png", tmp_path / "outlined.png"
    args = ["image", good, *GATE, *(["--bare"] if bare else [])]
    assert sonivex(*args, "-o", plain).exit_code == 0
    result = sonivex(*args, "-o", outlined, "--defects", "50%", "--defects-below")
    assert result.exit_code == 0, result.stderr
    assert f"outlined: defects ({expected.count})" in result.stdout and expected.count > 0
    assert plain.read_bytes() != outlined.read_bytes()
    refused = sonivex(*args, "-o", outlined, "--defects", "50%", "--labels")
    assert refused.exit_code == 2 and "--defects outlines one picture" in refused.stderr
