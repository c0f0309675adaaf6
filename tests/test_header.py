import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import _sonivex as sx

MASK = (1 << 64) - 1


def murmur64a(data: bytes, seed: int = 0xC70F6907) -> int:
    m, r = 0xC6A4A7935BD1E995, 47
    h = (seed ^ (len(data) * m)) & MASK
    blocks = len(data) // 8
    for i in range(blocks):
        k = int.from_bytes(data[8 * i : 8 * i + 8], "little")
        k = (k * m) & MASK
        k ^= k >> r
        k = (k * m) & MASK
        h ^= k
        h = (h * m) & MASK
    tail = data[8 * blocks :]
    if tail:
        h ^= int.from_bytes(tail, "little")
        h = (h * m) & MASK
    h ^= h >> r
    h = (h * m) & MASK
    h ^= h >> r
    return h


def element_hash(v) -> int:
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v & MASK
    if isinstance(v, float):
        return 0 if v == 0.0 else murmur64a(struct.pack("<d", v))
    return murmur64a(v.encode())


def reference_hash(h: sx.SAMHeader, extra: dict) -> int:
    acc = 0

    def combine(v):
        nonlocal acc
        acc ^= (v + 0x9E3779B9 + (acc << 6) + (acc >> 2)) & MASK

    for name in (
        "scanspline",
        "nlines",
        "scanlen",
        "samplerate",
        "tzero",
        "resolution",
        "interpolated",
        "quality",
        "mode",
        "transducer_in",
        "transducer_through",
        "cellid",
        "downsample_factor",
    ):
        combine(element_hash(getattr(h, name)))
    for key in sorted(extra, key=lambda k: k.encode()):
        combine(element_hash(key))
        combine(element_hash(extra[key]))
    return acc


def make_header(**overrides):
    args = dict(scanspline=3, nlines=2, scanlen=4, samplerate=2.0, tzero=100, resolution=50.0)
    args.update(overrides)
    return sx.SAMHeader(**args)


def test_defaults_and_default_json_text():
    h = sx.SAMHeader()
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (
        0,
        0,
        0,
        0.0,
        0,
        0.0,
    )
    assert (h.interpolated, h.quality, h.downsample_factor, h.extra) == (False, True, 1, {})
    assert h.json_str() == (
        '{"cellid":"","downsample_factor":1,"interpolated":false,"mode":"","nlines":0,'
        '"quality":true,"resolution":0.0,"samplerate":0.0,"scanlen":0,"scanspline":0,'
        '"transducer_in":"","transducer_through":"","tzero":0}'
    )
    assert str(h) == h.json_str()


def test_constructor_keywords_and_to_json_order():
    h = make_header(
        interpolated=True,
        quality=False,
        mode="echo",
        transducer_in="t1",
        transducer_through="t2",
        cellid="c7",
        downsample_factor=4,
        extra={"z": 1},
    )
    d = h.to_json()
    assert list(d) == [
        "scanspline",
        "nlines",
        "interpolated",
        "scanlen",
        "samplerate",
        "tzero",
        "quality",
        "resolution",
        "mode",
        "transducer_in",
        "transducer_through",
        "cellid",
        "downsample_factor",
        "z",
    ]
    assert d["mode"] == "echo" and d["downsample_factor"] == 4 and d["z"] == 1
    assert json.loads(h.json_str()) == d


def test_extra_round_trip_of_json_strings():
    h = make_header(extra={"a": [1, {"b": 2}], "s": "[x", "e": "{}", "t": True, "f": 1.5})
    extra = h.extra
    assert extra == {"a": [1, {"b": 2}], "e": {}, "f": 1.5, "s": "[x", "t": True}
    assert extra["t"] is True
    assert list(extra) == ["a", "e", "f", "s", "t"]
    d = h.to_json()
    assert d["a"] == '[1,{"b":2}]' and len(d["a"]) == 11
    assert d["e"] == "{}"


def test_extra_key_overrides_field_in_json_only():
    h = make_header(extra={"nlines": 99})
    assert h.to_json()["nlines"] == 99
    assert h.nlines == 2


# A failed cast is both the clear error and a RuntimeError; the others are not RuntimeErrors.
FAILED_CAST = (sx.ConversionError, TypeError, RuntimeError)
FAILED_CAST_OVERFLOW = (sx.ConversionOverflowError, OverflowError, RuntimeError)


@pytest.mark.parametrize(
    "extra, errors, message",
    [
        ({"a": None}, (ValueError,), "cannot convert value to JSON"),
        ({"a": (1, 2)}, (ValueError,), "cannot convert value to JSON"),
        ({"a": b"x"}, (ValueError,), "cannot convert value to JSON"),
        ({"a": [object()]}, (TypeError,), None),  # json's own error
        ([("a", 1)], FAILED_CAST, "extra must be a dict or None, got list"),
        (5, FAILED_CAST, "extra must be a dict or None, got int"),
        ("a", FAILED_CAST, "extra must be a dict or None, got str"),
        ({1: 2}, FAILED_CAST, "a key of extra must be a str, got int"),
        (
            {"a": 2**63},
            FAILED_CAST_OVERFLOW,
            "extra['a'] must fit a 64-bit integer, got 9223372036854775808",
        ),
        (
            {"a": -(2**63) - 1},
            FAILED_CAST_OVERFLOW,
            "extra['a'] must fit a 64-bit integer, got -9223372036854775809",
        ),
    ],
)
def test_extra_conversion_errors(extra, errors, message):
    h = make_header(extra={"keep": 1})
    for attempt in (lambda: make_header(extra=extra), lambda: setattr(h, "extra", extra)):
        with pytest.raises(errors[0]) as info:
            attempt()
        assert all(isinstance(info.value, error) for error in errors)
        assert isinstance(info.value, RuntimeError) == (RuntimeError in errors)
        if message:
            assert str(info.value) == message
    assert h.extra == {"keep": 1}


