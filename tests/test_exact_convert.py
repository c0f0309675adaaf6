"""Integer array arguments given arrays of another dtype: converted when every
value survives exactly, refused with ValueError (parameter, dtype, first
offending value) otherwise. NumPy's own cast would wrap 300 to 44, truncate
1.5 to 1 and turn NaN into 0."""

import numpy as np
import pytest

import _sonivex as sx
from scan_helpers import make_header, make_scan

N, L = 12, 16  # make_scan's 3 x 4 grid, 16 samples


def scan_samples(factory):
    return lambda a, tmp_path: getattr(sx.SAMScan, factory)(a, make_header()).data


def write_h5sam(a, tmp_path):
    path = str(tmp_path / "w.h5sam")
    sx.io.write_h5sam(path, a, make_header(), sx.SAMLabels.create_unlabeled(N))
    return sx.io.read_h5sam(path)[0]


def set_labels(a, tmp_path):
    s = make_scan()
    s.set_labels(a, [])
    return s.labels


def index_setter(name):
    def run(a, tmp_path):
        ds = sx.SAMDataset([make_scan()])
        setattr(ds, name, a)
        return getattr(ds, name)

    return run


# name -> (call, shape of its argument, parameter named in the error, its dtype)
INT8_ARGUMENTS = {
    "from_data": (scan_samples("from_data"), (N, L), "data", "int8"),
    "handler_from_data": (scan_samples("handler_from_data"), (N, L), "data", "int8"),
    "io.write_h5sam": (write_h5sam, (N, L), "data", "int8"),
    "set_labels": (set_labels, (N,), "labels", "int8"),
}
INT64_ARGUMENTS = {
    "train_indices": (index_setter("train_indices"), (5,), "train_indices", "int64"),
    "test_indices": (index_setter("test_indices"), (5,), "test_indices", "int64"),
}

# (dtype, value, converts exactly). Refused values are placed after valid ones
# and before a second bad value, so the message must name the first.
INT8_VALUES = [
    ("int16", 300, False),
    ("int16", -129, False),
    ("int16", 127, True),
    ("int16", -128, True),
    ("int64", -5, True),
    ("uint8", 200, False),
    ("uint8", 127, True),
    ("uint64", 2**64 - 1, False),
    ("float64", 300.0, False),
    ("float64", 127.5, False),
    ("float64", -128.5, False),
    ("float64", 128.0, False),
    ("float64", np.nan, False),
    ("float64", -np.inf, False),
    ("float64", -128.0, True),
    ("float64", -0.0, True),
    ("float32", 1.5, False),
    ("float32", 127.0, True),
    ("float16", 3.0, True),
    ("bool", True, True),
]
INT64_VALUES = [
    ("float64", 1.5, False),
    ("float64", 2.7, False),
    ("float64", 2.0, True),
    ("float64", 2.0**63, False),
    ("float64", -(2.0**63), True),
    ("float32", np.nan, False),
    ("uint64", 2**63, False),
    ("uint64", 2**63 - 1, True),
    ("int32", 4, True),
    ("bool", True, True),
]


def run_case(argument, dtype, value, exact, tmp_path):
    call, shape, parameter, target = argument
    if exact:
        if parameter == "labels" and value < -1:  # converted, then refused as a label
            with pytest.raises(ValueError, match=r"^Labels array contains invalid values"):
                call(np.full(shape, value, dtype), tmp_path)
            return
        out = call(np.full(shape, value, dtype), tmp_path)
        assert (out == value).all()
        return
    a = np.ones(shape, dtype)
    a.flat[3] = value
    a.flat[4] = 0.5 if a.dtype.kind == "f" else np.iinfo(a.dtype).max  # a second bad value
    with pytest.raises(ValueError) as e:
        call(a, tmp_path)
    assert str(e.value) == (
        f"{parameter}: cannot convert {dtype} to {target} exactly "
        f"(first offending value: {np.array(value, dtype).item()!r})"
    )


@pytest.mark.parametrize("dtype, value, exact", INT8_VALUES)
@pytest.mark.parametrize("argument", INT8_ARGUMENTS)
def test_int8_arguments(argument, dtype, value, exact, tmp_path):
    run_case(INT8_ARGUMENTS[argument], dtype, value, exact, tmp_path)


@pytest.mark.parametrize("dtype, value, exact", INT64_VALUES)
@pytest.mark.parametrize("argument", INT64_ARGUMENTS)
def test_int64_arguments(argument, dtype, value, exact, tmp_path):
    run_case(INT64_ARGUMENTS[argument], dtype, value, exact, tmp_path)


@pytest.mark.parametrize("argument", INT8_ARGUMENTS)
def test_layouts_and_other_kinds(argument, tmp_path):
    call, shape, parameter, _ = INT8_ARGUMENTS[argument]
    rng = np.random.default_rng(0)
    wide = rng.integers(-1, 128, size=shape[:-1] + (2 * shape[-1],), dtype=np.int8)
    strided = wide[..., ::2]  # int8, but not contiguous: copied, never refused
    np.testing.assert_array_equal(call(strided, tmp_path), strided)
    if len(shape) == 2:
        fortran = np.asfortranarray(wide[:, :L])
        np.testing.assert_array_equal(call(fortran, tmp_path), fortran)
    with pytest.raises(ValueError, match=f"^{parameter}: cannot convert complex128 to int8$"):
        call(np.ones(shape, np.complex128), tmp_path)
    with pytest.raises(TypeError):
        call(np.full(shape, "1"), tmp_path)


def test_refusal_changes_nothing(tmp_path):
    s = make_scan()
    labels = s.labels.copy()
    with pytest.raises(ValueError):
        s.set_labels(np.full(N, 1.5), [])
    np.testing.assert_array_equal(s.labels, labels)
    ds = sx.SAMDataset([s])
    ds.train_indices = [1, 2]
    with pytest.raises(ValueError):
        ds.train_indices = np.array([1.5, 2.7])
    assert ds.train_indices.tolist() == [1, 2]
    path = tmp_path / "never.h5sam"
    with pytest.raises(ValueError):
        sx.io.write_h5sam(
            str(path), np.full((N, L), np.nan), make_header(), sx.SAMLabels.create_unlabeled(N)
        )
    assert not path.exists()
