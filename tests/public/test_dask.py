import logging
import os
import pickle
import signal
import sys

import cloudpickle
import dask
import dask.array as da
import h5py
import numpy as np
import pytest
from distributed import Client, KilledWorker, LocalCluster

import _sonivex
import sonivex as sx
import sonivex.dask as sxd

from .conftest import FILE_STRATEGIES, assert_same_files, make_scan, temporary_files

# Functions of this module run on the workers, which cannot import it.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def local_cluster(**config):
    with dask.config.set(config):
        cluster = LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.CRITICAL,
        )
    return cluster, Client(cluster)


@pytest.fixture(scope="module")
def client():
    cluster, client = local_cluster()
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Five scans of different shapes and labels, and the file the converter makes of them."""
    d = tmp_path_factory.mktemp("dask")
    scans = []
    for k, (nlines, cols, scanlen) in enumerate(
        [(30, 41, 300), (25, 20, 280), (7, 9, 300), (40, 30, 260), (3, 5, 300)]
    ):
        scans.append(d / f"s{k}.h5sam")
        make_scan(nlines, cols, scanlen, seed=k).save(scans[-1])
    converted = d / "all.h5samd"
    sx.convert(scans, converted, pad_value=0.5)
    return {"dir": d, "scans": scans, "dataset": converted}


def graph_leaves(graph):
    for task in graph.values():
        stack = [task]
        while stack:
            item = stack.pop()
            if isinstance(item, tuple | list):
                stack.extend(item)
            else:
                yield item


def test_file_arrays_are_whole_chunks_and_their_graphs_only_paths(files):
    X = sxd.read_dataset(files["dataset"], chunks_per_block=2)
    chunk_rows = sx.open_dataset(files["dataset"], lazy=True).X.chunk_rows
    assert X.dtype == np.float32 and X.shape == (3008, 300)
    assert all(n == 2 * chunk_rows for n in X.chunks[0][:-1]) and X.chunks[1] == (300,)
    graph = dict(X.__dask_graph__())
    assert {type(v) for v in graph_leaves(graph)} <= {str, int, type(sxd._read_block)}
    assert str(files["dataset"]) in set(graph_leaves(graph))
    assert len(pickle.dumps(graph)) < 4096
    np.testing.assert_array_equal(
        X.compute(scheduler="threads"), sx.open_dataset(files["dataset"], lazy=False).X
    )
    scan = sxd.read_scan(files["scans"][0])
    assert scan.dtype == np.int8 and scan.numblocks == (1, 1)
    np.testing.assert_array_equal(scan.compute(), sx.open_scan(files["scans"][0]).data)


def test_file_arrays_compute_on_workers_that_open_files_by_path(files, client):
    X = sxd.read_dataset(files["dataset"], chunks_per_block=1)
    np.testing.assert_array_equal(
        client.compute(X).result(), sx.open_dataset(files["dataset"], lazy=False).X
    )
    np.testing.assert_array_equal(
        client.compute(sxd.read_scan(files["scans"][3])).result(),
        sx.open_scan(files["scans"][3]).data,
    )


@pytest.mark.parametrize("replacement", [(4, 5, 32), (2, 5, 32)], ids=["same shape", "resized"])
def test_an_array_reads_the_file_it_was_made_from_and_refuses_a_replaced_one(tmp_path, replacement):
    path = tmp_path / "s.h5sam"
    make_scan(4, 5, 32, seed=1).save(path)
    first = sxd.read_scan(path).compute(scheduler="sync")
    make_scan(4, 5, 32, seed=2).save(path)  # same shape, new file
    again = sxd.read_scan(path)  # the cached handle on the old file is replaced
    np.testing.assert_array_equal(again.compute(scheduler="sync"), sx.open_scan(path).data)
    assert not np.array_equal(first, again.compute(scheduler="sync"))
    make_scan(*replacement, seed=3).save(path)
    with pytest.raises(sx.FileChangedError, match="changed on disk.*make the array again"):
        again.compute(scheduler="sync")


ANALYSIS = [
    (sx.analysis.kurtosis, {}),
    (sx.analysis.spectral_entropy, {"freqs": np.arange(300.0), "base": 10.0}),
    (sx.analysis.spectral_flatness, {"freqs": np.arange(300.0)}),
    (sx.analysis.spectral_centroid, {"freqs": np.linspace(0, 5e7, 300, dtype=np.float32)}),
    (
        sx.analysis.spectral_energy_ratio,
        {"freqs": np.linspace(0, 5e7, 300, dtype=np.float32), "critical_freq": 2e7},
    ),
    (_sonivex.utils.spectral_centroid, {"freqs": np.linspace(0, 5e7, 300, dtype=np.float32)}),
    # Native kernels, found in the table of sonivex.dask (with the parameter taking the rows).
    (_sonivex.preprocessing.bp, {"cutoff_low": 5e6, "cutoff_high": 2e7, "fs": 1e8}),
    (_sonivex.preprocessing.envelope, {}),
    (_sonivex.utils.kurt, {}),
    (_sonivex.utils.spectral_entropy, {}),
]


@pytest.mark.parametrize(
    "kernel, params", [(getattr(sx.preprocessing, s), p) for s, p in FILE_STRATEGIES] + ANALYSIS
)
def test_map_rows_equals_the_call_on_the_whole_matrix(files, kernel, params):
    X = sxd.read_dataset(files["dataset"], chunks_per_block=1)  # four blocks of up to 873 rows
    whole = sx.open_dataset(files["dataset"], lazy=False).X
    rows = "data"
    if "spectral" in kernel.__name__:  # these take a PSD matrix, after the frequencies
        X, whole, rows = abs(X) + 1, np.abs(whole) + 1, "psd"
    mapped = sxd.map_rows(kernel, X, **params)
    expected = kernel(**{rows: whole}, **params)
    assert (mapped.shape, mapped.dtype) == (expected.shape, expected.dtype)
    assert mapped.chunks[0] == X.chunks[0]
    np.testing.assert_array_equal(mapped.compute(scheduler="threads"), expected)


def test_map_rows_on_workers_and_its_refusals(files, client):
    X = sxd.read_dataset(files["dataset"], chunks_per_block=1)
    whole = sx.open_dataset(files["dataset"], lazy=False).X
    for kernel, params in [(sx.preprocessing.envelope, {}), ANALYSIS[-1]]:
        np.testing.assert_array_equal(
            client.compute(sxd.map_rows(kernel, X, **params)).result(), kernel(whole, **params)
        )
    np.testing.assert_array_equal(  # blocks split across columns are joined first
        sxd.map_rows(sx.preprocessing.detrend, da.from_array(whole, chunks=(700, 100))).compute(),
        sx.preprocessing.detrend(whole),
    )
    with pytest.raises(ValueError, match="kernel_size must be odd"):  # at once, not at compute
        sxd.map_rows(sx.preprocessing.medfilt, X, kernel_size=4)
    with pytest.raises(ValueError, match="2-D"):
        sxd.map_rows(sx.preprocessing.detrend, X[0])
    with pytest.raises(TypeError):
        sxd.map_rows(sx.preprocessing.detrend, whole)


def bandpassed(files):
    X = sxd.read_dataset(files["dataset"], chunks_per_block=1)
    return sxd.map_rows(sx.preprocessing.bandpass, X, low_hz=5e6, high_hz=2e7, fs_hz=1e8)


@pytest.mark.parametrize("where", ["threads", "workers"])
def test_to_h5samd_writes_the_file_preprocess_file_writes(files, tmp_path, where, request):
    reference = tmp_path / "reference.h5samd"
    sx.preprocess_file(files["dataset"], reference, "bandpass", low_hz=5e6, high_hz=2e7, fs_hz=1e8)
    client = request.getfixturevalue("client") if where == "workers" else None
    reports = []
    with dask.config.set(scheduler="threads"):
        sxd.to_h5samd(
            bandpassed(files),
            tmp_path / "out.h5samd",
            like=files["dataset"],
            client=client,
            progress=lambda done, total: reports.append((done, total)),
        )
    assert_same_files(tmp_path / "out.h5samd", reference)
    assert reports[0][0] == 0 and reports[-1][0] == reports[-1][1] == 3008 * 300 * 4


def test_to_h5samd_of_arrays_with_explicit_bookkeeping(tmp_path):
    scans = [make_scan(4, 5, 30, seed=1), make_scan(2, 3, 30, seed=2)]
    ds = sx.Dataset(scans)
    ds.Z = np.arange(26 * 2).reshape(26, 2)
    ds.native.save(str(tmp_path / "ref.h5samd"))  # the layout without the cubes' physics
    sxd.to_h5samd(
        da.from_array(ds.X, chunks=(7, 30)),
        tmp_path / "out.h5samd",
        labels=ds.labels,
        cube_shapes=[(4, 5), (2, 3)],
        cube_resolutions_um=ds.cube_resolutions_um,
        scan_lengths=[30, 30],
        Z=ds.Z,
    )
    assert_same_files(tmp_path / "out.h5samd", tmp_path / "ref.h5samd")
    sxd.to_h5samd(ds.X, tmp_path / "plain.h5samd")  # one cube, unsupervised
    plain = sx.open_dataset(tmp_path / "plain.h5samd", lazy=False)
    assert plain.unsupervised and plain.cube_shapes == [(26, 1)]
    with pytest.raises(sx.FileFormatError, match="hold 20 A-scans"):
        sxd.to_h5samd(ds.X, tmp_path / "bad.h5samd", cube_shapes=[(4, 5)])
    assert not temporary_files(tmp_path) and not (tmp_path / "bad.h5samd").exists()


def failing_block(block, block_info=None):
    if block_info[0]["chunk-location"][0] == 3:
        raise OSError("disk on fire")
    return block


def test_a_failing_block_leaves_the_old_file(files, tmp_path):
    target = tmp_path / "out.h5samd"
    target.write_bytes(b"old")
    X = sxd.read_dataset(files["dataset"], chunks_per_block=1).map_blocks(
        failing_block, dtype=np.float32
    )
    with pytest.raises(OSError, match="disk on fire"), dask.config.set(scheduler="threads"):
        sxd.to_h5samd(X, target, like=files["dataset"])
    assert target.read_bytes() == b"old" and not temporary_files(tmp_path)


def killing_block(block, block_info=None):
    if block_info[0]["chunk-location"][0] == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    return block


def test_a_worker_killed_while_writing_leaves_the_old_file(files, tmp_path):
    target = tmp_path / "out.h5samd"
    target.write_bytes(b"old")
    cluster, client = local_cluster(**{"distributed.scheduler.allowed-failures": 0})
    try:
        X = sxd.read_dataset(files["dataset"], chunks_per_block=1).map_blocks(
            killing_block, dtype=np.float32
        )
        with pytest.raises(KilledWorker):
            sxd.to_h5samd(X, target, like=files["dataset"], client=client)
    finally:
        client.close()
        cluster.close()
    assert target.read_bytes() == b"old" and not temporary_files(tmp_path)


def stored_chunks(path):
    with h5py.File(path, "r") as f:
        X = f["X"]
        return [X.id.read_direct_chunk((r, 0)) for r in range(0, X.shape[0], X.chunks[0])]


@pytest.mark.parametrize("where", ["threads", "workers"])
def test_convert_stores_the_bytes_of_the_single_process_converter(files, tmp_path, where, request):
    client = request.getfixturevalue("client") if where == "workers" else None
    reports = []
    sxd.convert(
        files["scans"],
        tmp_path / "out.h5samd",
        client=client,
        pad_value=0.5,
        progress=lambda done, total: reports.append((done, total)),
    )
    assert_same_files(tmp_path / "out.h5samd", files["dataset"])
    assert stored_chunks(tmp_path / "out.h5samd") == stored_chunks(files["dataset"])
    total = sum(len(sx.open_scan(p)) * sx.open_scan(p).scanlen for p in files["scans"])
    assert reports[0] == (0, total) and reports[-1] == (total, total) and len(reports) == 6


def test_convert_with_preprocessing_equals_convert_then_preprocess_file(files, tmp_path, client):
    reference = tmp_path / "reference.h5samd"
    sx.preprocess_file(files["dataset"], reference, "gate", start=20, end=250)
    sxd.convert(
        files["scans"],
        tmp_path / "out.h5samd",
        client=client,
        pad_value=0.5,
        preprocess=("gate", {"start": 20, "end": 250}),
    )
    assert_same_files(tmp_path / "out.h5samd", reference)
    # fs_hz comes from the scans' common sample rate, as for a Dataset built from them.
    sxd.convert(
        files["scans"][:2],
        tmp_path / "bp.h5samd",
        preprocess=("bandpass", {"low_hz": 5e6, "high_hz": 2e7}),
    )
    sx.convert(files["scans"][:2], tmp_path / "plain.h5samd")
    sx.preprocess_file(
        tmp_path / "plain.h5samd", reference, "bandpass", low_hz=5e6, high_hz=2e7, fs_hz=1e8
    )
    assert_same_files(tmp_path / "bp.h5samd", reference)


def test_convert_refuses_as_the_converter_does(files, tmp_path):
    scans = files["scans"]
    cases = [
        (
            lambda: sxd.convert([scans[0], tmp_path / "nope.h5sam"], tmp_path / "o.h5samd"),
            FileNotFoundError,
            "nope",
        ),
        (lambda: sxd.convert(scans[:1], scans[0]), ValueError, ".h5samd"),
        (lambda: sxd.convert([], tmp_path / "o.h5samd"), ValueError, "at least one"),
        (
            lambda: sxd.convert(scans, tmp_path / "o.h5samd", preprocess=("median", {})),
            ValueError,
            "'medfilt'",
        ),
    ]
    unlabeled = tmp_path / "u.h5sam"
    make_scan(labelled=False).save(unlabeled)
    cases.append(
        (
            lambda: sxd.convert([scans[0], unlabeled], tmp_path / "o.h5samd", unsupervised=False),
            ValueError,
            "Cube 1 is unlabeled",
        )
    )
    for call, error, words in cases:
        with pytest.raises(error, match=words):
            call()
        assert not (tmp_path / "o.h5samd").exists() and not temporary_files(tmp_path)