def test_extra_setter_none_empties():
    h = make_header(extra={"a": 1})
    h.extra = None
    assert h.extra == {}


def test_argument_conversions():
    h = sx.SAMHeader()
    with pytest.raises(TypeError):
        h.interpolated = 1
    with pytest.raises(TypeError):
        h.quality = np.bool_(True)
    h.samplerate = 40
    assert h.samplerate == 40.0 and isinstance(h.samplerate, float)
    h.nlines = np.int64(7)
    assert h.nlines == 7
    with pytest.raises(TypeError):
        h.nlines = 2.5
    with pytest.raises(TypeError):
        h.mode = b"echo"


@pytest.mark.parametrize(
    "extra",
    [
        {},
        {"i": -5, "r": 2.5, "b": True, "s": "text", "z": 0.0},
        {"neg_zero": -0.0, "nan": float("nan"), "long": "x" * 37, "u": "\u00b5m"},
    ],
)
def test_stable_hash_matches_reference(extra):
    h = make_header(mode="echo", cellid="cell-12345", extra=extra)
    stored = {k: v for k, v in extra.items()}
    assert h.__hash__() == reference_hash(h, stored)


def test_hash_is_stable_across_processes_and_ignores_zero_sign():
    code = (
        "import _sonivex as sx; h = sx.SAMHeader(3, 2, 4, 2.0, 100, 50.0, extra={'k': 'v'}); "
        "print(h.__hash__())"
    )
    out = {
        subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=dict(os.environ, PYTHONHASHSEED=seed),
        ).stdout.strip()
        for seed in ("1", "2")
    }
    assert len(out) == 1
    assert out == {str(make_header(extra={"k": "v"}).__hash__())}
    assert make_header(resolution=0.0).__hash__() == make_header(resolution=-0.0).__hash__()


def test_equality():
    a, b = make_header(extra={"k": 1}), make_header(extra={"k": 1})
    assert a == b and hash(a) == hash(b)
    b.quality = False
    assert a != b and hash(a) != hash(b)
    assert make_header(extra={"k": 1}) != make_header(extra={"k": 1.0})  # kinds differ
    assert make_header(resolution=0.0) == make_header(resolution=-0.0)
    nan = make_header(samplerate=float("nan"))
    assert nan != nan
    assert (a == 1) is False and (a == {"scanspline": 3}) is False


def test_copy_is_independent():
    a = make_header(extra={"k": [1, 2]})
    b = a.copy()
    b.extra = {"k": 3}
    b.mode = "through"
    assert a.extra == {"k": [1, 2]} and a.mode == ""


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (0, -1, [100.0, 600.0, 1100.0, 1600.0]),
        (1, 2, [600.0]),
        (3, 3, []),
        (5, 9, [2600.0, 3100.0, 3600.0, 4100.0]),
        (2, 1, [1100.0, 1600.0]),
        (7, 2, []),
    ],
)
def test_time_axis_gives_sample_times(start, end, expected):
    h = make_header(scanlen=4, samplerate=2.0, tzero=100)
    t = h.time(start=start, end=end)
    assert t.dtype == np.float64 and t.flags.owndata is False and t.flags.c_contiguous
    np.testing.assert_array_equal(t, expected)


# The length end - start is computed without signed overflow; a range no
# vector can hold is refused, one that memory cannot hold fails allocating.
@pytest.mark.parametrize(
    "start, end, outcome",
    [
        (-(2**62), 2**62, OverflowError),
        (-(2**63), 2**63 - 1, OverflowError),
        (-(2**63), 5, OverflowError),
        (2**63 - 1, -(2**63), 0),  # end < start: up to scanlen, nothing left
        (2**63 - 2, 2**63 - 1, 1),
        pytest.param(0, 2**59, MemoryError, marks=pytest.mark.huge_alloc),
    ],
)
def test_time_axis_of_extreme_ranges(start, end, outcome):
    h = make_header(scanlen=4, samplerate=2.0, tzero=100)
    if isinstance(outcome, int):
        assert len(h.time(start, end)) == outcome
        return
    with pytest.raises(outcome):
        h.time(start, end)


def test_time_axis_matches_numpy_and_defaults():
    h = make_header(scanlen=1000, samplerate=3.0, tzero=-17)
    np.testing.assert_allclose(h.time(), -17 + np.arange(1000) * 1000 / 3.0, rtol=0, atol=1e-9)
    assert h.time()[0] == -17.0
    zero = make_header(samplerate=0.0)
    assert not np.isfinite(zero.time()[1:]).any()
