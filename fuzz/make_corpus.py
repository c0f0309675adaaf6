"""Seed corpus for fuzz_readers.py: small valid and odd .h5sam / .h5samd files.

Each seed is one file prefixed by a byte that selects the reader the harness
drives (see fuzz_readers.KINDS); every .h5sam file is emitted once per .h5sam
reader. The files cover header attributes of every type and shape, labels and
label names in several types and ranks, present, empty and missing starts,
signal matrices of odd shapes, types and storage, and the dataset layout with
its optional parts.

    python fuzz/make_corpus.py OUTDIR
"""

from __future__ import annotations

import io
import os
import sys

import h5py
import numpy as np

# read_h5sam, eager scan, deferred scan + load, row reads, the screening walk
H5SAM_KINDS = (0, 1, 2, 4, 8)
# read_h5samd, lazy row reads, merge, preprocess_file
H5SAMD_KINDS = (3, 5, 6, 7)

GOOD_HEADER = {
    "scanspline": 3,
    "nlines": 2,
    "scanlen": 8,
    "samplerate": 100.0,
    "tzero": 5,
    "resolution": 25.0,
    "interpolated": np.uint8(0),
    "quality": np.uint8(1),
    "mode": "pulse-echo",
    "transducer_in": "T1",
    "transducer_through": "",
    "cellid": "c-7",
    "downsample_factor": 1,
}


def _vlen_utf8(s):
    return np.array(s.encode(), dtype=h5py.string_dtype("utf-8"))


def _attribute_variants():
    """Header attribute sets: every type class, shape and a few legacy names."""
    yield "good", GOOD_HEADER
    numeric = {
        f"x_{np.dtype(t).name}": np.array(7, dtype=t)
        for t in (
            np.int8,
            np.uint8,
            np.int16,
            np.uint16,
            np.int32,
            np.uint32,
            np.int64,
            np.uint64,
            np.float16,
            np.float32,
            np.float64,
        )
    }
    yield "numeric-extra", {**GOOD_HEADER, **numeric}
    yield (
        "fields-as-other-types",
        {
            "scanspline": np.float32(3.9),
            "nlines": np.uint64(2),
            "scanlen": "8",
            "samplerate": 100,
            "tzero": np.int8(-5),
            "resolution": np.float16(25.0),
            "interpolated": np.float64(0.5),
            "quality": np.bool_(False),
            "mode": 3,
            "cellid": np.bytes_(b"fixed\0\0"),
            "downsample_factor": np.array([2, 3], np.int32),
        },
    )
    yield (
        "arrays-and-empties",
        {
            **GOOD_HEADER,
            "vec": np.arange(4, dtype=np.int16),
            "mat": np.ones((2, 2)),
            "empty": h5py.Empty("f8"),
            "empty_str": h5py.Empty(h5py.string_dtype()),
            "strs": np.array([b"a", b"bc"], dtype="S2"),
            "zero_len": np.zeros(0, np.int32),
        },
    )
    yield (
        "strings",
        {
            **GOOD_HEADER,
            "mode": _vlen_utf8("\u00e9chographie"),
            "ascii_fixed": np.bytes_(b"abc"),
            "utf8_extra": "\u2603",
            "bad_utf8": np.bytes_(b"\xff\xfe"),
        },
    )
    yield (
        "legacy-and-compound",
        {
            **GOOD_HEADER,
            "headerlen": 512,
            "bytes_p_sample": 1,
            "version": "1.0",
            "compound": np.array((1, 2.0), dtype=[("a", "i4"), ("b", "f8")]),
            "enum_like": np.array(True),
            "complex": np.complex64(1 + 2j),
        },
    )
    yield "grid-overflow", {**GOOD_HEADER, "scanspline": 2**62, "nlines": 4, "scanlen": -1}
    yield "no-attributes", {}


def _write_h5sam(f, attrs, data, labels=None, names=None, starts=None, **data_kw):
    g = f.create_group("header")
    for k, v in attrs.items():
        g.attrs[k] = v
    if data is not None:
        f.create_dataset("data", data=data, **data_kw)
    if labels is not None:
        f.create_dataset("labels", data=labels)
    if names is not None:
        f.create_dataset("label_names", data=names)
    if starts is not None:
        f.create_dataset("starts", data=starts)


