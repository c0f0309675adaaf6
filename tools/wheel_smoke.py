"""Smoke test of an installed sonivex wheel (run by `./run wheel --check`).

Usage: python wheel_smoke.py SONAME[,SONAME...]

The argument lists the libraries a wheel may take from the system under its
manylinux policy. The test works through everything that needs a library from
outside that policy (HDF5, linked into the module, and the bundled libdeflate:
a .h5sam write, eager and deferred reads, a conversion to .h5samd; pocketfft:
spectra) and filters over many rows on the module's threads, checks the
results, then lists every shared object the process mapped since just before
the import: each must be a file of the installed sonivex wheel, of the
interpreter or another installed package, or one of the allowed system
libraries. It also runs the wheel's `sonivex` script, which without the cli
extra must say in one line how to install it. Exits 1 otherwise.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import sysconfig
import tempfile


def mapped_objects() -> set[str]:
    found = set()
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and ".so" in os.path.basename(fields[5].strip()):
                found.add(fields[5].strip())
    return found


def exercise() -> None:
    import numpy as np

    import _sonivex as sx

    rng = np.random.default_rng(7)
    nlines, cols, scanlen, samplerate = 16, 32, 512, 100.0
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = sx.SAMHeader(
        scanspline=cols,
        nlines=nlines,
        scanlen=scanlen,
        samplerate=samplerate,
        tzero=0,
        resolution=10.0,
    )
    labels = sx.SAMLabels((np.arange(nlines * cols) % 2).astype(np.int8), ["healthy", "void"])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "part.h5sam")
        sx.io.write_h5sam(path, data, header, labels)
        eager = sx.SAMScan(path)
        deferred = sx.SAMScan(path, mmap=True)
        deferred.load()
        assert np.array_equal(eager.data, data) and np.array_equal(deferred.data, data)
        assert eager.header == header

        pooled = sx.SAMDataset.convert_from_paths([path], os.path.join(tmp, "pooled.h5samd"))
        again = sx.SAMDataset.load(os.path.join(tmp, "pooled.h5samd"))
        assert np.array_equal(again.X, data.astype(np.float32))
        assert np.array_equal(pooled.X, again.X)

    filtered = sx.preprocessing.bp(data.astype(np.float32), 5.0, 20.0, samplerate)
    assert filtered.shape == data.shape and np.isfinite(filtered).all()
    one_row = sx.preprocessing.bp(data[:1].astype(np.float32), 5.0, 20.0, samplerate)
    assert np.array_equal(one_row[0], filtered[0]), "rows differ between thread counts"

    # A 12.5 Hz tone sampled at 100 Hz peaks in bin 12.5 / (100 / 512) = 64.
    tone = np.sin(2 * np.pi * 12.5 * np.arange(scanlen) / samplerate).astype(np.float32)
    magnitude, freqs = sx.utils.fft_spec(tone, d=1.0 / samplerate)
    assert int(np.argmax(magnitude)) == 64 and abs(freqs[64] - 12.5) < 1e-9
    assert np.allclose(magnitude, np.abs(np.fft.rfft(tone.astype(np.float64))), atol=1e-3)
    freqs, psd = eager.psd(nperseg=128, noverlap=64)
    assert psd.shape == (nlines * cols, 65) and np.isfinite(psd).all()


def command_line() -> None:
    """The `sonivex` script next to the interpreter: the install hint without the cli extra."""
    script = os.path.join(os.path.dirname(sys.executable), "sonivex")
    if not os.path.exists(script):
        return  # a wheel from before the command line
    done = subprocess.run([script, "--version"], capture_output=True, text=True)
    if importlib.util.find_spec("click") is None:
        assert done.returncode == 1 and done.stdout == "", done
        assert done.stderr.strip() == (
            'sonivex: the command line needs the cli extra: python -m pip install "sonivex[cli]"'
        ), done.stderr
    else:
        assert done.returncode == 0 and done.stdout.startswith("sonivex, version"), done


def origin_of(path: str, wheel_files: set[str], allowed: set[str]) -> str | None:
    """Where a mapped object comes from; None when it may not be loaded."""
    real = os.path.realpath(path)
    if real in wheel_files:
        return "wheel"
    site = os.path.realpath(sysconfig.get_paths()["platlib"]) + os.sep
    if real.startswith(site):
        return "another installed package"
    own = [sysconfig.get_paths()["stdlib"], sysconfig.get_paths()["platstdlib"]]
    if any(real.startswith(os.path.realpath(d) + os.sep) for d in own) or (
        os.path.basename(real).startswith("libpython")
    ):
        return "the interpreter"
    if os.path.basename(path) in allowed:
        return "system, allowed by the policy"
    return None


def main() -> int:
    allowed = set(filter(None, sys.argv[1].split(","))) if len(sys.argv) > 1 else set()
    from importlib import metadata

    # What the test itself uses, loaded before the snapshot.
    import numpy.fft
    import numpy.random  # noqa: F401

    wheel_files = {os.path.realpath(f.locate()) for f in metadata.files("sonivex") or []}
    before = mapped_objects()
    import _sonivex

    # The public package, where the wheel carries one.
    try:
        import sonivex  # noqa: F401
    except ModuleNotFoundError as error:
        if error.name != "sonivex":
            raise
    exercise()
    loaded = sorted(mapped_objects() - before)

    command_line()
    print(f"_sonivex from {_sonivex.__file__}")
    print("shared objects mapped by importing and exercising it:")
    outside = []
    for path in loaded:
        origin = origin_of(path, wheel_files, allowed)
        if origin is None:
            origin = "OUTSIDE THE WHEEL AND THE POLICY"
            outside.append(path)
        print(f"  {path}  [{origin}]")
    if outside:
        print(f"FAILED: {len(outside)} shared object(s) came from outside the wheel")
        return 1
    print("smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
