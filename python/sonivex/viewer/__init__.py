"""``sonivex.view``: a C-scan / A-scan / B-scan viewer in the browser.

:func:`view` serves an interactive page on loopback (a Bokeh server
application; BokehJS comes from the bokeh package, nothing from the network)
and opens it in the browser:

- the C-scan of the whole grid in a chosen mode (``absmax``, ``max``,
  ``power``) over a time gate, with a colour bar, axes in grid units and mm,
  and the labelled regions outlined, toggled per class;
- regions of interest from a region file (the die outline: ``regions=``) drawn
  dashed, with their areas, and the defects of the C-scan shown beyond a
  threshold typed in the page outlined in red, with their share of each
  region's measured A-scans (:func:`sonivex.find_defects` on the C-scan); a
  box drawn by hand (Shift and drag with the box edit tool) counts as one more
  region, its JSON shown to be saved as a region file;
- a click on it (or a move with Shift held) picks a position: its A-scan with
  the time axis in ns, and the B-scans through its grid line and its grid
  column, the position marked;
- the gate, a range slider in ns over the A-scan: the C-scan is recomputed
  over the gated samples, and the gate shows on the A-scan and the B-scans;
- for a ``.h5samd`` dataset, a choice of cube.

Needs the ``viewer`` extra: ``python -m pip install "sonivex[viewer]"``.
Command line: ``python -m sonivex.viewer FILE [--port N] [--max-pages N] [--no-browser]``.

Names, labels, header fields and error messages from the file reach the page
as plain text. At most ``max_pages`` pages are served at once; the session of
a closed tab goes within about a second (see ``_server``).
"""

from __future__ import annotations

import atexit
import os
import sys
import webbrowser
from types import TracebackType
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

from .._file_names import file_format
from .._files import StrPath, fspath
from .._warnings import keyword_only
from ..dataset import Dataset
from ..regions import Region
from ..scan import Scan

if TYPE_CHECKING:
    from ._server import ServerThread

__all__ = ["Viewer", "main", "view"]

_EXTRA_HINT = 'the viewer needs Bokeh: python -m pip install "sonivex[viewer]"'
#: Pages (browser tabs) a viewer serves at once by default; a further one is
#: answered ``503 Service Unavailable``.
MAX_PAGES = 8


class Viewer:
    """A running viewer: its :attr:`url`, and :meth:`stop`. A context manager.

    Made by ``view(..., block=False)``. The server runs on a thread of this
    process and serves until :meth:`stop` (or the end of a ``with`` block, or
    the interpreter's exit).

    Parameters
    ----------
    data : Scan or Dataset
        What to show.
    port : int, optional
        Loopback port to serve on. Default None: any free port.
    max_pages : int, optional
        Pages served at once (Bokeh sessions, one per open tab; >= 1). Default 8.
    regions : sequence of Region, or path, optional
        Regions of interest outlined on the C-scan (a die outline), or a region
        file of them (:func:`~sonivex.regions.load_regions`).
    """

    def __init__(
        self,
        data: Scan | Dataset,
        port: int | None = None,
        *,
        max_pages: int = MAX_PAGES,
        regions: Sequence[Region] | StrPath | None = None,
    ) -> None:
        try:
            from ._server import ServerThread
            from ._state import ViewerState
        except ModuleNotFoundError as error:
            if error.name and error.name.split(".")[0] in ("bokeh", "tornado", "contourpy"):
                raise ModuleNotFoundError(_EXTRA_HINT, name=error.name) from error
            raise
        from ._overlay import regions_of

        if max_pages < 1:
            raise ValueError(f"max_pages must be >= 1, got {max_pages}")
        shown = regions_of(regions)
        self._data = data
        self._server: ServerThread = ServerThread(ViewerState(data, shown), port or 0, max_pages)
        self._server.start()
        # A viewer still serving when the interpreter exits is stopped first,
        # so that its pages and threads release the scan before the module goes away.
        atexit.register(self.stop)

    @property
    def url(self) -> str:
        """The page, ``http://127.0.0.1:<port>/``."""
        return self._server.url

    @property
    def port(self) -> int:
        """The loopback port served."""
        return self._server.port

    @property
    def data(self) -> Scan | Dataset:
        """The scan or dataset shown."""
        return self._data

    def stop(self) -> None:
        """Stop the server: close the pages' sessions, end the viewer's threads and let go
        of its caches (idempotent)."""
        atexit.unregister(self.stop)
        self._server.stop()

    def wait(self) -> None:
        """Serve until interrupted (Ctrl-C), then stop."""
        try:
            while self._server.is_alive():
                self._server.join(0.5)
        except KeyboardInterrupt:
            pass
        finally:
            self.stop()

    def __enter__(self) -> Viewer:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "serving" if self._server.is_alive() else "stopped"
        return f"<sonivex.viewer.Viewer {self.url} ({state})>"


