"""Scans as :mod:`xarray` Datasets: the engine ``"sonivex"``, the ``.sam`` accessor, conversions.

Needs the ``xarray`` extra: ``python -m pip install "sonivex[xarray]"``.

- ``xr.open_dataset("part.h5sam")`` (``engine="sonivex"``, found by the
  extension and the HDF5 signature) gives a Dataset with the samples as
  ``samples`` (int8, dims ``("y", "x", "t")``), the positions ``y`` and ``x``
  in mm, the times ``t`` in ns, ``labels`` and ``starts`` on the grid, and the
  header in the attrs. The samples stay on disk: xarray asks
  :class:`ScanBackendArray` for the rows it needs, which are read through the
  native lazy reader (several chunks inflated at once, without the interpreter
  lock). ``chunks={}`` gives Dask arrays of whole stored chunks. A ``.h5samd``
  dataset file gives ``X`` (float32, dims ``("row", "sample")``) with each
  row's ``cube``, ``line``, ``column``, ``label`` and ``split`` as coordinates.
  An ``s3://`` URL opens with ``engine="sonivex"`` and its options in
  ``backend_kwargs={"storage_options": {...}, "cache_dir": ...}`` (as for
  :func:`sonivex.open_scan`): only the chunks that reads need are fetched, by
  every process that reads them.
- ``ds.sam.cscans(...)`` / ``ds.sam.cscan(...)`` (also on the ``samples``
  DataArray): the gated C-scans of :meth:`sonivex.Scan.cscans` as DataArrays
  on ``y`` / ``x``, with the same values bit for bit.
- :func:`to_xarray` and :func:`from_xarray` (also :meth:`sonivex.Scan.to_xarray`
  and :meth:`sonivex.Scan.from_xarray`) convert exactly both ways.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import xarray as xr
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
except ImportError as e:  # pragma: no cover - shown to users without the extra
    raise ImportError('sonivex.xarray needs xarray: python -m pip install "sonivex[xarray]"') from e


from ._files import FileIdentity, input_file, layout_errors
from ._object_store import ObjectURL, identity_of, located_input, matrix_file
from ._open_files import current_identity, open_matrix
from ._xarray_layout import (
    HEADER_ATTR,
    assemble,
    grid_coords,
    samples_of,
    selected_header,
)
from .gates import CScanKind, CScans, Gate, Level, _kind_list
from .header import Header
from .io import open_dataset, open_scan
from .scan import Scan

_SIGNATURE = b"\x89HDF\r\n\x1a\n"

__all__ = [
    "HEADER_ATTR",
    "MatrixBackendArray",
    "SamAccessor",
    "ScanBackendArray",
    "SonivexBackendEntrypoint",
    "from_xarray",
    "to_xarray",
]

# ------------------------------------------------------------------ reading


class ScanBackendArray(BackendArray):
    """The samples of a ``.h5sam`` file as xarray's lazily indexed (y, x, t) array.

    Holds only the path, the file's identity and the shape, so it pickles as
    plain data; every process and thread reads through its own handle on the
    file (opened on first use and kept), refusing a file rewritten since. A
    read takes the whole A-scans of the selected grid positions (only the
    stored chunks that hold them) and then the time range.
    """

    def __init__(self, path: str, identity: FileIdentity, shape: tuple[int, int, int]) -> None:
        self.path = path
        self.identity = identity
        self.shape = shape
        self.dtype = np.dtype(np.int8)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> npt.NDArray[np.int8]:
        # Outer indexing (each axis on its own): the grid positions become row indices.
        return indexing.explicit_indexing_adapter(  # type: ignore[no-any-return]
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw_indexing_method
        )

    def _raw_indexing_method(self, key: tuple[Any, ...]) -> npt.NDArray[np.int8]:
        nlines, cols, scanlen = self.shape
        ykey, xkey, tkey = key
        ys = np.arange(nlines)[ykey]
        xs = np.arange(cols)[xkey]
        lines, columns = np.atleast_1d(ys), np.atleast_1d(xs)
        rows = (lines[:, None] * cols + columns[None, :]).ravel()
        matrix = open_matrix(self.path, "data", "int8", self.identity)
        block: npt.NDArray[Any]
        if rows.size == 0:
            block = np.zeros((0, scanlen), np.int8)
        elif rows[-1] - rows[0] + 1 == rows.size and np.all(np.diff(rows) == 1):
            block = matrix.read(int(rows[0]), int(rows[-1]) + 1)
        else:
            block = matrix.take(rows.astype(np.int64))
        cube = block.reshape(lines.size, columns.size, scanlen)[:, :, tkey]
        if np.ndim(ys) == 0:
            cube = cube[0]
            if np.ndim(xs) == 0:
                return np.ascontiguousarray(cube[0])
        elif np.ndim(xs) == 0:
            cube = cube[:, 0]
        return np.ascontiguousarray(cube)


class MatrixBackendArray(BackendArray):
    """A float32 matrix of a ``.h5samd`` file (``X``) as xarray's lazily indexed (row, sample)
    array: like :class:`ScanBackendArray`, rows read from the stored chunks that hold them."""

    def __init__(
        self, path: str, name: str, identity: FileIdentity, shape: tuple[int, int]
    ) -> None:
        self.path = path
        self.name = name
        self.identity = identity
        self.shape = shape
        self.dtype = np.dtype(np.float32)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> npt.NDArray[np.float32]:
        return indexing.explicit_indexing_adapter(  # type: ignore[no-any-return]
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw_indexing_method
        )

    def _raw_indexing_method(self, key: tuple[Any, ...]) -> npt.NDArray[np.float32]:
        rows = np.arange(self.shape[0])[key[0]]
        matrix = open_matrix(self.path, self.name, "float32", self.identity)
        picked = np.atleast_1d(rows)
        block: npt.NDArray[Any]
        if picked.size == 0:
            block = np.zeros((0, self.shape[1]), np.float32)
        elif picked[-1] - picked[0] + 1 == picked.size and np.all(np.diff(picked) == 1):
            block = matrix.read(int(picked[0]), int(picked[-1]) + 1)
        else:
            block = matrix.take(picked.astype(np.int64))
        out = block[:, key[1]]
        return np.ascontiguousarray(out[0] if np.ndim(rows) == 0 else out)


def _open_h5samd(text: str, source: str) -> xr.Dataset:
    with open_dataset(text, lazy=True) as lazy:
        shape = lazy.X.shape
        identity = identity_of(lazy.X._file)
        chunk_rows = lazy.X.chunk_rows
        cubes = lazy.cube_ids
        spatial_lines = np.concatenate(
            [np.arange(a * b, dtype=np.int32) // b for a, b in lazy.cube_shapes]
            or [np.empty(0, np.int32)]
        )
        spatial_cols = np.concatenate(
            [np.arange(a * b, dtype=np.int32) % b for a, b in lazy.cube_shapes]
            or [np.empty(0, np.int32)]
        )
        split = np.full(shape[0], "", dtype=object)
        split[lazy.train_indices] = "train"
        split[lazy.test_indices] = "test"
        attrs: dict[str, Any] = {
            "maxlen": lazy.maxlen,
            "pad_value": lazy.pad_value,
            "unsupervised": int(lazy.unsupervised),
            "cube_shapes": json.dumps([list(c) for c in lazy.cube_shapes]),
            "cube_resolutions_um": json.dumps(lazy.cube_resolutions_um),
            "scan_lengths": json.dumps(lazy.scan_lengths),
            "class_names": json.dumps(lazy.labels.names if lazy.labels is not None else []),
        }
        labels = lazy.label_values()
    array = MatrixBackendArray(source, "X", identity, shape)
    ds = xr.Dataset(
        {"X": xr.Variable(("row", "sample"), indexing.LazilyIndexedArray(array))},
        coords={
            "cube": ("row", cubes),
            "line": ("row", spatial_lines),
            "column": ("row", spatial_cols),
            "label": ("row", labels),
            "split": ("row", split.astype(str)),
        },
        attrs=attrs,
    )
    ds["X"].encoding["preferred_chunks"] = {"row": max(1, chunk_rows), "sample": shape[1]}
    ds["X"].encoding["source"] = source
    ds.encoding["source"] = source
    return ds


def _is_hdf5(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(8) == _SIGNATURE
    except OSError:
        return False


class SonivexBackendEntrypoint(BackendEntrypoint):
    """The xarray engine ``"sonivex"``: ``.h5sam`` scan files and ``.h5samd`` dataset files as
    Datasets."""

    description = "Scanning Acoustic Microscopy scans (.h5sam) and datasets (.h5samd) of sonivex"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "storage_options", "cache_dir")

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if not isinstance(filename_or_obj, str | os.PathLike):
            return False
        path = os.fspath(filename_or_obj)
        if not isinstance(path, str) or Path(path).suffix.lower() not in (".h5sam", ".h5samd"):
            return False
        return _is_hdf5(path)

    def open_dataset(
        self,
        filename_or_obj: Any,
        *,
        drop_variables: str | Iterable[str] | None = None,
        storage_options: Mapping[str, Any] | None = None,
        cache_dir: str | os.PathLike[str] | None = None,
    ) -> xr.Dataset:
        if not isinstance(filename_or_obj, str | os.PathLike):
            raise TypeError(
                f"filename_or_obj must be the path of a .h5sam file, got "
                f"{type(filename_or_obj).__name__}"
            )
        # An s3:// URL (with its options, which the arrays carry to Dask's workers) reads
        # through its local mirror, fetching the chunks that reads need.
        source = located_input(filename_or_obj, storage_options, cache_dir)
        text = input_file(source, (".h5sam", ".h5samd"), ".h5sam or .h5samd file", whole=False)
        if not isinstance(source, ObjectURL):
            source = text
        if text.lower().endswith(".h5samd"):
            return _drop(_open_h5samd(text, source), drop_variables)
        with open_scan(text) as scan:
            header, labels, starts = scan.header.copy(), scan.labels.copy(), scan.starts
        with layout_errors(text, ".h5sam scan file"):
            probe = matrix_file(source, "data", "int8")
            try:
                identity = identity_of(probe)
                chunk_rows = probe.chunk_rows
            finally:
                probe.close()
        shape = (header.nlines, header.cols, header.scanlen)
        array = ScanBackendArray(source, identity, shape)
        ds = assemble(indexing.LazilyIndexedArray(array), header, labels, starts)
        # Dask blocks of whole stored chunks: whole lines when a chunk holds one or more.
        lines = max(1, chunk_rows // max(1, header.cols)) if chunk_rows else 1
        ds["samples"].encoding.update(
            {"preferred_chunks": {"y": lines, "x": header.cols, "t": header.scanlen}}
        )
        ds["samples"].encoding["source"] = source
        ds["samples"].encoding["sonivex_identity"] = identity
        ds.encoding["source"] = source
        return _drop(ds, drop_variables)


def _drop(ds: xr.Dataset, drop_variables: str | Iterable[str] | None) -> xr.Dataset:
    if drop_variables is None:
        return ds
    names = [drop_variables] if isinstance(drop_variables, str) else list(drop_variables)
    return ds.drop_vars(names, errors="ignore")


# ------------------------------------------------------------- conversions


def to_xarray(scan: Scan) -> xr.Dataset:
    """The scan as a Dataset laid out like the engine's (:meth:`sonivex.Scan.to_xarray`)."""
    if not isinstance(scan, Scan):
        raise TypeError(f"scan must be a sonivex.Scan, got {type(scan).__name__}")
    return scan.to_xarray()