def h5sam_seeds():
    rng = np.random.default_rng(7)
    good = rng.integers(-128, 128, (6, 8), dtype=np.int8)
    lab = np.array([0, 1, -1, 1, 0, 2], np.int8)
    names = np.array([b"healthy", b"void", b"crack"])
    for name, attrs in _attribute_variants():
        yield (
            f"attrs-{name}",
            dict(
                attrs=attrs, data=good, labels=lab, names=names, starts=np.arange(6, dtype=np.int32)
            ),
        )
    a = GOOD_HEADER
    yield (
        "chunked-deflate",
        dict(
            attrs=a,
            data=good,
            labels=lab,
            names=names,
            chunks=(3, 8),
            compression="gzip",
            compression_opts=3,
        ),
    )
    yield "chunked-partial-rows", dict(attrs=a, data=good, chunks=(4, 3))
    yield (
        "chunked-shuffle-fletcher",
        dict(attrs=a, data=good, chunks=(6, 8), shuffle=True, fletcher32=True, compression="gzip"),
    )
    yield (
        "chunked-unwritten",
        dict(attrs=a, data=None, extra_dataset=("data", (6, 8), "i1", (2, 8))),
    )
    yield "compact", dict(attrs=a, data=good, compact=True)
    for t in (np.uint8, np.int16, np.float32, np.float64, ">i2"):
        yield f"data-{np.dtype(t).str}", dict(attrs=a, data=good.astype(t), labels=lab)
    yield "data-1d", dict(attrs=a, data=good.ravel())
    yield "data-3d", dict(attrs=a, data=good.reshape(2, 3, 8))
    yield (
        "data-zero-rows",
        dict(attrs={**a, "nlines": 0}, data=np.zeros((0, 8), np.int8), labels=np.zeros(0, np.int8)),
    )
    yield "data-zero-cols", dict(attrs={**a, "scanlen": 0}, data=np.zeros((6, 0), np.int8))
    yield "data-mismatch", dict(attrs=a, data=good[:5])
    yield (
        "labels-types",
        dict(
            attrs=a,
            data=good,
            labels=lab.astype(np.float64),
            names=np.array(["healthy", "void", "crack"], dtype=object),
        ),
    )
    yield "labels-2d-short", dict(attrs=a, data=good, labels=lab[:4].reshape(2, 2), names=names[:1])
    yield (
        "labels-empty-names-fixed-padded",
        dict(
            attrs=a, data=good, labels=np.zeros(6, np.int8), names=np.array([b"healthy\0\0\0", b""])
        ),
    )
    yield (
        "labels-out-of-range",
        dict(
            attrs=a, data=good, labels=np.array([5, -7, 0, 0, 0, 127], np.int8), names=np.arange(3)
        ),
    )
    yield "starts-types", dict(attrs=a, data=good, starts=np.arange(6, dtype=np.float32) - 2)
    yield "starts-empty", dict(attrs=a, data=good, starts=np.zeros(0, np.int32))
    yield (
        "starts-2d-long",
        dict(attrs=a, data=good, starts=np.arange(14, dtype=np.int64).reshape(7, 2)),
    )
    yield "no-data", dict(attrs=a, data=None, labels=lab)
    # What would read outside the file, and what declares more than it holds:
    # refused before anything is read.
    yield "external-storage", dict(attrs=a, data=None, labels=lab, tamper=_external_data)
    yield "external-link", dict(attrs=a, data=None, labels=lab, tamper=_linked_data)
    yield "virtual", dict(attrs=a, data=None, labels=lab, tamper=_virtual_data)
    yield "label-bomb", dict(attrs=a, data=good, tamper=_label_bomb)
    yield (
        "not-utf8",
        dict(
            attrs={**a, "cellid": np.bytes_(b"c\xff\xfe")},
            data=good,
            labels=lab,
            names=np.array([b"healthy", b"v\xe2\x82id", b"crack"]),
        ),
    )


def _external_data(f):
    f.create_dataset("data", (6, 8), np.int8, external=[("/dev/zero", 0, 48)])


def _linked_data(f):
    f["data"] = h5py.ExternalLink("other.h5sam", "data")


def _virtual_data(f):
    layout = h5py.VirtualLayout((6, 8), np.int8)
    layout[...] = h5py.VirtualSource("other.h5sam", "data", shape=(6, 8), dtype=np.int8)
    f.create_virtual_dataset("data", layout)


