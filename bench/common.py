"""Shared helpers of the benchmark scripts: realistic synthetic A-scans and timing."""

from __future__ import annotations

import os
import statistics
import time

import numpy as np


def synthetic_ascans(
    rows: int, cols: int, seed: int = 7, samplerate_mhz: float = 250.0
) -> np.ndarray:
    """int8 A-scans: front- and back-wall echoes and a defect echo as Gaussian-modulated
    pulses with per-position depth variation and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float64)
    f0 = 25.0 / samplerate_mhz  # 25 MHz transducer, cycles per sample
    out = np.empty((rows, cols), dtype=np.float64)
    front = 0.12 * cols + rng.normal(0, 2.0, rows)
    back = 0.70 * cols + rng.normal(0, 4.0, rows)
    defect = rng.random(rows) < 0.1
    for start in range(0, rows, 4096):
        sl = slice(start, min(rows, start + 4096))
        tt = t[None, :]
        sig = (
            100
            * np.exp(-(((tt - front[sl, None]) / 6.0) ** 2))
            * np.cos(2 * np.pi * f0 * (tt - front[sl, None]))
        )
        sig += (
            60
            * np.exp(-(((tt - back[sl, None]) / 8.0) ** 2))
            * np.cos(2 * np.pi * f0 * (tt - back[sl, None]))
        )
        d = (
            defect[sl, None]
            * 45
            * np.exp(-(((tt - 0.4 * cols) / 6.0) ** 2))
            * np.cos(2 * np.pi * f0 * tt)
        )
        out[sl] = sig + d + rng.normal(0, 3.0, (sl.stop - sl.start, cols))
    return np.clip(np.round(out), -128, 127).astype(np.int8)


def interleaved_times(
    fns, budget: float = 2.0, min_reps: int = 5, max_reps: int = 25, pause: float = 0.0, before=None
) -> list[list[float]]:
    """Wall times of each function, the functions called in turn (a, b, c, a, b, c, ...).

    This is how a pipeline runs: every call finds the caches and the allocator in the
    state the other calls left them, so neither side is timed warm in a tight loop.
    One untimed round first; then rounds until `min_reps` and `budget` seconds
    (or `max_reps`) are reached. With `pause`, every call follows that many seconds
    of sleep (a notebook, or a loop that waits for data); `before[i]`, when given
    and not None, runs untimed before every call of fns[i] (and before its pause)."""
    before = before or [None] * len(fns)
    for hook, fn in zip(before, fns, strict=True):
        if hook:
            hook()
        fn()
    times: list[list[float]] = [[] for _ in fns]
    start = time.perf_counter()
    while len(times[0]) < max_reps and (
        len(times[0]) < min_reps or time.perf_counter() - start < budget
    ):
        for i, fn in enumerate(fns):
            if before[i]:
                before[i]()
            if pause:
                time.sleep(pause)
            t0 = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t0)
    return times


def interleaved_medians(
    fns, budget: float = 2.0, min_reps: int = 5, max_reps: int = 25, pause: float = 0.0, before=None
) -> list[float]:
    """The median of each function's interleaved_times."""
    return [
        statistics.median(t)
        for t in interleaved_times(fns, budget, min_reps, max_reps, pause, before)
    ]


def thread_rotation(
    module,
    reference,
    copy=None,
    budget: float = 2.0,
    pause: float = 0.0,
    min_reps: int = 5,
    max_reps: int = 25,
) -> dict[str, float]:
    """Medians of one kernel at the default thread count and on one thread, next to its
    reference (and a copy), in one rotation that treats both counts alike: reference,
    module at the default count, copy, reference, module on one thread, copy. Each
    module call follows its reference (and finds the caches as the reference left
    them); the count changes untimed before each reference, so the default count's
    workers sleep by the time the module runs, as after any other work."""
    import _sonivex

    def default() -> None:
        _sonivex._set_num_threads(0)

    def single() -> None:
        _sonivex._set_num_threads(1)

    half = [reference, module] + ([copy] if copy else [])
    hooks = [None] * (len(half) - 1)
    try:
        times = interleaved_times(
            half + half, budget, min_reps, max_reps, pause, [default, *hooks, single, *hooks]
        )
    finally:
        _sonivex._set_num_threads(0)
    k = len(half)
    out = {
        "reference": statistics.median(times[0] + times[k]),
        "default": statistics.median(times[1]),
        "single": statistics.median(times[k + 1]),
    }
    if copy:
        out["copy"] = statistics.median(times[2] + times[k + 2])
    return out


