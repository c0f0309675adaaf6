"""The ``sonivex`` command line (also ``python -m sonivex``).

Commands live in one module each (``info``, ``image``, ``convert``) and are
registered by name in :data:`sonivex.cli.app.COMMANDS`, so that adding one is
one line there. They are imported only when used, so ``sonivex --help`` and
each command start quickly.

The command line needs the ``cli`` extra (Click and Rich):
``python -m pip install "sonivex[cli]"``.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import NoReturn

__all__ = ["main"]

INSTALL_HINT = 'sonivex: the command line needs the cli extra: python -m pip install "sonivex[cli]"'


def main(argv: Sequence[str] | None = None) -> NoReturn:
    """Runs the command line on ``argv`` (default: ``sys.argv[1:]``) and exits."""
    try:
        import click  # noqa: F401
        import rich  # noqa: F401
    except ImportError:
        print(INSTALL_HINT, file=sys.stderr)
        sys.exit(1)
    try:
        from .app import app
    except KeyboardInterrupt:  # Ctrl-C while the command is still starting
        print("sonivex: interrupted", file=sys.stderr)
        sys.exit(130)
    app.main(args=list(argv) if argv is not None else None, prog_name="sonivex")
