"""Leak soak for ZelvakClient, meant to run in a fresh interpreter.

`main()` imports the extension, runs every case of `build_cases()` in turn and
prints one JSON line with, per case, the growth of each measured quantity in
every measured round. The parent test decides what counts as a leak
(`leak_verdict`), so the rules live in one place and are shared with the
controls that deliberately leak.

Each round is a fixed number of calls between two measurements. A measurement
runs the collector twice and clears the type attribute cache, then reads:

- `blocks`: sys.getallocatedblocks(), which also sees objects the collector
  does not track (ints, floats, strings, untracked containers);
- `traced`: the bytes tracemalloc holds as traced;
- `gc_objects`: len(gc.get_objects());
- `ref:<name>`: sys.getrefcount() of every input of the case and of the
  module-level objects each call goes through.

Readings are stored in a preallocated array.array so that keeping them does
not itself allocate objects between measurements.
"""

import array
import ctypes
import gc
import importlib
import json
import os
import sys
import tracemalloc
import types

MODULE = "zelvak.ZelvakClient"

# Measured rounds and calls per round; the defaults keep the suite quick, the
# variables allow a long run.
ROUNDS = int(os.environ.get("ZELVAK_SOAK_ROUNDS", "5"))
CALLS = int(os.environ.get("ZELVAK_SOAK_CALLS", "200"))
WARMUP = int(os.environ.get("ZELVAK_SOAK_WARMUP", "100"))

MARK = "@@SOAK@@"


# --------------------------------------------------------------------------
# Verdict (used by the parent test as well)

# Allowed growth over all measured rounds together, per quantity. A leak of
# one object per call grows every quantity by at least CALLS per round, so
# these are far below what any per-call leak produces.
ALLOWANCE = {
    # Reference counts are exact: nothing in the loop keeps an input or a
    # module object, so any change at all is a leak.
    "ref": 0,
    # The measurement itself runs in the same interpreter; a couple of
    # objects can appear once when a free list or a cache is refilled.
    "gc_objects": 2,
    # tracemalloc also sees the allocator's own reuse patterns (dict and list
    # over-allocation, numpy's small caches); a single leaked 16-byte block
    # per call already adds 3 KiB a round at the default 200 calls.
    "traced": 4096,
}


def leak_verdict(deltas):
    """Map each quantity to a reason string when its deltas show a leak.

    `deltas` maps a quantity name to its per-round growth. A quantity leaks
    when it grew in every measured round (the rule that separates a leak from
    allocator noise for getallocatedblocks), or when its total growth exceeds
    its allowance (blocks have none: only steady growth counts there).
    """
    found = {}
    for name, series in deltas.items():
        if not series:
            continue
        if all(d > 0 for d in series):
            found[name] = f"grew in every round: {series}"
            continue
        kind = "ref" if name.startswith("ref:") else name
        allowance = ALLOWANCE.get(kind)
        if allowance is not None and sum(series) > allowance:
            found[name] = f"grew by {sum(series)} (allowance {allowance}): {series}"
    return found


# --------------------------------------------------------------------------
# Inputs

def item_lists(n, seed=0.0):
    """An item output made of plain lists, with float boxes.

    Floats keep the size of the boxes' values fixed however often a box is
    edited (x2 grows by x at every call, but stays one float object).
    """
    return {
        "num_detections": n,
        "bboxes": [[seed + 1.5 + i, 2.5, 3.0, 4.0] for i in range(n)],
        "scores": [0.25 + i for i in range(n)],
        "landmarks": [[float(i), 1.0, 2.0] for i in range(n)],
    }


def item_numpy(np, n, rows=None):
    rows = n if rows is None else rows
    return {
        "num_detections": np.int64(n),
        "bboxes": np.arange(rows * 4, dtype=np.float64).reshape(rows, 4),
        "scores": np.linspace(0.0, 1.0, rows),
        "landmarks": np.zeros((rows, 5, 2)),
    }


def contents(obj, path="raw", depth=3):
    """(path, object) for obj and the objects it holds, for watching counts.

    ints, strings and None are left out: small ints and interned strings are
    shared with the rest of the interpreter (the measurement's own indices
    among them), so their counts move for reasons of their own.
    """
    if isinstance(obj, (int, str, type(None))):
        return []
    out = [(path, obj)]
    if depth and isinstance(obj, dict):
        for key, value in obj.items():
            out.extend(contents(value, f"{path}[{key!r}]", depth - 1))
    elif depth and isinstance(obj, (list, tuple)):
        for k, value in enumerate(obj):
            out.extend(contents(value, f"{path}[{k}]", depth - 1))
    return out


