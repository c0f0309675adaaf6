"""sonivex report --html: a tray of parts in one report, opened in headless Chromium."""

import hashlib
import json
import re
import signal
import subprocess
import sys
import time

import pytest

import sonivex.tray as tray_module

from ..conftest import VoidedPart
from ..test_criteria import MEASURES
from ..test_viewer import browser, needs_browser  # noqa: F401
from .conftest import _SLOW_READS, run_process

RULES = '\n[[rules]]\nregion = "die"\nmax_void_percent = 10\nmax_single_void_mm2 = 0.05\n'


@pytest.fixture(scope="module")
def tray(tmp_path_factory):
    """Three parts (one within the limits, two beyond) in a directory, and the criteria."""
    directory = tmp_path_factory.mktemp("tray")
    parts = directory / "parts"
    parts.mkdir()
    VoidedPart().save(parts / "a.h5sam")
    VoidedPart(scale=2, seed=41).save(parts / "b.h5sam")
    VoidedPart(scale=3, seed=42).save(parts / "c.h5sam")
    criteria = directory / "criteria.toml"
    criteria.write_text(MEASURES + RULES)
    return parts, criteria


def digests(directory):
    return {
        str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(directory.rglob("*"))
        if p.is_file()
    }


def test_reports_of_the_same_tray_are_byte_identical(sonivex, tray, tmp_path, monkeypatch):
    parts, criteria = tray
    first, second, third = tmp_path / "first", tmp_path / "second", tmp_path / "third"
    # A process of its own forks its workers; here (a test runner has threads) they come
    # from a forkserver.
    options = ("--criteria", criteria, "--workers", "2")
    result = run_process("report", parts, "--html", first, *options)
    assert result.returncode == 4, result.stderr  # a part failed
    assert "3 part(s), 1 pass, 2 fail, 0 incomplete" in result.stdout
    monkeypatch.setattr(tray_module, "_start_method", lambda: "forkserver")
    assert sonivex("report", parts, "--html", third, *options).exit_code == 4
    # One worker instead of two, the files given one by one, the target there already.
    second.mkdir()
    (second / "stale.txt").write_text("replaced as a whole")
    files = sorted(parts.iterdir())
    again = sonivex("report", *files, "--html", second, "--criteria", criteria, "--workers", "1")
    assert again.exit_code == 4
    assert digests(first) == digests(second) == digests(third)
    page = (first / "index.html").read_text()
    assert str(tmp_path) not in page and "DA-40" in page and "50 MHz, f = 12 mm" in page
    # The good part's row of the tray, its verdict and its two checks.
    assert page.count('class="text pass">PASS') == 4


def test_roi_replaces_the_criteria_region_and_adds_its_own(sonivex, tray, tmp_path):
    parts, criteria = tray
    roi = tmp_path / "roi.json"
    # The die moved where no part has a void, and the grid's corner, with a void in each part.
    die = {"name": "die", "rectangle": [0, 40, 9, 47], "units": "grid"}
    corner = {"name": "corner", "rectangle": [0, 0, 9, 5], "units": "grid"}
    roi.write_text(json.dumps([die, corner]))
    out = tmp_path / "out"
    result = sonivex("report", parts, "--html", out, "--criteria", criteria, "--roi", roi)
    assert result.exit_code == 0, result.stderr
    assert "3 part(s), 3 pass, 0 fail" in result.stdout
    tables = sorted(p.name for p in (out / "tables").iterdir())
    assert tables == sorted(
        f"00{k}-{n}-{m}-{r}.csv"
        for k, n in ((1, "a"), (2, "b"), (3, "c"))
        for m in ("void", "delamination")
        for r in ("die", "corner")
    )
    page = (out / "index.html").read_text()
    assert page.count("void in corner: 1 defect(s)") == 3


