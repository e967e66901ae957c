"""One operation of the module with a single allocation failing.

`_testcapi.set_nomemory(K, K + 1)` makes the allocation numbered K (counted
from the call, every domain) fail, and only that one. A worker process,
run as

    python _helpers_nomemory.py ROOT OP:K [OP:K ...]

with ROOT holding the package made by `make_package`, imports numpy and the
package (never the extension), then forks once per OP:K. Each fork runs
OP with allocation K failing, then, with memory back, uses the module as a
caller would and checks what it gets, and prints one JSON line (see `run`).
The worker prints one JSON line per job, in order, with the fork's exit
status ("status": 0, a signal as -N, or the exit code) and its stderr.

Forking before the extension is imported keeps every first import a first
import in its process, and every fork starts from the same state, so a K
found in a sweep is the K of a rerun with that job alone:

    gdb -batch -ex 'set follow-fork-mode child' -ex run -ex bt \\
        --args python _helpers_nomemory.py ROOT import:107

Operations: "import" (first import), "reload" (importlib.reload),
"construct" (ZelvakClient(config)), "postprocess" (a batch that succeeds),
"postprocess-fails" (a batch whose second item lacks "landmarks").
"""

import gc
import importlib
import json
import os
import shutil
import signal
import sys
import tempfile
import traceback

PACKAGE = "nomem_pkg"
NAME = PACKAGE + ".ZelvakClient"
OPERATIONS = ("import", "reload", "construct", "postprocess", "postprocess-fails")
MARK = "@@NOMEMORY@@"
# Allocations made right after the operation, to see whether the failing one
# was still to come.
PROBE = 4096
# A fork that hangs is ended by SIGALRM and shows up as killed by it.
FORK_SECONDS = 60

BASECLIENT_SOURCE = """\
class BaseClient:
    def __init__(self, config):
        self.config = config
"""


def make_package(root, extension):
    """ROOT/PACKAGE with an empty __init__, BaseClient.py and a copy of the extension."""
    pkg = os.path.join(root, PACKAGE)
    os.makedirs(pkg, exist_ok=True)
    with open(os.path.join(pkg, "__init__.py"), "w"):
        pass
    with open(os.path.join(pkg, "BaseClient.py"), "w") as f:
        f.write(BASECLIENT_SOURCE)
    shutil.copy2(extension, os.path.join(pkg, os.path.basename(extension)))
    return root


def child_env():
    """Environment for workers: this one (sanitizer settings included), a
    fixed hash seed so that a K means the same allocation in every worker."""
    env = dict(os.environ)
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["OPENBLAS_NUM_THREADS"] = "1"
    env.pop("PYTHONPATH", None)
    return env


# --------------------------------------------------------------------------
# Inside a fork

def make_batch(failing=False):
    """Two items, three detections each: plain lists, then numpy arrays."""
    import numpy as np
    lists = {"num_detections": 3,
             "bboxes": [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]],
             "scores": [0.25, 0.5, 0.75],
             "landmarks": [[k] * 10 for k in range(3)]}
    arrays = {"num_detections": np.int64(3),
              "bboxes": np.arange(12, dtype=np.float64).reshape(3, 4),
              "scores": np.array([0.1, 0.2, 0.3]),
              "landmarks": np.arange(30, dtype=np.float64).reshape(3, 10)}
    if failing:
        del arrays["landmarks"]
    return [lists, arrays]


EXPECTED = [
    [[[1, 2, 4, 6], 0.25, 0, [0] * 10],
     [[5, 6, 12, 14], 0.5, 0, [1] * 10],
     [[9, 10, 20, 22], 0.75, 0, [2] * 10]],
    [[[0.0, 1.0, 2.0, 4.0], 0.1, 0, [float(k) for k in range(0, 10)]],
     [[4.0, 5.0, 10.0, 12.0], 0.2, 0, [float(k) for k in range(10, 20)]],
     [[8.0, 9.0, 18.0, 20.0], 0.3, 0, [float(k) for k in range(20, 30)]]],
]


