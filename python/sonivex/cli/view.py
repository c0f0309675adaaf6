"""``sonivex view``: the interactive viewer of a .h5sam scan or .h5samd dataset in the browser."""

from __future__ import annotations

import click

from ..viewer import MAX_PAGES
from .app import fail
from .options import roi_option

__all__ = ["view"]


@click.command(
    epilog="""\b
Examples:
  sonivex view part.h5sam
  sonivex view pooled.h5samd --port 5006 --no-browser
  sonivex view part.h5sam --roi die.json"""
)
@click.argument("file", type=click.Path(dir_okay=False))
@click.option(
    "--port",
    type=click.IntRange(0, 65535),
    default=None,
    help="Loopback port to serve the page on [default: any free port].",
)
@click.option(
    "--max-pages",
    type=click.IntRange(min=1),
    default=MAX_PAGES,
    show_default=True,
    help="Pages (browser tabs) served at once; a further one is refused until one is closed.",
)
@click.option("--no-browser", is_flag=True, help="Do not open the page in a browser.")
@roi_option(
    "Outlined on the C-scan, their areas under it, and with a defect threshold typed in "
    "the page the defects' share of each."
)
def view(file: str, port: int | None, max_pages: int, no_browser: bool, roi: str | None) -> None:
    """Show the .h5sam scan or .h5samd dataset FILE in the browser.

    The C-scan with a time gate, the A-scan of a clicked position and the
    B-scans through it; a dataset one cube at a time; the regions of --roi
    outlined, and the defects beyond a threshold typed in the page. The page is served on
    127.0.0.1 until Ctrl-C. Needs the viewer extra:
    python -m pip install "sonivex[viewer]".
    """
    from ..viewer import view as serve

    try:
        serve(
            file,
            port=port or None,
            open_browser=not no_browser,
            max_pages=max_pages,
            regions=roi,
        )
    except ModuleNotFoundError as error:  # the viewer extra is missing
        fail(str(error))
