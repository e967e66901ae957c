#!/usr/bin/env python3
"""Allocation-failure sweep of ZelvakClient, wider than the test suite's.

Usage:
    .venv/bin/python scripts/nomemory-sweep.py [--max N] [--ops OP,...] [--jobs N] [--backtraces]

For each operation (import, reload, construct, postprocess, postprocess-fails)
and every K below --max (default 3000), a fresh fork runs the operation with
allocation K failing (_testcapi.set_nomemory(K, K + 1)), then uses the module
normally and checks it (tests/_helpers_nomemory.py). Prints one summary line
per operation, then one line per fault; exits 1 if anything faulted.

It runs the ZelvakClient installed in the interpreter that runs it. For the
sanitizer build, run it with .venv-sanitize/bin/python in the environment
that scripts/test-sanitize.sh sets (LD_PRELOAD, PYTHONMALLOC, *SAN_OPTIONS);
the workers inherit it. --backtraces reruns each crash alone under gdb and
prints the crashing thread's backtrace (a K is the same allocation in a rerun).
"""

import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import _helpers_nomemory as nomem  # noqa: E402


def installed_extension():
    spec = importlib.util.find_spec("zelvak")
    if spec is None or not spec.submodule_search_locations:
        sys.exit("nomemory-sweep: zelvak is not installed in this interpreter")
    name = "ZelvakClient" + importlib.machinery.EXTENSION_SUFFIXES[0]
    for location in spec.submodule_search_locations:
        path = Path(location, name)
        if path.is_file():
            return str(path)
    sys.exit(f"nomemory-sweep: no {name} in {spec.submodule_search_locations}")


def ranges(ks):
    """'3-6, 9' for [3, 4, 5, 6, 9]."""
    out, start, prev = [], None, None
    for k in ks + [None]:
        if start is not None and k == prev + 1:
            prev = k
            continue
        if start is not None:
            out.append(f"{start}" if start == prev else f"{start}-{prev}")
        start = prev = k
    return ", ".join(out)


def backtrace(root, op, k):
    if not shutil.which("gdb"):
        return "    (gdb not found)"
    proc = subprocess.run(
        ["gdb", "-q", "-batch", "-ex", "set follow-fork-mode child", "-ex", "run",
         "-ex", "bt 12", "--args", sys.executable, nomem.__file__, root, f"{op}:{k}"],
        env=nomem.child_env(), capture_output=True, text=True, timeout=600)
    lines = proc.stdout.splitlines()
    hit = [i for i, line in enumerate(lines) if "received signal" in line]
    if not hit:
        return "    (no signal under gdb)"
    keep = [lines[hit[0]]] + [line for line in lines[hit[0]:] if line.startswith("#")]
    return "\n".join("    " + line for line in keep)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max", type=int, default=3000, help="indices 0..MAX-1 (default 3000)")
    parser.add_argument("--ops", default=",".join(nomem.OPERATIONS),
                        help="comma-separated operations (default: all)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="worker processes (default: one per core)")
    parser.add_argument("--backtraces", action="store_true", help="gdb backtrace of each crash")
    args = parser.parse_args()
    ops = [op for op in args.ops.split(",") if op]
    unknown = [op for op in ops if op not in nomem.OPERATIONS]
    if unknown:
        parser.error(f"unknown operations {unknown}; known: {', '.join(nomem.OPERATIONS)}")

    with tempfile.TemporaryDirectory(prefix="nomemory-") as root:
        nomem.make_package(root, installed_extension())
        jobs = [(op, k) for op in ops for k in range(args.max)]
        records = nomem.sweep(root, jobs, args.jobs)
        faulty = 0
        details = []
        for op in ops:
            found = [r for r in records if r["op"] == op]
            beyond = [r["k"] for r in found if r.get("beyond")]
            raised = sum(1 for r in found if r.get("raised"))
            left = sum(1 for r in found if r.get("left_in_sys_modules"))
            faults = [(r, nomem.fault(r)) for r in found]
            faults = [(r, why) for r, why in faults if why]
            faulty += len(faults)
            made = f"{min(beyond)} allocations" if beyond else f"more than {args.max} allocations"
            note = f", {left} failed imports kept in sys.modules" if op == "import" else ""
            print(f"{op}: {len(found)} indices, the operation makes {made}, {raised} raised{note}, "
                  f"{len(faults)} faults" + (f" (K {ranges([r['k'] for r, _ in faults])})"
                                             if faults else ""))
            for r, why in faults:
                details.append((r, why))
        for r, why in details:
            print(f"  {r['op']} K={r['k']}: {why}")
            if args.backtraces and isinstance(r["status"], int) and r["status"] < 0:
                print(backtrace(root, r["op"], r["k"]))
    sys.exit(1 if faulty else 0)


if __name__ == "__main__":
    main()