def cpu_busy(seconds: float = 1.0) -> str:
    """How busy the CPUs this process may run on were over `seconds` (from /proc/stat):
    other work on them shows up in every multi-threaded figure."""
    cpus = sorted(os.sched_getaffinity(0))

    def sample() -> dict[int, tuple[int, int]]:
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu" and int(name[3:]) in cpus:
                    values = list(map(int, fields))
                    out[int(name[3:])] = (sum(values), values[3] + values[4])
        return out

    a = sample()
    time.sleep(seconds)
    b = sample()
    busy = [
        f"{c}: {1 - (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]):.0%}" for c in cpus if c in a
    ]
    return "busy before the run, CPU " + ", ".join(busy)


def wake_up_latency(idle_s: float = 0.01, reps: int = 15) -> str:
    """Median time of a tiny row-parallel call (64 x 1024 normalize) made after the
    process sat idle for `idle_s` seconds, next to the same call made straight after
    another. An idle worker sleeps; waking it can take milliseconds on a virtual
    machine whose other CPU is halted. The caller does not wait for it (it starts on
    the blocks itself), so the second figure should stay close to the first; what is
    left is the CPU's own return from idle (caches, clock)."""
    import numpy as np

    import _sonivex

    x = np.ones((64, 1024), np.float32)
    norm = _sonivex.preprocessing.normalize
    norm(x)
    back_to_back, after_idle = [], []
    for _ in range(reps):
        t0 = time.perf_counter()
        norm(x)
        back_to_back.append(time.perf_counter() - t0)
        time.sleep(idle_s)
        t0 = time.perf_counter()
        norm(x)
        after_idle.append(time.perf_counter() - t0)
    return (
        f"a 64 x 1024 normalize takes {statistics.median(back_to_back) * 1e3:.2f} ms back to back, "
        f"{statistics.median(after_idle) * 1e3:.2f} ms after {idle_s * 1e3:.0f} ms idle"
    )


def machine_load() -> str:
    """The load averages, to be printed with every table, and the CPUs this process may use."""
    one, five, fifteen = os.getloadavg()
    cpus = sorted(os.sched_getaffinity(0))
    pinned = "" if len(cpus) == os.cpu_count() else f", pinned to CPUs {','.join(map(str, cpus))}"
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs{pinned}"


# The goals the thread-count tables check (see the README's benchmark figures).
COMPUTE_SPEEDUP = 1.6  # compute-bound kernels, default threads over one thread (on two CPUs)
COPY_SHARE = 0.60  # memory-bound kernels, bandwidth as a share of a copy's
REFERENCE_DEFAULT, REFERENCE_SINGLE = 3.0, 2.0
NOISE = 0.9  # "not slower at default threads than on one", beyond noise


def print_thread_table(title: str, rows: list[dict], ref_name: str) -> None:
    """One line per kernel: its medians at the default thread count and on one
    thread, the reference's, the copy's share where the kernel is memory-bound,
    and the goals it misses. Each row: name, times (thread_rotation's dict),
    kind ("compute", "memory" or both, as a set), nbytes (bytes moved, memory-bound
    kernels) and copy_bytes (bytes the copy moves)."""
    from _sonivex import _num_threads

    print(f"\n{title}  [default: {_num_threads()} threads]")
    head = (
        f"{'kernel':<28}{'default ms':>11}{'1 thr ms':>9}{'1/dflt':>7}{ref_name + ' ms':>10}"
        f"{'ref/dflt':>9}{'ref/1':>7}{'copy ms':>8}{'of copy':>8}  misses"
    )
    print(head)
    print("-" * len(head))
    for r in rows:
        t = r["times"]
        d, s, ref = t["default"], t["single"], t["reference"]
        misses = []
        if s / d < NOISE:
            misses.append("slower at default")
        if "compute" in r["kind"] and s / d < COMPUTE_SPEEDUP:
            misses.append(f"<{COMPUTE_SPEEDUP}x threads")
        if ref / d < REFERENCE_DEFAULT:
            misses.append(f"<{REFERENCE_DEFAULT:.0f}x ref")
        if ref / s < REFERENCE_SINGLE:
            misses.append(f"<{REFERENCE_SINGLE:.0f}x ref on 1")
        line = (
            f"{r['name']:<28}{d * 1e3:>11.2f}{s * 1e3:>9.2f}{s / d:>6.2f}x{ref * 1e3:>10.2f}"
            f"{ref / d:>8.2f}x{ref / s:>6.2f}x"
        )
        if "copy" in t:
            line += f"{t['copy'] * 1e3:>8.2f}"
            if r.get("nbytes"):
                share = (r["nbytes"] / d) / (r["copy_bytes"] / t["copy"])
                line += f"{share:>8.0%}"
                if "memory" in r["kind"] and share < COPY_SHARE:
                    misses.append(f"<{COPY_SHARE:.0%} of copy")
            else:
                line += f"{'':>8}"
        else:
            line += f"{'':>16}"
        print(f"{line}  {', '.join(misses)}", flush=True)


