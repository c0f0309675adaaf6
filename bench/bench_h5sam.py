"""Throughput of the file writers and readers next to h5py doing the same work.

Writes and reads int8 scans of realistic content with the module (write_h5sam; the
piecewise writer ScanWriter drives, fed one acquisition line at a time; read_h5sam; SAMScan(mmap=True) + load(); lazy row reads through _MatrixFile in
batches of 32 stored chunks) and with h5py using the identical layout (same chunk
shape, gzip level 3, labels and label names; h5py slicing the same batches), then
the same for a float32 dataset matrix X (SAMDataset.save / SAMDataset.load and lazy
batches against h5py on X alone). Each module operation runs at the default thread
count and on one thread; module, one-thread module and h5py take turns, so changing
load on the machine affects all of them alike, and every figure is the median of a
few repetitions in this one run.

Chunks are compressed and inflated on every thread, so the limits are the thread
count times libdeflate's single-thread rates on the same chunks, measured here
through ctypes: inflating the stored chunks (into one reused buffer) for the reads,
compressing the raw chunks at level 3 for the writes. Each table prints those
limits and every figure's share of its limit. The "sleep" variant sleeps 100 ms
before every timed call (a notebook, a loop waiting for data). With --scaling, every
path also runs at 1, 2, 4, 8 and 15 threads next to its limit at each count.

    python bench/bench_h5sam.py [--mib 256 1024] [--x-mib 512] [--repeat 5] [--variants interleaved sleep]
    taskset -c 2,3 python bench/bench_h5sam.py --mib 256 --x-mib 0     # as on a two-CPU machine
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import gc
import os
import statistics
import sys
import threading
import time

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _sonivex as sx
from common import cpu_busy, machine_load, scaling_counts
from sonivex.examples import synthesize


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


def median_of_interleaved(repeat, *fns, pause=0.0, before=None):
    """Median time of each function; the functions take turns so that changing
    load on the machine affects all of them alike. `before[i]` (if not None) runs
    untimed before every call of fns[i]; `pause` seconds of sleep precede every call."""
    before = before or [None] * len(fns)
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            if before[i]:
                before[i]()
            if pause:
                time.sleep(pause)
            times[i].append(timed(fn))
    return [statistics.median(t) for t in times]


def default_and_single(repeat, module_fn, other_fn, limit_fns, pause):
    """Medians of the module at the default thread count, the module on one thread, the
    other library and each of `limit_fns`, all taking turns."""

    def back_to_default():
        sx._set_num_threads(0)

    def one_thread():
        sx._set_num_threads(1)

    fns = [module_fn, module_fn, other_fn, *limit_fns]
    before = [back_to_default, one_thread, back_to_default] + [None] * len(limit_fns)
    try:
        return median_of_interleaved(repeat, *fns, pause=pause, before=before)
    finally:
        sx._set_num_threads(0)


def _libdeflate():
    lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_free_decompressor.argtypes = [ctypes.c_void_p]
    lib.libdeflate_zlib_decompress.restype = ctypes.c_int
    lib.libdeflate_zlib_decompress.argtypes = [
        ctypes.c_void_p,
        ctypes.c_char_p,
        ctypes.c_size_t,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_size_t),
    ]
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
    lib.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_zlib_compress.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress.argtypes = [
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.c_void_p,
        ctypes.c_size_t,
    ]
    return lib


def _on_threads(threads, work, items):
    """work(share) on `threads` Python threads at once, each given every threads-th
    item (ctypes calls run without the interpreter lock)."""
    shares = [items[t::threads] for t in range(threads)]
    if threads == 1:
        work(shares[0])
        return
    pool = [threading.Thread(target=work, args=(share,)) for share in shares]
    for t in pool:
        t.start()
    for t in pool:
        t.join()


def inflater(path, name, threads=1):
    """A function that inflates every stored chunk of dataset `name` of `path` with
    libdeflate (zlib streams, each thread into one reused output buffer), on one
    thread or, as a control of what the machine gives, on `threads` threads at once."""
    lib = _libdeflate()
    with h5py.File(path, "r") as f:
        d = f[name]
        step = d.chunks[0]
        chunks = [d.id.read_direct_chunk((r, 0))[1] for r in range(0, d.shape[0], step)]
        chunk_bytes = step * d.shape[1] * d.dtype.itemsize

    def inflate(share):
        out = np.empty(chunk_bytes, np.uint8)
        produced = ctypes.c_size_t()
        dec = lib.libdeflate_alloc_decompressor()
        try:
            for c in share:
                rc = lib.libdeflate_zlib_decompress(
                    dec, c, len(c), out.ctypes.data, chunk_bytes, ctypes.byref(produced)
                )
                if rc != 0 or produced.value != chunk_bytes:
                    raise RuntimeError("libdeflate could not inflate a chunk")
        finally:
            lib.libdeflate_free_decompressor(dec)

    return lambda: _on_threads(threads, inflate, chunks)


def deflater(matrix, chunk, threads=1):
    """A function that compresses every chunk of `chunk` rows of `matrix` at level 3
    with libdeflate (zlib streams, each thread into one reused buffer), on one thread
    or, as a control, on `threads` threads at once."""
    lib = _libdeflate()
    flat = np.ascontiguousarray(matrix).view(np.uint8).reshape(matrix.shape[0], -1)
    chunk_bytes = chunk * flat.shape[1]
    blocks = []
    for r in range(0, flat.shape[0], chunk):
        block = flat[r : r + chunk]
        if block.shape[0] < chunk:  # the last chunk, zero-padded as HDF5 stores it
            block = np.vstack([block, np.zeros((chunk - block.shape[0], flat.shape[1]), np.uint8)])
        blocks.append(block)

    def deflate(share):
        comp = lib.libdeflate_alloc_compressor(3)
        try:
            bound = lib.libdeflate_zlib_compress_bound(comp, chunk_bytes)
            out = np.empty(bound, np.uint8)
            for block in share:
                if (
                    lib.libdeflate_zlib_compress(
                        comp, block.ctypes.data, chunk_bytes, out.ctypes.data, bound
                    )
                    == 0
                ):
                    raise RuntimeError("libdeflate could not compress a chunk")
        finally:
            lib.libdeflate_free_compressor(comp)

    return lambda: _on_threads(threads, deflate, blocks)


def lazy_batches(path, name, dtype, chunk):
    """Every row of dataset `name` read through _MatrixFile in batches of 32 stored chunks."""
    m = sx.io._MatrixFile(path, name, dtype)
    try:
        rows = m.shape[0]
        step = 32 * chunk
        for a in range(0, rows, step):
            m.read(a, min(rows, a + step))
    finally:
        m.close()


def h5py_batches(path, name, chunk):
    with h5py.File(path, "r") as f:
        d = f[name]
        step = 32 * chunk
        for a in range(0, d.shape[0], step):
            d[a : a + step]


def h5py_write(path, data, header, labels):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for key, value in header.to_json().items():
            if isinstance(value, bool):
                value = np.uint8(value)
            g.attrs[key] = value
        f.create_dataset(
            "data",
            data=data,
            chunks=(chunk_rows(*data.shape), data.shape[1]),
            compression="gzip",
            compression_opts=3,
        )
        n = len(labels)
        f.create_dataset(
            "labels",
            data=labels.labels,
            chunks=(min(n, 65536),),
            compression="gzip",
            compression_opts=3,
        )
        names = labels.label_names
        width = max([1] + [len(s.encode()) for s in names])
        f.create_dataset(
            "label_names",
            data=np.array([s.encode() for s in names], f"S{width}"),
            chunks=(1,),
            compression="gzip",
            compression_opts=3,
        )


def h5py_read(path):
    with h5py.File(path, "r") as f:
        return f["data"][()], f["labels"][()], f["label_names"][()]


def module_read_deferred(path):
    s = sx.SAMScan(path, mmap=True)
    s.load()
    return s


def piecewise_write(path, data, header, labels, block_rows):
    """The file written through the piecewise writer (what ScanWriter drives), one
    acquisition line of `block_rows` A-scans at a time."""
    w = sx.io._ScanWriter(path, header, labels, None, data.shape[0], data.shape[1])
    for a in range(0, data.shape[0], block_rows):
        w.append(data[a : a + block_rows])
    w.commit()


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
    """rows: (operation, [module s, one-thread module s, h5py s, libdeflate on one thread s,
    libdeflate on the default thread count's threads s], limit kind)."""
    threads = sx._num_threads()
    print(f"\n{title}")
    print(
        f"file size: module {size_mod / 2**20:.1f} MiB, h5py {size_h5 / 2**20:.1f} MiB "
        f"(module/h5py {size_mod / size_h5:.3f}); limit = {threads} threads x libdeflate's rate on "
        f"one thread on the same chunks (inflate for reads, level-3 deflate for writes), measured "
        f"in the same rotation; control = libdeflate itself on {threads} threads at once"
    )
    head = (
        f"{'operation':<24}{'MiB/s':>8}{'limit':>8}{'of limit':>9}{'1 thread':>9}{'of 1x':>7}"
        f"{'dflt/1':>7}{'control':>8}{'of limit':>9}{'h5py':>7}{'mod/h5py':>9}"
    )
    print(head)
    print("-" * len(head))
    for name, (t_mod, t_one, t_h5, t_lim, t_ctl), kind in rows:
        rate, one, single, ctl = mib / t_mod, mib / t_one, mib / t_lim, mib / t_ctl
        print(
            f"{name + ' (' + kind + ')':<24}{rate:>8.1f}{threads * single:>8.1f}{rate / (threads * single):>9.0%}"
            f"{one:>9.1f}{one / single:>7.0%}{t_one / t_mod:>6.2f}x{ctl:>8.1f}{ctl / (threads * single):>9.0%}"
            f"{mib / t_h5:>7.1f}{t_h5 / t_mod:>8.2f}x",
            flush=True,
        )


def bench_matrix_x(x_mib, repeat, out_dir, pause):
    """A float32 dataset matrix: SAMDataset.save/load and lazy batches against h5py on X alone."""
    data, header, labels = realistic_scan(x_mib // 4)
    header.nlines, header.scanspline = data.shape[0] // 64, 64
    scan = sx.SAMScan.from_data(
        data[: header.nlines * 64],
        header,
        None,
        sx.SAMLabels(labels.labels[: header.nlines * 64], labels.label_names),
    )
    ds = sx.SAMDataset([scan])
    X = ds.X
    mib = X.nbytes / 2**20
    ours, theirs = os.path.join(out_dir, "bench.h5samd"), os.path.join(out_dir, "bench_h5py.h5samd")
    chunk = chunk_rows(X.shape[0], 4 * X.shape[1])
    threads = sx._num_threads()
    deflate = [deflater(X, chunk), deflater(X, chunk, threads)]

    def h5py_write_x():
        with h5py.File(theirs, "w") as f:
            f.create_dataset(
                "X", data=X, chunks=(chunk, X.shape[1]), compression="gzip", compression_opts=3
            )

    def h5py_read_x():
        with h5py.File(theirs, "r") as f:
            return f["X"][()]

    rows = [
        (
            "write (save)",
            default_and_single(repeat, lambda: ds.save(ours), h5py_write_x, deflate, pause),
            "deflate",
        )
    ]
    np.testing.assert_array_equal(sx.SAMDataset.load(ours).X, X)
    inflate = [inflater(ours, "X"), inflater(ours, "X", threads)]
    rows.append(
        (
            "read (load)",
            default_and_single(
                repeat, lambda: sx.SAMDataset.load(ours), h5py_read_x, inflate, pause
            ),
            "inflate",
        )
    )
    rows.append(
        (
            "read (lazy)",
            default_and_single(
                repeat,
                lambda: lazy_batches(ours, "X", "float32", chunk),
                lambda: h5py_batches(theirs, "X", chunk),
                inflate,
                pause,
            ),
            "inflate",
        )
    )
    print_rows(
        f"dataset matrix X: {X.shape[0]} x {X.shape[1]} float32 = {mib:.0f} MiB, chunk ({chunk}, "
        f"{X.shape[1]}), gzip 3, median of {repeat}",
        rows,
        mib,
        os.path.getsize(ours),
        os.path.getsize(theirs),
    )
    for p in (ours, theirs):
        os.remove(p)


def bench_scan(mib_wanted, repeat, out_dir, pause):
    data, header, labels = realistic_scan(mib_wanted)
    mib = data.nbytes / 2**20
    ours, theirs = os.path.join(out_dir, "bench.h5sam"), os.path.join(out_dir, "bench_h5py.h5sam")
    chunk = chunk_rows(*data.shape)
    threads = sx._num_threads()
    deflate = [deflater(data, chunk), deflater(data, chunk, threads)]

    rows = [
        (
            "write",
            default_and_single(
                repeat,
                lambda: sx.io.write_h5sam(ours, data, header, labels),
                lambda: h5py_write(theirs, data, header, labels),
                deflate,
                pause,
            ),
            "deflate",
        )
    ]
    rows.append(
        (
            "write (piecewise)",
            default_and_single(
                repeat,
                lambda: piecewise_write(ours, data, header, labels, header.scanspline),
                lambda: h5py_write(theirs, data, header, labels),
                deflate,
                pause,
            ),
            "deflate",
        )
    )
    # Both files must hold the same samples, and either reader must accept the other's file.
    np.testing.assert_array_equal(sx.io.read_h5sam(theirs)[0], data)
    np.testing.assert_array_equal(h5py_read(ours)[0], data)
    inflate = [inflater(ours, "data"), inflater(ours, "data", threads)]
    rows.append(
        (
            "read (eager)",
            default_and_single(
                repeat, lambda: sx.io.read_h5sam(ours), lambda: h5py_read(theirs), inflate, pause
            ),
            "inflate",
        )
    )
    rows.append(
        (
            "read (deferred + load)",
            default_and_single(
                repeat,
                lambda: module_read_deferred(ours),
                lambda: h5py_read(theirs),
                inflate,
                pause,
            ),
            "inflate",
        )
    )
    rows.append(
        (
            "read (lazy)",
            default_and_single(
                repeat,
                lambda: lazy_batches(ours, "data", "int8", chunk),
                lambda: h5py_batches(theirs, "data", chunk),
                inflate,
                pause,
            ),
            "inflate",
        )
    )
    print_rows(
        f"signal matrix: {data.shape[0]} x {data.shape[1]} int8 = {mib:.0f} MiB, "
        f"chunk ({chunk}, {data.shape[1]}), gzip 3, median of {repeat}",
        rows,
        mib,
        os.path.getsize(ours),
        os.path.getsize(theirs),
    )
    for p in (ours, theirs):
        os.remove(p)


def bench_scaling(mib_wanted, repeat, out_dir):
    """Every file path at 1, 2, 4, 8 and 15 threads (up to the CPUs): MiB/s, the parallel
    efficiency and the share of the limit (k x libdeflate's one-thread rate on the same
    chunks, measured in the same rotation)."""
    data, header, labels = realistic_scan(mib_wanted)
    mib = data.nbytes / 2**20
    ours = os.path.join(out_dir, "bench.h5sam")
    chunk = chunk_rows(*data.shape)
    sx.io.write_h5sam(ours, data, header, labels)
    deflate_one, inflate_one = deflater(data, chunk), inflater(ours, "data")
    paths = [
        ("write (eager)", lambda: sx.io.write_h5sam(ours, data, header, labels), "deflate"),
        (
            "write (piecewise)",
            lambda: piecewise_write(ours, data, header, labels, header.scanspline),
            "deflate",
        ),
        ("read (eager)", lambda: sx.io.read_h5sam(ours), "inflate"),
        ("read (deferred + load)", lambda: module_read_deferred(ours), "inflate"),
        ("read (lazy)", lambda: lazy_batches(ours, "data", "int8", chunk), "inflate"),
    ]
    counts = scaling_counts()
    print(
        f"\nscaling: {data.shape[0]} x {data.shape[1]} int8 = {mib:.0f} MiB, chunk ({chunk}, "
        f"{data.shape[1]}), median of {repeat}; limit = k x libdeflate's one-thread rate; "
        f"{machine_load()}"
    )
    head = (
        f"{'operation':<24}"
        + "".join(f"{f'{k} thr':>8}" for k in counts)
        + f"{'eff':>6}{'limit':>8}{'of limit':>9}  MiB/s at k threads"
    )
    print(head)
    print("-" * len(head))
    try:
        for name, fn, codec in paths:
            one_codec = deflate_one if codec == "deflate" else inflate_one
            rates, limits = {}, {}
            for k in counts:
                sx._set_num_threads(k)
                t_mod, t_codec = median_of_interleaved(repeat, fn, one_codec)
                rates[k], limits[k] = mib / t_mod, k * mib / t_codec
            top = counts[-1]
            print(
                f"{name:<24}"
                + "".join(f"{rates[k]:>8.0f}" for k in counts)
                + f"{rates[top] / (top * rates[1]):>6.2f}{limits[top]:>8.0f}"
                f"{rates[top] / limits[top]:>9.0%}",
                flush=True,
            )
    finally:
        sx._set_num_threads(0)
        os.remove(ours)
    print(f"   {machine_load()} at the end")


VARIANTS = {"interleaved": 0.0, "sleep": 0.1}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument(
        "--mib",
        type=int,
        nargs="+",
        default=[256, 1024],
        help="sizes of the int8 signal matrices in MiB",
    )
    ap.add_argument("--x-mib", type=int, default=512, help="size of the float32 X in MiB (0: skip)")
    ap.add_argument(
        "--repeat", type=int, default=5, help="repetitions per measurement (median kept)"
    )
    ap.add_argument(
        "--variants",
        nargs="+",
        choices=sorted(VARIANTS),
        default=["interleaved"],
        help="interleaved: calls in turn; sleep: 100 ms of sleep before every call",
    )
    ap.add_argument(
        "--scaling",
        action="store_true",
        help="also every path at 1, 2, 4, 8 and 15 threads (the first --mib size)",
    )
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="directory for the files")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    print(
        f"HDF5 {'.'.join(map(str, h5py.h5.get_libversion()))} under h5py {h5py.__version__}; "
        f"{sx._num_threads()} threads by default; {machine_load()}"
    )
    print(cpu_busy())
    for variant in args.variants:
        print(f"\n== {variant}")
        for mib in args.mib:
            bench_scan(mib, args.repeat, args.out, VARIANTS[variant])
        if args.x_mib:
            bench_matrix_x(args.x_mib, args.repeat, args.out, VARIANTS[variant])
    if args.scaling:
        bench_scaling(args.mib[0], args.repeat, args.out)
    print(f"\n{machine_load()} at the end")


if __name__ == "__main__":
    main()