@needs_browser
def test_the_report_opens_in_chromium_with_every_picture(sonivex, tray, tmp_path, browser):  # noqa: F811
    parts, criteria = tray
    out = tmp_path / "report"
    assert sonivex("report", parts, "--html", out, "--criteria", criteria).exit_code == 4
    browser.get((out / "index.html").as_uri())
    state = browser.execute_script("""
        return {ready: document.readyState, title: document.title,
                sections: document.querySelectorAll('section').length,
                rows: document.querySelectorAll('table')[0].rows.length,
                images: Array.from(document.images).map(
                    i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0])};""")
    assert state["ready"] == "complete" and state["title"] == "SAM inspection report"
    assert state["sections"] == 3 and state["rows"] == 4
    assert len(state["images"]) == 6 and all(ok for _, ok in state["images"]), state["images"]


def pdf_objects(document):
    """The objects of a PDF by number, each found where its cross-reference table says."""
    assert document.startswith(b"%PDF-1.") and document.rstrip().endswith(b"%%EOF")
    start = int(document[document.rindex(b"startxref") + 9 :].split()[0])
    assert document[start:].startswith(b"xref")
    header, *entries = document[start:].split(b"trailer")[0].splitlines()[1:]
    first, count = map(int, header.split())
    objects = {}
    for number, entry in enumerate(entries[:count], start=first):
        offset, _, kind = entry.split()
        if kind == b"n":
            assert document[int(offset) :].startswith(b"%d 0 obj" % number), number
            end = document.index(b"endobj", int(offset))
            objects[number] = document[int(offset) : end]
    return objects


def test_the_pdf_has_a_page_per_part_after_the_summary_and_the_same_bytes(sonivex, tray, tmp_path):
    parts, criteria = tray
    first, second = tmp_path / "a.pdf", tmp_path / "b.pdf"
    result = sonivex("report", parts, "--pdf", first, "--criteria", criteria, "--workers", "1")
    assert result.exit_code == 4 and f"wrote {first}: 3 part(s)" in result.stdout
    both = ("--html", tmp_path / "html", "--pdf", second, "--criteria", criteria)
    assert sonivex("report", parts, *both, "--workers", "2").exit_code == 4
    document = first.read_bytes()
    assert document == second.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.pdf", "b.pdf", "html"]
    objects = pdf_objects(document).values()
    pages = [o for o in objects if re.search(rb"/Type /Page\b", o)]
    (tree,) = [o for o in objects if b"/Type /Pages" in o]
    assert len(pages) == 4 and b"/Count 4" in tree
    # Every picture of the parts, drawn on their pages.
    assert sum(b"/Subtype /Image" in o for o in objects) == 6
    assert b"(sonivex)" in document and str(tmp_path).encode() not in document


def test_bad_inputs_are_one_line_errors(sonivex, tray, tmp_path):
    parts, criteria = tray
    cases = [
        (("report", parts, "--html", tmp_path / "o"), 2, "--html needs --criteria"),
        (
            ("report", tmp_path, "--html", tmp_path / "o", "--criteria", criteria),
            1,
            "no .h5sam file",
        ),
        (("report", parts / "a.h5sam", parts / "b.h5sam", "--threshold", "5"), 2, "one FILE"),
    ]
    for args, status, words in cases:
        result = sonivex(*args)
        assert result.exit_code == status and words in result.stderr, result.stderr
        assert not (tmp_path / "o").exists()


@pytest.mark.slow
def test_ctrl_c_leaves_no_partial_report(tray, tmp_path):
    parts, criteria = tray
    many = tmp_path / "many"
    many.mkdir()
    for k in range(40):
        (many / f"p{k:02d}.h5sam").write_bytes((parts / "a.h5sam").read_bytes())
    out = tmp_path / "out"
    args = ["report", many, "--html", out, "--criteria", criteria, "--workers", "1"]
    child = subprocess.Popen(
        [sys.executable, "-c", _SLOW_READS, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stderr.readline() == "reading\n"
        time.sleep(0.3)
        assert child.poll() is None
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 130, stderr
    assert stderr.rstrip().endswith(f"interrupted; {out} was not written")
    assert list(tmp_path.iterdir()) == [many]  # no temporary directory either
