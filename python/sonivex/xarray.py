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
- ``ds.sam.cscans(...)`` / ``ds.sam.cscan(...)`` / ``ds.sam.slices(...)`` (also
  on the ``samples`` DataArray): the gated C-scans and depth stacks of
  :class:`sonivex.Scan` as DataArrays on ``y`` / ``x``, with the same values
  bit for bit; ``ds.sam.bscan(...)`` the B-scans of ``read_line`` /
  ``read_column``; ``ds.sam.region_report(image, ...)`` the report of
  :meth:`sonivex.Scan.region_report`. On a dataset file's Dataset,
  ``ds.sam.cube(k)`` gives cube ``k`` as a scan's Dataset.
- :func:`to_xarray` and :func:`from_xarray` (also :meth:`sonivex.Scan.to_xarray`
  and :meth:`sonivex.Scan.from_xarray`) convert exactly both ways.
"""

from __future__ import annotations

import json
import os
import operator
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Literal, TypeVar, cast, overload

import numpy as np
import numpy.typing as npt

try:
    import xarray as xr
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
except ImportError as e:  # pragma: no cover - shown to users without the extra
    raise ImportError('sonivex.xarray needs xarray: python -m pip install "sonivex[xarray]"') from e


from ._file_names import file_format
from ._files import FileIdentity, input_file, layout_errors
from ._object_store import ObjectURL, identity_of, located_input, matrix_file
from ._open_files import current_identity, open_matrix
from ._physics import header_from_json
from ._xarray_layout import (
    HEADER_ATTR,
    assemble,
    grid_coords,
    samples_of,
    selected_header,
)
from ._arrays import flag
from ._gate_plan import kind_list
from .gates import CScan, CScanKind, CScans, Gate, Interface, Level, _region_report
from .header import Header
from .io import open_dataset, open_scan
from .labels import Labels
from .scan import Scan

_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_R = TypeVar("_R")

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

    def __init__(
        self,
        path: str,
        identity: FileIdentity,
        shape: tuple[int, int, int],
        *,
        name: str = "data",
        dtype: str = "int8",
        first_row: int = 0,
    ) -> None:
        # ``name``, ``dtype`` and ``first_row``: the rows of one cube of a dataset file's
        # matrix instead of a scan's samples (its first samples of each row).
        self.path = path
        self.identity = identity
        self.shape = shape
        self.name, self.first_row = name, first_row
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> npt.NDArray[Any]:
        # Outer indexing (each axis on its own): the grid positions become row indices.
        return indexing.explicit_indexing_adapter(  # type: ignore[no-any-return]
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw_indexing_method
        )

    def _raw_indexing_method(self, key: tuple[Any, ...]) -> npt.NDArray[Any]:
        nlines, cols, scanlen = self.shape
        ykey, xkey, tkey = key
        ys = np.arange(nlines)[ykey]
        xs = np.arange(cols)[xkey]
        lines, columns = np.atleast_1d(ys), np.atleast_1d(xs)
        rows = self.first_row + (lines[:, None] * cols + columns[None, :]).ravel()
        matrix = open_matrix(self.path, self.name, str(self.dtype), self.identity)
        block: npt.NDArray[Any]
        if rows.size == 0:
            block = np.zeros((0, scanlen), self.dtype)
        elif rows[-1] - rows[0] + 1 == rows.size and np.all(np.diff(rows) == 1):
            block = matrix.read(int(rows[0]), int(rows[-1]) + 1)
        else:
            block = matrix.take(rows.astype(np.int64))
        cube = block[:, :scanlen].reshape(lines.size, columns.size, scanlen)[:, :, tkey]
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
        if lazy._physics is not None:
            attrs["cube_headers"] = json.dumps(list(lazy._physics.headers))
            attrs["cube_tzeros_ns"] = json.dumps(list(lazy._physics.tzeros_ns))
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
    ds["X"].encoding["sonivex_identity"] = identity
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
        if not isinstance(path, str) or file_format(path) is None:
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
        if file_format(text) == "dataset":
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
    """``ds.sam`` / ``da.sam``: the gated images, B-scans and region reports of
    :class:`sonivex.Scan` on a Dataset of the engine (or of :func:`to_xarray`), or on its
    ``samples``.

    The results are DataArrays with the selection's coordinates, equal to the
    :class:`~sonivex.Scan` methods' bit for bit (the same kernels). A Dataset
    opened from a file and not selected from is measured from the file, block
    by block; Dask-backed samples give Dask-backed results (one task per block
    of whole lines); anything else is measured from its values.
    """

    def __init__(self, obj: xr.Dataset | xr.DataArray) -> None:
        self._obj = obj

    def _samples(self) -> xr.DataArray:
        return samples_of(self._obj, "the object")

    def _header(self, samples: xr.DataArray) -> Header:
        attrs = self._obj.attrs if HEADER_ATTR in self._obj.attrs else samples.attrs
        return selected_header(samples, attrs, "the object")

    def _measured(
        self,
        samples: xr.DataArray,
        header: Header,
        on_scan: Callable[[Scan], _R],
        on_dask: Callable[[Any], _R],
    ) -> _R:
        """``on_dask`` of the samples as a Dask array of rows when they are Dask-backed, else
        ``on_scan`` of the scan they are (the file itself when they are all of it)."""
        if samples.chunks is not None:
            return on_dask(samples.data.rechunk({1: -1, 2: -1}).reshape(-1, header.scanlen))
        with self._scan(samples, header) as scan:
            return on_scan(scan)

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
        header = self._header(samples)
        names = kind_list(kinds)  # checked here, before a Dask graph or a read
        images: CScans[Any] = self._measured(
            samples,
            header,
            lambda scan: scan.cscans(gate, names, threshold=threshold),
            lambda rows: _dask().cscans(rows, gate, names, header=header, threshold=threshold),
        )
        coords = _grid_coords(samples)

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

    @overload
    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = ...,
        follow: Interface | None = ...,
        *,
        threshold: Level | None = ...,
        measured: Literal[False] = ...,
    ) -> xr.DataArray: ...
    @overload
    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = ...,
        follow: Interface | None = ...,
        *,
        threshold: Level | None = ...,
        measured: Literal[True],
    ) -> CScan[xr.DataArray]: ...

    def slices(
        self,
        start_ns: float,
        end_ns: float,
        n: int,
        kind: CScanKind | str = "absmax",
        follow: Interface | None = None,
        *,
        threshold: Level | None = None,
        measured: bool = False,
    ) -> xr.DataArray | CScan[xr.DataArray]:
        """A depth stack of ``n`` consecutive equal gates (:meth:`sonivex.Scan.slices`) as a
        DataArray on ``("slice", "y", "x")``.

        The coordinates ``gate_start`` and ``gate_end`` along ``slice`` give
        each slice's gate in ns (offsets from the echo of ``follow`` when it
        is given). ``measured=True`` gives a :class:`~sonivex.gates.CScan`
        of the stack and its mask, both DataArrays.
        """
        gates = Gate(start_ns, end_ns, follow=follow).split(n)  # checked before any read
        known = flag("measured", measured)
        samples = self._samples()
        header = self._header(samples)
        stack: Any = self._measured(
            samples,
            header,
            lambda scan: scan.slices(
                start_ns, end_ns, n, kind, follow, threshold=threshold, measured=known
            ),
            lambda rows: _dask().slices(
                rows,
                start_ns,
                end_ns,
                n,
                kind,
                follow,
                header=header,
                threshold=threshold,
                measured=known,
            ),
        )
        coords: dict[str, Any] = {
            "slice": np.arange(len(gates)),
            "gate_start": ("slice", [g.start_ns for g in gates], {"units": "ns"}),
            "gate_end": ("slice", [g.end_ns for g in gates], {"units": "ns"}),
            **_grid_coords(samples),
        }
        name = str(kind)

        def wrap(values: Any) -> xr.DataArray:
            return xr.DataArray(values, coords=coords, dims=("slice", "y", "x"), name=name)

        if known:
            return CScan(wrap(stack.values), wrap(stack.measured))
        return wrap(stack)

    def bscan(
        self,
        line: int | None = None,
        col: int | None = None,
        *,
        y: float | None = None,
        x: float | None = None,
    ) -> xr.DataArray:
        """The B-scan along one grid line (on ``("x", "t")``) or across one grid column (on
        ``("y", "t")``): :meth:`sonivex.Scan.read_line` / :meth:`~sonivex.Scan.read_column`.

        Give one of ``line`` / ``col`` (a grid index of the object, negative
        from the end) or ``y`` / ``x`` (a position, the nearest one taken).
        The position along the other axis stays as a scalar coordinate. Only
        the A-scans of the B-scan are read; Dask-backed samples give a
        Dask-backed B-scan (one task per block it crosses).
        """
        given = {
            k: v for k, v in (("line", line), ("col", col), ("y", y), ("x", x)) if v is not None
        }
        if len(given) != 1:
            raise TypeError(
                f"give one of line, col, y or x, got {', '.join(given) or 'none of them'}"
            )
        ((what, value),) = given.items()
        samples = self._samples()
        dim = "y" if what in ("line", "y") else "x"
        size = samples.sizes[dim]
        if what in ("line", "col"):
            index = operator.index(cast(int, value))
            if not -size <= index < size:
                raise IndexError(
                    f"grid {'line' if dim == 'y' else 'column'} {index} out of range for {size}"
                )
        else:
            index = int(samples.indexes[dim].get_indexer([value], method="nearest")[0])
            if index < 0:
                raise IndexError(f"no {dim} position near {value!r}: the object has none")
        picked = samples.isel({dim: index})
        if picked.chunks is None:
            picked = picked.load()
        return picked.rename("bscan").drop_attrs(deep=False)

    def region_report(
        self,
        image: npt.ArrayLike | xr.DataArray | CScan[Any],
        threshold: Level,
        *,
        above: bool = True,
        measured: npt.ArrayLike | xr.DataArray | None = None,
    ) -> list[dict[str, Any]]:
        """:meth:`sonivex.Scan.region_report` of an image of the object: pixel counts, areas
        and the fraction beyond ``threshold``, for the grid and per class of its labels.

        ``image`` is a C-scan of the accessor (a DataArray on the object's
        ``y`` / ``x``, its coordinates checked), a :class:`~sonivex.gates.CScan`
        of them (``cscan`` with its mask, or ``slices(..., measured=True)``
        taken at one slice) or an array of the grid's shape; Dask-backed
        images are computed. The labels are the Dataset's ``labels`` (or a
        DataArray's ``labels`` coordinate; without either every A-scan is
        unlabeled), the areas those of the header's lateral resolution.
        """
        samples = self._samples()
        header = self._header(samples)
        if isinstance(image, CScan):
            if measured is not None:
                raise TypeError("measured is given twice: by the CScan and by measured=")
            image = CScan(
                _on_grid(image.values, samples, "image"),
                _on_grid(image.measured, samples, "measured"),
            )
        else:
            image = _on_grid(image, samples, "image")
            measured = None if measured is None else _on_grid(measured, samples, "measured")
        return _region_report(
            image,
            threshold,
            self._labels(samples),
            (header.nlines, header.cols),
            header.resolution_um,
            above=above,
            measured=measured,
        )

    def cube(self, k: int) -> xr.Dataset:
        """Cube ``k`` of a Dataset of a ``.h5samd`` file as a Dataset of a scan: its rows of
        ``X`` on ``("y", "x", "t")`` (float32, without the padding) as ``samples``, its
        ``labels``, positions in mm, times in ns and its scan's header.

        Lazy like ``X`` (only the A-scans a selection needs are read; Dask-backed ``X``
        gives Dask-backed samples). The accessor then applies to it: ``bscan`` and
        ``region_report`` always, the gated images where ``X`` still holds the samples
        as stored (whole values, before any preprocessing), which they take as int8.
        Needs the Dataset as opened (all rows) and a file that records each cube's
        header (the files this package writes).
        """
        ds = self._obj
        if not isinstance(ds, xr.Dataset) or "X" not in ds or "cube_shapes" not in ds.attrs:
            raise ValueError("cube() takes the Dataset of a .h5samd file (engine='sonivex')")
        shapes = [tuple(c) for c in json.loads(ds.attrs["cube_shapes"])]
        k = operator.index(k)
        if not 0 <= k < len(shapes):
            raise IndexError(f"cube {k} out of range for {len(shapes)} cubes")
        if ds.sizes["row"] != sum(a * b for a, b in shapes):
            raise ValueError("cube() takes the Dataset as opened, all its rows; select after")
        headers = json.loads(ds.attrs.get("cube_headers", "[]"))
        tzero = json.loads(ds.attrs.get("cube_tzeros_ns", "[]"))
        if not headers or not headers[k] or not float(tzero[k]).is_integer():
            raise ValueError(f"the file records no header of cube {k} (its times are not known)")
        nlines, cols = shapes[k]
        header = header_from_json(headers[k])
        header.nlines, header.cols = nlines, cols
        header.scanlen = json.loads(ds.attrs["scan_lengths"])[k]
        header.tzero_ns = int(tzero[k])
        first, n = sum(a * b for a, b in shapes[:k]), nlines * cols
        x = ds["X"]
        shape = (nlines, cols, header.scanlen)
        source, identity = x.encoding.get("source"), x.encoding.get("sonivex_identity")
        data: Any
        if x.chunks is not None:
            data = x.data[first : first + n, : header.scanlen].reshape(shape)
        elif not x.variable._in_memory and isinstance(source, str) and identity is not None:
            data = indexing.LazilyIndexedArray(
                ScanBackendArray(
                    source, identity, shape, name="X", dtype="float32", first_row=first
                )
            )
        else:
            data = np.asarray(x.values[first : first + n, : header.scanlen]).reshape(shape)
        names = json.loads(ds.attrs.get("class_names", "[]"))
        labels = Labels(np.asarray(ds["label"].values[first : first + n]), names)
        return assemble(data, header, labels, None)

    def _labels(self, samples: xr.DataArray) -> Labels:
        source = self._obj if isinstance(self._obj, xr.Dataset) else samples.coords
        if "labels" not in source:
            return Labels(np.full(samples.shape[0] * samples.shape[1], -1, np.int8))
        grid = source["labels"]
        if grid.dims != ("y", "x"):
            raise ValueError(f"labels must be on ('y', 'x'), got {grid.dims}")
        names = json.loads(grid.attrs.get("class_names", "[]"))
        return Labels(np.asarray(grid.values).ravel(), names)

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


def _dask() -> Any:
    from . import dask as sxdask

    return sxdask


def _grid_coords(samples: xr.DataArray) -> dict[str, xr.DataArray]:
    return {d: samples.coords[d] for d in ("y", "x") if d in samples.coords}


def _on_grid(image: Any, samples: xr.DataArray, name: str) -> npt.NDArray[Any]:
    """The values of an image of the samples' grid; a DataArray must be on their ``y`` /
    ``x`` (the same positions), not on another selection's."""
    if isinstance(image, xr.DataArray):
        if image.dims != ("y", "x"):
            raise ValueError(f"{name} must be on ('y', 'x'), got {image.dims}")
        for dim, coord in _grid_coords(samples).items():
            if dim in image.coords and not np.array_equal(image[dim].values, coord.values):
                raise ValueError(
                    f"{name} is on other {dim} positions than the object: an image of "
                    "another selection"
                )
        return np.asarray(image.values)
    return np.asarray(image)


xr.register_dataset_accessor("sam")(SamAccessor)  # type: ignore[no-untyped-call]
xr.register_dataarray_accessor("sam")(SamAccessor)  # type: ignore[no-untyped-call]
