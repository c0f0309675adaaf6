"""The viewer against hostile text, many page requests and its own end.

Real servers on loopback, real HTTP requests, real headless Chromium (one for
the module, behind a proxy that answers nothing: see ``test_viewer.browser``)
and real child processes.
"""

import asyncio
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import sonivex as sx
import sonivex.viewer._server as viewer_server

from . import test_viewer
from .test_viewer import (
    beyond_loopback,
    defect_scan,
    js,
    needs_browser,
    open_page,
    requested_urls,
    wait_for,
)

browser = test_viewer.browser  # the same fixture: one browser for this module

pytest.importorskip("bokeh")

# Each marks what it would add with data-sx; each would set window.__pwned or fetch from a
# private address (backslashes: a file name has no slash, and the browser reads them as one).
PAYLOADS = [
    "<img data-sx src=x onerror=window.__pwned=1>",
    "<script data-sx>window.__pwned=1</script>",
    '"><svg data-sx onload=window.__pwned=1>',
    "<img data-sx src=http:\\\\10.255.255.1\\sonivex.png>",
]

# Elements that came from markup in text (a data-sx mark, an inline handler, a script in a
# widget), searched through the shadow roots of Bokeh's views; and the text shown by every
# text model of the page with the text it holds.
INSPECT_PAGE = """
    const found = [], shown = {};
    const walk = (root, inside) => {
        for (const el of root.querySelectorAll('*')) {
            const names = el.getAttributeNames();
            if (names.some(a => a == 'data-sx' || a.startsWith('on'))
                || (inside && el.tagName == 'SCRIPT')) found.push(el.outerHTML);
            if (el.shadowRoot) walk(el.shadowRoot, true);
        }
    };
    walk(document, false);
    for (const name of ['title', 'header', 'status']) {
        const view = Bokeh.index.find_one(doc.get_model_by_name(name));
        shown[name] = [view.model.text, view.markup_el.textContent];
    }
    const classes = Bokeh.index.find_one(doc.get_model_by_name('classes'));
    shown.classes = [classes.model.labels.join('|'),
                     Array.from(classes.shadow_el.querySelectorAll('label'),
                                l => l.textContent).join('|')];
    return [found, typeof window.__pwned, document.title, shown];"""


def hostile_scan_file(directory, payload):
    """A scan file with ``payload`` in its name, a class name, the header's strings and an
    ``extra`` key and value."""
    scan = defect_scan()
    scan.labels = sx.Labels(scan.labels.values, ["healthy", payload])
    header = scan.header
    header.cellid = header.transducer_in = header.transducer_through = payload
    header.extra = {payload: payload, "operator": "ok"}
    path = directory / (payload.replace("/", "\\") + ".h5sam")
    scan.save(path)
    return path


@needs_browser
@pytest.mark.parametrize("payload", PAYLOADS)
def test_text_from_the_file_and_its_errors_reaches_the_page_as_text(browser, tmp_path, payload):
    path = hostile_scan_file(tmp_path, payload)
    with sx.view(path, open_browser=False, block=False) as viewer:
        # Cut the file short under the open viewer: its samples fail to read, and the
        # error, with the path, is shown in the status line.
        os.truncate(path, os.path.getsize(path) // 2)
        requested_urls(browser)  # drops what earlier pages requested
        browser.get(viewer.url)
        wait_for(browser, "return doc.get_model_by_name('status').text.startsWith('error: ')")
        # Time for handlers of injected elements to run, had there been any.
        browser.execute_async_script("setTimeout(arguments[0], 300)")
        found, pwned, title, shown = js(browser, INSPECT_PAGE)
    assert not found
    assert pwned == "undefined"
    assert not beyond_loopback(requested_urls(browser))
    # Shown as they are, letter for letter.
    assert title == f"sonivex view: {path.name}"
    for model_text, page_text in shown.values():
        assert page_text == model_text
    assert str(path) in shown["title"][0] and str(path) in shown["status"][0]
    assert shown["classes"][0] == f"healthy|{payload}"
    assert f"{payload}=" in shown["header"][0] and payload in shown["header"][0]


def threads_and_rss_mib():
    with open("/proc/self/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024
    return threading.active_count(), rss


def get(url):
    """(status, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=60) as response:
            return response.status, response.read().decode(), response.headers
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), error.headers


@pytest.mark.slow
def test_page_requests_cost_no_thread_each_and_are_bounded(tmp_path, monkeypatch):
    path = tmp_path / "part.h5sam"
    defect_scan().save(path)
    threads_before, rss_before = threads_and_rss_mib()
    # Twenty pages: each costs Bokeh about a quarter of a second to destroy at the stop.
    with sx.view(path, open_browser=False, block=False, max_pages=20) as viewer:
        answers = [get(viewer.url) for _ in range(20)]
        threads, rss = threads_and_rss_mib()
        assert [status for status, _, _ in answers] == [200] * 20
        # The viewer's own threads (server, document work, position, C-scan, column, marks), not
        # one per page; 20 pages of a small scan in far less than a page of megabytes each.
        assert threads - threads_before <= 8
        assert rss - rss_before < 50
        # The page may fetch from and connect to the viewer only.
        policy = answers[0][2]["Content-Security-Policy"]
        assert "default-src 'self'" in policy and f"ws://127.0.0.1:{viewer.port}" in policy
    # The lifetime of pages that never connect is the clock here: long enough for
    # ten page requests of any machine to fall within one, then shortened to
    # watch the unused ones go at the next check without waiting for the default.
    monkeypatch.setattr(viewer_server, "UNUSED_LIFETIME_MS", 600_000)
    monkeypatch.setattr(viewer_server, "CHECK_UNUSED_MS", 200)
    with sx.view(path, open_browser=False, block=False) as viewer:  # 8 pages by default
        statuses = [get(viewer.url)[:2] for _ in range(10)]
        assert [s for s, _ in statuses] == [200] * 8 + [503] * 2
        assert "sonivex view serves 8 pages at once; close one and reload" in statuses[-1][1]
        time.sleep(0.5)
        assert get(viewer.url)[0] == 503  # still within their lifetime
        viewer._server.set_unused_lifetime(1)
        # Pages that never connect go after their lifetime; then pages are served again.
        end = time.monotonic() + 60
        while get(viewer.url)[0] != 200:
            assert time.monotonic() < end, "the unused sessions were never released"
            time.sleep(0.1)
    with pytest.raises(ValueError, match="max_pages"):
        sx.view(path, open_browser=False, block=False, max_pages=0)


@needs_browser
def test_a_closed_page_frees_its_place_at_once(browser, tmp_path):
    path = tmp_path / "part.h5sam"
    defect_scan().save(path)
    with sx.view(path, open_browser=False, block=False, max_pages=1) as viewer:
        first = browser.current_window_handle
        browser.switch_to.new_window("tab")
        open_page(browser, viewer.url)
        assert get(viewer.url)[0] == 503
        browser.close()  # the tab
        browser.switch_to.window(first)
        # Within about a second; the limit is only there to catch a hang.
        end = time.monotonic() + 30
        while get(viewer.url)[0] != 200:
            assert time.monotonic() < end, "the closed page's session was never released"
            time.sleep(0.2)


STOPPED_BY = {
    "stop": "viewer.stop()",
    "exit": "pass  # the interpreter exits with the viewer serving",
}


@needs_browser
@pytest.mark.parametrize("how", ["stop", "exit", "ctrl-c"])
def test_a_viewer_ends_without_a_traceback_or_a_leak_after_a_page_was_open(browser, tmp_path, how):
    path = tmp_path / "part.h5sam"
    defect_scan().save(path)
    if how == "ctrl-c":
        command = [sys.executable, "-m", "sonivex", "view", str(path), "--no-browser"]
    else:
        command = [
            sys.executable,
            "-c",
            (
                "import sys, sonivex as sx\n"
                "viewer = sx.view(sys.argv[1], open_browser=False, block=False)\n"
                "print(f'serving {viewer.url}', file=sys.stderr, flush=True)\n"
                "sys.stdin.readline()\n" + STOPPED_BY[how]
            ),
            str(path),
        ]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = process.stderr.readline()
        url = re.search(r"serving (http://127\.0\.0\.1:\d+/)", first).group(1)
        open_page(browser, url)
        # The page's work done and its C-scan shown: everything a page holds is in use.
        wait_for(
            browser,
            "return doc.get_model_by_name('column_bscan').title.text"
            ".startsWith('B-scan along column')",
        )
        if how == "ctrl-c":
            process.send_signal(signal.SIGINT)
        _, rest = process.communicate("\n", timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0
    assert rest == "", rest


def request(url, headers):
    """(status, body) of a GET with ``headers``."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def test_requests_of_other_sites_and_names_are_refused_before_any_work(tmp_path):
    path = tmp_path / "secret-part.h5sam"
    defect_scan().save(path)
    with sx.view(path, open_browser=False, block=False, max_pages=1) as viewer:
        port = viewer.port
        refused = [
            # DNS rebinding: another site's name resolving to 127.0.0.1.
            {"Host": f"evil.example:{port}"},
            {"Host": f"127.0.0.1:{port + 1}"},
            # Another site's page: an <img src> or fetch sends these.
            {"Sec-Fetch-Site": "cross-site"},
            {"Origin": "http://evil.example"},
            {"Origin": "null"},
        ]
        for path_part in ("", "static/js/bokeh.min.js", "ws"):
            for headers in refused:
                status, body = request(viewer.url + path_part, headers)
                assert status == 403, (path_part, headers, status)
                assert "secret-part" not in body and "sonivex view answers" in body
        # None of them took the one page's place, and the user's own names are answered.
        for headers in ({}, {"Host": f"localhost:{port}"}, {"Sec-Fetch-Site": "none"}):
            status, body = request(viewer.url, {**headers, "Origin": f"http://127.0.0.1:{port}"})
            assert status in (200, 503), (headers, status)
        assert request(viewer.url, {"Host": f"localhost:{port}"})[0] == 503  # the one page


def test_sessions_a_client_opens_over_the_websocket_take_places_like_pages(tmp_path):
    # A local client may make up session ids and open each over the websocket:
    # every one is a page of its own and counts against max_pages.
    from bokeh.util.token import generate_jwt_token, generate_session_id
    from tornado.httpclient import HTTPClientError, HTTPRequest
    from tornado.websocket import websocket_connect

    path = tmp_path / "part.h5sam"
    defect_scan().save(path)

    async def connect(url):
        token = generate_jwt_token(generate_session_id())
        try:
            socket = await websocket_connect(
                HTTPRequest(url, connect_timeout=30, request_timeout=30),
                subprotocols=["bokeh", token],
            )
        except HTTPClientError as error:
            return error.code, None
        first = await socket.read_message()  # Bokeh's ACK, once the session is made
        return (101 if first is not None else None), socket

    async def scenario(ws_url, page_url):
        answers = [await connect(ws_url) for _ in range(5)]
        assert [status for status, _ in answers] == [101, 101, 503, 503, 503]
        assert get(page_url)[0] == 503  # the made-up sessions hold both places
        for _, socket in answers[:2]:
            socket.close()
        end = time.monotonic() + 60
        while get(page_url)[0] != 200:  # closed, they go at the next check
            assert time.monotonic() < end, "the closed sessions were never released"
            await asyncio.sleep(0.1)

    with sx.view(path, open_browser=False, block=False, max_pages=2) as viewer:
        ws_url = f"ws://127.0.0.1:{viewer.port}/ws"
        asyncio.run(scenario(ws_url, viewer.url))
