"""Throughput of the file writers and readers next to h5py doing the same work.

Writes and reads int8 scans of realistic content with the module (write_h5sam;
read_h5sam; SAMScan(mmap=True) + load()) and with h5py using the identical
layout (same chunk shape, gzip level 3, labels and label names), then the same
for a float32 dataset matrix X (SAMDataset.save / SAMDataset.load against h5py
writing and reading X with the same chunks). Each measurement is the median of a
few repetitions in this one run; module and h5py take turns, so changing load
on the machine affects both alike.

The eager read inflates the chunks on every core, so its limit is the number of
threads times libdeflate's single-thread inflate rate on the same stored chunks
(measured here through ctypes, into one reused buffer); the ratio to that limit
is printed with the scan tables.

    python bench/bench_h5sam.py [--mib 256 1024] [--x-mib 512] [--repeat 5]
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import gc
import os
import statistics
import sys
import time

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import _sonivex as sx  # noqa: E402
from synthetic import synthesize  # noqa: E402


def chunk_rows(rows, row_bytes):
    if rows == 0 or row_bytes == 0 or row_bytes > 1048576:
        return 1
    return min(rows, 1048576 // row_bytes)


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    del result
    return elapsed


def median_of_interleaved(repeat, *fns):
    """Median time of each function; the functions take turns so that changing
    load on the machine affects all of them alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            times[i].append(timed(fn))
    return [statistics.median(t) for t in times]


def omp_threads():
    return int(os.environ.get("OMP_NUM_THREADS", os.cpu_count()))


def libdeflate_inflate_seconds(path, repeat):
    """Median wall time of inflating every stored chunk of `path`'s data with
    libdeflate on one thread (zlib streams, into one reused output buffer)."""
    lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_free_decompressor.argtypes = [ctypes.c_void_p]
    lib.libdeflate_zlib_decompress.restype = ctypes.c_int
    lib.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                               ctypes.c_void_p, ctypes.c_size_t,
                                               ctypes.POINTER(ctypes.c_size_t)]
    with h5py.File(path, "r") as f:
        d = f["data"]
        step = d.chunks[0]
        chunks = [d.id.read_direct_chunk((r, 0))[1] for r in range(0, d.shape[0], step)]
        chunk_bytes = step * d.shape[1] * d.dtype.itemsize
    out = np.empty(chunk_bytes, np.uint8)
    produced = ctypes.c_size_t()
    dec = lib.libdeflate_alloc_decompressor()
    try:
        def inflate_all():
            for c in chunks:
                rc = lib.libdeflate_zlib_decompress(dec, c, len(c), out.ctypes.data, chunk_bytes,
                                                    ctypes.byref(produced))
                if rc != 0 or produced.value != chunk_bytes:
                    raise RuntimeError("libdeflate could not inflate a chunk")
        inflate_all()
        return statistics.median(timed(inflate_all) for _ in range(repeat))
    finally:
        lib.libdeflate_free_decompressor(dec)


def h5py_write(path, data, header, labels):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key, value in header.to_json().items():
            if isinstance(value, bool):
                value = np.uint8(value)
            g.attrs[key] = value
        f.create_dataset("data", data=data, chunks=(chunk_rows(*data.shape), data.shape[1]),
                         compression="gzip", compression_opts=3)
        n = len(labels)
        f.create_dataset("labels", data=labels.labels, chunks=(min(n, 65536),),
                         compression="gzip", compression_opts=3)
        names = labels.label_names
        width = max([1] + [len(s.encode()) for s in names])
        f.create_dataset("label_names", data=np.array([s.encode() for s in names], f"S{width}"),
                         chunks=(1,), compression="gzip", compression_opts=3)


def h5py_read(path):
    with h5py.File(path, "r") as f:
        return f["data"][()], f["labels"][()], f["label_names"][()]


def module_read_deferred(path):
    s = sx.SAMScan(path, mmap=True)
    s.load()
    return s


def realistic_scan(mib, scanlen=1024):
    """A synthetic acquisition of about `mib` MiB; large ones repeat a 256 MiB grid."""
    base_mib = min(mib, 256)
    side = int(round((base_mib * 2**20 / scanlen) ** 0.5))
    data, public_header, public_labels = synthesize(side, side, scanlen, seed=1)
    # This benchmark measures the native module itself.
    header, labels = public_header.native, public_labels.native
    reps = max(1, round(mib / base_mib))
    if reps > 1:
        data = np.tile(data, (reps, 1))
        header.nlines = header.nlines * reps
        labels = sx.SAMLabels(np.tile(labels.labels, reps), labels.label_names)
    return data, header, labels


def print_rows(title, rows, mib, size_mod, size_h5):
    print(f"\n{title}")
    print(f"file size: module {size_mod / 2**20:.1f} MiB, h5py {size_h5 / 2**20:.1f} MiB "
          f"(module/h5py {size_mod / size_h5:.3f})")
    print(f"{'operation':<24}{'module MiB/s':>14}{'h5py MiB/s':>14}{'module/h5py':>13}")
    for name, t_mod, t_h5 in rows:
        print(f"{name:<24}{mib / t_mod:>14.1f}{mib / t_h5:>14.1f}{t_h5 / t_mod:>13.2f}")


