"""``sonivex report``: the region report of a gated C-scan, as a table and as JSON."""

import json
import math

import pytest

import sonivex as sx

from ..conftest import make_header, write_pooled_scan

FRONT = sx.Interface(40, edge="peak")


@pytest.fixture
def echo_file(tmp_path):
    return write_pooled_scan(tmp_path / "echo.h5sam", 9, 12, 128)


@pytest.mark.parametrize(
    "args, image, threshold, above",
    [
        (["--threshold", "88"], lambda s: s.image("absmax"), 88, True),
        (
            [
                "--gate",
                "-20",
                "120",
                "--follow",
                "40",
                "--follow-edge",
                "peak",
                "--kind",
                "power",
                "--threshold",
                "3e4",
                "--below",
            ],
            lambda s: s.cscan(sx.Gate(-20, 120, follow=FRONT), "power"),
            3e4,
            False,
        ),
        (
            [
                "--gate",
                "600",
                "1200",
                "--kind",
                "polarity",
                "--level",
                "9",
                "--threshold",
                "0",
                "--below",
            ],
            lambda s: s.cscan(sx.Gate(600, 1200), "polarity", threshold=9, measured=True),
            0,
            False,
        ),
        (
            ["--gate", "200", "500", "--frequency", "15e6", "--threshold", "25.8"],
            lambda s: s.frequency_cscan(sx.Gate(200, 500), 15e6)[0],
            25.8,
            True,
        ),
    ],
)
def test_the_report_is_the_api_region_report(sonivex, echo_file, args, image, threshold, above):
    scan = sx.open_scan(echo_file)
    expected = scan.region_report(image(scan), threshold, above=above)
    assert 0 < expected[0]["selected_pixels"] < 108  # neither nothing nor everything
    complete = all(r["unmeasured_share"] <= 0.005 for r in expected)
    result = sonivex("report", echo_file, *args, "--json")
    assert result.exit_code == (0 if complete else 3) and result.stderr == "", result.stderr
    report = json.loads(result.stdout)
    assert report["complete"] is complete
    assert report["regions"] == json.loads(json.dumps(expected))
    assert report["threshold"] == threshold and report["selected"] == (
        "above" if above else "below"
    )
    table = sonivex("report", echo_file, *args)
    assert table.exit_code == result.exit_code
    lines = table.stdout.splitlines()
    first = [line.split()[0] for line in lines].index("all")
    assert [line.split()[0] for line in lines[first : first + 3]] == ["all", "healthy", "void"]
    row = lines[first].split()
    # An incomplete region's fraction is marked "!".
    fraction = row[-1] if complete else " ".join(row[-2:])
    assert row[1] == f"{expected[0]['pixels']:,}"
    assert fraction == f"{100 * expected[0]['fraction']:.2f}" + ("" if complete else " !")


def test_json_is_strict_where_the_resolution_is_not_known(sonivex, tmp_path):
    path = tmp_path / "nores.h5sam"
    scan = write_pooled_scan(tmp_path / "echo.h5sam", 3, 4, 64)
    s = sx.open_scan(scan, lazy=False)
    s.header = make_header(3, 4, 64, resolution_um=math.nan)
    s.save(path)
    result = sonivex("report", path, "--threshold", "50", "--json")
    assert result.exit_code == 0
    report = json.loads(result.stdout)
    assert report["gate"] is None and report["measure"] == "absmax"
    assert all(r["area_mm2"] is None and r["selected_area_mm2"] is None for r in report["regions"])


@pytest.mark.parametrize(
    "args, status, words",
    [
        ([], 2, "Missing option '--threshold'"),
        (["--threshold", "1", "--kind", "crossing"], 2, "--kind crossing needs --level"),
        (["--threshold", "x"], 2, "'x' is neither a number nor a percentage"),
    ],
)
def test_bad_options_are_one_line_errors(sonivex, echo_file, args, status, words):
    result = sonivex("report", echo_file, *args)
    assert result.exit_code == status and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex report: error: ") and words in line, line