def _label_bomb(f):
    f.create_dataset("labels", shape=(1 << 34,), dtype=np.int8, chunks=(1 << 16,))


def h5samd_seeds():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(6, 5)).astype(np.float32)
    base = dict(
        X=X,
        labels=np.array([0, 1, 1, 0, -1, 2], np.int8),
        label_names=np.array([b"healthy", b"void", b"crack"]),
        cube_shapes=np.array([[1, 2], [2, 2]], np.int32),
        cube_resolutions=np.array([10.0, 20.0]),
        scanlens=np.array([5, 4], np.int32),
        unsupervised=np.uint8(0),
    )
    yield "good", base
    yield "with-features", {**base, "Z": X[:, :3].copy(), "V": np.ones((6, 2), np.float32)}
    yield "unsupervised", {**base, "unsupervised": np.uint8(1)}
    yield "older-writer", {k: v for k, v in base.items() if k not in ("scanlens", "unsupervised")}
    yield "only-X", {"X": X}
    yield "empty-file", {}
    yield (
        "types",
        {
            **base,
            "X": X.astype(np.float64),
            "Z": np.arange(12, dtype=np.int16).reshape(6, 2),
            "cube_shapes": np.array([[1, 2], [2, 2]], np.float32),
            "unsupervised": np.array([1, 0], np.uint8),
        },
    )
    yield (
        "odd-ranks",
        {
            **base,
            "cube_shapes": np.array([1, 2, 2, 2], np.int32),
            "V": np.ones(6, np.float32),
            "labels": np.zeros((2, 3), np.int8),
        },
    )
    yield "wide-cube-shapes", {**base, "cube_shapes": np.ones((2, 3), np.int32)}
    yield (
        "inconsistent",
        {
            **base,
            "cube_shapes": np.array([[100, 100]], np.int32),
            "scanlens": np.array([-1, 2**30, 7], np.int32),
            "cube_resolutions": np.zeros(0),
        },
    )
    yield "zero-rows", {**base, "X": np.zeros((0, 5), np.float32), "labels": np.zeros(0, np.int8)}
    yield "zero-cols", {**base, "X": np.zeros((6, 0), np.float32)}


def _h5sam_bytes(layout):
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        extra = layout.pop("extra_dataset", None)
        chunk_kw = {
            k: layout.pop(k)
            for k in ("chunks", "compression", "compression_opts", "shuffle", "fletcher32")
            if k in layout
        }
        tamper = layout.pop("tamper", None)
        compact = layout.pop("compact", False)
        if compact:
            data = layout.pop("data")
            layout["data"] = None
            space = h5py.h5s.create_simple(data.shape)
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(h5py.h5d.COMPACT)
            _write_h5sam(f, **layout)
            d = h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, space, dcpl=dcpl)
            d.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
        else:
            _write_h5sam(f, **layout, **chunk_kw)
        if extra:
            name, shape, dtype, chunks = extra
            f.create_dataset(name, shape=shape, dtype=dtype, chunks=chunks)
        if tamper:
            tamper(f)
    return buf.getvalue()


def _h5samd_bytes(parts):
    buf = io.BytesIO()
    with h5py.File(buf, "w") as f:
        for k, v in parts.items():
            if k in ("X", "Z", "V") and np.ndim(v) == 2 and np.size(v) > 0:
                f.create_dataset(
                    k, data=v, chunks=(min(len(v), 4) or 1, v.shape[1]), compression="gzip"
                )
            else:
                f.create_dataset(k, data=v)
    return buf.getvalue()


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    n = 0
    for name, layout in h5sam_seeds():
        raw = _h5sam_bytes(dict(layout))
        for kind in H5SAM_KINDS:
            with open(os.path.join(outdir, f"h5sam-{name}-{kind}"), "wb") as f:
                f.write(bytes([kind]) + raw)
            n += 1
    for name, parts in h5samd_seeds():
        raw = _h5samd_bytes(parts)
        for kind in H5SAMD_KINDS:
            with open(os.path.join(outdir, f"h5samd-{name}-{kind}"), "wb") as f:
                f.write(bytes([kind]) + raw)
            n += 1
    print(f"{n} seeds in {outdir}")


if __name__ == "__main__":
    main(sys.argv[1])
