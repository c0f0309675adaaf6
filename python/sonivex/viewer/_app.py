"""The page: one Bokeh document per browser tab, over the grids a viewer serves; its
parts are its layout (:mod:`._layout`), its C-scan (:mod:`._cscan_view`), its time gate
(:mod:`._gate_controls`), its position (:mod:`._position`) and what it draws over the C-scan
(:mod:`._overlay`: regions of interest, defects).

Clicking the C-scan (or moving over it with Shift held) picks a position;
clicking a B-scan moves along it. Everything slow runs on the viewer's worker
threads (one per kind of work, shared by all pages), newest request first: a
position change never waits for a C-scan pass, and a request superseded by a
newer one, or of a page that went away, is abandoned. Results reach the
document through ``add_next_tick_callback``, the one thread-safe way in.
"""

from __future__ import annotations

from collections.abc import Callable

from bokeh.document import Document
from bokeh.events import ConnectionLost, DocumentReady
from bokeh.models import CustomJS

from ._cscan_view import CScanView
from ._gate_controls import GateControls
from ._layout import FIT_JS
from ._overlay import OverlayView
from ._position import PositionView
from ._state import ViewerState


class Page(CScanView, GateControls, PositionView, OverlayView):
    """The models and callbacks of one browser tab."""

    def __init__(self, doc: Document, state: ViewerState) -> None:
        super().__init__(doc, state)
        self._show_grid(sync=True)
        # Added last: every change to a model of a document's tree makes Bokeh
        # walk the whole tree again, and building the page makes hundreds.
        doc.add_root(self._root)
        doc.js_on_event(DocumentReady, CustomJS(args=self._fit_args, code=FIT_JS))
        doc.on_session_destroyed(lambda _context: self.close())
        doc.on_event(ConnectionLost, lambda _event: self._connection_lost())


def make_document(state: ViewerState) -> Callable[[Document], None]:
    """The Bokeh application function of a viewer: one :class:`Page` per document."""

    def modify(doc: Document) -> None:
        Page(doc, state)

    return modify
