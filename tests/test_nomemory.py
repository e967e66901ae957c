"""Allocation failures: each allocation of an operation failing in turn.

For every index K in a range per operation, a fresh fork runs the operation
with allocation K (counted from `_testcapi.set_nomemory`) failing, and only
that one (tests/_helpers_nomemory.py). The operation must succeed or raise
the failing step's exception; with memory back, the module must import,
construct, post-process, fail as it should and reload. A crash, a
SystemError, an exception that hides the MemoryError, a wrong result or a
failure afterwards is a fault.

The ranges cover every allocation of each operation with a margin; the last
indices of a range must lie past the operation, so an operation that grows
makes the coverage test fail instead of going partly unswept. The wider sweep
is scripts/nomemory-sweep.py.
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import _helpers_nomemory as nomem  # noqa: E402

# Indices 0..n-1 per operation. Measured counts of allocations (numpy 2.0):
# first import 406, reload 104, constructor 7, batch 79, failing batch 15.
RANGES = {
    "import": 450,
    "reload": 150,
    "construct": 40,
    "postprocess": 130,
    "postprocess-fails": 50,
}
# This many indices at the end of each range must be past the operation.
TAIL = 10


@pytest.fixture(scope="module")
def records(tmp_path_factory, extension_path):
    """{operation: [record per K]} for the whole sweep, run over all cores."""
    root = nomem.make_package(str(tmp_path_factory.mktemp("nomemory")), str(extension_path))
    jobs = [(op, k) for op, n in RANGES.items() for k in range(n)]
    found = nomem.sweep(root, jobs, workers=len(os.sched_getaffinity(0)))
    by_op = {op: [] for op in RANGES}
    for record in found:
        by_op[record["op"]].append(record)
    return by_op


@pytest.mark.parametrize("op", list(RANGES))
def test_each_allocation_failing(records, op):
    faults = [(r, nomem.fault(r)) for r in records[op]]
    faults = [(r, why) for r, why in faults if why]
    if faults:
        first = faults[0][0]
        listing = "\n".join(f"  K={r['k']}: {why}" for r, why in faults)
        pytest.fail(f"{op}: {len(faults)} faults\n{listing}\n"
                    f"stderr of K={first['k']}:\n{first.get('stderr', '')}")


@pytest.mark.parametrize("op", list(RANGES))
def test_sweep_covers_the_operation(records, op):
    found = records[op]
    # Allocation 0 is the operation's (it sees the failure), the tail is not.
    assert found[0].get("beyond") is False and found[0].get("raised"), found[0]
    tail = [r["k"] for r in found[-TAIL:] if not r.get("beyond")]
    assert not tail, f"{op} still allocates at K={tail}: widen its range"
