"""Builders of public objects shared by the tests of the sonivex package."""

import contextlib
import os

import numpy as np
import pytest

import sonivex as sx


def make_header(nlines=3, cols=4, scanlen=64, **kw):
    kw.setdefault("sample_rate_mhz", 100.0)
    kw.setdefault("tzero_ns", 100)
    kw.setdefault("resolution_um", 25.0)
    return sx.Header(nlines=nlines, cols=cols, scanlen=scanlen, **kw)


def make_scan(nlines=3, cols=4, scanlen=64, seed=0, starts=True, labelled=True, **header):
    rng = np.random.default_rng(seed)
    n = nlines * cols
    data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
    labels = sx.Labels(np.arange(n) % 3 - 1, ["healthy", "crack"]) if labelled else None
    return sx.Scan(
        data,
        make_header(nlines, cols, scanlen, **header),
        labels=labels,
        starts=np.arange(n) - 1 if starts else None,
    )


@pytest.fixture
def scan():
    return make_scan()


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "part.h5sam"
    make_scan(6, 5, 96, seed=3).save(path)
    return path


# Every preprocessing strategy with parameters that work on a file (which does
# not record the sample rate).
FILE_STRATEGIES = [
    ("lowpass", {"cutoff_hz": 20e6, "fs_hz": 100e6}),
    ("bandpass", {"low_hz": 5e6, "high_hz": 30e6, "fs_hz": 100e6}),
    ("normalize", {"mode": "max"}),
    ("normalize", {"mode": "zscore"}),
    ("normalize", {"mode": "minmax"}),
    ("savgol", {"window_length": 7, "polyorder": 3}),
    ("medfilt", {"kernel_size": 5}),
    ("gate", {"start": 10, "end": 40}),
    ("detrend", {}),
    ("envelope", {}),
    ("moving_average", {"window": 4}),
]


def file_contents(path):
    """Every dataset of an HDF5 file by name, as arrays (for comparing files)."""
    import h5py

    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def assert_same_files(a, b):
    ours, theirs = file_contents(a), file_contents(b)
    assert sorted(ours) == sorted(theirs)
    for name in ours:
        assert ours[name].dtype == theirs[name].dtype, name
        np.testing.assert_array_equal(ours[name], theirs[name], err_msg=name)


def temporary_files(directory):
    """Leftovers of a save that did not complete (the writers' temporary names)."""
    import os

    return [n for n in os.listdir(directory) if ".tmp-" in n]


def convert_scans(directory, name, n_scans, nlines=64, cols=64, scanlen=512, seed=0, **kw):
    """A .h5samd file converted from `n_scans` random scans; returns its path."""
    paths = []
    for k in range(n_scans):
        paths.append(directory / f"{name}-{k}.h5sam")
        make_scan(nlines, cols, scanlen, seed=seed + k).save(paths[-1])
    out = directory / f"{name}.h5samd"
    sx.convert(paths, out, **kw)
    return out


@pytest.fixture(scope="session")
def sized_datasets(tmp_path_factory):
    """Two .h5samd files whose X is 24 and 96 MiB (12288 and 49152 rows of 512 samples)."""
    directory = tmp_path_factory.mktemp("sized")
    return [convert_scans(directory, f"n{n}", n) for n in (3, 12)]


