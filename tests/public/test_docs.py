"""The documentation site: built with warnings as errors, complete, and shown by a browser.

The whole site is built once (the gallery's examples run as part of it) into a
temporary directory by ``sphinx-build`` in a child process, as ``./run docs``
builds it; Debian's headless Chromium then loads its pages from a loopback
HTTP server that records the status of every request.
"""

import functools
import http.server
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _sonivex
import sonivex as sx

from .test_viewer import beyond_loopback, browser, needs_browser, requested_urls  # noqa: F401

pytest.importorskip("sphinx")
pytest.importorskip("sphinx_gallery")
# The site documents the release build; under the sanitizers its build would
# only repeat, slowly, what the doctests and the gallery's own tests check.
# One worker builds the site (in docs/_build) for all of them.
pytestmark = [
    pytest.mark.docs,
    pytest.mark.xdist_group("docs"),
    pytest.mark.skipif(
        bool(os.environ.get("SONIVEX_SANITIZE")),
        reason="the documentation is built from the release build",
    ),
]

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
sys.path.insert(0, str(DOCS / "_ext"))
import native_map  # noqa: E402

# Every page of these kinds is opened in the browser.
PAGES = [
    "index.html",
    "getting_started.html",
    "concepts.html",
    "changelog.html",
    "stability.html",
    "formats.html",
    "reference/index.html",
    "reference/generated/_sonivex.html",
    "reference/generated/native_map.html",
    "reference/generated/sonivex.Scan.html",
    "reference/generated/sonivex.open_scan.html",
    "auto_examples/index.html",
]
PAGE_FOLDERS = ["guide", "developer", "auto_examples"]
# Public by name only: the package's own plumbing, not part of the reference.
HELPERS = {"Strategy", "as_pipeline", "strategy_arguments"}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The site, built as a newcomer's machine builds it: from an empty cache of example
    files and an empty working directory, so every example makes the files it opens."""
    out = tmp_path_factory.mktemp("docs")
    (out / "work").mkdir()
    done = subprocess.run(
        # Every example runs, also those whose results an earlier build left.
        [
            sys.executable,
            "-m",
            "sphinx",
            "-W",
            "--keep-going",
            "-b",
            "html",
            "-q",
            "-D",
            "sphinx_gallery_conf.run_stale_examples=True",
            "-d",
            str(out / "doctrees"),
            str(DOCS),
            str(out / "html"),
        ],
        capture_output=True,
        text=True,
        cwd=out / "work",
        env={**os.environ, "OMP_NUM_THREADS": "2", sx.examples.CACHE_VARIABLE: str(out / "cache")},
    )
    assert done.returncode == 0, f"sphinx-build failed:\n{done.stderr[-20000:]}"
    # The gallery made the example files it ran on, and nothing else.
    assert {"part.h5sam", "pooled.h5samd"} <= {p.name for p in (out / "cache").iterdir()}
    assert list((out / "work").iterdir()) == []
    return out / "html"


# The pages whose code a newcomer runs first, top to bottom, as it stands.
RUNNABLE_PAGES = [ROOT / "README.md", DOCS / "index.md", DOCS / "getting_started.md"]


@pytest.mark.parametrize("page", RUNNABLE_PAGES, ids=lambda p: p.name)
def test_the_pages_code_runs_in_an_empty_directory(page, tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", page.read_text(), re.S)
    assert blocks and "sx.examples" in blocks[0]
    (tmp_path / "work").mkdir()
    done = subprocess.run(
        [sys.executable, "-c", "\n".join(blocks)],
        capture_output=True,
        text=True,
        cwd=tmp_path / "work",
        env={
            **os.environ,
            "OMP_NUM_THREADS": "2",
            sx.examples.CACHE_VARIABLE: str(tmp_path / "cache"),
        },
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-5000:]


def inventory(site):
    from sphinx.util.inventory import InventoryFile

    with open(site / "objects.inv", "rb") as f:
        loaded = InventoryFile.load(f, "", os.path.join)
    return {name for kind, entries in loaded.items() if kind.startswith("py:") for name in entries}


def test_the_reference_documents_every_public_and_native_name(site):
    documented = inventory(site)
    public = {f"sonivex.{n}" for n in sx.__all__ if n != "__version__"}
    for module in (sx.preprocessing, sx.analysis):
        public |= {
            f"{module.__name__}.{n}"
            for n, obj in vars(module).items()
            if callable(obj)
            and not n.startswith("_")
            and n not in HELPERS
            and getattr(obj, "__module__", None) == module.__name__
        }
    import sonivex.dask

    public |= {f"sonivex.dask.{n}" for n in sonivex.dask.__all__}
    public |= {f"sonivex.gates.{n}" for n in sx.gates.__all__ if n[0].islower() or n == "KINDS"}
    assert not sorted(public - documented), "missing from the API reference"
    native = {f"_sonivex.{n}" for n in vars(_sonivex) if not n.startswith("__")}
    native |= {
        f"_sonivex.{m}.{n}"
        for m in ("io", "utils", "gates", "preprocessing")
        for n in vars(getattr(_sonivex, m))
        if not n.startswith("__")
    }
    native |= {f"_sonivex.SAMScan.{n}" for n in vars(_sonivex.SAMScan) if not n.startswith("__")}
    assert not sorted(native - documented), "missing from the native reference"


def test_the_native_map_follows_the_code_into_the_native_members_documented(site):
    rows = {name: natives for name, _, natives in native_map.public_to_native()}
    expected = {
        "open_scan": "SAMScan",  # a constructor
        "open_dataset": "SAMDataset.load",
        "convert": "io._convert_h5sam_to_h5samd",
        "Scan.cscan": "gates._cscans",  # through Scan.cscans and a lambda
        "Scan.frequency_cscan": "gates._frequency_cscan",
        "Scan.rotate": "SAMScan._rotate",  # inplace=True
        "Scan.tzero_ns": "SAMHeader.tzero",  # a property of a native property
        "Header.cols": "SAMHeader.scanspline",
        "Dataset.preprocess": "SAMDataset._preprocess",  # on a local alias of self
        "Dataset.split": "SAMDataset.train_indices",  # a property written by a helper
        "LazyMatrix.read_rows": "io._MatrixFile.take",  # an attribute annotated natively
        "preprocessing.lowpass": "preprocessing.lp",  # a module alias
        "analysis.kurtosis": "utils.kurt",
        "dask.cscans": "gates._cscans",  # a helper passed to Dask
        "threads": "_thread_setting",  # under a decorator (a context manager)
    }
    for name, native in expected.items():
        assert native in rows.get(name, []), name
    assert "check_file" not in rows  # runs the native reads in child processes only
    documented = inventory(site)
    used = {f"_sonivex.{n}" for natives in rows.values() for n in natives}
    assert not sorted(used - documented)


def _pages(site):
    pages = list(PAGES)
    for folder in PAGE_FOLDERS:
        pages += sorted(str(p.relative_to(site)) for p in (site / folder).glob("*.html"))
    return list(dict.fromkeys(pages))


@pytest.fixture(scope="module")
def served(site):
    """The built site on a loopback HTTP server; yields (base URL, statuses of requests)."""
    statuses = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/favicon.ico":  # asked for by the browser itself, named by no page
                self.send_response(204)
                self.end_headers()
                return
            super().do_GET()

        def log_request(self, code="-", size="-"):
            if self.path == "/favicon.ico":
                return
            statuses.append((self.path, int(code) if str(code).isdigit() else code))

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=str(site))
    )
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/", statuses
    finally:
        server.shutdown()
        server.server_close()


@needs_browser
def test_every_page_and_picture_loads_in_the_browser(site, served, browser):  # noqa: F811
    base, statuses = served
    pages = _pages(site)
    assert len([p for p in pages if p.startswith("auto_examples/plot_")]) >= 6
    browser.get_log("browser")
    requested_urls(browser)
    pictures = 0
    for page in pages:
        browser.get(base + page)
        state = browser.execute_script("""
            return {ready: document.readyState, title: document.title,
                    main: (document.querySelector('main') || document.body).innerText.length,
                    images: Array.from(document.images).map(
                        i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0])};""")
        assert state["ready"] == "complete" and "sonivex" in state["title"], page
        assert state["main"] > 200, f"{page} shows almost nothing"
        broken = [src for src, ok in state["images"] if not ok]
        assert not broken, f"{page}: pictures that did not load: {broken}"
        pictures += len(state["images"])
        if page.startswith("auto_examples/plot_"):
            assert any("sphx_glr_" in src for src, _ in state["images"]), page
    assert pictures >= 16  # every figure of the gallery, its thumbnails and the viewer
    failed = [(path, code) for path, code in statuses if code not in (200, 304)]
    assert not failed, f"requests that failed: {failed}"
    assert not beyond_loopback(requested_urls(browser)), "the site reaches beyond this machine"
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors
