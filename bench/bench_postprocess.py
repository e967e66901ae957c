"""postprocess_batch: the extension against the same method in plain Python.

Run with `.venv/bin/python bench/bench_postprocess.py`. Both run under this
interpreter on the same batches. Boxes are edited in place, so every call gets
freshly built inputs, made outside the timed region. Each figure is the time
of one call (averaged over a block of calls), the best and the median of
several blocks; the ratio is python / module, so above 1 means the extension
is faster. numpy.array(results, dtype=object) is part of both.

A third table times numpy.array(results, dtype=object) alone, on the results
the method returns, and sets it against the two: its share of each call, and
the ratio the extension would reach if everything else in it took no time.
"""

import gc
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy

import zelvak.ZelvakClient as mod


# The plain-Python twin of the class, kept beside the tests; it reads `np` as
# a global at every call, like the module does.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import model_client  # noqa: E402

PyZelvakClient = model_client.ZelvakClient


def list_template(items, dets, rng):
    out = []
    for _ in range(items):
        boxes = rng.random((dets, 4)).tolist()
        out.append({"num_detections": dets, "bboxes": boxes,
                    "scores": rng.random(dets).tolist(),
                    "landmarks": rng.random((dets, 10)).tolist()})
    return out


def numpy_template(items, dets, rng):
    return [{"num_detections": dets,
             "bboxes": rng.random((dets, 4), dtype=numpy.float32),
             "scores": rng.random(dets, dtype=numpy.float32),
             "landmarks": rng.random((dets, 10), dtype=numpy.float32)}
            for _ in range(items)]


def fresh(template):
    """A batch like the template whose boxes are new; only boxes get written."""
    out = []
    for item in template:
        boxes = item["bboxes"]
        boxes = boxes.copy() if isinstance(boxes, numpy.ndarray) else [list(b) for b in boxes]
        out.append(dict(item, bboxes=boxes))
    return out


def per_call(client, template, calls):
    batches = [fresh(template) for _ in range(calls)]
    gc.collect()
    call = client.postprocess_batch
    start = time.perf_counter()
    for batch in batches:
        call(batch)
    return (time.perf_counter() - start) / calls


def measure(template, calls, blocks):
    ext, py = mod.ZelvakClient({}), PyZelvakClient({})
    ext_times, py_times = [], []
    per_call(ext, template, 1)
    per_call(py, template, 1)
    for k in range(blocks):
        # Alternate which goes first so neither always runs on a warmer cache.
        order = [(ext, ext_times), (py, py_times)]
        for client, times in (order if k % 2 == 0 else order[::-1]):
            times.append(per_call(client, template, calls))
    return ext_times, py_times


class IdentityNumpy:
    @staticmethod
    def array(results, dtype):
        return results


def array_alone(template, calls, blocks):
    """Per-call time of numpy.array(results, dtype=object) on ready results."""
    model_client.np = IdentityNumpy()
    try:
        client = PyZelvakClient({})
        results = [client.postprocess_batch(fresh(template)) for _ in range(calls)]
    finally:
        model_client.np = numpy
    array, times = numpy.array, []
    for _ in range(blocks):
        gc.collect()
        start = time.perf_counter()
        for r in results:
            array(r, dtype=object)
        times.append((time.perf_counter() - start) / calls)
    return times


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.2f} us"
    return f"{seconds * 1e3:9.3f} ms"


def main():
    rng = numpy.random.default_rng(12345)
    cases = [("empty", [], 20000)]
    for items, dets, calls in ((1, 10, 2000), (32, 100, 20), (8, 2000, 10)):
        cases.append((f"lists {items} x {dets}", list_template(items, dets, rng), calls))
        cases.append((f"numpy {items} x {dets}", numpy_template(items, dets, rng), calls))
    blocks = 7

    print(f"python {platform.python_version()} ({sys.executable}), numpy {numpy.__version__}")
    print(f"extension {mod.__name__} from {mod.__spec__.loader!r}; gc enabled; "
          f"{blocks} blocks per case, best / median of per-call times")
    bests = table("with numpy.array", cases, blocks)
    array_table(cases, blocks, bests)
    stub = IdentityNumpy()
    mod.np = stub
    model_client.np = stub
    try:
        table("numpy.array stubbed out (loops only)", cases, blocks)
    finally:
        mod.np = numpy
        model_client.np = numpy


def array_table(cases, blocks, bests):
    print()
    print("numpy.array(results, dtype=object) alone (best times; ceiling = python / numpy.array)")
    print(f"{'case':<20} {'numpy.array':>13} {'of module':>10} {'of python':>10} {'ceiling':>8}")
    for name, template, calls in cases:
        am = min(array_alone(template, calls, blocks))
        em, pm = bests[name]
        print(f"{name:<20} {fmt(am):>13} {am / em:10.0%} {am / pm:10.0%} {pm / am:8.2f}",
              flush=True)


def table(title, cases, blocks):
    """Prints one table; returns {case: (module best, python best)}."""
    bests = {}
    print()
    print(title)
    print(f"{'case':<20} {'module best':>13} {'python best':>13} {'ratio':>6}"
          f" {'module med':>13} {'python med':>13} {'ratio':>6}")
    for name, template, calls in cases:
        ext_times, py_times = measure(template, calls, blocks)
        eb, pb = min(ext_times), min(py_times)
        em, pm = statistics.median(ext_times), statistics.median(py_times)
        print(f"{name:<20} {fmt(eb):>13} {fmt(pb):>13} {pb / eb:6.2f}"
              f" {fmt(em):>13} {fmt(pm):>13} {pm / em:6.2f}", flush=True)
        bests[name] = (eb, pb)
    return bests


if __name__ == "__main__":
    main()