def check_result(result):
    """None when `result` is what the batch of make_batch() gives, else why not."""
    import numpy as np
    if not isinstance(result, np.ndarray) or result.dtype != object or result.shape != (2, 3, 4):
        return f"unexpected result {type(result).__name__} {getattr(result, 'shape', None)}"
    got = [[[np.asarray(row[0]).tolist(), float(row[1]), row[2], np.asarray(row[3]).tolist()]
            for row in item] for item in result.tolist()]
    if got != EXPECTED:
        return f"unexpected rows {got!r}"
    return None


def chain(exc):
    """[(type name, message)] of an exception and its causes and contexts."""
    out, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        out.append((type(exc).__name__, str(exc)[:200]))
        exc = exc.__cause__ or exc.__context__
    return out


def use_normally(leftover):
    """With memory back: import (again, if the operation was a first import
    that failed), construct, post-process, fail, reload, and all once more.
    Returns the first thing that went wrong, or None.

    `leftover`: a failed first import left the module in sys.modules. The
    import system does that when one of its own steps after the init
    function fails, and then the module's __file__ is the shared object's
    until a reload."""
    mod = importlib.import_module(NAME)
    for round_ in ("after the operation", "after a reload"):
        source = os.path.join(os.path.dirname(mod.__spec__.origin), "ZelvakClient.py")
        if not (leftover and round_ == "after the operation") and (
                mod.__file__ != source or mod.__spec__.origin != source):
            return f"{round_}: __file__ {mod.__file__!r}, origin {mod.__spec__.origin!r}"
        config = {"round": round_}
        client = mod.ZelvakClient(config)
        if client.config is not config or type(client) is not mod.ZelvakClient:
            return f"{round_}: constructor did not reach BaseClient"
        problem = check_result(client.postprocess_batch(make_batch()))
        if problem:
            return f"{round_}: {problem}"
        try:
            client.postprocess_batch(make_batch(failing=True))
        except KeyError as exc:
            tb = exc.__traceback__
            while tb is not None and tb.tb_frame.f_code.co_filename != source:
                tb = tb.tb_next
            if tb is None or tb.tb_lineno != 17 or tb.tb_frame.f_locals.get("b") != 1:
                return f"{round_}: failing batch has no module entry at line 17 with b == 1"
            del tb, exc
        else:
            return f"{round_}: failing batch did not raise KeyError"
        if round_ == "after the operation":
            mod = importlib.reload(mod)
    gc.collect()
    return None


def init_left_entry(error):
    """True when the init function failed and left its module in sys.modules.

    The import system keeps the module itself when a step of its own fails
    after the init function returned: the step that stores the module
    (with __file__ then naming the shared object) or a later one (with a
    traceback that ends elsewhere). An exception that came out of
    _imp.create_dynamic with the module's own __file__ still in place came
    from the init function."""
    import _imp
    left = sys.modules.get(NAME)
    if left is None:
        return False
    innermost = None
    tb = error.__traceback__
    while tb is not None:
        if not tb.tb_frame.f_code.co_filename.endswith("ZelvakClient.py"):
            innermost = tb.tb_frame
        tb = tb.tb_next
    from_init = (innermost is not None
                 and innermost.f_code.co_name == "_call_with_frames_removed"
                 and innermost.f_locals.get("f") is _imp.create_dynamic)
    return from_init and str(getattr(left, "__file__", "")).endswith("ZelvakClient.py")


def run(op, k):
    """One job in this (forked) process; returns the report:
    "raised": the operation's exception chain [(type, message)] or None,
    "beyond": the failing allocation came only after the operation,
    "result": what was wrong with a successful operation's result,
    "after": what went wrong when the module was used afterwards."""
    import _testcapi
    set_nomemory, remove = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    report = {"op": op, "k": k}

    if op == "import":
        call, args = importlib.import_module, (NAME,)
    else:
        mod = importlib.import_module(NAME)
        if op == "reload":
            call, args = importlib.reload, (mod,)
        elif op == "construct":
            config = {"name": "nomemory"}
            call, args = mod.ZelvakClient, (config,)
        else:
            client = mod.ZelvakClient({})
            call = client.postprocess_batch
            args = (make_batch(failing=op == "postprocess-fails"),)
    probe = range(PROBE)
    value = error = None
    gc.collect()

    set_nomemory(k, k + 1)
    try:
        value = call(*args)
    except BaseException as exc:
        error = exc
    # When the operation made K allocations or fewer, the failing one comes
    # here (up to PROBE allocations later): the operation never saw it. This
    # is how a sweep knows that it went past the operation.
    try:
        for _ in probe:
            object()
    except MemoryError:
        beyond = True
    else:
        beyond = False
    remove()

    report["beyond"] = beyond
    report["raised"] = chain(error) if error is not None else None
    problem = None
    if error is not None:
        traceback.print_exception(type(error), error, error.__traceback__)
        if op == "import":
            report["left_in_sys_modules"] = NAME in sys.modules
            report["init_left_entry"] = init_left_entry(error)
    elif op == "postprocess":
        problem = check_result(value)
    elif op == "construct" and (value.config is not config or type(value) is not mod.ZelvakClient):
        problem = "constructor did not reach BaseClient"
    elif op == "postprocess-fails":
        problem = "failing batch did not raise"
    if problem:
        report["result"] = problem
    del value, error

    try:
        report["after"] = use_normally(report.get("left_in_sys_modules", False))
    except BaseException as exc:
        traceback.print_exc()
        report["after"] = f"raised {chain(exc)}"
    return report


