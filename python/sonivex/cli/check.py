"""``sonivex check``: untrusted files screened in child processes before anything reads them."""

from __future__ import annotations

import json

import click

from .._screening import DEFAULT_MEMORY_LIMIT_MB, DEFAULT_TIMEOUT, check_file
from .app import describe, print_error
from .text import echo

__all__ = ["check"]


@click.command(
    epilog="""\b
Examples:
  sonivex check upload.h5sam
  sonivex check incoming/*.h5sam --timeout 20
  sonivex check pooled.h5samd --json"""
)
@click.argument("files", nargs=-1, required=True)
@click.option(
    "--timeout",
    type=click.FloatRange(min=0.0, min_open=True),
    default=DEFAULT_TIMEOUT,
    show_default=True,
    help="Seconds the reads of one file may take.",
)
@click.option(
    "--memory-limit",
    "memory_limit_mb",
    type=click.IntRange(min=64),
    default=DEFAULT_MEMORY_LIMIT_MB,
    show_default=True,
    help="MiB of memory a reading process may use.",
)
@click.option(
    "--json",
    "as_json",
    is_flag=True,
    help="Print a JSON array with one object per file (path, ok, problem).",
)
def check(files: tuple[str, ...], timeout: float, memory_limit_mb: int, as_json: bool) -> None:
    """Screen FILES that may be corrupt or hostile, in child processes.

    Each file is read first where a crash or an endless loop of the HDF5
    library harms nothing: in child processes under a time and memory limit
    (with the current HDF5 bundled with h5py when it is installed, then with
    this package's own, as opening the file would read it). Prints one line
    per file; exits with status 0 when every file is fine and 1 otherwise,
    naming each bad file and what is wrong with it.
    """
    ctx = click.get_current_context()
    results = []
    bad = []
    for path in files:
        try:
            result = check_file(path, timeout=timeout, memory_limit_mb=memory_limit_mb)
            problem = result.problem
        except (OSError, ValueError) as e:  # a missing or unreadable file
            problem = describe(e)
        results.append({"path": path, "ok": problem is None, "problem": problem})
        if problem is None:
            if not as_json:
                echo(f"ok: {path}")
        else:
            bad.append(problem if path in problem else f"{path}: {problem}")
    if as_json:
        click.echo(json.dumps(results, indent=2))
    for line in bad:
        print_error(ctx.command_path, line)
    if bad:
        ctx.exit(1)
