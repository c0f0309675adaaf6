import numpy as np
import pytest

import _sonivex
import sonivex as sx

from .conftest import make_header, make_scan

# Public name (with its unit) -> native field, and a value to write through it.
FIELDS = [
    ("nlines", "nlines", 7),
    ("cols", "scanspline", 9),
    ("scanlen", "scanlen", 33),
    ("sample_rate_mhz", "samplerate", 250.0),
    ("tzero_ns", "tzero", -40),
    ("resolution_um", "resolution", 12.5),
    ("downsample_factor", "downsample_factor", 4),
    ("interpolated", "interpolated", True),
    ("quality", "quality", False),
    ("mode", "mode", "through"),
    ("transducer_in", "transducer_in", "15 MHz"),
    ("transducer_through", "transducer_through", "flat"),
    ("cellid", "cellid", "c-17"),
]


def test_constructor_fills_the_native_fields():
    h = sx.Header(
        nlines=2,
        cols=3,
        scanlen=8,
        sample_rate_mhz=400.0,
        tzero_ns=12,
        resolution_um=5.0,
        mode="echo",
        cellid="x",
        extra={"k": [1, 2]},
    )
    native = _sonivex.SAMHeader(
        3, 2, 8, 400.0, 12, 5.0, mode="echo", cellid="x", extra={"k": [1, 2]}
    )
    assert isinstance(h.native, _sonivex.SAMHeader) and h.native == native
    assert h == sx.Header.from_native(native)
    assert h.stable_hash() == native.__hash__() and h.to_json() == native.json_str()
    with pytest.raises(TypeError):
        sx.Header(2, 3, 8, 400.0)  # keyword-only: cols/nlines order differs


@pytest.mark.parametrize("public, native, value", FIELDS)
def test_fields_read_and_write_the_native_header(public, native, value):
    h = make_header()
    setattr(h, public, value)
    assert getattr(h.native, native) == value and getattr(h, public) == value


def test_units_and_time_axis():
    h = make_header(scanlen=5, sample_rate_mhz=250.0, tzero_ns=100)
    assert h.sample_spacing_ns == 4.0
    np.testing.assert_array_equal(h.times_ns(), [100, 104, 108, 112, 116])
    np.testing.assert_array_equal(h.times_ns(1, 3), h.native.time(1, 3))
    assert make_header(sample_rate_mhz=0.0).sample_spacing_ns == float("inf")


def test_scan_header_is_a_live_view_and_assignment_copies():
    scan = make_scan()
    scan.header.cellid = "changed"
    assert scan.native.header.cellid == "changed"
    other = scan.header.copy()
    other.cellid = "copy"
    scan.header = other
    other.cellid = "after"
    assert scan.header.cellid == "copy"


def test_extra_round_trip_and_repr():
    h = make_header(extra={"seed": 7, "tags": ["a", "b"], "ok": True})
    assert h.extra == {"ok": True, "seed": 7, "tags": ["a", "b"]}
    h.extra = None
    assert h.extra == {}
    text = repr(make_header(nlines=3, cols=4, scanlen=64, sample_rate_mhz=100.0, tzero_ns=100))
    for part in (
        "3 lines x 4 columns",
        "64 samples per A-scan",
        "100 MHz",
        "10 ns apart",
        "tzero 100 ns",
        "25 um/pixel",
    ):
        assert part in text


def test_extra_that_does_not_convert_raises_the_exported_errors():
    h = make_header(extra={"keep": 1})
    with pytest.raises(sx.ConversionError, match="^a key of extra must be a str, got int$"):
        h.extra = {1: 2}
    with pytest.raises(sx.ConversionOverflowError, match=r"^extra\['n'\] must fit a 64-bit"):
        make_header(extra={"n": 2**63})
    assert h.extra == {"keep": 1}
