"""Replays fuzz inputs (files or directories of them) one child process each and
prints how each ended: a valid result, a documented error, a crash (signal), a
hang (more than --timeout seconds) or an unexpected exception.

    python fuzz/replay.py [--timeout S] PATH...

Run it in the environment under test, e.g. against the normal build, or with
the sanitizer setup of `./run fuzz` to see the reports.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = (
    "import sys; sys.path.insert(0, {here!r}); import fuzz_readers as f; "
    "f.TestOneInput(open({path!r}, 'rb').read()); "
    "c = [k for k, v in f._counts.items() if v['runs']][0]; "
    "print('result' if f._counts[c]['results'] else 'error', c)"
)


def outcome(path, timeout):
    try:
        p = subprocess.run(
            [sys.executable, "-c", CHILD.format(here=HERE, path=path)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return "hang"
    if p.returncode < 0:
        return f"crash (signal {-p.returncode})"
    if p.returncode != 0:
        last = (p.stderr.strip().splitlines() or ["?"])[-1]
        return "crash (sanitizer report)" if "Sanitizer" in p.stderr else f"exception: {last}"
    return p.stdout.strip().splitlines()[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    for p in args.paths:
        files = [os.path.join(p, n) for n in sorted(os.listdir(p))] if os.path.isdir(p) else [p]
        for f in files:
            print(f"{outcome(f, args.timeout):<28} {f}", flush=True)


if __name__ == "__main__":
    main()