def write_pooled_scan(path, nlines, cols, scanlen, seed=0):
    """A .h5sam file of echo-like A-scans drawn from a pool of 64 (so that they compress as
    real ones do), labelled in two classes, written a grid line at a time."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen)
    pool = np.clip(
        rng.normal(0, 3, (64, scanlen))
        + 90 * np.exp(-0.5 * ((t - scanlen / 5) / 4) ** 2) * np.cos(0.6 * t),
        -128,
        127,
    ).astype(np.int8)
    values = np.zeros((nlines, cols), np.int8)
    values[nlines // 4 : nlines // 2, cols // 4 : cols // 2] = 1
    header = make_header(nlines, cols, scanlen)
    with sx.ScanWriter(path, header, labels=sx.Labels(values.ravel(), ["healthy", "void"])) as w:
        for line in range(nlines):
            w.write(pool[(np.arange(cols) + line) % 64])
    return path


class WarpedPart:
    """A small flip-chip part as the coverage tests need it (20 x 20 A-scans of 160 samples
    at 100 MHz, tzero 0, 50 um per A-scan):

    - the surface echo (+100; 127, full scale, in just the two A-scans ``loud``) at sample
      30 + a warpage of up to 12 samples across the columns (``surface``, its peak);
    - 30 samples (300 ns) under it, the attach echo: inverted (-110) in the delaminated
      corner (lines and columns < 5, class 1), bonded (+40) elsewhere, and missing in the
      rectangle ``no_echo`` (noise of up to 3 sample units there, as everywhere).
    """

    NLINES = COLS = 20
    SCANLEN = 160
    DEPTH = 30

    def __init__(self) -> None:
        rng = np.random.default_rng(34)
        n = self.NLINES * self.COLS
        line, col = np.divmod(np.arange(n), self.COLS)
        self.surface = 30 + (12 * col // (self.COLS - 1))
        self.delaminated = (line < 5) & (col < 5)
        self.no_echo = (line >= 14) & (col >= 12) & (col < 16)
        data = rng.integers(-3, 4, (n, self.SCANLEN)).astype(np.float64)
        loud = np.zeros(n, bool)
        loud[[47, 251]] = True
        t = np.arange(-6, 7)
        pulse = np.exp(-((t / 3.0) ** 2)) * np.cos(2 * np.pi * t / 8)
        for r in range(n):
            s = self.surface[r]
            data[r, s - 6 : s + 7] += (130 if loud[r] else 100) * pulse  # 127 once clipped
            if not self.no_echo[r]:
                attach = -110 if self.delaminated[r] else 40
                data[r, s + self.DEPTH - 6 : s + self.DEPTH + 7] += attach * pulse
        self.loud = loud
        self.data = np.clip(np.rint(data), -128, 127).astype(np.int8)
        self.header = sx.Header(
            nlines=self.NLINES,
            cols=self.COLS,
            scanlen=self.SCANLEN,
            sample_rate_mhz=100.0,
            tzero_ns=0,
            resolution_um=50.0,
            cellid="FC-34 #7",
            transducer_in="75 MHz, f = 8 mm",
        )
        labels = sx.Labels(self.delaminated.astype(np.int8), ["healthy", "delamination"])
        self.scan = sx.Scan(self.data, self.header, labels=labels)

    def save(self, path):
        self.scan.save(path)
        return path


@pytest.fixture(scope="session")
def warped_part():
    return WarpedPart()


@pytest.fixture
def warped_file(warped_part, tmp_path):
    return warped_part.save(tmp_path / "warped.h5sam")


@pytest.fixture(scope="session")
def sized_scans(tmp_path_factory):
    """Two .h5sam files of 24 and 96 MiB of samples (192 x 256 A-scans of 512 and 2048
    samples: the same grid, so that only the samples differ), for measuring memory that must
    not grow with the file."""
    directory = tmp_path_factory.mktemp("sized_scans")
    return [
        write_pooled_scan(directory / f"s{k}.h5sam", 192, 256, scanlen, seed=k)
        for k, scanlen in enumerate([512, 2048])
    ]


# Runs `code` in a fresh interpreter with `args` as sys.argv[1:]: the code
# calls reset_peak() after its imports and set-up, then does its work; the
# growth of the resident set from the reset to its peak (VmHWM), in bytes, is
# returned.
_PEAK_PRELUDE = """
import sys
def _status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
def reset_peak():
    global _base
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    _base = _status("VmRSS")
"""
_PEAK_EPILOGUE = """
print(_status("VmHWM") - _base)
"""


def peak_rss(code, *args):
    import os
    import subprocess
    import sys
    import textwrap

    if os.environ.get("SONIVEX_SANITIZE"):
        pytest.skip(
            "AddressSanitizer keeps freed memory in its quarantine: the resident set "
            "grows with the work"
        )
    script = _PEAK_PRELUDE + textwrap.dedent(code) + _PEAK_EPILOGUE
    done = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, check=True
    )
    return int(done.stdout.split()[-1])


@pytest.fixture
def quiet_sanitizer(monkeypatch):
    """Under the sanitizer build a child process that crashes on purpose (the screening of
    corrupt files) writes a report; it goes to the child's own stderr, not to the run's report
    files (any of which fails the run)."""
    import os

    options = os.environ.get("ASAN_OPTIONS")
    if options:
        kept = ":".join(o for o in options.split(":") if not o.startswith("log_path="))
        monkeypatch.setenv("ASAN_OPTIONS", kept)


# A part of 2048 x 2048 A-scans of 8 samples (10 ns each from 100 ns): one echo, positive,
# at 150 ns (at 160 ns in a tenth of the A-scans), and 40 voids of 2 x 2 A-scans whose
# echo comes earlier (120 ns), inverted and stronger. Far more A-scans than a picture has
# pixels: each pixel stands for a block of them.
VOID_GRID = 2048
VOID_TOF_NS, ECHO_TOF_NS = 120.0, 150.0


def void_positions(n=VOID_GRID, count=40, seed=4):
    """The (line, column) of the top left A-scan of each void, on a jittered 5 x 8 grid,
    at odd and even offsets (across block boundaries and inside blocks), clear of the
    edges."""
    rng = np.random.default_rng(seed)
    lines = np.repeat(np.linspace(0.08, 0.82, 5), 8) * n
    cols = np.tile(np.linspace(0.06, 0.9, 8), 5) * n
    jitter = rng.integers(0, max(2, n // 85), (2, count))
    return list(zip((lines + jitter[0]).astype(int), (cols + jitter[1]).astype(int), strict=True))


def void_scan(n=VOID_GRID, seed=4):
    """The scan of :func:`void_positions` (32 MiB of samples) and its grid of voids."""
    rng = np.random.default_rng(seed)
    data = rng.integers(-3, 4, (n * n, 8), dtype=np.int8)
    late = rng.random(n * n) < 0.1
    data[~late, 5] = rng.integers(55, 66, int((~late).sum()), dtype=np.int8)
    data[late, 6] = rng.integers(55, 66, int(late.sum()), dtype=np.int8)
    voids = np.zeros((n, n), bool)
    for line, col in void_positions(n, seed=seed):
        voids[line : line + 2, col : col + 2] = True
    rows = np.flatnonzero(voids)
    data[rows] = rng.integers(-3, 4, (len(rows), 8), dtype=np.int8)
    data[rows, 2] = -100
    header = make_header(n, n, 8, resolution_um=20.0)
    return sx.Scan(data, header), voids


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def s3_server():
    """moto's S3 server on a free loopback port, with credentials it takes in the
    environment for as long as it runs: yields its storage options."""
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    names = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION")
    saved = {k: os.environ.get(k) for k in names}
    os.environ.update(
        AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test", AWS_DEFAULT_REGION="us-east-1"
    )
    try:
        yield {"endpoint_url": f"http://127.0.0.1:{port}"}
    finally:
        server.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class VoidedPart:
    """A warped die attach with planted voids, as the defect, criteria and report tests
    need it: 48 x 64 A-scans of 200 samples at 100 MHz (tzero 0, 25 um per A-scan).

    The surface echo (+100) lies at sample 30 + a bow of up to 15 samples (highest in the
    middle, ``surface``); the attach echo 40 samples (400 ns) under it is +40 where bonded
    and -110 (inverted, strong) in the voids: the gate of :meth:`gate` follows the surface
    onto it. ``voids`` is the planted mask: blocks of
    several sizes, an L, two blocks touching at one corner only (one void with
    8-connectivity, two with 4), a single A-scan, one on the grid's edge and one across the
    edge of the die (``DIE_MM``, x0 y0 x1 y1). ``scale`` multiplies the planted voids'
    sizes (1: as listed, 2: each block twice as large, for a failing part).
    """

    NLINES, COLS, SCANLEN = 48, 64, 200
    DEPTH = 40
    RESOLUTION_UM = 25.0
    DIE_MM = (0.25, 0.2, 1.35, 0.95)  # columns 10 to 54, lines 8 to 38
    BLOCKS = (
        (12, 14, 3, 4),  # line, col, height, width
        (20, 30, 5, 6),
        (30, 16, 2, 2),
        (10, 40, 1, 1),
        (0, 0, 2, 3),  # on the grid's edge, outside the die
        (34, 50, 4, 8),  # across the die's right edge (column 54)
        (24, 44, 2, 2),
        (26, 46, 2, 2),  # touches the one above at a corner only
    )

    def __init__(self, scale=1, seed=40, blocks=None):
        rng = np.random.default_rng(seed)
        n = self.NLINES * self.COLS
        line, col = np.divmod(np.arange(n), self.COLS)
        self.voids = np.zeros((self.NLINES, self.COLS), bool)
        for top, left, h, w in blocks if blocks is not None else self.BLOCKS:
            self.voids[top : top + h * scale, left : left + w * scale] = True
        self.voids[14, 14:20] = True  # the L's foot
        bow = 1 - (((col - 32) / 32.0) ** 2 + ((line - 24) / 24.0) ** 2) / 2
        self.surface = (30 + np.rint(15 * (1 - bow))).astype(int)
        data = rng.integers(-3, 4, (n, self.SCANLEN)).astype(np.float64)
        t = np.arange(-6, 7)
        pulse = np.exp(-((t / 3.0) ** 2)) * np.cos(2 * np.pi * t / 8)
        flat = self.voids.ravel()
        for r in range(n):
            s = self.surface[r]
            data[r, s - 6 : s + 7] += 100 * pulse
            a = s + self.DEPTH
            data[r, a - 6 : a + 7] += (-110 if flat[r] else 40) * pulse
        self.data = np.clip(np.rint(data), -128, 127).astype(np.int8)
        self.header = sx.Header(
            nlines=self.NLINES,
            cols=self.COLS,
            scanlen=self.SCANLEN,
            sample_rate_mhz=100.0,
            tzero_ns=0,
            resolution_um=self.RESOLUTION_UM,
            cellid=f"DA-{seed}",
            transducer_in="50 MHz, f = 12 mm",
            extra={"date": "2026-03-14"},
        )
        self.scan = sx.Scan(self.data, self.header)

    #: The surface the gates follow, and a gate around the attach echo under it.
    SURFACE = {"threshold": 50, "polarity": "positive", "edge": "peak"}

    def gate(self):
        return sx.Gate(300, 500, follow=sx.Interface(**self.SURFACE))

    def die(self):
        return sx.Region.rectangle(*self.DIE_MM, units="mm", name="die")

    def save(self, path):
        self.scan.save(path)
        return path


@pytest.fixture(scope="session")
def voided_part():
    return VoidedPart()