class Unsized:
    """Subscriptable but without a length."""

    def __getitem__(self, key):
        raise AssertionError("must not be subscripted")


# --------------------------------------------------------------------------
# Cases

class Case:
    """One path of the class, called CALLS times per round.

    `call` performs one call and drops whatever it raises; `expect` is the
    exception type (or None) and `line` the line of the module's traceback
    entry (None: the failure must add no entry of the module, as binding
    errors do). `setup`/`teardown` swap module attributes for the case.
    """

    def __init__(self, name, fn, watch, expect=None, line=None,
                 setup=None, teardown=None):
        self.name = name
        self.fn = fn
        self.call = _dropping(fn, expect)
        self.watch = watch
        self.expect = expect
        self.line = line
        self.setup = setup
        self.teardown = teardown


def _dropping(fn, exc_type):
    # The exception is dropped inside the except clause: a held traceback
    # would keep the failed call's frame, and with it the inputs, alive.
    if exc_type is None:
        return fn

    def call():
        try:
            fn()
        except exc_type:
            pass
    return call


def build_cases(mod, np):
    Client = mod.ZelvakClient
    client = Client({"name": "soak"})
    cases = []

    def add(name, fn, inputs, expect=None, line=None, **kw):
        cases.append(Case(name, fn, inputs, expect, line, **kw))

    # -- constructor
    config = {"threshold": 0.5}
    add("ctor ok", lambda: Client(config), [("config", config)])

    class ReadOnlyConfig(Client):
        # BaseClient.__init__ stores self.config; a read-only property makes
        # that store, and so the base constructor, raise.
        config = property(lambda self: None)

    add("ctor base raises", lambda: ReadOnlyConfig(config),
        [("config", config), ("subclass", ReadOnlyConfig)], AttributeError, 8)

    # super() gets the class alone; calling __init__ on the unbound super
    # object with the config fails.
    add("ctor self None", lambda: Client.__init__(None, config), [("config", config)],
        TypeError, 8)

    # A constructor that runs while another one of the class is active: the
    # frame kept for reuse is busy, so the inner call makes its own.
    class Nesting(mod.BaseClient):
        def __init__(self, config):
            if config is outer_config:
                Client(config["inner"])
            super().__init__(config)

    class Nested(Client, Nesting):
        pass

    outer_config = {"inner": {"level": "inner"}}
    add("ctor nested", lambda: Nested(outer_config),
        [("config", outer_config), ("inner config", outer_config["inner"])])

    init_binding = [
        ("ctor no args", lambda: Client()),
        ("ctor too many", lambda: Client(config, config)),
        ("ctor unknown kw", lambda: Client(cfg=config)),
        ("ctor multiple values", lambda: Client.__init__(client, config, config=config)),
        ("ctor non-str kw", lambda: Client.__init__(client, config, **{1: config})),
    ]
    for name, fn in init_binding:
        add(name, fn, [("config", config), ("client", client)], TypeError, None)

    # -- postprocess_batch, success
    raw_lists = [item_lists(3), item_lists(3, 10.0)]
    add("pp lists", lambda: client.postprocess_batch(raw_lists), contents(raw_lists))

    raw_ragged = [item_lists(2), item_lists(0), item_lists(4)]
    add("pp lists ragged", lambda: client.postprocess_batch(raw_ragged),
        contents(raw_ragged))

    raw_np = [item_numpy(np, 3), item_numpy(np, 3)]
    add("pp numpy", lambda: client.postprocess_batch(raw_np), contents(raw_np, depth=2))

    raw_np_ragged = [item_numpy(np, 2, rows=5), item_numpy(np, 4)]
    add("pp numpy ragged", lambda: client.postprocess_batch(raw_np_ragged),
        contents(raw_np_ragged, depth=2))

    raw_map = {0: item_lists(2), 1: item_lists(1)}
    add("pp mapping batch", lambda: client.postprocess_batch(raw_map), contents(raw_map))

    class Reentrant(list):
        # Its length is asked first, while the outer call's frame is busy.
        def __len__(self):
            try:
                client.postprocess_batch(self.inner)
            except KeyError:
                pass
            return list.__len__(self)

    for name, inner in (("pp re-entrant", [item_lists(2)]),
                        ("pp re-entrant inner fails", [{"num_detections": 1}])):
        outer = Reentrant([item_lists(1)])
        outer.inner = inner
        add(name, lambda outer=outer: client.postprocess_batch(outer),
            contents(outer) + contents(inner, "inner"))

    raw_empty = []
    add("pp empty batch", lambda: client.postprocess_batch(raw_empty),
        contents(raw_empty))

    # -- postprocess_batch, a failure at each line
    def fails(name, raw, exc, line, **kw):
        add(name, lambda: client.postprocess_batch(raw), contents(raw), exc, line, **kw)

    fails("line 12 no length", Unsized(), TypeError, 12)
    fails("line 13 missing item", {5: item_lists(1)}, KeyError, 13)
    for line, key in zip((14, 15, 16, 17),
                         ("num_detections", "bboxes", "scores", "landmarks")):
        item = item_lists(2)
        del item[key]
        fails(f"line {line} missing {key}", [item_lists(1), item], KeyError, line)

    float_count = item_lists(2)
    float_count["num_detections"] = 2.0
    fails("line 19 float count", [float_count], TypeError, 19)

    short_scores = item_lists(3)
    short_scores["scores"].pop()
    fails("line 20 short scores", [short_scores], IndexError, 20)

    short_boxes = item_lists(3)
    short_boxes["bboxes"].pop()
    fails("line 22 short boxes", [short_boxes], IndexError, 22)

    tuple_box = item_lists(2)
    tuple_box["bboxes"][1] = (1.0, 2.0, 3.0, 4.0)
    fails("line 23 tuple box", [tuple_box], TypeError, 23)

    none_box = item_lists(1)
    none_box["bboxes"][0] = [None, 0.0, 1.5, 0.0]
    fails("line 23 None + float", [none_box], TypeError, 23)

    three_box = item_lists(2)
    three_box["bboxes"][1] = [0.0, 1.0, 2.0]
    fails("line 24 three-value box", [three_box], IndexError, 24)

    short_landmarks = item_lists(3)
    short_landmarks["landmarks"].pop()
    fails("line 25 short landmarks", [short_landmarks], IndexError, 25)

    # Line 30: `np` is looked up in the module's dictionary at every call, so
    # the case swaps it for the duration of its rounds.
    saved = {}

    def swap_np(value):
        def setup():
            saved["np"] = mod.__dict__["np"]
            if value is None:
                del mod.__dict__["np"]
            else:
                mod.__dict__["np"] = value
        return setup

    def restore_np():
        mod.__dict__["np"] = saved.pop("np")

    raw30 = [item_lists(2)]
    fails("line 30 np without array", raw30, AttributeError, 30,
          setup=swap_np(types.SimpleNamespace()), teardown=restore_np)
    fails("line 30 np missing", raw30, NameError, 30,
          setup=swap_np(None), teardown=restore_np)

    # The NameError above is one the module raises itself; raised while
    # another exception is handled it is chained to it.
    def while_handling():
        try:
            raise LookupError("handled")
        except LookupError:
            client.postprocess_batch(raw30)

    add("line 30 np missing while handling", while_handling, contents(raw30),
        NameError, 30, setup=swap_np(None), teardown=restore_np)

    # -- postprocess_batch, binding errors
    pp_binding = [
        ("pp no args", lambda: client.postprocess_batch()),
        ("pp too many", lambda: client.postprocess_batch(raw_lists, raw_lists)),
        ("pp unknown kw", lambda: client.postprocess_batch(raw=raw_lists)),
        ("pp multiple values",
         lambda: client.postprocess_batch(raw_lists, raw_ouputs=raw_lists)),
        ("pp unbound no self", lambda: Client.postprocess_batch()),
        ("pp non-str kw", lambda: client.postprocess_batch(raw_lists, **{2: 0})),
    ]
    for name, fn in pp_binding:
        add(name, fn, contents(raw_lists) + [("client", client)], TypeError, None)

    return client, cases


