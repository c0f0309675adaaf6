"""``sonivex report``: the region report of a gated C-scan, as a table and as JSON."""

import json
import math

import numpy as np
import pytest

import sonivex as sx

from ..conftest import make_header, write_pooled_scan

FRONT = sx.Interface(40, edge="peak")
# The attach echo of the warped part, 300 ns under its surface echo.
ATTACH = ["--gate", "200", "400"]
SURFACE = ["--follow", "60", "--follow-polarity", "positive", "--follow-edge", "peak"]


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


def _rows(stdout):
    """The table's rows by region, as their cells."""
    return {line.split()[0]: line.split() for line in stdout.splitlines() if line.strip()}


def test_a_surface_threshold_too_high_makes_the_report_incomplete(sonivex, warped_file):
    # --follow 127 finds the surface echo in 2 of the 400 A-scans: the other 398 have no
    # value, and a clean 0.00 % of them would hide the delaminated corner.
    args = ["report", warped_file, *ATTACH, "--follow", "127", "--kind", "absmax"]
    table = sonivex(*args, "--threshold", "64")
    assert table.exit_code == 3, table.stderr
    rows = _rows(table.stdout)
    assert rows["all"][3:6] == ["2", "398", "99.5"]  # measured, unmeasured, % unmeasured
    assert rows["all"][-2:] == ["0.00", "!"] and rows["delamination"][-2:] == ["-", "!"]
    verdict = [line for line in table.stdout.splitlines() if line.startswith("INCOMPLETE")]
    assert verdict == [
        "INCOMPLETE: 398 of 400 A-scans (99.5 %) not measured; over 0.5 % in (marked !): "
        "all, healthy, delamination"
    ]
    assert "no surface echo reached --follow" in table.stdout
    result = sonivex(*args, "--threshold", "64", "--json")
    assert result.exit_code == 3
    report = json.loads(result.stdout)
    assert report["complete"] is False and report["max_unmeasured_share"] == 0.005
    assert report["incomplete_regions"] == ["all", "healthy", "delamination"]
    assert (report["measured_pixels"], report["unmeasured_pixels"]) == (2, 398)
    assert report["unmeasured_share"] == 398 / 400
    loose = sonivex(*args, "--threshold", "64", "--max-unmeasured", "100", "--json")
    assert loose.exit_code == 0 and json.loads(loose.stdout)["complete"] is True


def test_a_search_window_that_misses_the_surface_counts_what_it_measured(
    sonivex, warped_part, warped_file
):
    # The window ends before the surface echo of the far columns (it moves 12 samples).
    search = ["--search", "0", "370"]
    result = sonivex(
        "report", warped_file, *ATTACH, *SURFACE, *search, "--threshold", "64", "--json"
    )
    assert result.exit_code == 3
    whole = json.loads(result.stdout)["regions"][0]
    interface = sx.open_scan(warped_file).cscan(
        sx.Gate(
            200, 400, follow=sx.Interface(60, polarity="positive", edge="peak", search=(0, 370))
        ),
        "interface",
    )
    found = ~np.isnan(interface.ravel())
    assert 0.1 < 1 - found.mean() < 0.5
    delaminated = warped_part.delaminated
    assert whole["measured_pixels"] == found.sum() and whole["unmeasured_pixels"] == (~found).sum()
    assert whole["selected_pixels"] == (delaminated & found).sum() == delaminated.sum()
    assert whole["fraction"] == delaminated.sum() / found.sum()  # not of all 400


def test_the_same_polarity_answer_from_the_api_the_cli_and_the_viewer(
    sonivex, warped_part, warped_file
):
    from sonivex.viewer._source import DEFAULT_LEVEL, ScanSource

    scan = warped_part.scan
    gate = sx.Gate(200, 400, follow=sx.Interface(60, polarity="positive", edge="peak"))
    api = scan.cscan(gate, "polarity", measured=True)  # no level given: POLARITY_LEVEL
    assert DEFAULT_LEVEL == sx.gates.POLARITY_LEVEL
    source = ScanSource(scan)
    viewer = source.block_images(scan.data, source.gate(200, 400, follow=gate.follow))
    np.testing.assert_array_equal(viewer["polarity"].reshape(scan.shape), api.values)
    args = ["report", warped_file, *ATTACH, *SURFACE, "--kind", "polarity", "--threshold", "0"]
    result = sonivex(*args, "--below", "--json", "--max-unmeasured", "10")
    assert result.exit_code == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["level"] == 16 and report["measure"] == "polarity (level 16)"
    assert report["regions"] == scan.region_report(api, 0, above=False)
    # The inverted corner among the A-scans with an echo; no sign for the noise.
    whole = report["regions"][0]
    assert whole["fraction"] == 25 / 376 and whole["unmeasured_pixels"] == 24


@pytest.mark.parametrize(
    "args, same_as",
    [
        (["--kind", "absmax", "--threshold", "50%"], ["--kind", "absmax", "--threshold", "64"]),
        (["--kind", "peak", "--fsh", "--threshold", "25"], ["--kind", "peak", "--threshold", "32"]),
        (
            ["--kind", "peak", "--fsh", "--threshold", "25%"],
            ["--kind", "peak", "--threshold", "32"],
        ),
        (
            ["--follow", "47%", "--kind", "absmax", "--threshold", "64"],
            ["--follow", "60.16", "--kind", "absmax", "--threshold", "64"],
        ),
    ],
)
def test_percent_thresholds_and_fsh_give_the_same_selection(sonivex, warped_file, args, same_as):
    def selected(options):
        base = ["report", warped_file, *ATTACH, *(SURFACE if "--follow" not in options else [])]
        result = sonivex(*base, *options, "--json", "--max-unmeasured", "100")
        assert result.exit_code == 0, result.stderr
        return [
            (r["selected_pixels"], r["measured_pixels"])
            for r in json.loads(result.stdout)["regions"]
        ]

    assert selected(args) == selected(same_as)
    assert 0 < selected(args)[0][0] < 400


def test_velocity_gives_depths_in_micrometres(sonivex, warped_file):
    scan = sx.open_scan(warped_file)
    gate = sx.Gate(200, 400, follow=sx.Interface(60, polarity="positive", edge="peak"))
    tof = scan.cscan(gate, "tof")
    depth_um = sx.analysis.depth_mm(tof, 2900) * 1000  # 300 ns: 435 µm
    args = ["report", warped_file, *ATTACH, *SURFACE, "--kind", "tof", "--velocity", "2900"]
    result = sonivex(*args, "--threshold", "430", "--json", "--max-unmeasured", "100")
    assert result.exit_code == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["unit"] == "µm below the surface"
    assert report["regions"] == scan.region_report(depth_um, 430)
    assert 0 < report["regions"][0]["selected_pixels"] < 400


@pytest.mark.parametrize(
    "args, words",
    [
        (["--kind", "tof", "--threshold", "50%"], "a percentage is of full screen height"),
        (["--kind", "tof", "--fsh", "--threshold", "1"], "--fsh shows amplitudes"),
        (["--velocity", "2900", "--threshold", "1"], "they need --follow"),
        (["--level", "x", "--threshold", "1"], "neither sample units (64) nor a percentage"),
        (["--velocity", "0", "--threshold", "1"], "not in the range x>0"),
        (["--threshold", "1", "--max-unmeasured", "101"], "not in the range 0<=x<=100"),
    ],
)
def test_bad_units_are_one_line_usage_errors(sonivex, warped_file, args, words):
    result = sonivex("report", warped_file, *args)
    assert result.exit_code == 2 and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("sonivex report: error: ") and words in line, line
