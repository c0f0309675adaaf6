"""Scans and datasets on an S3-compatible store (moto's server on 127.0.0.1): every
reader gives what it gives for the local file, writes appear only when complete, and
the store's refusals are errors of the right type naming the URL."""

import logging
import os
import pickle
import socket
import sys
import threading

import cloudpickle
import numpy as np
import pytest

import sonivex as sx
from sonivex import _object_store

from .conftest import convert_scans, make_header, make_scan, s3_server, write_pooled_scan

pytestmark = pytest.mark.xdist_group("object_store")

cloudpickle.register_pickle_by_value(sys.modules[__name__])

KINDS = ["peak", "tof", "polarity"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A moto S3 server on a free loopback port with a bucket holding a scan and a dataset
    (their local copies kept only to compare with)."""
    with s3_server() as options:
        fs = _object_store.filesystem(options)
        fs.mkdir("bucket")
        d = tmp_path_factory.mktemp("objects")
        scan = write_pooled_scan(d / "part.h5sam", 48, 40, 384)
        dataset = convert_scans(d, "pooled", 3, nlines=48, cols=48, scanlen=256)
        fs.put(str(scan), "bucket/part.h5sam")
        fs.put(str(dataset), "bucket/pooled.h5samd")
        endpoint = options["endpoint_url"]
        yield {"endpoint": endpoint, "options": options, "fs": fs, "scan": scan, "dataset": dataset}


def test_scans_read_from_urls_equal_the_local_file(store):
    local = sx.open_scan(store["scan"], lazy=False)
    gate = sx.Gate(200, 600)
    want = local.cscans(gate, KINDS, threshold=10)
    for lazy in (False, True):
        remote = sx.open_scan("s3://bucket/part.h5sam", lazy=lazy, storage_options=store["options"])
        assert remote.header == local.header and remote.labels == local.labels
        np.testing.assert_array_equal(remote.read_rows([7, 1000, 3]), local.data[[7, 1000, 3]])
        got = remote.cscans(gate, KINDS, threshold=10)
        for kind in KINDS:
            np.testing.assert_array_equal(got[kind], want[kind], err_msg=kind)
        np.testing.assert_array_equal(remote.data, local.data)
    # file:// URLs name local files.
    np.testing.assert_array_equal(sx.open_scan(store["scan"].as_uri()).data, local.data)


def test_lazy_scans_of_urls_fetch_the_chunks_of_their_reads(store, tmp_path):
    # Samples that do not compress: chunks of about 1 MiB each, fetched one by one.
    local = make_scan(160, 40, 384, seed=1)
    local.save(tmp_path / "noisy.h5sam")
    store["fs"].put(str(tmp_path / "noisy.h5sam"), "bucket/noisy.h5sam")

    def remote():
        _object_store._MIRRORS.clear()
        return sx.open_scan("s3://bucket/noisy.h5sam", storage_options=store["options"])

    scan = remote()
    assert scan.path == "s3://bucket/noisy.h5sam"
    mirror = _object_store.mirror_of(scan.path)
    assert len(mirror.segments) == 3 and not mirror.present.any()
    np.testing.assert_array_equal(scan.read_rows([5000, 5]), local.data[[5000, 5]])
    np.testing.assert_array_equal(scan.read_line(3), local.read_line(3))
    assert mirror.present.sum() == 2 and not scan.loaded
    np.testing.assert_array_equal(scan.slices(200, 600, 3), local.slices(200, 600, 3))
    assert mirror.present.all() and not scan.loaded
    # Any other use of the samples fetches them all first.
    np.testing.assert_array_equal(remote().image("absmax"), local.image("absmax"))
    np.testing.assert_array_equal(
        remote().crop((2, 4), (3, 9)).data, local.crop((2, 4), (3, 9)).data
    )
    np.testing.assert_array_equal(remote().native.data, local.data)


def test_lazy_dataset_from_a_url_reads_rows_and_batches_as_the_local_file(store):
    local = sx.open_dataset(store["dataset"], lazy=True)
    remote = sx.open_dataset(
        "s3://bucket/pooled.h5samd", lazy=True, storage_options=store["options"]
    )
    mirror = _object_store.mirror_of(remote.path)
    assert mirror is not None and not mirror.present.any()  # nothing fetched yet
    np.testing.assert_array_equal(remote.X[[4000, 2, 6911, 2]], local.X[[4000, 2, 6911, 2]])
    assert 0 < mirror.present.sum() < len(mirror.segments)  # only the chunks of those rows
    np.testing.assert_array_equal(remote.X[100:3000], local.X[100:3000])
    for ds in (local, remote):
        ds.split(0.25, seed=3)
    for shuffle in (False, "block", "full"):
        got = list(remote.batches(500, shuffle=shuffle, seed=5, rank=1, world_size=2))
        want = list(local.batches(500, shuffle=shuffle, seed=5, rank=1, world_size=2))
        _assert_same_batches(got, want)
    # Pickled (a DataLoader worker) it reopens the URL with its options and split.
    again = pickle.loads(pickle.dumps(remote))
    np.testing.assert_array_equal(again.train_indices, local.train_indices)
    np.testing.assert_array_equal(again.X[-5:], local.X[-5:])
    np.testing.assert_array_equal(remote.load().X, sx.open_dataset(store["dataset"], lazy=False).X)


def test_a_pickled_lazy_dataset_carries_what_opening_its_url_found(store, tmp_path, monkeypatch):
    fs, url = store["fs"], "s3://bucket/copy.h5samd"
    fs.put(str(store["dataset"]), url)
    remote = sx.open_dataset(url, lazy=True, storage_options=store["options"])
    data = pickle.dumps(remote)
    # Where it is unpickled (a DataLoader worker) the same version needs no index read...
    _object_store._MIRRORS.clear()
    read_index = _object_store._chunk_index

    def refused(reader):
        raise AssertionError("the chunk index was read again")

    monkeypatch.setattr(_object_store, "_chunk_index", refused)
    again = pickle.loads(data)
    local = sx.open_dataset(store["dataset"], lazy=True)
    np.testing.assert_array_equal(again.X[[7, 3000, 6911]], local.X[[7, 3000, 6911]])
    # ...but an object changed since is opened anew, never read through the old index.
    other = convert_scans(tmp_path, "other", 3, nlines=48, cols=48, scanlen=256, seed=9)
    fs.put(str(other), url)
    _object_store._MIRRORS.clear()
    with pytest.raises(OSError, match="read again"):
        pickle.loads(data)
    monkeypatch.setattr(_object_store, "_chunk_index", read_index)
    np.testing.assert_array_equal(pickle.loads(data).X[:], sx.open_dataset(other, lazy=True).X[:])


def test_a_worker_fetches_the_chunks_of_its_own_segments(store, tmp_path):
    # Rows that compress little: chunks of about 400 KiB, 4 to a segment.
    path = convert_scans(tmp_path, "noisy", 2, nlines=160, cols=40, scanlen=384, seed=3)
    store["fs"].put(str(path), "bucket/noisy.h5samd")
    _object_store._MIRRORS.clear()
    remote = sx.open_dataset(
        "s3://bucket/noisy.h5samd", lazy=True, storage_options=store["options"]
    )
    mirror = _object_store.mirror_of(remote.path)
    loader = remote.loader(512, "all", shuffle=False, buffer_blocks=4)
    # Worker 0 of 2 (as in sonivex.torch): whole segments, every other one.
    rows = [r for _, _, _, r in loader._shard(0, 2, 0, whole_segments=True)]
    mine = set(mirror.segments_of_rows("X", np.concatenate(rows)))
    fetched = set(np.flatnonzero(mirror.present).tolist())
    assert fetched == mine and len(mine) < 0.7 * len(mirror.segments)


def _assert_same_batches(got, want):
    assert len(got) == len(want) > 1
    for (gx, gy), (wx, wy) in zip(got, want, strict=True):
        np.testing.assert_array_equal(gx, wx)
        np.testing.assert_array_equal(gy, wy)


def test_loaders_stream_from_a_url_ahead_of_their_reads_and_resume(store):
    _object_store._MIRRORS.clear()  # a mirror of its own, empty
    local = sx.open_dataset(store["dataset"], lazy=True)
    remote = sx.open_dataset(
        "s3://bucket/pooled.h5samd", lazy=True, storage_options=store["options"]
    )
    for ds in (local, remote):
        ds.split(0.25, seed=3)
    # Small segments, so that an epoch reads many groups of chunks: the read-ahead
    # fetches whole runs of neighbouring chunks, fewer requests than reads.
    mirror = _object_store.mirror_of(remote.path)
    loader = remote.loader(200, seed=7, buffer_blocks=1)
    want = list(local.loader(200, seed=7, buffer_blocks=1))
    _assert_same_batches(list(loader), want)
    assert mirror.present.all() and mirror.requests < len(want) / 2
    # Resumed mid-epoch by a new process's loader of the URL (a fresh mirror).
    first = remote.loader(200, seed=7, epoch=1, buffer_blocks=1)
    taken = [batch for _, batch in zip(range(4), first, strict=False)]
    state = first.state_dict()
    _object_store._MIRRORS.clear()
    again = pickle.loads(pickle.dumps(remote))
    resumed = again.loader(200, seed=7, epoch=1, buffer_blocks=1)
    resumed.load_state_dict(state)
    _assert_same_batches(
        taken + list(resumed), list(local.loader(200, seed=7, epoch=1, buffer_blocks=1))
    )
    # Stopped early, the read-ahead lets go of its chunks.
    for _ in zip(range(2), remote.loader(200, seed=8, buffer_blocks=1), strict=False):
        pass
    assert not mirror._pins.any()


def test_dask_workers_without_the_file_read_the_bucket(store, tmp_path):
    import dask
    from distributed import Client, LocalCluster

    import sonivex.dask as sxd

    # The workers see neither the local copies nor the parent's mirrors.
    with (
        dask.config.set({"distributed.worker.daemon": False}),
        LocalCluster(
            n_workers=2,
            threads_per_worker=2,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.CRITICAL,
            env={"TMPDIR": str(tmp_path)},
        ) as cluster,
        Client(cluster) as client,
    ):
        options = store["options"]
        samples = sxd.read_scan(
            "s3://bucket/part.h5sam", storage_options=options, chunks_per_block=2
        )
        X = sxd.read_dataset("s3://bucket/pooled.h5samd", storage_options=options)
        header = sx.open_scan(store["scan"]).header
        images = sxd.cscans(samples, sx.Gate(200, 600), KINDS, header=header, threshold=10)
        got_samples, got_x, *got_images = client.compute(
            [samples, X, *(images[k] for k in KINDS)], sync=True
        )
        want = sx.open_scan(store["scan"], lazy=False)
        np.testing.assert_array_equal(got_samples, want.data)
        np.testing.assert_array_equal(got_x, sx.open_dataset(store["dataset"], lazy=False).X)
        for kind, image in zip(KINDS, got_images, strict=True):
            np.testing.assert_array_equal(image, want.cscan(sx.Gate(200, 600), kind, threshold=10))
        pids = client.run(os.getpid)
        assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()


def test_file_to_file_operations_read_and_write_urls(store, tmp_path):
    options = store["options"]
    os.environ["AWS_ENDPOINT_URL"] = store["endpoint"]
    try:
        sx.convert(["s3://bucket/part.h5sam"], "s3://bucket/out/converted.h5samd")
        sx.convert([store["scan"]], tmp_path / "converted.h5samd")
        remote = sx.open_dataset("s3://bucket/out/converted.h5samd", lazy=False)
        np.testing.assert_array_equal(
            remote.X, sx.open_dataset(tmp_path / "converted.h5samd", lazy=False).X
        )
        sx.merge_datasets(
            ["s3://bucket/pooled.h5samd", "s3://bucket/out/converted.h5samd"],
            "s3://bucket/out/merged.h5samd",
        )
        assert len(sx.open_dataset("s3://bucket/out/merged.h5samd", lazy=True)) == len(
            sx.open_dataset(store["dataset"], lazy=True)
        ) + len(remote)
        sx.preprocess_file("s3://bucket/pooled.h5samd", "s3://bucket/out/norm.h5samd", "normalize")
        want = sx.open_dataset(store["dataset"], lazy=False).preprocess("normalize")
        np.testing.assert_array_equal(
            sx.open_dataset("s3://bucket/out/norm.h5samd", lazy=False).X, want.X
        )
        scan = sx.open_scan(store["scan"])
        scan.save("s3://bucket/out/saved.h5sam")
        np.testing.assert_array_equal(sx.open_scan("s3://bucket/out/saved.h5sam").data, scan.data)
        assert sx.check_file("s3://bucket/part.h5sam", storage_options=options).ok
    finally:
        del os.environ["AWS_ENDPOINT_URL"]


def test_interrupted_writes_leave_the_old_object_or_none(store, tmp_path, monkeypatch):
    fs = store["fs"]
    monkeypatch.setenv("AWS_ENDPOINT_URL", store["endpoint"])
    header = make_header(4, 4, 32)
    # A writer left before its last line: nothing appears.
    with (
        pytest.raises(RuntimeError, match="stop"),
        sx.ScanWriter("s3://bucket/w/new.h5sam", header) as w,
    ):
        w.write(np.zeros((4, 32), np.int8))
        raise RuntimeError("stop")
    assert not fs.exists("bucket/w/new.h5sam")
    # An upload stopped between its parts: the old object stays, no part is left over.
    monkeypatch.setattr(_object_store, "_UPLOAD_BLOCK", 5 << 20)
    fs.pipe("bucket/w/old.h5sam", b"old contents")
    big = tmp_path / "big.h5sam"
    big.write_bytes(np.random.default_rng(0).bytes(12 << 20))

    def stop(done, total):
        if done < total:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _object_store.upload(str(big), "s3://bucket/w/old.h5sam", progress=stop)
    assert fs.cat("bucket/w/old.h5sam") == b"old contents"
    assert not fs.list_multipart_uploads("bucket")
    assert not any(".tmp" in name for name in os.listdir(_object_store._private_root()))


def test_refusals_and_silence_of_the_store_name_the_url(store):
    options = store["options"]
    with pytest.raises(FileNotFoundError, match="s3://bucket/absent.h5sam"):
        sx.open_scan("s3://bucket/absent.h5sam", storage_options=options)
    with pytest.raises(ValueError, match="must end in .h5sam"):
        sx.open_scan("s3://bucket/pooled.h5samd", storage_options=options)
    with pytest.raises(ValueError, match="not supported"):
        sx.open_scan("http://example.invalid/part.h5sam")
    # Every request refused (moto checks credentials from now on; ours are unknown).
    import urllib.request

    def authentication(count):
        urllib.request.urlopen(
            urllib.request.Request(
                store["endpoint"] + "/moto-api/reset-auth",
                data=count.encode(),
                headers={"Content-Type": "text/plain"},
                method="POST",
            )
        ).read()

    authentication("0")
    try:
        with pytest.raises(PermissionError, match="s3://bucket/part.h5sam"):
            sx.open_scan(
                "s3://bucket/part.h5sam", storage_options={**options, "key": "other", "secret": "x"}
            )
    finally:
        authentication("inf")
    # A server that accepts connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    try:
        quiet = {
            "endpoint_url": f"http://127.0.0.1:{silent.getsockname()[1]}",
            "config_kwargs": {"connect_timeout": 0.2, "read_timeout": 0.2},
        }
        with pytest.raises(TimeoutError, match="s3://bucket/part.h5sam"):
            sx.open_scan("s3://bucket/part.h5sam", storage_options=quiet)
    finally:
        silent.close()


def test_the_chunk_cache_stays_within_its_bound(store, tmp_path):
    budget = 1 << 19
    remote = sx.open_dataset(
        "s3://bucket/pooled.h5samd",
        lazy=True,
        storage_options=store["options"],
        cache_dir=tmp_path,
        cache_size=budget,
    )
    local = sx.open_dataset(store["dataset"], lazy=True)
    mirror = _object_store.mirror_of(remote.path)
    chunk_bytes = sum(s.size for s in mirror.segments)
    assert chunk_bytes > 3 * budget
    for (gx, _), (wx, _) in zip(
        remote.batches(700, "all", shuffle="full", seed=2),
        local.batches(700, "all", shuffle="full", seed=2),
        strict=True,
    ):
        np.testing.assert_array_equal(gx, wx)
        assert mirror.cached_bytes <= budget
    allocated = os.stat(mirror.path).st_blocks * 512
    metadata = mirror.size - chunk_bytes
    assert allocated <= metadata + budget + (1 << 20)
    # Readers in threads share the mirror while chunks come and go.
    errors = []

    def read(seed):
        try:
            rows = np.random.default_rng(seed).integers(0, len(local), 600)
            np.testing.assert_array_equal(remote.X[rows], local.X[rows])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=read, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert os.path.exists(os.path.join(os.path.dirname(mirror.path), "state.json"))


def test_command_line_reads_and_writes_urls_of_the_endpoint_it_is_given(store, tmp_path):
    import subprocess

    env = {k: v for k, v in os.environ.items() if k != "AWS_ENDPOINT_URL"}
    endpoint = ["--endpoint-url", store["endpoint"]]

    def sonivex(*args):
        return subprocess.run(
            [sys.executable, "-m", "sonivex", *endpoint, *map(str, args)],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )

    import json

    info = sonivex("info", "--json", "s3://bucket/part.h5sam")
    assert info.returncode == 0, info.stderr
    (remote,) = json.loads(info.stdout)
    (local,) = json.loads(sonivex("info", "--json", store["scan"]).stdout)
    assert remote.pop("path") == "s3://bucket/part.h5sam"
    local.pop("path")
    assert remote == local
    image = sonivex("image", "s3://bucket/part.h5sam", "-o", tmp_path / "part.png", "--bare")
    assert image.returncode == 0, image.stderr
    assert (tmp_path / "part.png").exists()
    missing = sonivex("info", "s3://bucket/missing.h5sam")
    assert missing.returncode == 1 and "s3://bucket/missing.h5sam" in missing.stderr


def test_xarray_opens_urls_with_their_storage_options(store):
    xr = pytest.importorskip("xarray")
    options = {"storage_options": store["options"]}
    for key, local, name in (
        ("part.h5sam", store["scan"], "samples"),
        ("pooled.h5samd", store["dataset"], "X"),
    ):
        want = xr.open_dataset(local, engine="sonivex")
        got = xr.open_dataset(f"s3://bucket/{key}", engine="sonivex", backend_kwargs=options)
        xr.testing.assert_identical(got.drop_encoding(), want.drop_encoding())
        part = {"row": slice(10, 900)} if name == "X" else {"y": slice(3, 9), "x": [4, 1]}
        np.testing.assert_array_equal(got[name].isel(part).values, want[name].isel(part).values)
    got = xr.open_dataset("s3://bucket/part.h5sam", engine="sonivex", backend_kwargs=options)
    images = got.sam.cscans(KINDS, gate=sx.Gate(200, 600), threshold=10)
    want = sx.open_scan(store["scan"]).cscans(sx.Gate(200, 600), KINDS, threshold=10)
    for kind in KINDS:
        np.testing.assert_array_equal(images[kind].values, want[kind])


def test_layout_errors_of_an_object_name_its_url(store, tmp_path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "bad.h5sam", "w") as f:
        f.create_group("header")
    store["fs"].put(str(tmp_path / "bad.h5sam"), "bucket/bad.h5sam")
    for lazy in (True, False):
        with pytest.raises(sx.FileFormatError) as caught:
            sx.open_scan("s3://bucket/bad.h5sam", lazy=lazy, storage_options=store["options"])
        assert "s3://bucket/bad.h5sam" in str(caught.value)
        assert _object_store._private_root() not in str(caught.value)


def test_the_viewer_serves_the_page_of_a_url(store):
    pytest.importorskip("bokeh")
    import urllib.request

    with sx.view(
        "s3://bucket/part.h5sam",
        storage_options=store["options"],
        open_browser=False,
        block=False,
    ) as running:
        with urllib.request.urlopen(running.url, timeout=30) as page:
            assert page.status == 200
            text = page.read().decode()
    assert "part.h5sam" in text and "bokeh" in text.lower()
