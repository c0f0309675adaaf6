"""Options shared by the commands that write a .h5samd file."""

from __future__ import annotations

from collections.abc import Callable
from typing import TypeVar

import click

__all__ = ["pooling_options", "quiet_option"]

F = TypeVar("F", bound=Callable[..., object])

quiet_option = click.option("-q", "--quiet", is_flag=True, help="No progress bar.")


def pooling_options(parts: str, padded: str) -> Callable[[F], F]:
    """``-o/--output``, ``--pad-value`` and ``--unsupervised/--supervised`` of a command that
    pools ``parts`` ("scan", "cube"); ``padded`` says what the padding does."""

    def apply(command: F) -> F:
        for option in reversed([
            click.option("-o", "--output", required=True, type=click.Path(dir_okay=False),
                         help="The .h5samd file to write; replaced only once it is complete."),
            click.option("--pad-value", type=float, default=0.0, show_default=True,
                         help=f"Value of the padding that brings {padded}."),
            click.option("--unsupervised/--supervised", default=None,
                         help=f"Drop the labels, or require every {parts} to be labelled "
                              f"[default: supervised exactly when every {parts} is labelled]."),
        ]):
            command = option(command)
        return command

    return apply
