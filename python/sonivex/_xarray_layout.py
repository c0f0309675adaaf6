"""The layout of a scan as an xarray Dataset, shared by :mod:`sonivex.xarray` and
:meth:`sonivex.Scan.to_xarray`: variables, coordinates and the header in the attrs."""

from __future__ import annotations

import json
import math
from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt
import xarray as xr

from ._physics import header_from_json
from ._header import Header
from ._labels import Labels

#: The attribute that holds the header as JSON text (:meth:`sonivex.Header.to_json`): the
#: exact header, which :func:`from_xarray` and the accessor read back.
HEADER_ATTR = "sonivex_header"


# ------------------------------------------------------------------ layout


def header_attrs(header: Header) -> dict[str, Any]:
    """The header as attrs that NetCDF and Zarr store as they are: flags as 0/1, lists and
    dicts as JSON text, and the exact header as JSON text under :data:`HEADER_ATTR`."""
    attrs: dict[str, Any] = {}
    for key, value in header.to_dict().items():
        if isinstance(value, bool):
            attrs[key] = int(value)
        elif isinstance(value, list | dict):
            attrs[key] = json.dumps(value, sort_keys=True)
        else:
            attrs[key] = value
    attrs[HEADER_ATTR] = header.to_json()
    return attrs


def header_from_attrs(attrs: Mapping[str, Any], what: str) -> Header:
    text = attrs.get(HEADER_ATTR)
    if not isinstance(text, str):
        raise ValueError(
            f"{what} has no sonivex header (attrs[{HEADER_ATTR!r}]); open the scan with "
            f"engine='sonivex' or make it with Scan.to_xarray()"
        )
    return header_from_json(text)


def grid_coords(header: Header) -> dict[str, tuple[str, npt.NDArray[Any], dict[str, str]]]:
    resolution = header.resolution_um
    coords: dict[str, tuple[str, npt.NDArray[Any], dict[str, str]]] = {}
    for dim, size, name in (("y", header.nlines, "line"), ("x", header.cols, "column")):
        index = np.arange(size)
        if resolution > 0 and math.isfinite(resolution):
            coords[dim] = (dim, index * resolution / 1000.0, {"units": "mm", "long_name": dim})
        else:  # no lateral resolution: the grid's own indices
            coords[dim] = (dim, index, {"long_name": f"grid {name}"})
    coords["t"] = ("t", header.times_ns(), {"units": "ns", "long_name": "time"})
    return coords


def grid_variables(
    header: Header, labels: Labels, starts: npt.NDArray[np.int32] | None
) -> dict[str, xr.Variable[Any, Any, Any]]:
    shape = (header.nlines, header.cols)
    variables: dict[str, xr.Variable[Any, Any, Any]] = {
        "labels": xr.Variable(
            ("y", "x"),
            labels.values.reshape(shape).copy(),
            {"class_names": json.dumps(labels.names), "unlabeled": -1},
        )
    }
    if starts is not None:
        variables["starts"] = xr.Variable(
            ("y", "x"), starts.reshape(shape), {"long_name": "first stored sample", "missing": -1}
        )
    return variables


def assemble(
    samples: Any, header: Header, labels: Labels, starts: npt.NDArray[np.int32] | None
) -> xr.Dataset:
    attrs = header_attrs(header)
    data_vars: dict[str, Any] = {"samples": xr.Variable(("y", "x", "t"), samples, attrs)}
    data_vars.update(grid_variables(header, labels, starts))
    return xr.Dataset(data_vars, coords=grid_coords(header), attrs=dict(attrs))


def samples_of(obj: xr.Dataset | xr.DataArray, what: str) -> xr.DataArray:
    samples = obj["samples"] if isinstance(obj, xr.Dataset) else obj
    if not isinstance(samples, xr.DataArray) or samples.dims != ("y", "x", "t"):
        raise ValueError(
            f"{what} must hold samples with dims ('y', 'x', 't'), got "
            f"{getattr(samples, 'dims', None)}"
        )
    return samples


def selected_header(samples: xr.DataArray, attrs: Mapping[str, Any], what: str) -> Header:
    """The stored header, fitted to the selection: its grid and, when the time axis starts
    later, its ``tzero``."""
    header = header_from_attrs(attrs, what)
    nlines, cols, scanlen = samples.shape
    header.nlines, header.cols, header.scanlen = nlines, cols, scanlen
    if "t" in samples.coords and scanlen:
        first = float(samples["t"].values[0])
        if first != header.tzero_ns:
            if not first.is_integer():
                raise ValueError(
                    f"{what}: the time axis starts at {first} ns, not a whole ns; select "
                    "whole samples from a scan whose times are whole ns"
                )
            header.tzero_ns = int(first)
        if not np.array_equal(samples["t"].values, header.times_ns()):
            raise ValueError(
                f"{what}: the time coordinate 't' is not evenly sampled at "
                f"{header.sample_rate_mhz} MHz from {header.tzero_ns} ns"
            )
    return header


def scan_parts(
    ds: xr.Dataset,
) -> tuple[npt.NDArray[Any], Header, Labels | None, npt.NDArray[Any] | None]:
    """Samples (n_ascans, scanlen), header, labels and starts of a Dataset of the layout."""
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"ds must be an xarray.Dataset, got {type(ds).__name__}")
    if "samples" not in ds:
        raise ValueError("ds has no 'samples' variable")
    samples = samples_of(ds, "ds")
    header = selected_header(samples, ds.attrs or samples.attrs, "ds")
    values = np.asarray(samples.values).reshape(-1, header.scanlen)
    labels = None
    if "labels" in ds:
        names = json.loads(ds["labels"].attrs.get("class_names", "[]"))
        labels = Labels(np.asarray(ds["labels"].values).ravel(), names)
    starts = np.asarray(ds["starts"].values).ravel() if "starts" in ds else None
    return values, header, labels, starts
