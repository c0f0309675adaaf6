"""Past RAM and past one machine: out-of-core datasets and the Dask layer, next to h5py,
NumPy and Dask-by-hand equivalents, on a dataset several times larger than the
memory the streaming operations need.

    ./run bench bench_scale [--files N]      (default 32 scans of 2048 x 1000 samples)

Every measurement runs in a fresh child process that reports its wall time and the
growth of its resident set from just before the work to its peak (VmHWM after a
reset through /proc/self/clear_refs), so imports and set-up do not count; each is
the best of three runs (the machine may be shared).

1. Batches of a lazy dataset (in file order, and shuffled) against h5py slicing.
2. preprocess_file against open_dataset + preprocess + save (band-pass).
3. sonivex.dask.convert on a LocalCluster of 1 and 2 single-threaded worker
   processes, against the single-process converter and against Dask + h5py by
   hand (workers read and widen, the client writes with h5py's gzip).
4. map_rows(bandpass) on Dask's threaded scheduler with 1 and 2 threads (each
   kernel call single-threaded), and two Python threads calling bandpass at once.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import synthetic_ascans

ROWS, COLS = 2048, 1000

CHILD = r"""
import json, os, sys, time

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024

job, args = sys.argv[1], json.loads(sys.argv[2])
import numpy as np, h5py
import sonivex as sx

def start():
    global base, t0
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS")
    t0 = time.perf_counter()

BP = dict(low_hz=5e6, high_hz=40e6, fs_hz=250e6)
result = {}
if job == "lazy_batches":
    ds = sx.open_dataset(args["dataset"], lazy=True)
    rows = np.random.default_rng(0).permutation(len(ds))[: args["shuffled_rows"]]
    ds.test_indices = rows
    start()
    n = sum(x.nbytes for x, _ in ds.batches(args["batch"], "all"))
    result["in_order"] = (time.perf_counter() - t0, n)
    t1 = time.perf_counter()
    n = sum(x.nbytes for x, _ in ds.batches(args["batch"], "test"))
    result["shuffled"] = (time.perf_counter() - t1, n)
elif job == "h5py_batches":
    f = h5py.File(args["dataset"], "r")
    X = f["X"]
    rows = np.random.default_rng(0).permutation(X.shape[0])[: args["shuffled_rows"]]
    start()
    n = 0
    for a in range(0, X.shape[0], args["batch"]):
        n += X[a:a + args["batch"]].nbytes
    result["in_order"] = (time.perf_counter() - t0, n)
    t1 = time.perf_counter()
    n = 0
    for a in range(0, rows.size, args["batch"]):
        batch = rows[a:a + args["batch"]]
        order = np.argsort(batch)  # h5py takes increasing indices only
        block = np.empty((batch.size, X.shape[1]), np.float32)
        block[order] = X[batch[order]]
        n += block.nbytes
    result["shuffled"] = (time.perf_counter() - t1, n)
elif job == "preprocess_file":
    start()
    sx.preprocess_file(args["dataset"], args["output"], "bandpass", **BP)
elif job == "load_preprocess_save":
    start()
    ds = sx.open_dataset(args["dataset"])
    ds.preprocess("bandpass", inplace=True, **BP)
    ds.save(args["output"])
elif job == "converter":
    start()
    sx.convert(args["inputs"], args["output"])
