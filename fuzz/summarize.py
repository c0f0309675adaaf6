"""Summary of a `./run fuzz` campaign: executions per reader and findings grouped
by their kind and the first frame outside the C runtime and the sanitizers,
with the library it lies in (libhdf5, the module, ...).

    python fuzz/summarize.py build/fuzz
"""

from __future__ import annotations

import collections
import json
import os
import re
import sys

RUNTIME = re.compile(
    r"libsanitizer|/libc\.so|sysdeps/|libFuzzer|libfuzzer\.so|__interceptor_|"
    r"__sanitizer|AlarmCallback|PrintStackTrace"
)
FRAME = re.compile(
    r"^\s+#\d+ 0x[0-9a-f]+ in (\S+)(?: \(([^)+]+)[^)]*\)| (\S+))?|^\s+#\d+ 0x[0-9a-f]+\s+\(([^)+]+)"
)


def first_frame(lines):
    for line in lines:
        if not line.strip():
            break
        m = FRAME.match(line)
        if not m or RUNTIME.search(line):
            continue
        function = m.group(1) if m.group(1) and m.group(1) != "(" else "?"
        where = m.group(2) or m.group(3) or m.group(4) or ""
        return function, os.path.basename(where.split(":")[0])
    return "?", "?"


def main(out):
    findings = collections.Counter()
    for name in sorted(os.listdir(os.path.join(out, "logs"))):
        with open(os.path.join(out, "logs", name), errors="replace") as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            m = re.search(
                r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer): ([\w-]+)", line
            )
            if m or "Uncaught Python exception" in line:
                kind = f"{m.group(1)}: {m.group(2)}" if m else "uncaught Python exception"
                findings[(kind,) + first_frame(lines[i + 1 : i + 60])] += 1
                break
    with open(os.path.join(out, "stats.json")) as f:
        stats = json.load(f)
    print(f"fuzzed {stats['seconds'] / 60:.1f} min")
    print(f"{'reader':<15}{'executions':>12}{'screened':>10}{'results':>10}{'errors':>10}")
    for kind, c in stats["kinds"].items():
        print(f"{kind:<15}{c['runs']:>12}{c['screened']:>10}{c['results']:>10}{c['errors']:>10}")
    total = sum(c["runs"] for c in stats["kinds"].values())
    print(f"{'total':<15}{total:>12}")
    print(f"\nfindings: {sum(findings.values())}")
    for (kind, function, where), n in findings.most_common():
        print(f"{n:>5}  {kind:<40} {function} ({where})")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/fuzz")
