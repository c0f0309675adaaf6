"""The root command: lazy registration of the commands and how failures reach the user.

A user error (a missing file, a bad option, a file of the wrong format) is
printed as one line on stderr, ``sonivex COMMAND: error: what went wrong``,
and the process exits with status 1 (2 for a misused option or argument,
130 after Ctrl-C); no traceback. Error and warning lines quote paths and
file contents, so they are printed through :func:`~sonivex.cli.text.shown`
(control characters escaped).
"""

from __future__ import annotations

import importlib
import os
import sys
import warnings
from collections.abc import Sequence
from typing import Any, NoReturn, TextIO

import click

from .._warnings import DEPRECATION_MESSAGES
from .text import echo

__all__ = ["COMMANDS", "Interrupted", "app", "fail", "print_error"]

#: Command name -> "module:attribute" of its click command, in the order of
#: ``sonivex --help``. Adding a command is one line here.
COMMANDS: dict[str, str] = {
    "info": "sonivex.cli.info:info",
    "check": "sonivex.cli.check:check",
    "image": "sonivex.cli.image:image",
    "bscan": "sonivex.cli.bscan:bscan",
    "report": "sonivex.cli.report:report",
    "defects": "sonivex.cli.defects:defects",
    "judge": "sonivex.cli.judge:judge",
    "compare": "sonivex.cli.compare:compare",
    "ascan": "sonivex.cli.ascan:ascan",
    "convert": "sonivex.cli.convert:convert",
    "preprocess": "sonivex.cli.preprocess:preprocess",
    "merge": "sonivex.cli.merge:merge",
    "view": "sonivex.cli.view:view",
}

# Errors that describe a problem with the user's input or environment, shown
# as one line. Anything else is a fault of this program and keeps its traceback.
USER_ERRORS: tuple[type[BaseException], ...] = (
    OSError,
    ValueError,
    RuntimeError,
    KeyError,
    OverflowError,
    MemoryError,
)

EXIT_ERROR, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


class Interrupted(Exception):  # noqa: N818 - a way to stop, not an error
    """Raised by a command stopped by Ctrl-C, with what it left behind."""


def fail(message: str) -> NoReturn:
    """Stops the command with a one-line error."""
    raise click.ClickException(message)


def describe(error: BaseException) -> str:
    """One line for an exception: OSError without its "[Errno N]" prefix, KeyError unquoted."""
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    if isinstance(error, KeyError) and error.args:
        return str(error.args[0])
    if isinstance(error, MemoryError):
        return "not enough memory" + (f": {error}" if str(error) else "")
    # Printed through shown(), which keeps it on one line: a newline in a
    # quoted path is escaped rather than turned into a space.
    return str(error) or type(error).__name__


class Commands(click.Group):
    """The root group: imports a command when it is needed, reports errors in one line."""

    _running = "sonivex"  # the command path that errors are reported under

    def list_commands(self, ctx: click.Context) -> list[str]:
        return list(COMMANDS)

    def get_command(self, ctx: click.Context, cmd_name: str) -> click.Command | None:
        target = COMMANDS.get(cmd_name)
        if target is None:
            return None
        module, _, attribute = target.partition(":")
        command = getattr(importlib.import_module(module), attribute)
        assert isinstance(command, click.Command), target
        return command

    def resolve_command(
        self, ctx: click.Context, args: list[str]
    ) -> tuple[str | None, click.Command | None, list[str]]:
        name, command, rest = super().resolve_command(ctx, args)
        if command is not None:
            self._running = f"{ctx.command_path} {command.name or name}"
        return name, command, rest

    def main(
        self,
        args: Sequence[str] | None = None,
        prog_name: str | None = None,
        complete_var: str | None = None,
        standalone_mode: bool = True,
        **extra: Any,
    ) -> NoReturn:
        self._running = prog_name or "sonivex"
        try:
            try:
                with warnings.catch_warnings():
                    warnings.showwarning = self._show_warning
                    # What this package deprecates is shown (Python hides DeprecationWarning
                    # outside __main__); other packages' deprecations are not the user's.
                    warnings.filterwarnings(
                        "default", message=DEPRECATION_MESSAGES, category=DeprecationWarning
                    )
                    result = super().main(
                        args, prog_name, complete_var, standalone_mode=False, **extra
                    )
            except click.Abort:
                raise Interrupted("interrupted") from None  # Click's form of Ctrl-C
            sys.exit(result if isinstance(result, int) else 0)
        except click.UsageError as e:
            where = e.ctx.command_path if e.ctx is not None else self._running
            message = " ".join(e.format_message().split())  # Click lists choices on lines
            print_error(where, f"{message} (see '{where} --help')")
            sys.exit(EXIT_USAGE)
        except click.ClickException as e:
            print_error(self._running, e.format_message())
            sys.exit(e.exit_code)
        except Interrupted as e:
            print_error(self._running, str(e))
            sys.exit(EXIT_INTERRUPTED)
        except USER_ERRORS as e:
            if os.environ.get("SONIVEX_TRACEBACK"):
                raise
            print_error(self._running, describe(e))
            sys.exit(EXIT_ERROR)

    def _show_warning(
        self,
        message: Warning | str,
        category: type[Warning],
        filename: str,
        lineno: int,
        file: TextIO | None = None,
        line: str | None = None,
    ) -> None:
        """Warnings (scans pooled with different sample rates, ...) as one line each."""
        echo(f"{self._running}: warning: {message}", err=True)


def print_error(where: str, message: str) -> None:
    """Prints ``WHERE: error: MESSAGE`` on stderr, control characters escaped."""
    echo(f"{where}: error: {message}", err=True)


@click.group(
    cls=Commands,
    context_settings={"help_option_names": ["-h", "--help"]},
    epilog="""\b
Examples:
  sonivex info part.h5sam
  sonivex image part.h5sam -o part.png --labels
  sonivex image part.h5sam -o attach.png --gate 150 450 --follow 40 --kind peak
  sonivex bscan part.h5sam --line 40 -o line40.png
  sonivex report part.h5sam --gate 150 450 --follow 40 --threshold 64
  sonivex convert scans/ -o pooled.h5samd
  sonivex preprocess pooled.h5samd env.h5samd --strategy envelope
  sonivex merge site_a.h5samd site_b.h5samd -o all.h5samd
  sonivex view part.h5sam

Run 'sonivex COMMAND --help' for the options and examples of a command.
The command line needs the cli extra: python -m pip install "sonivex[cli]".
Set SONIVEX_TRACEBACK=1 to see the traceback behind an error.""",
)
@click.version_option(package_name="sonivex", prog_name="sonivex")
@click.option(
    "--endpoint-url",
    metavar="URL",
    default=None,
    help="The S3-compatible store that s3://bucket/key files are read from and written to "
    "(default: AWS_ENDPOINT_URL, else AWS itself); credentials come the usual way "
    "(environment, ~/.aws).",
)
def app(endpoint_url: str | None) -> None:
    """Inspect, picture, convert, preprocess, merge and view SAM files.

    Scanning Acoustic Microscopy (SAM): .h5sam files hold one acquisition (a
    grid of int8 A-scans); .h5samd files hold a pooled float32 training
    dataset.
    """
    if endpoint_url:
        # The readers and writers take the endpoint of s3:// URLs from here.
        os.environ["AWS_ENDPOINT_URL"] = endpoint_url
