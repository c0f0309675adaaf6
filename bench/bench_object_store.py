"""Reading scans and datasets from an S3-compatible store on loopback (moto's server).

Side by side in one run, on the same server and objects:
  - sonivex: eager read of a scan, C-scans of four kinds of a lazily opened scan, a
    shuffled epoch of a lazy dataset;
  - h5py over s3fs (h5py's file-object route) reading the same bytes;
  - plain concurrent ranged GETs of the same chunk bytes (the server's limit here);
  - a second epoch from the chunk cache (cache_dir) against the local file.

Default sizes run in a few minutes; --scan-mib 1024 --dataset-mib 4096 are the sizes
of the issue (they need as much free disk and time for the server's copies).

    ./run bench bench_object_store [--scan-mib N] [--dataset-mib N]
"""

from __future__ import annotations

import argparse
import logging
import os
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))

import numpy as np

import sonivex as sx
from common import synthetic_ascans
from sonivex import _object_store


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def write_scan(path: Path, mib: int, scanlen: int = 512) -> Path:
    cols = 256
    nlines = max(1, (mib << 20) // (cols * scanlen))
    header = sx.Header(nlines=nlines, cols=cols, scanlen=scanlen, sample_rate_mhz=250.0)
    with sx.ScanWriter(path, header) as w:
        for line in range(nlines):
            w.write(synthetic_ascans(cols, scanlen, seed=line))
    return path


def write_dataset(directory: Path, mib: int) -> Path:
    # float32 rows: a scan of a quarter of the bytes makes the dataset's X.
    parts = []
    per_part = max(1, mib // 4 // 4)
    for k in range(4):
        parts.append(write_scan(directory / f"part{k}.h5sam", per_part, 512))
    out = directory / "pooled.h5samd"
    sx.convert(parts, out)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scan-mib", type=int, default=128)
    parser.add_argument("--dataset-mib", type=int, default=256)
    args = parser.parse_args()

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    os.environ.update(
        AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench", AWS_DEFAULT_REGION="us-east-1"
    )
    options = {"endpoint_url": f"http://127.0.0.1:{port}"}
    fs = _object_store.filesystem(options)
    fs.mkdir("bench")
    work = Path(tempfile.mkdtemp(prefix="bench-objects-"))
    try:
        scan_path = write_scan(work / "scan.h5sam", args.scan_mib)
        dataset_path = write_dataset(work, args.dataset_mib)
        fs.put(str(scan_path), "bench/scan.h5sam")
        fs.put(str(dataset_path), "bench/pooled.h5samd")
        scan_url, dataset_url = "s3://bench/scan.h5sam", "s3://bench/pooled.h5samd"
        stored = os.path.getsize(scan_path)
        rows = []

        # Eager read of the scan.
        t_sx, remote = timed(lambda: sx.open_scan(scan_url, lazy=False, storage_options=options))
        local = sx.open_scan(scan_path, lazy=False)
        assert np.array_equal(remote.data, local.data)

        def h5py_eager():
            import h5py

            with fs.open("bench/scan.h5sam", "rb", block_size=8 << 20) as f, h5py.File(f) as h5:
                return h5["data"][()]

        t_h5, data = timed(h5py_eager)
        assert np.array_equal(data.reshape(local.data.shape), local.data)
        mirror = _object_store.mirror_of(remote.path)
        ranges = _object_store.coalesce((s.offset, s.size) for s in mirror.segments)
        t_get, _ = timed(lambda: _object_store.fetch_ranges(fs, scan_url, ranges))
        rows.append(("eager scan", stored, t_sx, t_h5, t_get))

        # Lazy C-scans of four kinds.
        gate = sx.Gate(200, 1200)
        kinds = ["peak", "tof", "polarity", "absmax"]

        def cscans():
            scan = sx.open_scan(scan_url, lazy=True, storage_options=options)
            return scan.cscans(gate, kinds)

        # A new mirror each time: the earlier opens' chunks are dropped first.
        _object_store._MIRRORS.clear()
        _object_store._BY_PATH.clear()
        t_cs, images = timed(cscans)
        want = sx.open_scan(scan_path).cscans(gate, kinds)
        assert all(np.array_equal(images[k], want[k]) for k in kinds)
        rows.append(("C-scans x4 (lazy)", stored, t_cs, None, t_get))

        # A shuffled epoch of the lazy dataset, then a second one from the cache.
        cache = work / "cache"
        lazy = sx.open_dataset(
            dataset_url, lazy=True, storage_options=options, cache_dir=cache, cache_size=8 << 30
        )
        dmirror = _object_store.mirror_of(lazy.path)
        chunk_bytes = sum(s.size for s in dmirror.segments)

        def epoch(ds):
            n = 0
            for x, _ in ds.batches(4096, "all", shuffle="block", seed=1):
                n += x.shape[0]
            return n

        t_ep1, n = timed(lambda: epoch(lazy))
        t_ep2, _ = timed(lambda: epoch(lazy))
        t_local, _ = timed(lambda: epoch(sx.open_dataset(dataset_path, lazy=True)))
        dranges = _object_store.coalesce((s.offset, s.size) for s in dmirror.segments)
        t_dget, _ = timed(lambda: _object_store.fetch_ranges(fs, dataset_url, dranges))

        def h5py_epoch():
            import h5py

            with fs.open("bench/pooled.h5samd", "rb", block_size=8 << 20) as f, h5py.File(f) as h5:
                X = h5["X"]
                step = X.chunks[0] * 16
                order = np.random.default_rng(1).permutation(range(0, X.shape[0], step))
                return sum(X[a : a + step].shape[0] for a in order)

        t_h5ep, _ = timed(h5py_epoch)
        rows.append(("shuffled epoch", chunk_bytes, t_ep1, t_h5ep, t_dget))

        mib = float(1 << 20)
        print(f"scan {stored / mib:.0f} MiB stored, dataset {chunk_bytes / mib:.0f} MiB of chunks")
        print(
            f"{'read':<20}{'sonivex MiB/s':>14}{'h5py+s3fs':>12}{'ratio':>8}{'GETs MiB/s':>12}{'of GETs':>9}"
        )
        for name, size, t, t_h5py, t_limit in rows:
            rate, limit = size / t / mib, size / t_limit / mib
            other = "" if t_h5py is None else f"{size / t_h5py / mib:12.0f}"
            ratio = "" if t_h5py is None else f"{t_h5py / t:7.1f}x"
            print(f"{name:<20}{rate:14.0f}{other:>12}{ratio:>8}{limit:12.0f}{rate / limit:8.0%}")
        print(
            f"second epoch from the chunk cache: {t_ep2:.2f} s, local file {t_local:.2f} s "
            f"({t_ep2 / t_local:.2f}x); first epoch {t_ep1:.2f} s; {n} rows"
        )
    finally:
        server.stop()
        import shutil

        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
