"""Download a pinned source distribution with pip, verify it, extract one header.

pip prepares metadata for every sdist it downloads. The sdist used here builds
with meson-python, whose metadata step would compile the whole package, so pip
is pointed at a tiny stand-in backend that copies the sdist's own PKG-INFO.
Nothing of the package is built or imported.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import tarfile
import tempfile
import textwrap

STAND_IN_BACKEND = textwrap.dedent(
    """
    import os

    def get_requires_for_build_wheel(config_settings=None):
        return []

    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        with open("PKG-INFO", encoding="utf-8") as f:
            meta = f.read()
        fields = dict(line.split(": ", 1) for line in meta.splitlines()
                      if line.startswith(("Name: ", "Version: ")))
        name = f"{fields['Name']}-{fields['Version']}.dist-info"
        os.makedirs(os.path.join(metadata_directory, name), exist_ok=True)
        with open(os.path.join(metadata_directory, name, "METADATA"), "w", encoding="utf-8") as f:
            f.write(meta)
        return name

    def build_wheel(*args, **kwargs):
        raise RuntimeError("this stand-in backend only reads metadata")
    """
)


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--requirement", required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--sha256", required=True)
    ap.add_argument("--member", required=True)
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        shim = os.path.join(tmp, "shim")
        os.makedirs(shim)
        with open(os.path.join(shim, "mesonpy.py"), "w", encoding="utf-8") as f:
            f.write(STAND_IN_BACKEND)
        env = dict(os.environ)
        env["PYTHONPATH"] = shim
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        # Running inside an outer pip build: its build tracker must not leak in.
        env.pop("PIP_BUILD_TRACKER", None)
        cmd = [
            sys.executable,
            "-m",
            "pip",
            "download",
            "--quiet",
            "--no-deps",
            "--no-binary",
            ":all:",
            "--no-build-isolation",
            "-d",
            tmp,
            args.requirement,
        ]
        if subprocess.run(cmd, env=env).returncode != 0:
            print(f"pip could not download {args.requirement}", file=sys.stderr)
            return 1
        archive = os.path.join(tmp, args.file)
        actual = sha256_of(archive)
        if actual != args.sha256:
            print(
                f"sha256 mismatch for {args.file}: got {actual}, expected {args.sha256}",
                file=sys.stderr,
            )
            return 1
        with tarfile.open(archive, "r:gz") as tar:
            member = tar.getmember(args.member)
            data = tar.extractfile(member).read()
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    partial = args.output + ".part"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
