"""The rules every public object follows: equality, hashing, ``with`` and pickling."""

import pickle

import numpy as np
import pytest

import sonivex as sx

from .conftest import make_header, make_scan


def _files(d):
    make_scan().save(d / "s.h5sam")
    sx.Dataset([make_scan()]).save(d / "d.h5samd")
    return d


def _read(obj):
    """Reads samples from the file an object holds (or from memory)."""
    if isinstance(obj, (sx.Dataset, sx.LazyDataset)):
        return obj.X[0:2]
    if isinstance(obj, sx.LazyMatrix):
        return obj[0:2]
    return obj.read_rows(slice(0, 2))  # a deferred scan stays deferred


# class: (maker, compared by value, what ``with`` does: "closes" the file, "nothing" to
# close, or no ``with`` at all (None)); every one of them pickles.
# Value classes are mutable, so unhashable (as list is); the others compare and
# hash by identity of what they wrap (as object does).
WRAPPERS = {
    "Header": (lambda d: make_header(), True, None),
    "Labels": (lambda d: sx.Labels([0, 1, -1], ["healthy", "crack"]), True, None),
    "Scan": (lambda d: make_scan(), False, "nothing"),
    "loaded Scan": (lambda d: sx.open_scan(_files(d) / "s.h5sam", lazy=False), False, "nothing"),
    "lazy Scan": (lambda d: sx.open_scan(_files(d) / "s.h5sam"), False, "closes"),
    "Dataset": (lambda d: sx.Dataset([make_scan()]), False, None),
    "LazyDataset": (lambda d: sx.open_dataset(_files(d) / "d.h5samd", lazy=True), False, "closes"),
    "LazyMatrix": (lambda d: sx.open_dataset(_files(d) / "d.h5samd", lazy=True).X, False, "closes"),
}


@pytest.mark.parametrize("case", WRAPPERS)
def test_wrapper_rules(tmp_path, case):
    make, by_value, closing = WRAPPERS[case]
    obj = make(tmp_path)
    assert obj == obj
    again = pickle.loads(pickle.dumps(obj))
    if by_value:
        assert again == obj and obj.copy() == obj and obj.copy() is not obj
        with pytest.raises(TypeError, match="unhashable"):
            hash(obj)
        changed = obj.copy()
        if isinstance(changed, sx.Header):
            changed.nlines += 1
        else:
            changed.values[0] = 1
        assert changed != obj
    else:
        assert again != obj and {obj: 1}[obj] == 1
        if hasattr(obj, "native"):  # another wrapper of the same native object is the same
            rewrapped = type(obj).from_native(obj.native)
            assert rewrapped == obj and hash(rewrapped) == hash(obj)
        np.testing.assert_array_equal(_read(again), _read(obj))
    if closing is None:
        assert not hasattr(obj, "__enter__")
        return
    with obj as entered:
        assert entered is obj
    if closing == "closes":
        with pytest.raises(RuntimeError, match="closed"):
            _read(obj)
        assert len(_read(again)) == 2  # the copy opened the file by itself
    else:
        assert _read(obj).shape == (2, 64)
