"""``sonivex image``: a C-scan picture of a .h5sam file as PNG."""

from __future__ import annotations

import math

import click

from .. import io
from ..labels import HEALTHY
from ..scan import IMAGE_MODES
from .app import fail
from .png import COLORMAPS, OUTLINE_COLORS, colorize, outline, upscale, write_png
from .text import echo

__all__ = ["image"]

_COLOR_NAMES = ["orange", "red", "magenta", "cyan", "green", "blue"]

# Pictures smaller than this (in pixels, along the longer side) are scaled up
# by whole pixels so that outlines stay visible.
_MIN_SIDE = 512


@click.command(epilog="""\b
Examples:
  sonivex image part.h5sam -o part.png
  sonivex image part.h5sam -o part.png --mode power --labels --colormap viridis
  sonivex image part.h5sam -o small.png --scale 1""")
@click.argument("file", type=click.Path(dir_okay=False))
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False),
              help="The PNG file to write (name ending in .png).")
@click.option("--mode", type=click.Choice(IMAGE_MODES), default="absmax", show_default=True,
              help="What each A-scan becomes: its largest magnitude, its largest sample, or "
                   "its power (sum of squared samples).")
@click.option("--labels", "with_labels", is_flag=True,
              help="Outline the labelled regions, one colour per class (healthy and "
                   "unlabeled A-scans are not outlined).")
@click.option("--colormap", type=click.Choice(list(COLORMAPS)), default="gray",
              show_default=True, help="Colour map of the values, stretched from their minimum "
                                      "to their maximum.")
@click.option("--scale", type=click.IntRange(1, 64), default=None,
              help="Pixels per A-scan along each axis [default: enough for 512 pixels along "
                   "the longer side].")
def image(file: str, output: str, mode: str, with_labels: bool, colormap: str,
          scale: int | None) -> None:
    """A C-scan picture (PNG) of the .h5sam FILE.

    One value per A-scan: grid lines down, columns across.

    The picture is written as PNG (8-bit RGB). With --labels, the border of
    every labelled region is painted in its class colour and the classes are
    listed.
    """
    if not output.lower().endswith(".png"):
        fail(f"the output {output!r} must be a .png file")
    scan = io.open_scan(file, lazy=True)
    if len(scan) == 0:
        fail(f"{file!r} holds no A-scans")
    values = scan.image(mode)
    factor = scale or max(1, min(64, math.ceil(_MIN_SIDE / max(values.shape))))
    rgb = upscale(colorize(values, colormap), factor)
    legend = []
    if with_labels:
        labels = scan.labels
        grid = upscale(labels.values.reshape(scan.shape), factor)
        classes = [c for c in labels.classes if c > HEALTHY]
        outline(rgb, grid, classes, width=max(1, factor // 3))
        legend = [f"{labels.name_of(c)} {_COLOR_NAMES[(c - 1) % len(OUTLINE_COLORS)]}"
                  for c in classes]
    write_png(output, rgb)
    h, w = rgb.shape[:2]
    echo(f"wrote {output}: {w} x {h} pixels, {scan.cols} x {scan.nlines} A-scans "
               f"({mode}, {colormap})" + (f"; outlined: {', '.join(legend)}" if with_labels
                                           else ""))
    if with_labels and not legend:
        echo("no labelled regions to outline")
