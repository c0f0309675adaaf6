"""Small formatting rules shared by the commands, and the one way they print text."""

from __future__ import annotations

import click

__all__ = ["byte_size", "echo", "number", "percent", "shown"]


def byte_size(n: int | float) -> str:
    """Binary units with three significant digits: ``512 B``, ``3.06 MiB``, ``1.50 GiB``."""
    value = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(value) < 1024 or unit == "TiB":
            return f"{int(value)} B" if unit == "B" else f"{value:.3g} {unit}"
        value /= 1024
    raise AssertionError("unreachable")


def number(n: int) -> str:
    """Thousands separated by commas: ``12,288``."""
    return f"{n:,}"


def percent(share: float) -> str:
    """A share (0 to 1) in percent, without the sign: ``0``, ``< 0.01``, ``0.5``, ``24.5``,
    ``100``; never ``0`` or ``100`` unless it is exactly that."""
    p = 100.0 * share
    if p == 0.0 or p == 100.0:
        return f"{p:g}"
    if p < 0.01:
        return "< 0.01"
    if p > 99.9:
        return "> 99.9"
    return f"{p:.2g}" if p < 1 else f"{p:.1f}"


def shown(text: object) -> str:
    """``str(text)`` safe to print on a terminal.

    Header strings, class names, ``extra`` entries and file names come from
    files and may hold terminal control sequences (clear the screen, set the
    window title) or characters that reorder what is shown (U+202E). Every
    character Python's ``repr`` would escape (C0 and C1 controls, DEL, tab and
    newline, Unicode format characters, line and paragraph separators, spaces
    other than U+0020, surrogates of undecodable file-name bytes, unassigned
    code points) is replaced by that escape: ``\\x1b``, ``\\t``, ``\\n``,
    ``\\x9b``, ``\\u202e``, ``\\udcff``. Everything else is kept, backslashes
    included, so a text already in ``repr`` form (``'name'`` quoted with
    ``!r``) shows unchanged and the result is always one line.

    Parameters
    ----------
    text : object
        What to show; anything but a ``str`` is converted with ``str``.

    Returns
    -------
    str
        The text with every non-printable character escaped.
    """
    s = str(text)
    if s.isprintable():
        return s
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in s)


def echo(line: object, *, err: bool = False) -> None:
    """Prints ``line`` with :func:`shown` applied, on stdout (stderr with ``err``)."""
    click.echo(shown(line), err=err)