def build_controls(mod, np):
    """Cases that leak on purpose, to show that the detector sees each kind.

    Maps each control to the quantities it must be caught by.
    """
    client = mod.ZelvakClient({"name": "control"})
    # Different counts: the result holds the per-item lists and rows, which
    # the collector tracks.
    raw = [item_lists(2), item_lists(1)]
    short = [item_lists(1), {"num_detections": 1}]
    kept = []
    incref = ctypes.PYFUNCTYPE(None, ctypes.py_object)(("Py_IncRef", ctypes.pythonapi))

    def keep_result():
        kept.append(client.postprocess_batch(raw))

    def keep_traceback():
        try:
            client.postprocess_batch(short)
        except KeyError as exc:
            kept.append(exc)

    def incref_input():
        client.postprocess_batch(raw)
        incref(raw[0])

    def incref_tracked():
        client.postprocess_batch(raw)
        incref([])

    def incref_untracked():
        client.postprocess_batch(raw)
        incref(object())

    inputs = contents(raw)
    return [
        (Case("control keeps results", keep_result, inputs),
         ["ref:raw[0]['bboxes'][1]", "ref:raw[1]['landmarks'][0]",
          "gc_objects", "traced", "blocks"]),
        (Case("control keeps tracebacks", keep_traceback, contents(short)),
         ["ref:raw", "ref:raw[0]['bboxes'][0]", "ref:postprocess_batch.__code__",
          "ref:module dict", "gc_objects", "traced", "blocks"]),
        (Case("control increfs an input", incref_input, inputs), ["ref:raw[0]"]),
        (Case("control leaks a tracked object", incref_tracked, inputs),
         ["gc_objects", "traced", "blocks"]),
        (Case("control leaks an untracked object", incref_untracked, inputs),
         ["traced", "blocks"]),
    ]


