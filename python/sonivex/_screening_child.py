"""The child process of :func:`sonivex.check_file`: reads one file in one stage.

Run as ``python -m sonivex._screening_child {current|own} PATH``; prints one
line of JSON, the verdict (``{"ok": true}`` or ``{"ok": false, "problem":
...}``). Kept apart from :mod:`sonivex._screening`, which :mod:`sonivex.io`
imports, because the child reads through :mod:`sonivex.io` itself.
"""

from __future__ import annotations

import json
import os
import sys
import warnings
from typing import Any

import _sonivex

from ._file_names import file_format
from .io import open_dataset, open_scan

# Datasets up to this many bytes are read whole by the current HDF5's pass.
_READ_WHOLE_BYTES = 16 << 20


class _RefusedError(Exception):
    """A file this package refuses by rule, whatever the library makes of it."""


def _read_with_current_hdf5(path: str) -> None:
    """Every object and attribute read by the HDF5 bundled with h5py; datasets up to
    16 MiB whole, the chunks (or contiguous storage) of larger ones placed in the file."""
    import h5py  # type: ignore[import-untyped]

    size = os.path.getsize(path)

    def outside(name: str, how: str) -> _RefusedError:
        return _RefusedError(f"{path}: '{name}' stores its data outside the file ({how}); refused")

    def link_outside(name: str, link: Any) -> str | None:
        # HDF5 follows external links (and user-defined ones) into other
        # files. The name is returned, which ends the walk (an exception
        # raised inside h5py's walk would not come through as it is).
        return None if isinstance(link, (h5py.HardLink, h5py.SoftLink)) else name

    def stored_inside(name: str, dataset: Any) -> None:
        # External raw storage and virtual datasets read other files (or
        # devices, FIFOs) as their data.
        dcpl = dataset.id.get_create_plist()
        if dcpl.get_external_count() > 0:
            raise outside(name, "external storage")
        if dcpl.get_layout() == h5py.h5d.VIRTUAL:
            raise outside(name, "a virtual dataset")

    def inside(name: str, offset: int | None, nbytes: int) -> None:
        if offset is not None and offset + nbytes > size:
            raise ValueError(f"dataset {name!r}: stored data lies beyond the end of the file")

    scratch = h5py.File("screen-scratch", "w", driver="core", backing_store=False)
    copy_flags = h5py.h5p.create(h5py.h5p.OBJECT_COPY)
    copy_flags.set_copy_object(h5py.h5o.COPY_SHALLOW_HIERARCHY_FLAG)

    def read_attributes(name: str, obj: Any) -> None:
        # Looking an attribute up goes through all of them, so reading many one
        # by one is quadratic; a group without members is copied into a file
        # in memory instead, which converts every value in one pass.
        if isinstance(obj, h5py.Group) and len(obj) == 0 and len(obj.attrs) >= 64:
            copied = f"copy{len(scratch)}"
            h5py.h5o.copy(obj.id, b".", scratch.id, copied.encode(), copypl=copy_flags)
            return
        for key in obj.attrs:
            try:
                obj.attrs[key]
            except TypeError:  # a type h5py has no NumPy form for: not a fault of the file
                pass

    def visit(name: str, obj: Any) -> None:
        read_attributes(name, obj)
        if not isinstance(obj, h5py.Dataset):
            return
        stored_inside(name, obj)
        if obj.size * obj.dtype.itemsize <= _READ_WHOLE_BYTES:
            try:
                obj[()]
            except TypeError:
                pass
        elif obj.chunks is not None:
            obj.id.chunk_iter(lambda info: inside(name, info.byte_offset, info.size))
        else:
            inside(name, obj.id.get_offset(), obj.id.get_storage_size())

    with h5py.File(path, "r") as f:
        linked = f.visititems_links(link_outside)
        if linked is not None:
            raise outside(linked, "a link to another file")
        read_attributes("/", f)
        f.visititems(visit)


def _read_with_own_hdf5(path: str) -> None:
    """What this module's readers read when they open ``path``, then the first and last
    rows of its matrices."""
    _sonivex.io._screen_file(path)
    kind = file_format(path)
    if kind == "scan":
        # The converter's first pass reads what open_scan reads, checking less. A name's
        # deprecated letter case is the caller's to hear about, not the screening's.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            scan = open_scan(path)
        if len(scan):
            scan.read_rows(sorted({0, len(scan) - 1}))
    elif kind == "dataset":
        _sonivex.io._read_h5samd_layout(path)
        dataset = open_dataset(path, lazy=True)
        for matrix in (dataset.X, dataset.Z, dataset.V):
            if matrix is not None and len(matrix):
                matrix[sorted({0, len(matrix) - 1})]
        dataset.close()


def _main(argv: list[str]) -> int:
    # The verdict goes to the real standard output; whatever a reader prints
    # (the label constructor's warnings) goes to standard error.
    verdict_out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    try:
        import resource

        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file
    except (ImportError, ValueError, OSError):
        pass
    stage, path = argv[1], argv[2]
    try:
        (_read_with_current_hdf5 if stage == "current" else _read_with_own_hdf5)(path)
        verdict: dict[str, object] = {"ok": True}
    except MemoryError:
        verdict = {
            "ok": False,
            "problem": "reading it ran out of memory (the file declares more than can be held)",
        }
    except Exception as error:  # every refusal of a reader is a verdict
        text = str(error) or type(error).__name__
        if stage == "current" and not isinstance(error, _RefusedError):
            text = f"the current HDF5 library refuses it: {text}"
        verdict = {"ok": False, "problem": text}
    print(json.dumps(verdict), file=verdict_out, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
