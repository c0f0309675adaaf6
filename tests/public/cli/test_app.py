"""The root command: help, registration, the missing-extra hint and one-line errors."""

import subprocess
import sys

import pytest
from click.testing import CliRunner

import sonivex as sx
from sonivex.cli import INSTALL_HINT
from sonivex.cli.app import COMMANDS, app

from ..conftest import make_scan
from .conftest import run_process, script
from .test_info import HOSTILE, HOSTILE_SHOWN, hostile_scan


@pytest.mark.parametrize("command", [None, *COMMANDS])
def test_every_command_has_help_with_examples(sonivex, command):
    result = sonivex(*([command] if command else []), "--help")
    assert result.exit_code == 0 and result.stderr == ""
    assert "Examples:" in result.stdout and "  sonivex " in result.stdout.split("Examples:")[1]


@pytest.fixture
def files(tmp_path):
    make_scan(4, 5, 32).save(tmp_path / "scan.h5sam")
    (tmp_path / "text.h5sam").write_text("not HDF5")
    (tmp_path / "empty").mkdir()
    return tmp_path


@pytest.mark.parametrize(
    "args, status, words",
    [
        (
            ["info", "{d}/missing.h5sam"],
            1,
            ["sonivex info: error:", "No such file", "missing.h5sam"],
        ),
        (["info", "{d}/text.h5sam"], 1, ["not an HDF5 file"]),
        (["info", "{d}/empty"], 2, ["sonivex info: error:", "is a directory"]),
        (["info"], 2, ["Missing argument 'FILES...'", "see 'sonivex info --help'"]),
        (
            ["image", "{d}/scan.h5sam", "-o", "{d}/x.png", "--mode", "loud"],
            2,
            ["sonivex image: error: Invalid value for '--mode': 'loud' is not one of"],
        ),
        (["image", "{d}/scan.h5sam", "-o", "{d}/x.jpg"], 1, ["must be a .png file"]),
        (["image", "{d}/text.h5sam", "-o", "{d}/x.png"], 1, ["not an HDF5 file"]),
        (["convert", "{d}/empty", "-o", "{d}/o.h5samd"], 1, ["holds no .h5sam files"]),
        (["convert", "{d}/nothing*.h5sam", "-o", "{d}/o.h5samd"], 1, ["no files match"]),
        (
            ["convert", "{d}/scan.h5sam", "-o", "{d}/o.hdf"],
            1,
            ["sonivex convert: error:", ".h5samd"],
        ),
        (["convert", "{d}/scan.h5sam", "-o", "{d}/none/o.h5samd"], 1, ["No such file", "none"]),
        (["frobnicate"], 2, ["No such command 'frobnicate'"]),
    ],
)
def test_user_errors_are_one_line_without_traceback(sonivex, files, args, status, words):
    result = sonivex(*(a.format(d=files) for a in args))
    assert result.exit_code == status
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("sonivex"), result.stderr
    assert all(w in lines[0] for w in words), lines[0]


@pytest.mark.parametrize(
    "args, status, shown",
    [
        # title, mode, two transducers, cell, extra key and value, class name
        (["info", "{f}"], 0, 8),
        (["image", "{f}", "-o", "{d}/{h}.png", "--labels"], 0, 2),  # output and class name
        (["convert", "{f}", "{g}", "-o", "{d}/{h}.h5samd"], 0, 3),  # the rate warning, output
        (["info", "{d}/{h}missing.h5sam"], 1, 1),  # the error lines of info
        (["image", "{d}/{h}missing.h5sam", "-o", "{d}/c.png"], 1, 1),  # and of the root command
    ],
)
def test_text_from_files_reaches_the_terminal_escaped(tmp_path, args, status, shown):
    f = hostile_scan(tmp_path)
    g = hostile_scan(tmp_path, "2", sample_rate_mhz=50.0)
    # color=True: Click would otherwise strip some escape sequences, as it does on a pipe.
    result = CliRunner().invoke(
        app,
        [a.format(d=tmp_path, f=f, g=g, h=HOSTILE) for a in args],
        prog_name="sonivex",
        color=True,
        env={"COLUMNS": "400"},
    )
    assert result.exit_code == status, result.output
    text = result.stdout + result.stderr
    raw = {c for c in text if not c.isprintable() and c != "\n"}
    assert not raw and len(result.stderr.splitlines()) <= 1, text
    assert text.count(HOSTILE_SHOWN) == shown, text


def test_a_command_is_registered_by_one_line(sonivex, monkeypatch, files):
    monkeypatch.setitem(COMMANDS, "describe", "sonivex.cli.info:info")
    assert "describe" in sonivex("--help").stdout
    result = sonivex("describe", files / "scan.h5sam")
    assert result.exit_code == 0 and "4 lines x 5 columns" in result.stdout


def test_the_script_and_python_m_run_the_same_command(tmp_path):
    version = f"sonivex, version {sx.__version__}"
    assert (
        subprocess.run(
            [script(), "--version"], capture_output=True, text=True, check=True
        ).stdout.strip()
        == version
    )
    done = run_process("--version")
    assert done.returncode == 0 and done.stdout.strip() == version
    failed = run_process("info", tmp_path / "missing.h5sam")
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
    assert failed.stderr.strip().splitlines() == [
        f"sonivex info: error: No such file or directory: {tmp_path / 'missing.h5sam'}"
    ]


def test_without_the_cli_extra_the_command_says_how_to_install_it():
    # None in sys.modules makes the import fail as if the package were absent.
    code = (
        "import sys; sys.modules['click'] = None; "
        "from sonivex.cli import main; main(['info', 'x.h5sam'])"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [INSTALL_HINT]
    assert 'python -m pip install "sonivex[cli]"' in INSTALL_HINT