def reachable_constants(mod, np):
    """Module-level objects every call goes through."""
    cls = mod.ZelvakClient
    init = cls.__dict__["__init__"]
    pp = cls.__dict__["postprocess_batch"]
    return [
        ("ZelvakClient", cls),
        ("BaseClient", mod.BaseClient),
        ("__init__", init),
        ("postprocess_batch", pp),
        ("__init__.__code__", init.__code__),
        ("postprocess_batch.__code__", pp.__code__),
        ("module dict", mod.__dict__),
        ("module", mod),
        ("numpy", np),
        ("numpy.array", np.array),
    ]


# --------------------------------------------------------------------------
# Measurement

def _module_line(tb, filename):
    """Line of the module's first traceback entry, or None."""
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == filename:
            return tb.tb_lineno
        tb = tb.tb_next
    return None


def verify(case, filename):
    """Run the case's call once, undropped, and describe any mismatch."""
    try:
        case.fn()
    except BaseException as exc:  # noqa: BLE001 - reported, not swallowed
        got = type(exc)
        line = _module_line(exc.__traceback__, filename)
        del exc
        if case.expect is None:
            return f"raised {got.__name__}"
        if not issubclass(got, case.expect):
            return f"raised {got.__name__}, expected {case.expect.__name__}"
        if line != case.line:
            return f"module traceback line {line}, expected {case.line}"
        return None
    if case.expect is not None:
        return f"did not raise {case.expect.__name__}"
    return None


def settle():
    gc.collect()
    gc.collect()
    sys._clear_type_cache()


def run_case(case, constants, filename):
    names = ["blocks", "traced", "gc_objects"]
    watched = list(case.watch) + constants
    names += ["ref:" + n for n, _ in watched]
    objs = [obj for _, obj in watched]
    width = len(names)
    readings = array.array("q", bytes(8 * width * (ROUNDS + 1)))
    getrefcount = sys.getrefcount
    call = case.call

    def measure(row):
        settle()
        base = row * width
        readings[base] = sys.getallocatedblocks()
        readings[base + 1] = tracemalloc.get_traced_memory()[0]
        readings[base + 2] = len(gc.get_objects())
        k = base + 3
        for obj in objs:
            readings[k] = getrefcount(obj)
            k += 1

    if case.setup:
        case.setup()
    try:
        problem = verify(case, filename)
        for _ in range(WARMUP):
            call()
        # The round iterator exists before the first reading, so that it is
        # not counted as growth of the first round.
        rounds = iter(range(1, ROUNDS + 1))
        measure(0)
        for r in rounds:
            for _ in range(CALLS):
                call()
            measure(r)
    finally:
        if case.teardown:
            case.teardown()
    deltas = {}
    for j, name in enumerate(names):
        series = [readings[r * width + j] - readings[(r - 1) * width + j]
                  for r in range(1, ROUNDS + 1)]
        deltas[name] = series
    if not any(readings[j * width] for j in range(ROUNDS + 1)):
        # PYTHONMALLOC=malloc (the sanitizer run): no pymalloc blocks to count.
        deltas.pop("blocks")
    return {"deltas": deltas, "problem": problem}


def main():
    mod = importlib.import_module(MODULE)
    import numpy as np

    filename = mod.__file__
    _, cases = build_cases(mod, np)
    controls = build_controls(mod, np)
    constants = reachable_constants(mod, np)
    tracemalloc.start()
    out = {"cases": {}, "controls": {}, "config": {
        "rounds": ROUNDS, "calls": CALLS, "warmup": WARMUP}}
    for case in cases:
        out["cases"][case.name] = run_case(case, constants, filename)
    for case, must_flag in controls:
        result = run_case(case, constants, filename)
        result["must_flag"] = must_flag
        out["controls"][case.name] = result
    tracemalloc.stop()
    sys.stdout.write(MARK + json.dumps(out) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