# Thread counts of the scaling tables (those above the CPUs this process may use are left out,
# the CPU count itself is added).
SCALING_COUNTS = (1, 2, 4, 8, 15)
SCALING_EFFICIENCY = 0.65  # compute-bound kernels, parallel efficiency at the largest count
SCALING_COPY_SHARE = 0.60  # memory-bound kernels, bandwidth as a share of the runtime's copy


def scaling_counts() -> list[int]:
    cpus = len(os.sched_getaffinity(0))
    return sorted({k for k in SCALING_COUNTS if k <= cpus} | {cpus})


def _timed_calls(fn, reps: int, before=None) -> float:
    """Median of `reps` timed calls of fn, each after `before` (untimed) when given."""
    times = []
    for _ in range(reps):
        if before:
            before()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def scaling_rows(cases, copy, budget: float = 1.0, counts=None) -> list[dict]:
    """Each case at every thread count, tight (calls back to back) and interleaved (each
    call straight after its reference, as a pipeline or notebook alternates them).

    `cases`: (name, module call, reference call, bytes moved or None, kind) as in the
    thread tables; `copy`: a whole-matrix copy through the module's own runtime (gate
    over whole rows), timed at every count too, after the same reference in the
    interleaved variant, so that a memory-bound kernel is set against the bandwidth
    the runtime itself gets on this machine at that moment."""
    import _sonivex

    counts = counts or scaling_counts()
    rows = []
    try:
        for name, mod, ref, nbytes, kind in cases:
            t0 = time.perf_counter()
            ref()
            ref_s = time.perf_counter() - t0
            mod()
            t0 = time.perf_counter()
            mod()
            mod_s = time.perf_counter() - t0
            tight_reps = int(min(25, max(5, budget / len(counts) / 2 / max(mod_s, 1e-6))))
            inter_reps = int(min(15, max(3, budget / len(counts) / 2 / max(ref_s + mod_s, 1e-6))))
            row = dict(name=name, kind=kind, nbytes=nbytes, tight={}, inter={}, copy={})
            for k in counts:
                _sonivex._set_num_threads(k)
                mod()
                row["tight"][k] = _timed_calls(mod, tight_reps)
                row["inter"][k] = _timed_calls(mod, inter_reps, ref)
                if nbytes and "memory" in kind:
                    row["copy"][k] = (
                        _timed_calls(copy[0], tight_reps),
                        _timed_calls(copy[0], inter_reps, ref),
                    )
            rows.append(row)
            print_scaling_row(row, counts, copy[1])
    finally:
        _sonivex._set_num_threads(0)
    return rows


def print_scaling_head(title: str, counts=None) -> None:
    counts = counts or scaling_counts()
    print(f"\n{title}; {machine_load()}")
    print(
        "   ms per call at each thread count (tight: back to back / inter: after its reference); "
        "eff = t(1) / (k t(k)) at the largest count; 'of copy' = the kernel's bandwidth over the "
        f"runtime's own copy of the matrix on {counts[-1]} threads"
    )
    head = f"{'kernel':<24}{'mode':>6}" + "".join(f"{f'{k} thr':>8}" for k in counts)
    head += f"{'eff':>6}{'of copy':>8}  misses"
    print(head)
    print("-" * len(head))


def print_scaling_row(row: dict, counts, copy_bytes: int) -> None:
    top = counts[-1]
    for mode, label in (("tight", "tight"), ("inter", "inter")):
        t = row[mode]
        line = f"{row['name'] if mode == 'tight' else '':<24}{label:>6}"
        line += "".join(f"{t[k] * 1e3:>8.2f}" for k in counts)
        eff = t[1] / (top * t[top])
        line += f"{eff:>6.2f}"
        misses = []
        if row["copy"]:
            copy_s = row["copy"][top][0 if mode == "tight" else 1]
            share = (row["nbytes"] / t[top]) / (copy_bytes / copy_s)
            line += f"{share:>8.0%}"
            if share < SCALING_COPY_SHARE:
                misses.append(f"<{SCALING_COPY_SHARE:.0%} of copy")
        else:
            line += f"{'':>8}"
            if "compute" in row["kind"] and eff < SCALING_EFFICIENCY:
                misses.append(f"eff <{SCALING_EFFICIENCY}")
        if t[1] < NOISE * t[top]:
            misses.append(f"slower on {top} than on 1")
        print(f"{line}  {', '.join(misses)}", flush=True)
