"""nanobind reports instances, types or functions still alive when the interpreter shuts
down; a representative workload in a child process must not trigger any such report."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def test_workload_leaves_nothing_behind_at_shutdown():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run(
        [sys.executable, os.path.join(HERE, "leak_workload.py"), "3"],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "ok"
    assert "leak" not in child.stderr.lower(), child.stderr
    assert child.stderr == ""
