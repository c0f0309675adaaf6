"""The Bokeh server of a viewer, on loopback, on a thread of its own.

BokehJS is served by the viewer itself from the copy inside the bokeh package
(never from a CDN, whatever ``BOKEH_RESOURCES`` says), so the page works
offline. Every response carries a Content-Security-Policy that lets the page
load and connect to this server only, and run no script but BokehJS, the
page's own two inline scripts and the viewer's callbacks.

Pages are bounded: at most ``max_pages`` sessions at once (a further page
gets ``503 Service Unavailable`` saying so), a session whose tab was closed
goes within about :data:`CHECK_UNUSED_MS`, and one that never connected
(a bare ``GET /``) within :data:`UNUSED_LIFETIME_MS` plus that. The work of
all pages runs on a few threads of the viewer (:mod:`._workers`).
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import re
import threading
from typing import Any, Final

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.core.types import ID
from bokeh.protocol import Protocol
from bokeh.protocol.exceptions import ProtocolError
from bokeh.resources import Resources
from bokeh.server.connection import ServerConnection
from bokeh.server.contexts import ApplicationContext
from bokeh.server.core import SessionError
from bokeh.server.request import RequestLike
from bokeh.server.server import BaseServer
from bokeh.server.session import ServerSession
from bokeh.server.tornado import BokehTornado
from bokeh.server.views.static_handler import StaticHandler
from bokeh.server.views.ws import WSHandler
from bokeh.util.token import get_session_id
from tornado.httpserver import HTTPServer
from tornado.httputil import HTTPHeaders, HTTPServerRequest
from tornado.ioloop import IOLoop
from tornado.netutil import bind_sockets
from tornado.web import OutputTransform, RequestHandler, _HandlerDelegate

from ._app import make_document
from ._state import ViewerState
from ._workers import Workers

#: The only address the viewer listens on.
LOOPBACK: Final = "127.0.0.1"
#: A session without a connected page is dropped after this long (ms); a page
#: that connects later still gets a new one.
UNUSED_LIFETIME_MS: Final = 5_000
#: How often sessions are checked (ms): a closed tab's session goes at the next check.
CHECK_UNUSED_MS: Final = 1_000
# Threads running Bokeh's document work (building pages, their callbacks).
_DOCUMENT_THREADS: Final = 2
# Longest wait for the server, then the worker threads, to stop (s).
_STOP_TIMEOUT: Final = 10.0
# Longest wait for the pages to answer the closing of their connections (s).
_CLOSE_TIMEOUT: Final = 2.0

_INLINE_SCRIPT = re.compile(
    rb"<script(?![^>]*\bsrc=)(?![^>]*application/json)[^>]*>(.*?)</script>",
    re.DOTALL | re.IGNORECASE,
)


def content_security_policy(port: int, html: bytes = b"") -> str:
    """The policy of a response of the viewer on ``port``: everything from the viewer itself,
    the inline scripts of ``html`` by their hash, nothing else.

    BokehJS compiles the viewer's callbacks (``CustomJS``) at run time, hence
    ``'unsafe-eval'``; styles may be inline, they can load nothing.
    """
    hashes = " ".join(
        f"'sha256-{base64.b64encode(hashlib.sha256(script).digest()).decode()}'"
        for script in _INLINE_SCRIPT.findall(html)
    )
    origins = f"ws://{LOOPBACK}:{port} ws://localhost:{port}"
    return "; ".join(
        (
            "default-src 'self'",
            f"script-src 'self' 'unsafe-eval' {hashes}".rstrip(),
            "style-src 'self' 'unsafe-inline'",
            "img-src 'self' data: blob:",
            "font-src 'self' data:",
            f"connect-src 'self' {origins}",
            "object-src 'none'",
            "base-uri 'none'",
            "form-action 'none'",
            "frame-ancestors 'none'",
        )
    )


def _policy_transform(port: int) -> type[OutputTransform]:
    class Policy(OutputTransform):
        def __init__(self, request: HTTPServerRequest) -> None:
            super().__init__(request)

        def transform_first_chunk(
            self, status_code: int, headers: HTTPHeaders, chunk: bytes, finishing: bool
        ) -> tuple[int, HTTPHeaders, bytes]:
            html = headers.get("Content-Type", "").startswith("text/html")
            headers["Content-Security-Policy"] = content_security_policy(
                port, chunk if html and finishing else b""
            )
            headers["X-Content-Type-Options"] = "nosniff"
            return status_code, headers, chunk

    return Policy


def request_refusal(request: HTTPServerRequest, port: int) -> str | None:
    """Why the viewer on ``port`` refuses ``request`` before any work, or None.

    A ``Host`` other than the loopback address it bound is a page of another
    site reaching it through a name that resolves to 127.0.0.1 (DNS
    rebinding); a request that another site's page makes (``Sec-Fetch-Site:
    cross-site``, or a foreign ``Origin``) is not the user's either, and must
    not take a page's place. Requests without these headers (scripts, curl)
    are the user's own.
    """
    allowed = {f"{LOOPBACK}:{port}", f"localhost:{port}"}
    host = request.headers.get("Host", "").lower()
    if host not in allowed:
        return f"sonivex view answers only at http://{LOOPBACK}:{port}/ (Host {host!r} refused)"
    if request.headers.get("Sec-Fetch-Site", "").lower() == "cross-site":
        return "sonivex view answers no request made by another site's page"
    origin = request.headers.get("Origin")
    if origin is not None and origin.lower() not in {f"http://{a}" for a in allowed}:
        return f"sonivex view answers no request from the origin {origin!r}"
    return None


class _Refused(RequestHandler):
    """``status`` (403 by default) with the reason, for any method (a websocket upgrade
    included)."""

    def initialize(self, reason: str, status: int = 403) -> None:
        self._why = reason
        self._status = status

    def prepare(self) -> None:
        self.set_status(self._status)
        self.set_header("Content-Type", "text/plain; charset=utf-8")
        self.finish(self._why + "\n")


class _ViewerTornado(BokehTornado):
    """The Bokeh application server with BokehJS always taken from its own static route, at
    most ``max_pages`` sessions however they are made (page requests, websockets naming a
    session of their own), requests of other sites and through
    other host names refused before any work, and the pages' connections closed before it
    stops."""

    def __init__(self, *args: Any, max_pages: int, port: int, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._port = port
        self._max_pages = max_pages
        self._opening = 0
        self._sockets: dict[ServerConnection, WSHandler] = {}

    def new_connection(
        self,
        protocol: Protocol,
        socket: WSHandler,
        application_context: ApplicationContext,
        session: ServerSession,
    ) -> ServerConnection:
        connection = super().new_connection(protocol, socket, application_context, session)
        self._sockets[connection] = socket
        return connection

    def client_lost(self, connection: ServerConnection) -> None:
        self._sockets.pop(connection, None)
        super().client_lost(connection)

    async def close_connections(self, timeout: float) -> None:
        """Close the pages' connections and wait (up to ``timeout`` s) until they are closed.

        Bokeh's stop lets go of the sessions of connections still open, and
        a message a page sends after that fails with a traceback; a closed
        connection sends none."""
        for socket in list(self._sockets.values()):
            socket.close(1001, "the viewer stopped")
        end = asyncio.get_running_loop().time() + timeout
        while self._sockets and asyncio.get_running_loop().time() < end:
            await asyncio.sleep(0.02)

    def find_handler(self, request: HTTPServerRequest, **kwargs: Any) -> _HandlerDelegate:
        reason = request_refusal(request, self._port)
        if reason is not None:
            return self.get_handler_delegate(request, _Refused, {"reason": reason})
        if request.path.rstrip("/").endswith("/ws") and self._new_session_when_full(request):
            return self.get_handler_delegate(
                request, _Refused, {"reason": self._full_message(), "status": 503}
            )
        return super().find_handler(request, **kwargs)

    def _full_message(self) -> str:
        pages = f"{self._max_pages} page{'' if self._max_pages == 1 else 's'}"
        return f"sonivex view serves {pages} at once; close one and reload"

    def _full(self, context: ApplicationContext) -> bool:
        return len(list(context.sessions)) + self._opening >= self._max_pages

    def _new_session_when_full(self, request: HTTPServerRequest) -> bool:
        """Whether a websocket request names a session that does not exist while every place
        is taken (a client may make up session ids: each would be a page of its own)."""
        offered = request.headers.get("Sec-WebSocket-Protocol", "").split(",")
        if len(offered) != 2:
            return False  # not Bokeh's handshake: its handler refuses it
        try:
            session_id = get_session_id(offered[1].strip())
        except (ValueError, KeyError, TypeError):
            return False  # likewise: an unreadable token is Bokeh's to refuse
        context = next(iter(self._applications.values()))  # the viewer's one application
        if any(session.id == session_id for session in context.sessions):
            return False
        return self._full(context)

    async def create_session_if_needed(
        self,
        application_context: ApplicationContext,
        session_id: ID,
        request: RequestLike | None = None,
        token: str | None = None,
    ) -> ServerSession:
        # A page's websocket finds the session its page request made; one that
        # names another id makes a session, which takes a place like a page.
        # (Checked again here: two handshakes may pass find_handler at once.)
        if any(session.id == session_id for session in application_context.sessions):
            return await super().create_session_if_needed(
                application_context, session_id, request, token
            )
        if self._full(application_context):
            raise ProtocolError(self._full_message())
        self._opening += 1
        try:
            return await super().create_session_if_needed(
                application_context, session_id, request, token
            )
        finally:
            self._opening -= 1

    def set_unused_lifetime(self, milliseconds: int) -> None:
        """Let pages that never connect go after ``milliseconds`` from the next check on
        (tests shorten the clock instead of waiting for it)."""
        self._unused_session_lifetime_milliseconds = milliseconds

    def resources(self, absolute_url: str | bool | None = None) -> Resources:
        return Resources(mode="server", root_url="/", path_versioner=StaticHandler.append_version)

    async def create_session(
        self, application_context: ApplicationContext, request: RequestLike
    ) -> ServerSession:
        # A page request. (A page reconnecting after its session went gets a
        # new one through create_session_if_needed: it was admitted before.)
        # Runs on the server's loop, so the count cannot race.
        if self._full(application_context):
            raise SessionError(503, self._full_message())
        self._opening += 1
        try:
            return await super().create_session(application_context, request)
        finally:
            self._opening -= 1


class ServerThread:
    """A Bokeh server for one :class:`ViewerState` on ``127.0.0.1:port`` (0: any free port)
    serving up to ``max_pages`` pages at once."""

    def __init__(self, state: ViewerState, port: int, max_pages: int) -> None:
        self._state = state
        self._requested_port = port
        self._max_pages = max_pages
        self._ready = threading.Event()
        self._error: BaseException | None = None
        self._loop: IOLoop | None = None
        self._server: BaseServer | None = None
        self._app: _ViewerTornado | None = None
        self._stopping = False
        self.port = 0
        self._thread = threading.Thread(target=self._run, name="sonivex-view-server", daemon=True)

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}/"

    @property
    def state(self) -> ViewerState:
        return self._state

    def start(self) -> None:
        self._thread.start()
        self._ready.wait()
        if self._error is not None:
            raise self._error

    def _run(self) -> None:
        asyncio_loop = asyncio.new_event_loop()
        asyncio.set_event_loop(asyncio_loop)
        # Bokeh builds pages and runs their callbacks on the loop's executor.
        executor = Workers("sonivex-view-document", _DOCUMENT_THREADS)
        try:
            asyncio_loop.set_default_executor(executor)
            loop = IOLoop.current()
            sockets = bind_sockets(self._requested_port, address=LOOPBACK)
            self.port = sockets[0].getsockname()[1]
            app = Application(FunctionHandler(make_document(self._state)))
            origins = [f"{LOOPBACK}:{self.port}", f"localhost:{self.port}"]
            tornado_app = _ViewerTornado(
                {"/": app},
                extra_websocket_origins=origins,
                absolute_url=self.url,
                max_pages=self._max_pages,
                port=self.port,
                unused_session_lifetime_milliseconds=UNUSED_LIFETIME_MS,
                check_unused_sessions_milliseconds=CHECK_UNUSED_MS,
                transforms=[_policy_transform(self.port)],
            )
            http = HTTPServer(tornado_app)
            http.add_sockets(sockets)
            self._server = BaseServer(loop, tornado_app, http)
            self._server.start()
            self._app = tornado_app
            self._loop = loop
        except BaseException as error:  # reported by start() in the calling thread
            self._error = error
            self._ready.set()
            executor.shutdown()
            self._state.close(_STOP_TIMEOUT)
            return
        self._ready.set()
        try:
            loop.start()
        finally:
            # The pages are closed (their sessions destroyed): their work ends
            # at its next check, and the grids and their caches are let go.
            self._state.close(_STOP_TIMEOUT)
            executor.shutdown(timeout=_STOP_TIMEOUT)
            loop.close(all_fds=True)

    def stop(self) -> None:
        """Stop serving, close every page's session, end the worker threads and let go of the
        data's grids (idempotent; waits up to about 20 s)."""
        loop, server, app = self._loop, self._server, self._app
        if loop is None or server is None or app is None or self._stopping:
            if self._thread.is_alive():
                self._thread.join(2 * _STOP_TIMEOUT)
            return
        self._stopping = True

        async def shutdown() -> None:
            try:
                await app.close_connections(_CLOSE_TIMEOUT)
                await asyncio.wait_for(server.stop_async(), _STOP_TIMEOUT)
            finally:
                # Work of sessions that never connected may still be pending;
                # ended here, it is not reported as destroyed when the loop closes.
                current = asyncio.current_task()
                pending = [task for task in asyncio.all_tasks() if task is not current]
                for task in pending:
                    task.cancel()
                if pending:
                    await asyncio.wait(pending, timeout=_CLOSE_TIMEOUT)
                loop.stop()

        loop.add_callback(shutdown)
        self._thread.join(2 * _STOP_TIMEOUT)

    def set_unused_lifetime(self, milliseconds: int) -> None:
        """How long pages that never connect live, from the next check on."""
        if self._app is not None:
            self._app.set_unused_lifetime(milliseconds)

    def join(self, timeout: float | None = None) -> None:
        self._thread.join(timeout)

    def is_alive(self) -> bool:
        return self._thread.is_alive()
