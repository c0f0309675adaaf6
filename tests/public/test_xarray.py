"""The xarray engine, the ``.sam`` accessor and the conversions of sonivex.xarray."""

import json
import logging
import pickle

import numpy as np
import pytest
import xarray as xr

import sonivex as sx
import sonivex.xarray as sxx
from sonivex.gates import CScan

from .conftest import convert_scans, make_scan

SURFACE = sx.Interface(40, polarity="positive", edge="peak", search=(250, 450))
GATES = [sx.Gate(60, 200, follow=SURFACE), sx.Gate(120, 400)]
KINDS = ["absmax", "max", "power", "tof", "polarity", "found"]


def _open(path, **kw):
    return xr.open_dataset(path, engine="sonivex", **kw)


def _outer(cube, key):
    """NumPy's reading of xarray's outer indexing: every axis on its own, ints dropping it."""
    for axis, dim in enumerate(("y", "x", "t")):
        index = np.arange(cube.shape[axis])[key.get(dim, slice(None))]
        cube = np.take(cube, np.atleast_1d(index), axis=axis)
    ints = tuple(a for a, d in enumerate(("y", "x", "t")) if isinstance(key.get(d), int))
    return cube.squeeze(ints)


@pytest.fixture
def big_file(tmp_path):
    # Several stored chunks (about 1 MiB each) and lines that straddle them.
    path = tmp_path / "big.h5sam"
    make_scan(60, 70, 400, seed=5).save(path)
    return path


@pytest.mark.parametrize("resolution", [25.0, 0.0])
def test_opened_layout_equals_the_native_reader(tmp_path, resolution):
    path = tmp_path / "part.h5sam"
    make_scan(6, 5, 96, seed=3, resolution_um=resolution, cellid="C 7", extra={"lot": [1, 2]}).save(
        path
    )
    eager = sx.open_scan(path, lazy=False)
    ds = _open(path)
    assert ds.samples.dims == ("y", "x", "t") and ds.samples.dtype == np.int8
    assert not ds.samples.variable._in_memory  # nothing read yet
    assert np.array_equal(ds.samples.values.reshape(-1, 96), eager.data)
    assert np.array_equal(ds.labels.values.ravel(), eager.labels.values)
    assert ds.labels.dtype == np.int8
    assert json.loads(ds.labels.attrs["class_names"]) == eager.labels.names
    assert np.array_equal(ds.starts.values.ravel(), eager.starts)
    assert np.array_equal(ds.t.values, eager.times_ns()) and ds.t.attrs["units"] == "ns"
    if resolution:
        assert ds.x.attrs["units"] == "mm" and ds.y.attrs["units"] == "mm"
        assert np.array_equal(ds.x.values, np.arange(5) * 25.0 / 1000)
        assert np.array_equal(ds.y.values, np.arange(6) * 25.0 / 1000)
    else:
        assert "units" not in ds.x.attrs
        assert np.array_equal(ds.x.values, np.arange(5))
    assert ds.attrs["cellid"] == "C 7" and ds.attrs["lot"] == "[1,2]"
    assert ds.attrs["interpolated"] == 0 and ds.attrs["samplerate"] == 100.0
    json.dumps(ds.attrs)  # every attr is plain JSON
    assert sxx.from_xarray(ds).header == eager.header


def test_scan_without_starts_has_no_starts_variable(tmp_path):
    path = tmp_path / "part.h5sam"
    make_scan(3, 4, 64, starts=False).save(path)
    assert "starts" not in _open(path)
    assert "starts" not in _open(path, drop_variables="starts")