def from_xarray(ds: xr.Dataset) -> Scan:
    """The :class:`~sonivex.Scan` of a Dataset of :func:`to_xarray` or of the engine, in memory
    (:meth:`sonivex.Scan.from_xarray`)."""
    return Scan.from_xarray(ds)


# ---------------------------------------------------------------- accessor


class SamAccessor:
    """``ds.sam`` / ``da.sam``: the gated C-scans of :class:`sonivex.Scan` on a Dataset of the
    engine (or of :func:`to_xarray`), or on its ``samples``.

    The images are DataArrays on ``y`` / ``x`` equal to ``Scan.cscans`` bit
    for bit. A Dataset opened from a file and not selected from is measured
    from the file, block by block; Dask-backed samples give Dask-backed
    images (one measuring task per block of whole lines); anything else is
    measured from its values.
    """

    def __init__(self, obj: xr.Dataset | xr.DataArray) -> None:
        self._obj = obj

    def _samples(self) -> xr.DataArray:
        return samples_of(self._obj, "the object")

    def cscans(
        self,
        kinds: Iterable[CScanKind | str],
        *,
        gate: Gate,
        threshold: Level | None = None,
    ) -> CScans[xr.DataArray]:
        """C-scans of several kinds over ``gate`` in one pass, as (y, x) DataArrays.

        As :meth:`sonivex.Scan.cscans`; ``measured`` holds the masks as
        DataArrays too.
        """
        if not isinstance(gate, Gate):
            raise TypeError(f"gate must be a sonivex.Gate, got {type(gate).__name__}")
        samples = self._samples()
        attrs = self._obj.attrs if HEADER_ATTR in self._obj.attrs else samples.attrs
        header = selected_header(samples, attrs, "the object")
        names = _kind_list(kinds)  # checked here, before a Dask graph or a read
        images: CScans[Any]
        if samples.chunks is not None:
            from . import dask as sxdask

            flat = samples.data.rechunk({1: -1, 2: -1}).reshape(-1, header.scanlen)
            images = sxdask.cscans(flat, gate, names, header=header, threshold=threshold)
        else:
            with self._scan(samples, header) as scan:
                images = scan.cscans(gate, names, threshold=threshold)
        coords = {d: samples.coords[d] for d in ("y", "x") if d in samples.coords}

        def wrap(kind: str, image: Any) -> xr.DataArray:
            return xr.DataArray(image, coords=coords, dims=("y", "x"), name=kind)

        return CScans(
            {k: wrap(k, v) for k, v in images.items()},
            {k: wrap(k, v) for k, v in images.measured.items()},
        )

    def cscan(
        self,
        kind: CScanKind | str = "absmax",
        *,
        gate: Gate,
        threshold: Level | None = None,
    ) -> xr.DataArray:
        """The C-scan of one kind over ``gate``: ``cscans([kind], gate=gate)[kind]``."""
        return self.cscans([kind], gate=gate, threshold=threshold)[kind]

    def _scan(self, samples: xr.DataArray, header: Header) -> Scan:
        # The file itself, block by block, when the samples are still all of it: the same
        # file (not rewritten since), not loaded, nothing selected.
        source = samples.encoding.get("source")
        identity = samples.encoding.get("sonivex_identity")
        if (
            isinstance(source, str)
            and not samples.variable._in_memory
            and identity is not None
            and tuple(identity) == current_identity(source)
        ):
            scan = open_scan(source)
            if scan.header == header and self._whole_file(samples, scan.header):
                return scan
            scan.close()
        values = np.asarray(samples.values).reshape(-1, header.scanlen)
        return Scan(values, header)

    @staticmethod
    def _whole_file(samples: xr.DataArray, header: Header) -> bool:
        """Whether the samples are the file's, in its order (nothing selected or reordered)."""
        full = grid_coords(header)
        return all(
            d not in samples.coords or np.array_equal(samples[d].values, full[d][1])
            for d in ("y", "x", "t")
        )


xr.register_dataset_accessor("sam")(SamAccessor)  # type: ignore[no-untyped-call]
xr.register_dataarray_accessor("sam")(SamAccessor)  # type: ignore[no-untyped-call]