def bench_matrix_x(x_mib, repeat, out_dir):
    """A float32 dataset matrix: SAMDataset.save/load against h5py on X alone."""
    data, header, labels = realistic_scan(x_mib // 4)
    header.nlines, header.scanspline = data.shape[0] // 64, 64
    scan = sx.SAMScan.from_data(data[: header.nlines * 64], header, None,
                                sx.SAMLabels(labels.labels[: header.nlines * 64], labels.label_names))
    ds = sx.SAMDataset([scan])
    X = ds.X
    mib = X.nbytes / 2**20
    ours, theirs = os.path.join(out_dir, "bench.h5samd"), os.path.join(out_dir, "bench_h5py.h5samd")

    def h5py_write_x():
        with h5py.File(theirs, "w") as f:
            f.create_dataset("X", data=X, chunks=(chunk_rows(X.shape[0], 4 * X.shape[1]), X.shape[1]),
                             compression="gzip", compression_opts=3)

    def h5py_read_x():
        with h5py.File(theirs, "r") as f:
            return f["X"][()]

    t_mod, t_h5 = median_of_interleaved(repeat, lambda: ds.save(ours), h5py_write_x)
    result = [("write (save)", t_mod, t_h5)]
    np.testing.assert_array_equal(sx.SAMDataset.load(ours).X, X)
    t_mod, t_h5 = median_of_interleaved(repeat, lambda: sx.SAMDataset.load(ours), h5py_read_x)
    result.append(("read (load)", t_mod, t_h5))
    print_rows(f"dataset matrix X: {X.shape[0]} x {X.shape[1]} float32 = {mib:.0f} MiB, gzip 3, "
               f"median of {repeat}", result, mib, os.path.getsize(ours), os.path.getsize(theirs))
    for p in (ours, theirs):
        os.remove(p)


def bench_scan(mib_wanted, repeat, out_dir):
    data, header, labels = realistic_scan(mib_wanted)
    mib = data.nbytes / 2**20
    ours, theirs = os.path.join(out_dir, "bench.h5sam"), os.path.join(out_dir, "bench_h5py.h5sam")

    rows = []
    t_mod, t_h5 = median_of_interleaved(repeat,
                                      lambda: sx.io.write_h5sam(ours, data, header, labels),
                                      lambda: h5py_write(theirs, data, header, labels))
    rows.append(("write", t_mod, t_h5))
    # Both files must hold the same samples, and either reader must accept the other's file.
    np.testing.assert_array_equal(sx.io.read_h5sam(theirs)[0], data)
    np.testing.assert_array_equal(h5py_read(ours)[0], data)
    t_eager, t_deferred, t_h5 = median_of_interleaved(repeat,
                                                    lambda: sx.io.read_h5sam(ours),
                                                    lambda: module_read_deferred(ours),
                                                    lambda: h5py_read(theirs))
    rows.append(("read (eager)", t_eager, t_h5))
    rows.append(("read (deferred + load)", t_deferred, t_h5))
    t_inflate = libdeflate_inflate_seconds(ours, repeat)

    print_rows(f"signal matrix: {data.shape[0]} x {data.shape[1]} int8 = {mib:.0f} MiB, "
               f"chunk ({chunk_rows(*data.shape)}, {data.shape[1]}), gzip 3, median of {repeat}",
               rows, mib, os.path.getsize(ours), os.path.getsize(theirs))
    threads = omp_threads()
    limit = threads * mib / t_inflate
    print(f"libdeflate inflate, one thread, same chunks: {mib / t_inflate:.1f} MiB/s; "
          f"limit with {threads} threads: {limit:.1f} MiB/s; eager read {mib / t_eager:.1f} MiB/s "
          f"= {mib / t_eager / limit:.0%} of the limit; deferred + load {mib / t_deferred / limit:.0%}")
    for p in (ours, theirs):
        os.remove(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, nargs="+", default=[256, 1024],
                    help="sizes of the int8 signal matrices in MiB")
    ap.add_argument("--x-mib", type=int, default=512, help="size of the float32 X in MiB (0: skip)")
    ap.add_argument("--repeat", type=int, default=5, help="repetitions per measurement (median kept)")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="directory for the files")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    print(f"HDF5 {'.'.join(map(str, h5py.h5.get_libversion()))} under h5py {h5py.__version__}; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')} on {os.cpu_count()} cores; "
          f"load average {os.getloadavg()[0]:.2f}")
    for mib in args.mib:
        bench_scan(mib, args.repeat, args.out)
    if args.x_mib:
        bench_matrix_x(args.x_mib, args.repeat, args.out)


if __name__ == "__main__":
    main()