def test_selections_read_what_the_native_reader_gives(big_file):
    ds = _open(big_file)
    eager = sx.open_scan(big_file, lazy=False)
    cube = eager.data.reshape(60, 70, 400)
    picked = ds.sel(x=slice(1.0, 1.5))  # columns 40 to 60 at 25 um
    xs = np.arange(40, 61)
    assert np.array_equal(picked.x.values, xs * 25.0 / 1000)
    assert np.array_equal(picked.samples.values, cube[:, xs])
    cases = [
        {"y": slice(10, 30), "t": slice(5, 300, 7)},
        {"y": [40, 3, 3], "x": [69, 0]},
        {"y": 7, "x": 9},
        {"y": slice(None, None, -2), "x": 4, "t": [0, 399]},
        {"y": slice(0, 0)},
    ]
    for key in cases:
        expected = _outer(cube, key)
        got = ds.isel(key).samples.values
        assert got.shape == expected.shape and np.array_equal(got, expected), key
    near = ds.sel(x=1.01, y=0.49, method="nearest").samples.values
    assert np.array_equal(near, cube[20, 40])


def test_chunks_follow_the_stored_chunks(big_file):
    lines = sx.open_scan(big_file).chunk_rows // 70
    ds = _open(big_file, chunks={})
    assert ds.samples.chunks[0][0] == lines and ds.samples.chunks[1:] == ((70,), (400,))
    eager = sx.open_scan(big_file, lazy=False)
    assert np.array_equal(ds.samples.values.reshape(-1, 400), eager.data)


def test_backend_array_pickles_and_refuses_a_rewritten_file(big_file):
    ds = _open(big_file)
    backend = ds.samples.variable._data.array.array.array
    assert isinstance(backend, sxx.ScanBackendArray)
    copy = pickle.loads(pickle.dumps(backend))
    key = xr.core.indexing.OuterIndexer((np.array([2, 5]), slice(3, 9), slice(None)))
    assert np.array_equal(copy[key], backend[key])
    make_scan(60, 70, 400, seed=6).save(big_file)
    with pytest.raises(sx.FileChangedError):
        copy[key]
    with pytest.raises(sx.FileChangedError):  # not measured from the new file instead
        ds.sam.cscan("absmax", gate=GATES[1])


@pytest.mark.slow
def test_lazy_dataset_computes_on_a_cluster_of_processes(big_file):
    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster) as client,
    ):
        ds = _open(big_file, chunks={})
        absmax = np.abs(ds.samples.astype(np.int16)).max("t")
        got = client.compute(absmax.data).result()
        images = ds.sam.cscans(KINDS, gate=GATES[0])
        computed = client.gather(client.compute([images[k].data for k in KINDS]))
    eager = sx.open_scan(big_file, lazy=False)
    expected = np.abs(eager.data.astype(np.int16)).max(axis=1).reshape(60, 70)
    assert np.array_equal(got, expected)
    reference = eager.cscans(GATES[0], KINDS)
    for kind, image in zip(KINDS, computed, strict=True):
        assert np.array_equal(image, reference[kind], equal_nan=True), kind


@pytest.mark.parametrize("gate", GATES)
@pytest.mark.parametrize("backing", ["file", "dask", "memory", "selection", "dataarray"])
def test_accessor_equals_scan_cscans(warped_file, gate, backing):
    ds = _open(warped_file, chunks={} if backing == "dask" else None)
    scan = sx.open_scan(warped_file)
    if backing == "memory":
        ds = scan.to_xarray()
    if backing == "selection":
        ds = ds.isel(x=slice(3, 17), t=slice(4, None))
        scan = scan.crop(cols=(3, 17)).time_window(40, 1600)
    obj = ds.samples if backing == "dataarray" else ds
    kinds = [k for k in KINDS if k != "tof" or gate.follow is not None]
    images = obj.sam.cscans(kinds, gate=gate, threshold=20)
    reference = scan.cscans(gate, kinds, threshold=20)
    assert list(images) == kinds
    for kind in kinds:
        image, mask = images[kind], images.measured[kind]
        assert image.dims == ("y", "x") and np.array_equal(image.x.values, ds.x.values)
        assert (image.chunks is not None) == (backing == "dask")
        assert image.dtype == reference[kind].dtype
        assert np.array_equal(image.values, reference[kind], equal_nan=True), kind
        assert np.array_equal(mask.values, reference.measured[kind]), kind
    one = obj.sam.cscan("absmax", gate=gate)
    assert np.array_equal(one.values, reference["absmax"])


