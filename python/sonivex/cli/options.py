"""Options shared by the commands: those writing a .h5samd file, those writing pictures, and
the regions of interest."""

from __future__ import annotations

from collections.abc import Callable
from typing import TypeVar

import click

__all__ = ["picture_options", "pooling_options", "quiet_option", "roi_option"]

F = TypeVar("F", bound=Callable[..., object])

quiet_option = click.option("-q", "--quiet", is_flag=True, help="No progress bar.")


def roi_option(use: str) -> Callable[[F], F]:
    """``--roi FILE``, a region file (:func:`sonivex.regions.load_regions`), the same for
    every command; ``use`` says what the command does with its regions."""
    return click.option(
        "--roi",
        "roi",
        default=None,
        type=click.Path(dir_okay=False),
        metavar="FILE",
        help="Regions of interest: a JSON file of a region or a list of them (the die "
        'outline: {"name": "die", "rectangle": [x0, y0, x1, y1], "units": "mm"}, a polygon '
        "or a mask; see sonivex.regions). " + use,
    )


def pooling_options(parts: str, padded: str, *, zarr_output: bool = False) -> Callable[[F], F]:
    """``-o/--output``, ``--pad-value`` and ``--unsupervised/--supervised`` of a command that
    pools ``parts`` ("scan", "cube"); ``padded`` says what the padding does. With
    ``zarr_output`` the output may also be a Zarr store (a directory), and the command checks
    that one is given."""

    def apply(command: F) -> F:
        for option in reversed(
            [
                click.option(
                    "-o",
                    "--output",
                    required=not zarr_output,
                    type=click.Path(dir_okay=zarr_output),
                    help="The .h5samd file to write"
                    + (" (or, of one scan, the .zarr store)" if zarr_output else "")
                    + "; replaced only once it is complete.",
                ),
                click.option(
                    "--pad-value",
                    type=float,
                    default=0.0,
                    show_default=True,
                    help=f"Value of the padding that brings {padded}.",
                ),
                click.option(
                    "--unsupervised/--supervised",
                    default=None,
                    help=f"Drop the labels, or require every {parts} to be labelled "
                    f"[default: supervised exactly when every {parts} is labelled].",
                ),
            ]
        ):
            command = option(command)
        return command

    return apply


def picture_options(command: F) -> F:
    """``--bare``, ``--scale`` and ``--size`` of a command writing a PNG picture."""
    for option in reversed(
        [
            click.option(
                "--bare",
                is_flag=True,
                help="One pixel per value (scaled by whole pixels), no axes or text: "
                "written with zlib alone, exact to the pixel.",
            ),
            click.option(
                "--scale",
                type=click.IntRange(1, 64),
                default=None,
                help="With --bare: pixels per value along each axis [default: enough "
                "for 512 pixels along the longer side].",
            ),
            click.option(
                "--size",
                type=(click.IntRange(320, 8192), click.IntRange(240, 8192)),
                default=(1024, 768),
                show_default=True,
                metavar="WIDTH HEIGHT",
                help="Size in pixels of an annotated picture.",
            ),
        ]
    ):
        command = option(command)
    return command
