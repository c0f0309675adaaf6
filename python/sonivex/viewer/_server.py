"""The Bokeh server of a viewer, on loopback, on a thread of its own.

BokehJS is served by the viewer itself from the copy inside the bokeh package
(never from a CDN, whatever ``BOKEH_RESOURCES`` says), so the page works
offline.
"""

from __future__ import annotations

import asyncio
import threading
from typing import Final

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.resources import Resources
from bokeh.server.server import BaseServer
from bokeh.server.tornado import BokehTornado
from bokeh.server.views.static_handler import StaticHandler
from tornado.httpserver import HTTPServer
from tornado.ioloop import IOLoop
from tornado.netutil import bind_sockets

from ._app import make_document
from ._state import ViewerState

#: The only address the viewer listens on.
LOOPBACK: Final = "127.0.0.1"


class _OfflineTornado(BokehTornado):
    """The Bokeh application server with BokehJS always taken from its own static route."""

    def resources(self, absolute_url: str | bool | None = None) -> Resources:
        return Resources(mode="server", root_url="/", path_versioner=StaticHandler.append_version)


class ServerThread:
    """A Bokeh server for one :class:`ViewerState` on ``127.0.0.1:port`` (0: any free port)."""

    def __init__(self, state: ViewerState, port: int = 0) -> None:
        self._state = state
        self._requested_port = port
        self._ready = threading.Event()
        self._error: BaseException | None = None
        self._loop: IOLoop | None = None
        self._server: BaseServer | None = None
        self.port = 0
        self._thread = threading.Thread(target=self._run, name="sonivex-view-server",
                                        daemon=True)

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}/"

    def start(self) -> None:
        self._thread.start()
        self._ready.wait()
        if self._error is not None:
            raise self._error

    def _run(self) -> None:
        asyncio.set_event_loop(asyncio.new_event_loop())
        try:
            loop = IOLoop.current()
            sockets = bind_sockets(self._requested_port, address=LOOPBACK)
            self.port = sockets[0].getsockname()[1]
            app = Application(FunctionHandler(make_document(self._state)))
            origins = [f"{LOOPBACK}:{self.port}", f"localhost:{self.port}"]
            tornado_app = _OfflineTornado({"/": app}, extra_websocket_origins=origins,
                                          absolute_url=self.url)
            http = HTTPServer(tornado_app)
            http.add_sockets(sockets)
            self._server = BaseServer(loop, tornado_app, http)
            self._server.start()
            self._loop = loop
        except BaseException as error:  # reported by start() in the calling thread
            self._error = error
            self._ready.set()
            return
        self._ready.set()
        loop.start()
        loop.close(all_fds=True)

    def stop(self) -> None:
        """Stop serving and wait for the server thread to end (idempotent)."""
        loop, server = self._loop, self._server
        if loop is None or server is None or not self._thread.is_alive():
            return

        async def shutdown() -> None:
            await server.stop_async()
            loop.stop()

        loop.add_callback(shutdown)
        self._thread.join(timeout=10)

    def join(self, timeout: float | None = None) -> None:
        self._thread.join(timeout)

    def is_alive(self) -> bool:
        return self._thread.is_alive()