def test_accessor_and_conversions_refuse_bad_input(warped_file):
    ds = _open(warped_file)
    with pytest.raises(TypeError, match="gate"):
        ds.sam.cscan("absmax", gate=(60, 200))
    with pytest.raises(ValueError, match="unknown"):
        ds.sam.cscan("loudest", gate=GATES[1])
    with pytest.raises(TypeError, match="kinds"):
        ds.sam.cscans("absmax", gate=GATES[1])
    with pytest.raises(ValueError, match="sonivex header"):
        ds.drop_attrs().sam.cscan("absmax", gate=GATES[1])
    with pytest.raises(ValueError, match="dims"):
        ds.samples.transpose("t", "y", "x").sam.cscan("absmax", gate=GATES[1])
    with pytest.raises(ValueError, match="evenly sampled"):
        ds.isel(t=[0, 2, 3]).sam.cscan("absmax", gate=GATES[1])
    with pytest.raises(TypeError, match="ds"):
        sx.Scan.from_xarray(ds.samples)
    with pytest.raises(TypeError, match="filename_or_obj"):
        xr.open_dataset(np.zeros(3), engine="sonivex")


@pytest.mark.parametrize("chunks", [None, {}])
def test_opened_dataset_file_equals_the_native_reader(tmp_path, chunks):
    # Cubes of 30 x 40 and 20 x 25 A-scans; the second scan is shorter, so padded.
    a, b = tmp_path / "a.h5sam", tmp_path / "b.h5sam"
    make_scan(30, 40, 300, seed=1).save(a)
    make_scan(20, 25, 200, seed=2).save(b)
    sx.convert([a, b], tmp_path / "pooled.h5samd")
    ds = _open(tmp_path / "pooled.h5samd", chunks=chunks)
    eager = sx.open_dataset(tmp_path / "pooled.h5samd", lazy=False)
    assert ds.X.dims == ("row", "sample") and ds.X.dtype == np.float32
    assert (ds.X.chunks is not None) == (chunks is not None)
    assert np.array_equal(ds.X.values, eager.X)
    assert np.array_equal(
        ds.isel(row=[1699, 3, 3], sample=slice(5, 9)).X.values, eager.X[[1699, 3, 3], 5:9]
    )
    assert np.array_equal(ds.X.isel(row=1205).values, eager.X[1205])
    assert np.array_equal(ds.cube.values, eager.cube_ids)
    spatial = eager.spatial
    assert np.array_equal(ds.column.values, np.rint(spatial.x / 0.025).astype(int))
    assert np.array_equal(ds.line.values, np.rint(spatial.y / 0.025).astype(int))
    assert np.array_equal(ds.label.values, eager.label_values())
    assert set(ds.split.values) == {"train"}
    assert json.loads(ds.attrs["cube_shapes"]) == [[30, 40], [20, 25]]
    assert json.loads(ds.attrs["scan_lengths"]) == [300, 200]
    one = ds.isel(row=(ds.cube == 1).values)
    assert one.sizes["row"] == 500 and int(one.line.max()) == 19


def test_guess_can_open_by_extension_and_signature(tmp_path, scan_file):
    entry = sxx.SonivexBackendEntrypoint()
    fake = tmp_path / "fake.h5sam"
    fake.write_bytes(b"not an HDF5 file")
    other = tmp_path / "part.h5"
    other.write_bytes(scan_file.read_bytes())
    pooled = convert_scans(tmp_path, "pooled", 1, 3, 4, 64)
    assert entry.guess_can_open(scan_file) and entry.guess_can_open(str(scan_file))
    assert entry.guess_can_open(pooled)
    assert not entry.guess_can_open(fake) and not entry.guess_can_open(other)
    assert not entry.guess_can_open(tmp_path / "missing.h5sam")
    assert "sonivex" in xr.backends.list_engines()


