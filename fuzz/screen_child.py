"""The screening process of fuzz_readers.py: reads length-prefixed files on stdin
and answers one byte each, b"1" when the HDF5 bundled with h5py reads every
attribute and dataset of the file (datasets up to 64 MiB), b"0" otherwise."""

import io
import sys

import h5py


def main():
    def visit(obj, depth):
        for name in obj.attrs:
            obj.attrs[name]
        if isinstance(obj, h5py.Dataset):
            if obj.size * obj.dtype.itemsize <= 1 << 26:
                obj[()]
        elif depth < 4:
            for name in obj:
                visit(obj[name], depth + 1)

    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while header := stdin.read(8):
        raw = stdin.read(int.from_bytes(header, "little"))
        try:
            with h5py.File(io.BytesIO(raw), "r") as f:
                visit(f, 0)
            verdict = b"1"
        except Exception:
            verdict = b"0"
        stdout.write(verdict)
        stdout.flush()


if __name__ == "__main__":
    main()
