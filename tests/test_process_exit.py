"""Interpreter exit while daemon threads are inside the module.

At exit the interpreter ends every daemon thread that waits for the GIL by
pthread_exit. The forced unwind goes through the module's frames as well, and
whatever it runs there runs without the GIL, while the main thread is
finalising; a reference released then can free objects under the main
thread's feet. The module's frames must let the unwind pass without touching
interpreter objects, so the process exits as it would without the module: 0,
nothing on stderr.

Each shape runs several times in fresh processes, all at once. The workers
reach a rendezvous from inside a call (a hook the module calls), and only
then does the main thread return, so the workers are known to be in the
module when the exit begins.

The children inherit this environment (LD_PRELOAD and the sanitizer options of
scripts/test-sanitize.sh included) and use the installed module: nothing here
depends on a first import.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

# Runs per shape; ZELVAK_EXIT_RUNS lengthens the test.
RUNS = int(os.environ.get("ZELVAK_EXIT_RUNS", "6"))
TIMEOUT = 120  # a bound on waiting, not a measurement
REACHED = "main thread returns"

PRELUDE = f"""\
import sys, threading
import numpy as np
from zelvak.ZelvakClient import ZelvakClient

def main_returns(rendezvous):
    # Main leaves only once every worker has been seen inside a call.
    try:
        rendezvous.wait(timeout=60)
    except threading.BrokenBarrierError:
        sys.exit(3)
    print({REACHED!r}, flush=True)

class Count:
    # A detection count whose __index__ (called by the module) meets main once.
    def __init__(self, n, rendezvous):
        self.n, self.rendezvous, self.met = n, rendezvous, set()

    def __index__(self):
        me = threading.get_ident()
        if me not in self.met:
            self.met.add(me)
            self.rendezvous.wait()
        return self.n

def start(target, nthreads):
    for _ in range(nthreads):
        threading.Thread(target=target, daemon=True).start()
"""

SHAPES = {
    # One worker on a numpy batch big enough that the call is mostly in the
    # detection loop, and its result list large when the unwind comes.
    "numpy batch": """
        n = 20000
        rendezvous = threading.Barrier(2)
        count = Count(n, rendezvous)
        batch = [{"num_detections": count, "bboxes": np.ones((n, 4)),
                  "scores": np.ones(n), "landmarks": np.ones((n, 10))}
                 for _ in range(2)]
        client = ZelvakClient({})

        def work():
            while True:
                client.postprocess_batch(batch)

        start(work, 1)
        main_returns(rendezvous)
    """,
    # Several workers on list batches, handing the GIL over at the module's
    # back edges all the time.
    "list batches": """
        sys.setswitchinterval(1e-6)
        nthreads, n = 4, 2000
        rendezvous = threading.Barrier(nthreads + 1)
        client = ZelvakClient({})

        def work():
            count = Count(n, rendezvous)
            batch = [{"num_detections": count,
                      "bboxes": [[1.0, 2.0, 3.0, 4.0] for _ in range(n)],
                      "scores": [0.5] * n,
                      "landmarks": [[0.0] * 10 for _ in range(n)]}
                     for _ in range(2)]
            while True:
                client.postprocess_batch(batch)

        start(work, nthreads)
        main_returns(rendezvous)
    """,
    # Workers inside Python code called by the module: an item output whose
    # __getitem__ is a Python method that keeps the interpreter busy.
    "item __getitem__": """
        nthreads, n = 4, 50
        rendezvous = threading.Barrier(nthreads + 1)
        met = set()

        class Output:
            def __init__(self, data):
                self.data = data

            def __getitem__(self, key):
                me = threading.get_ident()
                if me not in met:
                    met.add(me)
                    rendezvous.wait()
                total = 0
                for k in range(2000):
                    total += k
                return self.data[key]

        client = ZelvakClient({})

        def work():
            batch = [Output({"num_detections": n,
                             "bboxes": [[1, 2, 3, 4] for _ in range(n)],
                             "scores": [0.5] * n,
                             "landmarks": [[0] * 10 for _ in range(n)]})
                     for _ in range(4)]
            while True:
                client.postprocess_batch(batch)

        start(work, nthreads)
        main_returns(rendezvous)
    """,
    # Workers inside the base class's Python __init__, called by the
    # constructor's super().__init__(config).
    "BaseClient.__init__": """
        import zelvak.BaseClient
        nthreads = 4
        rendezvous = threading.Barrier(nthreads + 1)
        met = set()

        def busy_init(self, config):
            me = threading.get_ident()
            if me not in met:
                met.add(me)
                rendezvous.wait()
            self.config = config
            self.table = [[k] * 4 for k in range(200)]
            total = 0
            for row in self.table:
                total += sum(row)
            self.total = total

        zelvak.BaseClient.BaseClient.__init__ = busy_init

        def work():
            config = {"name": "exit"}
            while True:
                ZelvakClient(config)

        start(work, nthreads)
        main_returns(rendezvous)
    """,
}


def run_child(source):
    """One child on the installed module, with this process's environment."""
    try:
        proc = subprocess.run([sys.executable, "-c", source], env=dict(os.environ),
                              capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as exc:
        return ("timeout", exc.stdout or "", exc.stderr or "")
    return (proc.returncode, proc.stdout, proc.stderr)


@pytest.fixture(scope="module")
def outcomes():
    """Every run of every shape, started together: {shape: [(rc, out, err)]}."""
    jobs = [(shape, PRELUDE + textwrap.dedent(body))
            for shape, body in SHAPES.items() for _ in range(RUNS)]
    workers = min(len(jobs), 2 * (os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(lambda job: run_child(job[1]), jobs))
    collected = {shape: [] for shape in SHAPES}
    for (shape, _), result in zip(jobs, results):
        collected[shape].append(result)
    return collected


@pytest.mark.parametrize("shape", list(SHAPES))
def test_exit_with_daemon_threads_inside(outcomes, shape):
    runs = outcomes[shape]
    bad = [r for r in runs if r[0] != 0 or r[2] != "" or REACHED not in r[1]]
    if bad:
        rc, out, err = bad[0]
        pytest.fail(f"{len(bad)} of {len(runs)} runs went wrong; exit codes "
                    f"{[r[0] for r in runs]}\nfirst one (exit {rc}):\n"
                    f"--- stdout ---\n{out}\n--- stderr ---\n{err[-4000:]}")