@pytest.mark.parametrize("starts", [True, False])
def test_scan_round_trip_is_exact(starts):
    scan = make_scan(5, 7, 80, seed=9, starts=starts, cellid="K", quality=False, extra={"n": 3})
    back = sx.Scan.from_xarray(scan.to_xarray())
    assert back.header == scan.header and back.labels == scan.labels
    assert np.array_equal(back.data, scan.data)
    assert (back.starts is None) == (not starts)
    if starts:
        assert np.array_equal(back.starts, scan.starts)


@pytest.mark.parametrize("store", ["netcdf", "zarr"])
def test_opened_scan_survives_netcdf_and_zarr(tmp_path, scan_file, store):
    ds = _open(scan_file)
    if store == "netcdf":
        ds.to_netcdf(tmp_path / "part.nc", engine="h5netcdf")
        back = xr.open_dataset(tmp_path / "part.nc", engine="h5netcdf")
    else:
        ds.to_zarr(tmp_path / "part.zarr", consolidated=False)
        back = xr.open_zarr(tmp_path / "part.zarr", consolidated=False)
    xr.testing.assert_identical(back.load(), ds.load())
    assert back.samples.dtype == np.int8 and back.labels.dtype == np.int8
    scan, original = sx.Scan.from_xarray(back), sx.open_scan(scan_file, lazy=False)
    assert scan.header == original.header and scan.labels == original.labels
    assert np.array_equal(scan.data, original.data)
    assert np.array_equal(scan.starts, original.starts)


@pytest.mark.parametrize("backing", ["file", "dask", "memory", "selection"])
def test_accessor_slices_bscans_and_reports_equal_the_scan(warped_file, backing):
    ds = _open(warped_file, chunks={} if backing == "dask" else None)
    scan = sx.open_scan(warped_file)
    if backing == "memory":
        ds = scan.to_xarray()
    if backing == "selection":
        ds = ds.isel(y=slice(2, 15), x=slice(3, 17))
        scan = scan.crop(lines=(2, 15), cols=(3, 17))
    lazy = backing == "dask"

    stack, mask = ds.sam.slices(40, 240, 4, "absmax", SURFACE, threshold=20, measured=True)
    expected = scan.slices(40, 240, 4, "absmax", SURFACE, threshold=20, measured=True)
    assert stack.dims == ("slice", "y", "x") and (stack.chunks is not None) == lazy
    assert np.array_equal(stack.values, expected.values)
    assert np.array_equal(mask.values, expected.measured)
    assert np.array_equal(stack.gate_start.values, [40, 90, 140, 190])
    assert np.array_equal(stack.gate_end.values, [90, 140, 190, 240])
    assert np.array_equal(stack.y.values, ds.y.values) and np.array_equal(
        stack.x.values, ds.x.values
    )
    tof = ds.samples.sam.slices(0, 300, 3, "tof", SURFACE)
    assert np.array_equal(tof.values, scan.slices(0, 300, 3, "tof", SURFACE), equal_nan=True)

    for key, reference in [
        ({"line": 4}, scan.read_line(4)),
        ({"col": -1}, scan.read_column(-1)),
        ({"y": float(ds.y[6]) + 0.01}, scan.read_line(6)),
        ({"x": float(ds.x[2])}, scan.read_column(2)),
    ]:
        bscan = ds.sam.bscan(**key)
        assert (bscan.chunks is not None) == lazy, key
        assert bscan.dims[1] == "t" and np.array_equal(bscan.values, reference), key
    along = ds.sam.bscan(line=4)
    assert along.dims == ("x", "t") and float(along.y) == float(ds.y[4])

    gate = sx.Gate(60, 200, follow=SURFACE)
    image = ds.sam.cscan("absmax", gate=gate)
    values, known = scan.cscan(gate, "absmax", measured=True)
    images = ds.sam.cscans(["absmax"], gate=gate)
    both = CScan(images["absmax"], images.measured["absmax"])
    assert ds.sam.region_report(both, "40%") == scan.region_report(CScan(values, known), "40%")
    assert ds.sam.region_report(image, 30, above=False, measured=known) == scan.region_report(
        values, 30, above=False, measured=known
    )
    assert ds.samples.sam.region_report(values, 30)[1]["region"] == "unlabeled"


