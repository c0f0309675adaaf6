"""Reading scans and datasets from an S3-compatible store on loopback (moto's server).

Side by side in one run, on the same server and objects:
  - sonivex: eager read of a scan, C-scans of four kinds of a lazily opened scan, a
    shuffled epoch of a lazy dataset through its Loader and through sonivex.torch's
    DataLoader with two workers (in .venv-torch, when it is there);
  - h5py over s3fs (h5py's file-object route) reading the same bytes;
  - plain concurrent ranged GETs of the same chunk bytes (the server's limit here),
    and what one ranged GET costs on this server by the object's size;
  - a second epoch from the chunk cache (cache_dir) against the local file;
  - Dask tasks of read_scan(url) on a LocalCluster of two processes: their duration
    and whether their blocks are whole stored chunks.

The server runs in a process of its own (moto's ThreadedMotoServer in this one would
share the interpreter lock with the readers it serves). Default sizes run in a few
minutes; --scan-mib 1024 --dataset-mib 4096 are the sizes of the issue (they need as
much free disk and time for the server's copies).

    ./run bench bench_object_store [--scan-mib N] [--dataset-mib N]
"""

from __future__ import annotations

import argparse
import logging
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))

import numpy as np

import sonivex as sx
from common import synthetic_ascans
from sonivex import _object_store

ROOT = Path(__file__).resolve().parents[1]
MIB = float(1 << 20)

# sonivex.torch's DataLoader with two forked workers over the URL, timed in .venv-torch.
TORCH_PART = r"""
import os, sys, time
import sonivex as sx
from sonivex.torch import DataLoader
endpoint, url, batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.environ.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench",
                  AWS_DEFAULT_REGION="us-east-1")
ds = sx.open_dataset(url, lazy=True, storage_options={"endpoint_url": endpoint},
                     cache_size=8 << 30)
loader = DataLoader(ds.loader(batch, "all", shuffle="block", seed=1), num_workers=2,
                    multiprocessing_context="fork")
t0 = time.perf_counter()
n = sum(x.shape[0] for x, _ in loader)
print(time.perf_counter() - t0, n)
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def fresh_mirrors() -> None:
    """Forgets this process's mirrors, so that the next open fetches anew."""
    for mirror in list(_object_store._MIRRORS.values()):
        mirror.close()
    _object_store._MIRRORS.clear()
    _object_store._BY_PATH.clear()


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


def start_server(port: int) -> subprocess.Popen[bytes]:
    server = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return server
        time.sleep(0.1)
    server.kill()
    raise RuntimeError("moto's server did not start")


def plain_gets(fs, url: str, mirror) -> float:
    """Seconds for plain concurrent ranged GETs of the mirror's chunk bytes (requests of
    up to 16 MiB, as many in flight as the readers use)."""
    ranges = _object_store.coalesce((s.offset, s.size) for s in mirror.segments)
    t, _ = timed(lambda: _object_store.fetch_ranges(fs, url, ranges))
    return t


def request_cost(fs, key: str, size: int) -> float:
    """Median seconds of one ranged GET of 1 MiB from the object ``key``."""
    times = []
    for k in range(5):
        start = (k * 7919 << 10) % max(1, size - (1 << 20))
        times.append(
            timed(lambda start=start: fs.cat_file(key, start=start, end=start + (1 << 20)))[0]
        )
    return float(np.median(times))


