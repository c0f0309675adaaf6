"""Every dispatched row kernel on every SIMD path this build and CPU offer, saved to an
.npz (keys "<path>/<case>"). Run by test_simd_dispatch.py in a child process per
thread count (OMP_NUM_THREADS):  python simd_workload.py OUT.npz"""

import sys

import numpy as np

import _sonivex as sx

P, U = sx.preprocessing, sx.utils


def matrices():
    rng = np.random.default_rng(16)
    out = {
        # Row lengths off every block size and lane count; enough rows for several threads.
        "wide": rng.normal(0.0, 30.0, (50, 1000)).astype(np.float32),
        "odd": rng.normal(0.0, 1.0, (37, 257)).astype(np.float32),
        "short": rng.normal(0.0, 1.0, (11, 9)).astype(np.float32),
        # Many blocks per thread, taken in whatever order the threads get to them.
        "tall": rng.normal(0.0, 10.0, (700, 40)).astype(np.float32),
    }
    special = rng.normal(0.0, 1.0, (20, 300)).astype(np.float32)
    special[0, 5] = np.nan
    special[1, 7] = np.inf
    special[2, :] = -0.0
    special[3, :] = 7.0
    special[4, 9] = -np.inf
    special[5, ::3] = np.nan
    special[6] *= 1e30
    special[7] *= 1e-40  # subnormal samples
    out["special"] = special
    return out


def cases(x):
    n = x.shape[1]
    yield "lp", lambda: P.lp(x, 40e6, 200e6)
    yield "bp", lambda: P.bp(x, 15e6, 40e6, 200e6)
    yield "detrend", lambda: P.detrend(x)
    yield "envelope", lambda: P.envelope(x)
    yield "kurt", lambda: U.kurt(x)
    for mode in ("max", "zscore", "minmax"):
        yield f"normalize_{mode}", lambda m=mode: P.normalize(x, m)
    for w in (1, 2, 9, 32, 33):
        yield f"moving_average_{w}", lambda w=w: P.moving_average(x, w)
    for w, p in ((5, 2), (11, 3), (31, 3), (6, 2)):
        if w <= n:
            yield f"savgol_{w}_{p}", lambda w=w, p=p: P.savgol(x, w, p)
    for k in (3, 5, 7, 9, 11):
        yield f"medfilt_{k}", lambda k=k: P.medfilt(x, k)


def scan_cases():
    rng = np.random.default_rng(61)
    data = rng.integers(-128, 128, (40, 1000)).astype(np.int8)
    header = sx.SAMHeader(
        scanspline=8, nlines=5, scanlen=1000, samplerate=250.0, tzero=0, resolution=25.0
    )
    scan = sx.SAMScan.from_data(data, header)
    for nperseg, noverlap in ((256, 128), (100, 37)):
        yield f"stft_{nperseg}", lambda a=nperseg, b=noverlap: scan._compute_stft(a, b)[2]
        yield f"psd_{nperseg}", lambda a=nperseg, b=noverlap: scan.psd(a, b)[1]
        yield (
            f"spectrogram_{nperseg}",
            lambda a=nperseg, b=noverlap: scan.power_spectrogram(a, b)[2],
        )
    for q in (2, 3, 4):
        yield f"decimate_{q}", lambda q=q: np.array(scan._downsampled(q, "decimate").data)


GATE_KINDS = ["peak", "absmax", "max", "min", "power", "tof", "polarity", "crossing", "found"]


def gate_cases():
    rng = np.random.default_rng(24)
    # Rows of every loudness (some never reach the interface threshold), lengths off
    # every register width, -128 and 127 in places.
    data = (rng.normal(0, 1, (300, 333)) * rng.uniform(2, 90, (300, 1))).clip(-128, 127)
    data = data.astype(np.int8)
    data[::7, 100] = -128
    data[::11, 50] = 127
    g = sx.gates
    windows = [(40.0, 2900.0), (100.0, 260.0), (260.0, 420.0)]
    yield "cscans_fixed", lambda: g._cscans(data, 30.0, 100.0, windows, GATE_KINDS, threshold=20.5)
    for polarity in ("absolute", "positive", "negative"):
        for edge in ("crossing", "peak"):
            follow = (60.0, polarity, edge, 200.0, 2500.0)
            yield (
                f"cscans_{polarity}_{edge}",
                lambda f=follow: g._cscans(
                    data,
                    30.0,
                    100.0,
                    [(-150.0, 40.0), (40.0, 700.0)],
                    GATE_KINDS + ["interface"],
                    follow=f,
                    threshold=33.0,
                ),
            )
    freqs = np.array([0.0, 3e6, 12.5e6, 31.25e6, 50e6])
    yield "frequency_fixed", lambda: [g._frequency_cscan(data, 30.0, 100.0, 200.0, 1700.0, freqs)]
    yield (
        "frequency_follow",
        lambda: [
            g._frequency_cscan(
                data,
                30.0,
                100.0,
                -300.0,
                1000.0,
                freqs,
                (60.0, "absolute", "peak", float("nan"), float("nan")),
            )
        ],
    )


def main(out_path):
    results = {}
    for path in sx._simd_paths():
        sx._set_simd_path(path)
        assert sx._simd_path() == path
        for name, x in matrices().items():
            for case, fn in cases(x):
                results[f"{path}/{name}/{case}"] = fn()
        for case, fn in scan_cases():
            results[f"{path}/scan/{case}"] = fn()
        for case, fn in gate_cases():
            for k, image in enumerate(fn()):
                results[f"{path}/gates/{case}_{k}"] = image
    np.savez(out_path, **results)


if __name__ == "__main__":
    main(sys.argv[1])