def test_accessor_refuses_what_it_cannot_measure(warped_file):
    ds = _open(warped_file)
    with pytest.raises(TypeError, match="one of line, col, y or x"):
        ds.sam.bscan(line=1, x=0.5)
    with pytest.raises(TypeError, match="none of them"):
        ds.sam.bscan()
    with pytest.raises(IndexError, match="grid line 20 out of range"):
        ds.sam.bscan(line=20)
    with pytest.raises(ValueError, match="n must"):
        ds.sam.slices(40, 240, 0)
    image = ds.isel(x=slice(1, None)).sam.cscan("absmax", gate=GATES[1])
    with pytest.raises(ValueError, match="other x positions"):
        ds.isel(x=slice(0, -1)).sam.region_report(image, 30)
    with pytest.raises(ValueError, match="grid shape"):
        ds.sam.region_report(image.values, 30)
    with pytest.raises(TypeError, match="measured is given twice"):
        ds.sam.region_report(CScan(image, image > 0), 30, measured=image > 0)


def test_accessor_on_dask_gives_a_block_per_stored_block(big_file):
    ds = _open(big_file, chunks={})
    stack = ds.sam.slices(120, 400, 2, "max")
    blocks = len(ds.samples.chunks[0])
    assert blocks > 1 and stack.data.numblocks == (1, blocks, 1)
    assert np.array_equal(stack.values, sx.open_scan(big_file).slices(120, 400, 2, "max"))
    column = ds.sam.bscan(col=3)
    assert column.data.numblocks == (blocks, 1)


@pytest.mark.parametrize("chunks", [None, {}])
def test_cubes_of_a_dataset_file_are_their_scans(tmp_path, chunks):
    a, b = tmp_path / "a.h5sam", tmp_path / "b.h5sam"
    make_scan(30, 40, 300, seed=1).save(a)
    make_scan(20, 25, 200, seed=2, resolution_um=10.0).save(b)
    sx.convert([a, b], tmp_path / "pooled.h5samd")
    ds = _open(tmp_path / "pooled.h5samd", chunks=chunks)
    scan = sx.open_scan(b, lazy=False)
    cube = ds.sam.cube(1)
    assert cube.samples.shape == (20, 25, 200)
    assert (cube.samples.chunks is not None) == (chunks is not None)
    assert sx.Scan.from_xarray(cube.load() if chunks is None else cube).header == scan.header
    expected = scan.to_xarray().drop_vars("starts")
    assert cube.samples.dtype == np.float32
    xr.testing.assert_identical(cube.assign(samples=cube.samples.astype(np.int8)).load(), expected)
    if chunks is None:  # gated images take the stored values; Dask ones need int8 blocks
        images = cube.sam.cscans(KINDS, gate=GATES[0])
        reference = scan.cscans(GATES[0], KINDS)
        for kind in KINDS:
            assert np.array_equal(images[kind].values, reference[kind], equal_nan=True), kind
    assert np.array_equal(cube.sam.bscan(col=7).values, scan.read_column(7))
    with pytest.raises(ValueError, match="all its rows"):
        ds.isel(row=slice(1, None)).sam.cube(0)
    with pytest.raises(IndexError, match="cube 2 out of range"):
        ds.sam.cube(2)
    with pytest.raises(ValueError, match="Dataset of a .h5samd"):
        cube.sam.cube(0)