elif job in ("dask_convert", "dask_h5py"):
    import logging
    import sonivex.dask as sxd
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=args["workers"], threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address="127.0.0.1:0",
                           silence_logs=logging.CRITICAL)
    client = Client(cluster)
    client.run(lambda: __import__("sonivex.dask"))  # warm the workers

    def by_hand(path, maxlen):
        with h5py.File(path, "r") as f:
            data = f["data"][()]
        block = np.zeros((data.shape[0], maxlen), np.float32)
        block[:, :data.shape[1]] = data
        return block

    start()
    if job == "dask_convert":
        sxd.convert(args["inputs"], args["output"], client)
    else:
        maxlen = max(h5py.File(p, "r")["data"].shape[1] for p in args["inputs"])
        total = sum(h5py.File(p, "r")["data"].shape[0] for p in args["inputs"])
        chunk_rows = min(total, 1048576 // (4 * maxlen))
        futures = [client.submit(by_hand, p, maxlen, pure=False) for p in args["inputs"]]
        with h5py.File(args["output"], "w") as f:
            X = f.create_dataset("X", (total, maxlen), np.float32, chunks=(chunk_rows, maxlen),
                                 compression="gzip", compression_opts=3)
            row = 0
            for future in futures:
                block = future.result()
                X[row:row + block.shape[0]] = block
                row += block.shape[0]
                future.release()
    elapsed = time.perf_counter() - t0
    client.close()
    cluster.close()
    result["seconds"] = elapsed
elif job == "map_rows":
    import dask
    import dask.array as da
    import sonivex.dask as sxd
    X = sxd.read_dataset(args["dataset"], chunks_per_block=4)
    if args["in_memory"]:
        X = da.from_array(np.asarray(sx.LazyMatrix(args["dataset"])), chunks=X.chunks)
    Y = sxd.map_rows(sx.preprocessing.bandpass, X, **BP)
    with dask.config.set(scheduler="threads", num_workers=args["threads"]):
        Y[: X.chunks[0][0]].sum().compute()  # warm-up: file opened, pools started
    start()
    with dask.config.set(scheduler="threads", num_workers=args["threads"]):
        Y.sum().compute()
elif job == "cores":
    # How many cores the machine gives now: the same NumPy work in this process
    # alone, then in two processes at once (time of the slower one).
    import multiprocessing
    a = np.random.default_rng(0).normal(size=(512, 512))
    work = lambda: [a @ a.T for _ in range(60)]
    work()
    start()
    work()
    alone = time.perf_counter() - t0
    procs = [multiprocessing.get_context("fork").Process(target=work) for _ in range(2)]
    t1 = time.perf_counter()
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    result["seconds"] = alone
    result["two"] = time.perf_counter() - t1
elif job == "threads_bp":
    import threading
    X = np.asarray(sx.LazyMatrix(args["dataset"])[: args["rows"]])

    def together():
        threads = [threading.Thread(target=sx.preprocessing.bandpass, args=(X,), kwargs=BP)
                   for _ in range(args["threads"])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    together()  # warm-up: a virtual machine's first touch of fresh memory is slow and erratic
    start()
    together()
result.setdefault("seconds", time.perf_counter() - t0)
result["peak_mib"] = status("VmHWM") - base
print(json.dumps(result))
"""


REPEAT = 3  # the machine may be shared: every figure is the best of this many runs


def run(job: str, env: dict[str, str] | None = None, **args) -> dict:
    best: dict | None = None
    for _ in range(REPEAT):
        out = subprocess.run(
            [sys.executable, "-c", CHILD, job, json.dumps(args)],
            check=True,
            capture_output=True,
            text=True,
            env=env,
        ).stdout
        result = json.loads(out.strip().splitlines()[-1])
        if best is None or result["seconds"] < best["seconds"]:
            best = result
    assert best is not None
    return best


def single_threaded() -> dict[str, str]:
    return dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=32)
    n_files = parser.parse_args().files

    import sonivex as sx

    print(
        f"load average at start: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
        f"{os.getloadavg()[2]:.2f} on {os.cpu_count()} cores"
    )
    with tempfile.TemporaryDirectory(dir=os.path.dirname(__file__)) as tmp:
        paths = []
        for i in range(n_files):
            header = sx.Header(
                nlines=ROWS // 64, cols=64, scanlen=COLS, sample_rate_mhz=250.0, resolution_um=25.0
            )
            labels = sx.Labels((np.arange(ROWS) % 7 == 0).astype(np.int8), ["healthy", "defect"])
            path = os.path.join(tmp, f"scan{i:02d}.h5sam")
            sx.Scan(synthetic_ascans(ROWS, COLS, seed=i), header, labels=labels).save(path)
            paths.append(path)
        dataset = os.path.join(tmp, "pooled.h5samd")
        sx.convert(paths, dataset)
        x_mib = n_files * ROWS * COLS * 4 / 2**20
        samples_mb = n_files * ROWS * COLS / 1e6
        print(
            f"dataset: {n_files} scans of {ROWS} x {COLS} int8 -> X {n_files * ROWS} x {COLS} "
            f"float32 = {x_mib:.0f} MiB ({os.path.getsize(dataset) / 2**20:.0f} MiB on disk)"
        )

        # 1. Lazy batches.
        batch, shuffled_rows = 1024, 16 * 1024
        ours = run("lazy_batches", dataset=dataset, batch=batch, shuffled_rows=shuffled_rows)
        theirs = run("h5py_batches", dataset=dataset, batch=batch, shuffled_rows=shuffled_rows)
        print(
            f"\n1. batches of {batch} rows of X ({x_mib:.0f} MiB): MB/s delivered, peak RSS growth"
        )
        print(f"{'':<36}{'sonivex MB/s':>13}{'h5py MB/s':>11}{'ratio':>8}")
        for kind, what in (
            ("in_order", "every row, in file order"),
            ("shuffled", f"{shuffled_rows} rows in random order"),
        ):
            a = ours[kind][1] / ours[kind][0] / 1e6
            b = theirs[kind][1] / theirs[kind][0] / 1e6
            print(f"{what:<36}{a:>13.1f}{b:>11.1f}{a / b:>7.2f}x")
        print(
            f"peak RSS growth: sonivex {ours['peak_mib']:.1f} MiB, h5py {theirs['peak_mib']:.1f} MiB"
        )

        # 2. preprocess_file.
        ours = run("preprocess_file", dataset=dataset, output=os.path.join(tmp, "bp1.h5samd"))
        theirs = run(
            "load_preprocess_save", dataset=dataset, output=os.path.join(tmp, "bp2.h5samd")
        )
        print(f"\n2. band-pass of X ({x_mib:.0f} MiB) file to file")
        print(f"{'':<36}{'wall s':>8}{'peak RSS growth MiB':>21}")
        for name, r in (("preprocess_file", ours), ("open + preprocess + save", theirs)):
            print(f"{name:<36}{r['seconds']:>8.2f}{r['peak_mib']:>21.1f}")
        print(
            f"time ratio {theirs['seconds'] / ours['seconds']:.2f}x, "
            f"memory ratio {theirs['peak_mib'] / ours['peak_mib']:.1f}x"
        )

        # 3. Conversion on Dask.
        out = os.path.join(tmp, "c.h5samd")
        native = run("converter", inputs=paths, output=out)
        one = run("dask_convert", inputs=paths, output=out, workers=1)
        two = run("dask_convert", inputs=paths, output=out, workers=2)
        by_hand = run("dask_h5py", inputs=paths, output=out, workers=2)
        cores = os.cpu_count() or 1
        print(f"\n3. converting {n_files} scans ({samples_mb:.0f} MB of samples) to one .h5samd")
        print(f"{'':<40}{'wall s':>8}{'MB/s':>8}{'cores':>7}{'MB/s/core':>11}")
        rows = (
            ("single-process converter", native, cores),
            ("sonivex.dask.convert, 1 worker", one, 1),
            ("sonivex.dask.convert, 2 workers", two, 2),
            ("dask + h5py by hand, 2 workers", by_hand, 2),
        )
        for name, r, used in rows:
            rate = samples_mb / r["seconds"]
            print(f"{name:<40}{r['seconds']:>8.2f}{rate:>8.1f}{used:>7}{rate / used:>11.1f}")
        print(
            f"2 workers / 1 worker: {one['seconds'] / two['seconds']:.2f}x; "
            f"per core, 2 workers / converter: "
            f"{(native['seconds'] * cores) / (two['seconds'] * 2):.2f}; "
            f"sonivex.dask / by hand: {by_hand['seconds'] / two['seconds']:.2f}x"
        )

        # 4. Threads.
        print("\n4. map_rows(bandpass) over X on the threaded scheduler (OMP_NUM_THREADS=1)")
        for source, in_memory in (("read_dataset (file)", False), ("X in memory", True)):
            one = run(
                "map_rows", single_threaded(), dataset=dataset, threads=1, in_memory=in_memory
            )
            two = run(
                "map_rows", single_threaded(), dataset=dataset, threads=2, in_memory=in_memory
            )
            print(
                f"{source:<22} 1 thread {one['seconds']:.2f} s, 2 threads "
                f"{two['seconds']:.2f} s: {one['seconds'] / two['seconds']:.2f}x"
            )
        cores_now = run("cores", single_threaded())
        print(
            f"control: the same NumPy work alone {cores_now['seconds']:.2f} s, in two processes "
            f"at once {cores_now['two']:.2f} s ({cores_now['two'] / cores_now['seconds']:.2f}x: "
            f"1.0 when two cores are free, 2.0 when only one is)"
        )
        rows_bp = 64 * 1024
        a = run("threads_bp", single_threaded(), dataset=dataset, threads=1, rows=rows_bp)
        b = run("threads_bp", single_threaded(), dataset=dataset, threads=2, rows=rows_bp)
        print(
            f"bandpass of {rows_bp} rows: one thread {a['seconds']:.2f} s, two threads at once "
            f"{b['seconds']:.2f} s ({b['seconds'] / a['seconds']:.2f}x the time of one)"
        )
    print(
        f"\nload average at end: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
        f"{os.getloadavg()[2]:.2f}"
    )


if __name__ == "__main__":
    main()