def torch_epoch(endpoint: str, url: str, batch: int) -> float | None:
    python = ROOT / ".venv-torch" / "bin" / "python"
    if not python.exists():
        return None
    done = subprocess.run(
        [str(python), "-c", TORCH_PART, endpoint, url, str(batch)],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        print("   torch part failed:", done.stderr[-2000:])
        return None
    return float(done.stdout.split()[0])


def dask_tasks(url: str, options: dict[str, str], work: Path) -> tuple[list[float], bool, int]:
    """Durations of the tasks of C-scans of read_scan(url) on a LocalCluster of two
    processes, whether every block is whole stored chunks, and the number of blocks."""
    import dask
    from distributed import Client, LocalCluster

    import sonivex.dask as sxd

    with (
        dask.config.set({"distributed.worker.daemon": False}),
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.CRITICAL,
            env={"TMPDIR": str(work)},
        ) as cluster,
        Client(cluster) as client,
    ):
        samples = sxd.read_scan(url, storage_options=options)
        chunk_rows = sx.open_scan(url, storage_options=options).chunk_rows
        bounds = np.cumsum((0, *samples.chunks[0]))
        aligned = bool(np.all(bounds[:-1] % chunk_rows == 0))
        from distributed import get_task_stream, wait

        # Persisted: the tasks are the block reads themselves.
        with get_task_stream(client) as stream:
            wait(client.persist(samples))
        durations = [
            part["stop"] - part["start"]
            for task in stream.data
            for part in task["startstops"]
            if part["action"] == "compute"
        ]
        return durations, aligned, len(samples.chunks[0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scan-mib", type=int, default=128)
    parser.add_argument("--dataset-mib", type=int, default=256)
    args = parser.parse_args()

    port = free_port()
    server = start_server(port)
    os.environ.update(
        AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench", AWS_DEFAULT_REGION="us-east-1"
    )
    endpoint = f"http://127.0.0.1:{port}"
    options = {"endpoint_url": endpoint}
    fs = _object_store.filesystem(options)
    fs.mkdir("bench")
    work = Path(tempfile.mkdtemp(prefix="bench-objects-"))
    try:
        scan_path = write_scan(work / "scan.h5sam", args.scan_mib)
        dataset_path = write_dataset(work, args.dataset_mib)
        fs.put(str(scan_path), "bench/scan.h5sam")
        fs.put(str(dataset_path), "bench/pooled.h5samd")
        scan_url, dataset_url = "s3://bench/scan.h5sam", "s3://bench/pooled.h5samd"
        rows = []

        # Eager read of the scan.
        t_sx, remote = timed(lambda: sx.open_scan(scan_url, lazy=False, storage_options=options))
        local = sx.open_scan(scan_path, lazy=False)
        assert np.array_equal(remote.data, local.data)
        mirror = _object_store.mirror_of(remote.path)
        scan_chunks = sum(s.size for s in mirror.segments)

        def h5py_eager():
            import h5py

            with fs.open("bench/scan.h5sam", "rb", block_size=8 << 20) as f, h5py.File(f) as h5:
                return h5["data"][()]

        t_h5, data = timed(h5py_eager)
        assert np.array_equal(data.reshape(local.data.shape), local.data)
        t_get = plain_gets(fs, scan_url, mirror)
        rows.append(("eager scan", scan_chunks, t_sx, t_h5, t_get))

        # Lazy C-scans of four kinds (a new mirror: the eager read's chunks are not used).
        gate = sx.Gate(200, 1200)
        kinds = ["peak", "tof", "polarity", "absmax"]
        fresh_mirrors()
        t_cs, images = timed(
            lambda: sx.open_scan(scan_url, lazy=True, storage_options=options).cscans(gate, kinds)
        )
        want = sx.open_scan(scan_path).cscans(gate, kinds)
        assert all(np.array_equal(images[k], want[k]) for k in kinds)
        rows.append(("C-scans x4 (lazy)", scan_chunks, t_cs, t_h5, t_get))

        # A shuffled epoch of the lazy dataset, then a second one from the cache.
        fresh_mirrors()
        cache = work / "cache"
        batch = 4096
        lazy = sx.open_dataset(
            dataset_url, lazy=True, storage_options=options, cache_dir=cache, cache_size=8 << 30
        )
        dmirror = _object_store.mirror_of(lazy.path)
        chunk_bytes = sum(s.size for s in dmirror.segments)

        def epoch(ds):
            return sum(x.shape[0] for x, _ in ds.loader(batch, "all", shuffle="block", seed=1))

        t_ep1, n = timed(lambda: epoch(lazy))
        t_ep2, _ = timed(lambda: epoch(lazy))
        t_local, _ = timed(lambda: epoch(sx.open_dataset(dataset_path, lazy=True)))
        t_dget = plain_gets(fs, dataset_url, dmirror)

        def h5py_epoch():
            import h5py

            with fs.open("bench/pooled.h5samd", "rb", block_size=8 << 20) as f, h5py.File(f) as h5:
                X = h5["X"]
                step = X.chunks[0] * 16
                order = np.random.default_rng(1).permutation(range(0, X.shape[0], step))
                return sum(X[a : a + step].shape[0] for a in order)

        t_h5ep, _ = timed(h5py_epoch)
        rows.append(("shuffled epoch", chunk_bytes, t_ep1, t_h5ep, t_dget))
        t_torch = torch_epoch(endpoint, dataset_url, batch)
        if t_torch is not None:
            rows.append(("epoch, torch 2 workers", chunk_bytes, t_torch, t_h5ep, t_dget))

        costs = {
            name: request_cost(fs, key, size)
            for name, key, size in (
                ("scan", "bench/scan.h5sam", os.path.getsize(scan_path)),
                ("dataset", "bench/pooled.h5samd", os.path.getsize(dataset_path)),
            )
        }

        print(
            f"scan {os.path.getsize(scan_path) / MIB:.0f} MiB stored ({scan_chunks / MIB:.0f} MiB "
            f"of chunks), dataset {os.path.getsize(dataset_path) / MIB:.0f} MiB stored "
            f"({chunk_bytes / MIB:.0f} MiB of chunks)"
        )
        print(
            f"{'read':<24}{'sonivex MiB/s':>14}{'h5py+s3fs':>12}{'ratio':>8}"
            f"{'GETs MiB/s':>12}{'of GETs':>9}"
        )
        for name, size, t, t_h5py, t_limit in rows:
            rate, limit = size / t / MIB, size / t_limit / MIB
            other = "" if t_h5py is None else f"{size / t_h5py / MIB:12.0f}"
            ratio = "" if t_h5py is None else f"{t_h5py / t:7.1f}x"
            print(f"{name:<24}{rate:14.0f}{other:>12}{ratio:>8}{limit:12.0f}{rate / limit:8.0%}")
        if t_torch is None:
            print("epoch, torch 2 workers: skipped (no .venv-torch with s3fs; ./run test makes it)")
        print(
            f"second epoch from the chunk cache: {t_ep2:.2f} s, local file {t_local:.2f} s "
            f"({t_ep2 / t_local:.2f}x); first epoch {t_ep1:.2f} s; {n} rows"
        )
        print(
            "one ranged GET of 1 MiB: "
            + ", ".join(f"{costs[k] * 1e3:.0f} ms from the {k}" for k in costs)
        )
        durations, aligned, blocks = dask_tasks(scan_url, options, work)
        print(
            f"Dask read_scan(url) on 2 worker processes: {blocks} blocks, "
            f"{'all' if aligned else 'NOT all'} whole stored chunks; task durations "
            f"median {np.median(durations) * 1e3:.0f} ms, min {min(durations) * 1e3:.0f} ms, "
            f"max {max(durations) * 1e3:.0f} ms over {len(durations)} tasks"
        )
    finally:
        fresh_mirrors()
        server.terminate()
        server.wait(30)
        import shutil

        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
