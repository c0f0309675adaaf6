"""The row kernels exist once per instruction set (baseline, AVX2 on x86-64 CPUs that
have it, NEON on AArch64) and must give bit-identical results on every path and for
every thread count, more threads than CPUs included."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _sonivex as sx

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env(**extra):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **extra)


def run_workload(tmp_path, threads):
    out = tmp_path / f"threads{threads}.npz"
    child = subprocess.run(
        [sys.executable, os.path.join(HERE, "simd_workload.py"), str(out)],
        capture_output=True,
        text=True,
        timeout=600,
        env=child_env(OMP_NUM_THREADS=str(threads)),
    )
    assert child.returncode == 0, child.stderr
    with np.load(out) as f:
        return {k: f[k] for k in f.files}


def test_every_path_and_thread_count_gives_the_baseline_bits(tmp_path):
    reference = None
    for threads in (1, 2, 3, 5, 15):
        results = run_workload(tmp_path, threads)
        paths = sorted({k.split("/", 1)[0] for k in results})
        assert "baseline" in paths
        if reference is None:
            reference = {
                k.split("/", 1)[1]: v for k, v in results.items() if k.startswith("baseline/")
            }
            assert len(reference) > 80
        for key, value in results.items():
            path, case = key.split("/", 1)
            want = reference[case]
            assert value.dtype == want.dtype and value.shape == want.shape, (path, threads, case)
            assert value.tobytes() == want.tobytes(), (
                f"{case} differs on {path} with {threads} threads"
            )


def test_paths_report_and_switch():
    paths = sx._simd_paths()
    assert paths[0] == "baseline" and len(set(paths)) == len(paths)
    if os.uname().machine in ("x86_64", "AMD64") and "avx2" in open("/proc/cpuinfo").read():
        assert "avx2" in paths
    before = sx._simd_path()
    assert before == paths[-1] or os.environ.get("SONIVEX_SIMD")
    try:
        for p in paths:
            sx._set_simd_path(p)
            assert sx._simd_path() == p
        sx._set_simd_path("auto")
        assert sx._simd_path() == paths[-1]
        with pytest.raises(ValueError, match="'sse9' is not available.*available: baseline"):
            sx._set_simd_path("sse9")
        assert sx._simd_path() == paths[-1]
    finally:
        sx._set_simd_path(before)


@pytest.mark.parametrize("value, expected", [("baseline", "baseline"), ("auto", None), ("", None)])
def test_environment_variable_picks_the_path(value, expected):
    child = subprocess.run(
        [sys.executable, "-c", "import _sonivex as s; print(s._simd_path(), s._simd_paths()[-1])"],
        capture_output=True,
        text=True,
        timeout=60,
        env=child_env(SONIVEX_SIMD=value),
    )
    assert child.returncode == 0, child.stderr
    chosen, widest = child.stdout.split()
    assert chosen == (expected or widest)


def test_unknown_path_in_the_environment_fails_the_import():
    child = subprocess.run(
        [sys.executable, "-c", "import _sonivex"],
        capture_output=True,
        text=True,
        timeout=60,
        env=child_env(SONIVEX_SIMD="avx9000"),
    )
    assert child.returncode != 0
    assert "SIMD path 'avx9000' is not available" in child.stderr