def _open(path: StrPath, storage_options: Mapping[str, Any] | None) -> Scan | Dataset:
    from ..io import open_dataset, open_scan

    text = fspath(path)
    kind = file_format(text)
    if kind == "dataset":
        return open_dataset(text, lazy=False, storage_options=storage_options)
    if kind == "scan":
        return open_scan(text, lazy=True, storage_options=storage_options)
    raise ValueError(f"{text!r}: the viewer opens .h5sam scan files and .h5samd dataset files")


@overload
def view(
    scan_or_path: Scan | Dataset | StrPath,
    *,
    port: int | None = ...,
    open_browser: bool = ...,
    block: Literal[True] = ...,
    max_pages: int = ...,
    storage_options: Mapping[str, Any] | None = ...,
    regions: Sequence[Region] | StrPath | None = ...,
) -> None: ...
@overload
def view(
    scan_or_path: Scan | Dataset | StrPath,
    *,
    port: int | None = ...,
    open_browser: bool = ...,
    block: Literal[False],
    max_pages: int = ...,
    storage_options: Mapping[str, Any] | None = ...,
    regions: Sequence[Region] | StrPath | None = ...,
) -> Viewer: ...


@keyword_only("port", "open_browser")
def view(
    scan_or_path: Scan | Dataset | StrPath,
    *,
    port: int | None = None,
    open_browser: bool = True,
    block: bool = True,
    max_pages: int = MAX_PAGES,
    storage_options: Mapping[str, Any] | None = None,
    regions: Sequence[Region] | StrPath | None = None,
) -> Viewer | None:
    """Show a scan or dataset in the browser: C-scan, A-scans, B-scans, time gate.

    Parameters
    ----------
    scan_or_path : Scan, Dataset, str or os.PathLike
        What to show. A ``.h5sam`` path is opened lazily (samples stay on
        disk and are read as the page needs them); a ``.h5samd`` path is
        opened with :func:`~sonivex.open_dataset` and its cubes are offered
        one at a time.
    port : int, optional
        Loopback port to serve on. Default None: any free port.
    open_browser : bool, optional
        Open the page in the default browser. Default True.
    block : bool, optional
        True (default): serve until interrupted (Ctrl-C) and return None.
        False: return a running :class:`Viewer` at once.
    max_pages : int, optional
        Pages (browser tabs) served at once, >= 1. Default 8; a further page
        is answered ``503 Service Unavailable`` until one is closed.
    storage_options : dict, optional
        For an ``s3://`` URL, as for :func:`~sonivex.open_scan` (a scan's
        chunks are fetched as the page needs them).
    regions : sequence of Region, or path, optional
        Regions of interest (the die outline) drawn dashed on the C-scan, or a
        region file of them (what ``sonivex defects --roi`` takes); their areas
        and shares of the grid show under it, and with a defect threshold typed
        in the page the defects' share of each region's measured A-scans.

    Returns
    -------
    Viewer or None

    Raises
    ------
    ModuleNotFoundError
        Without the ``viewer`` extra (Bokeh).
    FileNotFoundError, ValueError, FileFormatError
        For a path that cannot be opened, as :func:`~sonivex.open_scan` and
        :func:`~sonivex.open_dataset` raise them.
    OSError
        If ``port`` is taken.
    ValueError
        If ``max_pages`` is below 1.
    """
    data = (
        scan_or_path
        if isinstance(scan_or_path, Scan | Dataset)
        else _open(scan_or_path, storage_options)
    )
    viewer = Viewer(data, port, max_pages=max_pages, regions=regions)
    if open_browser:
        webbrowser.open(viewer.url)
    if not block:
        return viewer
    print(f"sonivex view: serving {viewer.url} (Ctrl-C stops)", file=sys.stderr, flush=True)
    viewer.wait()
    return None


def main(argv: list[str] | None = None) -> int:
    """``python -m sonivex.viewer FILE [--port N] [--max-pages N] [--no-browser] [--roi R]``."""
    import argparse

    parser = argparse.ArgumentParser(
        prog="python -m sonivex.viewer",
        description="Show a .h5sam scan or .h5samd dataset in the "
        "browser (C-scan, A-scans, B-scans, time gate).",
    )
    parser.add_argument("file", help="a .h5sam or .h5samd file")
    parser.add_argument(
        "--port", type=int, default=None, help="loopback port to serve on (default: any free port)"
    )
    parser.add_argument(
        "--max-pages",
        type=int,
        default=MAX_PAGES,
        help=f"pages (browser tabs) served at once (default: {MAX_PAGES})",
    )
    parser.add_argument("--no-browser", action="store_true", help="do not open a browser")
    parser.add_argument(
        "--roi", default=None, help="a region file (JSON) of regions of interest to outline"
    )
    args = parser.parse_args(argv)
    try:
        view(
            os.fsdecode(args.file),
            port=args.port,
            open_browser=not args.no_browser,
            max_pages=args.max_pages,
            regions=args.roi,
        )
    except (OSError, ValueError) as error:
        print(f"sonivex view: {error}", file=sys.stderr)
        return 1
    return 0