def fork_job(op, k):
    """Runs one job in a fork; the worker's record of it."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.dup2(out.fileno(), 1)
                os.dup2(err.fileno(), 2)
                signal.alarm(FORK_SECONDS)
                line = MARK + json.dumps(run(op, k)) + "\n"
                os.write(1, line.encode())
            except BaseException:
                traceback.print_exc()
                code = 70
            finally:
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        out.seek(0)
        err.seek(0)
        text, errors = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    record = {"op": op, "k": k, "status": (-os.WTERMSIG(status) if os.WIFSIGNALED(status)
                                           else os.WEXITSTATUS(status))}
    for line in text.splitlines():
        if line.startswith(MARK):
            record.update(json.loads(line[len(MARK):]))
    record["stderr"] = errors[-3000:]
    return record


# What the interpreter itself raises for some failed allocations.
INTERPRETER_ERRORS = {("RuntimeError", "can't allocate lock")}


def fault(record):
    """Why a worker's record is a fault, or None."""
    op = record["op"]
    if record["status"] != 0:
        return f"exit status {record['status']}"
    if "after" not in record:
        return "no report"
    raised = record["raised"]
    if raised:
        if any(name == "SystemError" for name, _ in raised):
            return f"SystemError: {raised}"
        expected = {"MemoryError"} | ({"KeyError"} if op == "postprocess-fails" else set())
        if not any(name in expected or (name, text) in INTERPRETER_ERRORS
                   for name, text in raised):
            return f"unexpected exception {raised}"
    if record.get("init_left_entry"):
        return "the failed init function left its module in sys.modules"
    if record.get("result"):
        return record["result"]
    if record["after"]:
        return f"afterwards: {record['after']}"
    return None


def sweep(root, jobs, workers, python=sys.executable):
    """Runs [(op, k)] over `workers` worker processes at once; their records
    in job order. A worker that dies leaves records naming its status."""
    import subprocess
    import concurrent.futures
    shares = [jobs[w::workers] for w in range(workers)]
    shares = [share for share in shares if share]

    def work(share):
        proc = subprocess.run(
            [python, os.path.abspath(__file__), root] + [f"{op}:{k}" for op, k in share],
            env=child_env(), capture_output=True, text=True)
        records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        for op, k in share[len(records):]:
            records.append({"op": op, "k": k, "status": f"worker ended ({proc.returncode})",
                            "stderr": proc.stderr[-3000:]})
        return records

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(shares) or 1) as pool:
        done = list(pool.map(work, shares))
    by_job = {}
    for share, records in zip(shares, done):
        for job, record in zip(share, records):
            by_job[job] = record
    return [by_job[job] for job in jobs]


def main(argv):
    root, jobs = argv[0], argv[1:]
    sys.path.insert(0, root)
    import faulthandler
    import numpy  # noqa: F401  (imported once, before any fork)
    importlib.import_module(PACKAGE + ".BaseClient")
    if NAME in sys.modules:
        raise SystemExit("the extension must not be imported before the forks")
    faulthandler.enable()
    # What exists now is never collected in a fork: its collections then
    # leave the parent's pages unwritten, which keeps forks cheap.
    gc.freeze()
    for job in jobs:
        op, k = job.rsplit(":", 1)
        record = fork_job(op, int(k))
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
