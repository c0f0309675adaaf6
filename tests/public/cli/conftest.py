"""Running the command line in-process (Click's test runner) and as a real process."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from click.testing import CliRunner

from sonivex.cli.app import app


@pytest.fixture
def sonivex():
    """sonivex(*args) -> click's Result (exit_code, stdout, stderr), run in-process."""
    runner = CliRunner()

    def run(*args):
        return runner.invoke(app, [str(a) for a in args], prog_name="sonivex",
                             catch_exceptions=False)

    return run


def script():
    """The installed console script, next to this interpreter."""
    return str(Path(sys.executable).with_name("sonivex"))


def run_process(*args, **kw):
    """python -m sonivex ARGS as a child process."""
    return subprocess.run([sys.executable, "-m", "sonivex", *map(str, args)], capture_output=True,
                          text=True, env={**os.environ, "COLUMNS": "120"}, **kw)
