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
        return runner.invoke(
            app, [str(a) for a in args], prog_name="sonivex", catch_exceptions=False
        )

    return run


def script():
    """The installed console script, next to this interpreter."""
    return str(Path(sys.executable).with_name("sonivex"))


def run_process(*args, **kw):
    """python -m sonivex ARGS as a child process."""
    return subprocess.run(
        [sys.executable, "-m", "sonivex", *map(str, args)],
        capture_output=True,
        text=True,
        env={**os.environ, "COLUMNS": "120"},
        **kw,
    )


def temporaries(directory):
    """Names of the temporary files a writing command has left in ``directory``."""
    return [p.name for p in directory.iterdir() if ".tmp-" in p.name]


def check_ctrl_c_keeps_the_old_output(command, args, target, *, settle=0.3):
    """Runs ``python -m sonivex COMMAND ARGS`` (bars on) over an existing ``target``, sends
    SIGINT ``settle`` seconds after its temporary output appears, and checks that it exits
    with status 130 within a second (three under the sanitizers), says so in one line, and leaves ``target`` as it was and
    no temporary file."""
    import signal
    import time

    target.write_bytes(b"the previous file")
    env = {**os.environ, "TTY_INTERACTIVE": "1", "TTY_COMPATIBLE": "1"}
    child = subprocess.Popen(
        [sys.executable, "-m", "sonivex", command, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        deadline = time.monotonic() + 120
        while (
            not temporaries(target.parent) and child.poll() is None and time.monotonic() < deadline
        ):
            time.sleep(0.01)
        time.sleep(settle)
        assert child.poll() is None, "the command ended before it could be interrupted"
        signalled = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
        elapsed = time.monotonic() - signalled
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 130, stderr
    # The sanitizer build runs the same work a few times slower.
    limit = 3.0 if os.environ.get("SONIVEX_SANITIZE") else 1.0
    assert elapsed < limit, f"exited {elapsed:.2f} s after SIGINT"
    assert stderr.rstrip().endswith(
        f"sonivex {command}: error: interrupted; {target} was left as it was"
    )
    assert target.read_bytes() == b"the previous file" and temporaries(target.parent) == []


# A command whose scan is read slowly: every block of one stored chunk waits 50 ms
# (the real reads and kernels still run), and the first says so on stderr.
_SLOW_READS = """
import sys, time
import sonivex.scan as module
blocks = module.Scan.blocks
def slow(self, rows_per_block=None):
    for k, item in enumerate(blocks(self, self.chunk_rows or None)):
        if k == 0:
            print("reading", file=sys.stderr, flush=True)
        time.sleep(0.05)
        yield item
module.Scan.blocks = slow
from sonivex.cli import main
main(sys.argv[1:])
"""


def run_slowly(args, settle=0.2):
    """Runs ``sonivex ARGS`` reading its scan slowly, sends SIGINT ``settle`` seconds into the
    reading; returns (exit status, seconds from the signal to the exit, stderr)."""
    import signal
    import time

    child = subprocess.Popen(
        [sys.executable, "-c", _SLOW_READS, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stderr.readline() == "reading\n"
        time.sleep(settle)
        assert child.poll() is None, "the command ended before it could be interrupted"
        signalled = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=30)
        return child.returncode, time.monotonic() - signalled, stderr
    finally:
        if child.poll() is None:
            child.kill()
