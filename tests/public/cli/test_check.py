"""sonivex check: one line per file, status 1 naming each bad file."""

import json

from ..conftest import make_scan
from ..test_screening import _defect_file


def test_check_names_each_bad_file_and_fails(sonivex, tmp_path, quiet_sanitizer):
    good = tmp_path / "good.h5sam"
    make_scan(2, 3, 16).save(good)
    bad = _defect_file(tmp_path, "H5HG_read-SEGV")
    missing = tmp_path / "missing.h5sam"

    result = sonivex("check", good)
    assert result.exit_code == 0 and result.stdout == f"ok: {good}\n" and result.stderr == ""

    result = sonivex("check", good, bad, missing)
    assert result.exit_code == 1
    assert result.stdout == f"ok: {good}\n"
    errors = result.stderr.splitlines()
    assert len(errors) == 2
    assert errors[0].startswith(f"sonivex check: error: {bad}: the current HDF5 library refuses it")
    assert errors[1] == f"sonivex check: error: No such file or directory: {missing}"

    result = sonivex("check", "--json", good, bad)
    assert result.exit_code == 1
    report = json.loads(result.stdout)
    assert [(r["path"], r["ok"]) for r in report] == [(str(good), True), (str(bad), False)]
    assert report[0]["problem"] is None and "refuses it" in report[1]["problem"]


def test_check_refuses_bad_limits(sonivex, tmp_path):
    result = sonivex("check", "--timeout", "0", tmp_path / "x.h5sam")
    assert result.exit_code == 2 and "--timeout" in result.stderr
