"""Builders of public objects shared by the tests of the sonivex package."""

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
    return sx.Scan(data, make_header(nlines, cols, scanlen, **header), labels=labels,
                   starts=np.arange(n) - 1 if starts else None)


@pytest.fixture
def scan():
    return make_scan()


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "part.h5sam"
    make_scan(6, 5, 96, seed=3).save(path)
    return path
