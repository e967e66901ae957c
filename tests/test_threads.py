"""ZelvakClient under threads and re-entrant calls.

Hooks in the inputs (a `__getitem__` or `__len__` written in Python) let the
tests look at every thread's stack while calls are in progress: a frame of the
module may be on one stack only, and a call made while another one is active
(from another thread, or from inside the first call) runs in a frame of its
own. The switch interval is made tiny so that threads change hands inside
calls, at the module's loop back edges as well as in the hooks.

ZELVAK_SOAK_ROUNDS (default 5) is the number of calls each thread makes.
"""

import _thread
import contextlib
import ctypes
import functools
import gc
import itertools
import os
import signal
import sys
import threading
import time
import traceback
import types

import numpy as np
import pytest

import zelvak.ZelvakClient as zc

ZC = zc.ZelvakClient
MODULE_FILE = zc.__file__
PP_CODE = ZC.__dict__["postprocess_batch"].__code__
INIT_CODE = ZC.__dict__["__init__"].__code__

CALLS = int(os.environ.get("ZELVAK_SOAK_ROUNDS", "5"))
JOIN_TIMEOUT = 120  # a bound on waiting, not a measurement


@pytest.fixture
def tiny_switch():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


@pytest.fixture
def client():
    return ZC({"name": "threads"})


# --------------------------------------------------------------------------
# Stacks

def module_frames(frame, problems):
    """The module's frames on the chain from `frame` outwards."""
    out, seen = [], set()
    while frame is not None:
        if id(frame) in seen:
            problems.append(f"frame chain loops at {frame.f_code.co_name}")
            break
        seen.add(id(frame))
        if frame.f_code.co_filename == MODULE_FILE:
            out.append(frame)
        frame = frame.f_back
    return out


def stack_problems():
    """Frames of the module that stand on two threads' stacks at once."""
    problems = []
    owner = {}
    stacks = sys._current_frames()
    top = frame = None
    try:
        for tid, top in stacks.items():
            for frame in module_frames(top, problems):
                first = owner.setdefault(id(frame), tid)
                if first != tid:
                    problems.append(
                        f"{frame.f_code.co_name} frame on the stacks of {first} and {tid}")
    finally:
        # This thread's entry is this very frame: holding it past the return
        # would make a cycle that keeps every frame below it alive.
        del stacks, top, frame
    return problems


def module_tops(idents):
    """Current lines of the given threads whose topmost frame is the module's."""
    stacks = sys._current_frames()
    lines = [top.f_lineno for tid, top in stacks.items()
             if tid in idents and top.f_code is PP_CODE]
    del stacks
    return lines


class Probe:
    """Called from the hooks: logs who was inside and checks all stacks."""

    def __init__(self, rendezvous=None):
        self.events = []  # ("start" | "hook" | "end", thread ident)
        self.problems = []
        self.checks = 0
        # With `rendezvous` threads, each thread's first hook call waits until
        # all of them are inside a call, so that calls overlap even where the
        # scheduler would let each thread run to the end (a single core).
        self._rendezvous = threading.Barrier(rendezvous, timeout=10) if rendezvous else None
        self._arrived = set()

    def __call__(self, *_):
        if self._rendezvous and threading.get_ident() not in self._arrived:
            self._arrived.add(threading.get_ident())
            try:
                self._rendezvous.wait()
            except threading.BrokenBarrierError:
                pass  # a thread that never reached a hook; the counts will say
        self.events.append(("hook", threading.get_ident()))
        self.problems.extend(stack_problems())
        # No call here is nested: the hook's own stack holds exactly one
        # frame of the module.
        mine = module_frames(sys._getframe(), self.problems)
        if len(mine) != 1:
            self.problems.append(f"hook sees module frames {mine}")
        del mine
        self.checks += 1

    def mark(self, what):
        self.events.append((what, threading.get_ident()))

    def switches_inside_calls(self):
        """Hook calls made while some other thread was inside a call too."""
        active = {}
        count = 0
        for what, tid in self.events:
            if what == "start":
                active[tid] = active.get(tid, 0) + 1
            elif what == "end":
                active[tid] -= 1
            elif any(n for t, n in active.items() if t != tid):
                count += 1
        return count


class HookItem(dict):
    __slots__ = ("probe",)

    def __getitem__(self, key):
        self.probe(key)
        return dict.__getitem__(self, key)


class HookList(list):
    __slots__ = ("probe",)

    def __getitem__(self, index):
        self.probe(index)
        return list.__getitem__(self, index)


def hooked(cls, value, probe):
    obj = cls(value)
    obj.probe = probe
    return obj


# --------------------------------------------------------------------------
# Batches

class Batch:
    """Raw outputs plus what a result built from them must hold.

    List boxes hold ints, so k edits give exactly x2 = w + k*x and
    y2 = h + k*y (each edit adds x to the stored third value).
    """

    def __init__(self, items, dets, *, kind="lists", probe=None, seed=0):
        self.kind = kind
        self.items = []  # (boxes, scores, landmarks, originals) per item
        self.raw = []
        for b in range(items):
            n = dets if isinstance(dets, int) else dets[b]
            if kind == "lists":
                orig = [(seed + b + 1, i + 1, 100 + i, 200 + b) for i in range(n)]
                boxes = [list(o) for o in orig]
                scores = [float(seed + b + i) / 7 for i in range(n)]
                landmarks = [[float(i), float(b)] for i in range(n)]
            else:
                orig = [(seed + b + 1, i + 1, 100 + i, 200 + b) for i in range(n)]
                boxes = np.array(orig, dtype=np.float64).reshape(n, 4)
                scores = np.arange(n, dtype=np.float64) / 7
                landmarks = np.zeros((n, 5, 2))
            self.items.append((boxes, scores, landmarks, orig))
            if probe is not None and kind == "lists":
                values = [hooked(HookList, v, probe) for v in (boxes, scores, landmarks)]
            else:
                values = [boxes, scores, landmarks]
            item = {"num_detections": n, "bboxes": values[0],
                    "scores": values[1], "landmarks": values[2]}
            self.raw.append(hooked(HookItem, item, probe) if probe else item)

    def watched(self):
        """Objects whose reference counts must come back to baseline."""
        out = [self.raw]
        for item, (boxes, scores, landmarks, _) in zip(self.raw, self.items):
            # dict.values: no hook runs while the baseline is taken.
            out += [item, *dict.values(item), boxes, scores, landmarks]
            if self.kind == "lists":
                out += boxes + scores + landmarks
        return [o for o in out if not isinstance(o, int)]

    def check_boxes(self, edits):
        for boxes, _, _, orig in self.items:
            for box, (x, y, w, h) in zip(boxes, orig):
                assert list(box) == [x, y, w + edits * x, h + edits * y]

    def check_result(self, result):
        assert isinstance(result, np.ndarray) and result.dtype == object
        assert len(result) == len(self.items)
        for b, (boxes, scores, landmarks, _) in enumerate(self.items):
            rows = result[b]
            assert len(rows) == len(boxes)
            for i in range(len(boxes)):
                box, score, class_id, landmark = rows[i]
                assert type(class_id) is int and class_id == 0
                if self.kind == "lists":
                    assert box is boxes[i]
                    assert score is scores[i]
                    assert landmark is landmarks[i]
                else:
                    assert np.shares_memory(box, boxes) and box.shape == (4,)
                    assert (box == boxes[i]).all()
                    assert score == scores[i]
                    assert np.shares_memory(landmark, landmarks)


def constants():
    return [ZC, zc.BaseClient, ZC.__dict__["__init__"], ZC.__dict__["postprocess_batch"],
            PP_CODE, INIT_CODE, zc.__dict__, zc, np, np.array]


def refcounts(objs, client=None):
    if client is not None:
        # Each method keeps one frame for reuse once a call has succeeded;
        # a successful call of each fills the slots alike for both readings.
        client.postprocess_batch([])
        client.__init__(client.config)
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def assert_refcounts_back(objs, before, client):
    after = refcounts(objs, client)
    changed = [(k, type(objs[k]).__name__, b, a)
               for k, (b, a) in enumerate(zip(before, after)) if a != b]
    assert not changed, f"(index, type, before, after): {changed[:20]}"


def run_threads(targets):
    """Start all targets, wait for them, and fail with any thread's traceback."""
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException:  # noqa: BLE001 - reported below
                errors.append(traceback.format_exc())
        return run

    threads = [threading.Thread(target=guarded(t)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, "\n".join(errors)


def run_marked_calls(probe, work, call):
    """Runs one thread per list in `work`, all starting together; each makes
    `call(t, item)` for its items, marked as a call for `probe`, and the
    results come back per thread."""
    barrier = threading.Barrier(len(work))
    outcomes = [[] for _ in work]

    def worker(t):
        def run():
            barrier.wait()
            for item in work[t]:
                probe.mark("start")
                outcomes[t].append(call(t, item))
                probe.mark("end")
        return run

    run_threads([worker(t) for t in range(len(work))])
    return outcomes


def module_entry(tb):
    """The module's first traceback entry."""
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == MODULE_FILE:
            return tb
        tb = tb.tb_next
    return None


class LenProbe(list):
    """A batch whose __len__ reads the line its caller's frame carries.

    postprocess_batch takes the length first, before it stores any line: a
    fresh frame still carries the def line (10), a frame taken up again the
    line its last successful call ended on (30).
    """

    def __init__(self):
        super().__init__()
        self.lines = []

    def __len__(self):
        caller = sys._getframe(1)
        assert caller.f_code is PP_CODE
        self.lines.append(caller.f_lineno)
        return 0


def entry_lines(client, calls=2):
    probe = LenProbe()
    for _ in range(calls):
        client.postprocess_batch(probe)
    return probe.lines


# --------------------------------------------------------------------------
# Many threads at once

FAILURES = {
    # name: (how the last item of the failing thread's batch is spoiled,
    #        the exception, the line)
    "missing landmarks": (lambda item: dict.__delitem__(item, "landmarks"), KeyError, 17),
    "short scores": (lambda item: list.pop(dict.__getitem__(item, "scores")), IndexError, 20),
    "three-value box": (lambda item: list.pop(list.__getitem__(
        dict.__getitem__(item, "bboxes"), 1)), IndexError, 24),
}


@pytest.mark.parametrize("failing", [None, *FAILURES])
def test_threads_on_their_own_inputs(tiny_switch, client, failing):
    nthreads = 6
    probe = Probe(rendezvous=nthreads)
    batches = [Batch(12, 3, probe=probe, seed=100 * t) for t in range(nthreads)]
    if failing:
        spoil, exc_type, line = FAILURES[failing]
        spoil(batches[0].raw[-1])
    watched = [o for b in batches for o in b.watched()] + constants()
    before = refcounts(watched, client)
    def call(t, _):
        try:
            return client.postprocess_batch(batches[t].raw)
        except Exception as exc:  # the spoiled thread only
            entry = module_entry(exc.__traceback__)
            return (type(exc), entry.tb_lineno, entry.tb_frame.f_back is None,
                    entry.tb_frame.f_locals["b"])

    outcomes = run_marked_calls(probe, [range(CALLS)] * nthreads, call)

    assert probe.problems == []
    assert probe.checks > 0
    assert probe.switches_inside_calls() > 0, "threads never changed hands inside calls"
    for t, batch in enumerate(batches):
        assert len(outcomes[t]) == CALLS
        if failing and t == 0:
            # Every call failed at the spoiled last item, in a frame that
            # had left the stack.
            assert set(outcomes[t]) == {(exc_type, line, True, len(batch.raw) - 1)}
            continue
        for result in outcomes[t]:
            batch.check_result(result)
        batch.check_boxes(CALLS)
    del outcomes, result
    assert_refcounts_back(watched, before, client)


@pytest.mark.parametrize("kind", ["lists", "numpy"])
def test_threads_on_shared_inputs(tiny_switch, client, kind):
    nthreads = 6
    probe = Probe(rendezvous=nthreads)
    batch = Batch(10, [4, 1, 0, 3, 4, 2, 4, 4, 1, 4], kind=kind, probe=probe)
    watched = batch.watched() + constants()
    before = refcounts(watched, client)
    results = [r for rs in run_marked_calls(probe, [range(CALLS)] * nthreads,
                                            lambda t, _: client.postprocess_batch(batch.raw))
               for r in rs]

    assert probe.problems == []
    assert probe.switches_inside_calls() > 0, "threads never changed hands inside calls"
    assert len(results) == nthreads * CALLS
    # Every call edits every box once, whichever thread made it.
    batch.check_boxes(nthreads * CALLS)
    for result in results:
        batch.check_result(result)
    del results, result
    assert_refcounts_back(watched, before, client)


def test_long_plain_batches_hand_over_at_back_edges(tiny_switch, client, monkeypatch):
    # No Python code runs inside these calls and `np.array` never releases
    # the lock. When another thread then finds a worker's topmost frame to be
    # the module's own, the worker handed the lock over from inside the call:
    # at a loop back edge.
    without_numpy(monkeypatch)
    nthreads = 3
    batches = [Batch(20, 25, seed=t) for t in range(nthreads)]
    calls = [0] * nthreads
    stop = threading.Event()
    barrier = threading.Barrier(nthreads + 1)

    def worker(t):
        def run():
            barrier.wait()
            while not stop.is_set() and calls[t] < 200 * CALLS:
                assert client.postprocess_batch(batches[t].raw) == ""
                calls[t] += 1
        return run

    threads = [threading.Thread(target=worker(t)) for t in range(nthreads)]
    for thread in threads:
        thread.start()
    idents = {thread.ident for thread in threads}
    barrier.wait()
    inside_lines, problems = [], []
    while any(thread.is_alive() for thread in threads):
        problems.extend(stack_problems())
        inside_lines += module_tops(idents)
        if len(inside_lines) >= 20 * CALLS:
            stop.set()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert problems == []
    assert inside_lines, "no worker ever handed over inside a call"
    # At a back edge the frame carries the line of the last append (27 or
    # 28); 30 only when the worker moved on to the end between our reads.
    assert set(inside_lines) <= {27, 28, 30}
    for t, batch in enumerate(batches):
        batch.check_boxes(calls[t])


# --------------------------------------------------------------------------
# A call while another thread is inside one

class Suspend:
    """Hook that parks the first call inside itself until told to go on."""

    def __init__(self):
        self.inside = threading.Event()
        self.go_on = threading.Event()
        self.fired = False

    def __call__(self, *_):
        if not self.fired:
            self.fired = True
            self.inside.set()
            assert self.go_on.wait(JOIN_TIMEOUT)


class Look:
    """Hook for the second call: records what the stacks look like."""

    def __init__(self, other_ident, code, release):
        self.other_ident = other_ident
        self.code = code
        self.release = release
        self.seen = None
        self.caller_id = None

    def __call__(self, *_):
        if self.seen is not None:
            return
        problems = stack_problems()
        mine = module_frames(sys._getframe(), problems)
        other = module_frames(sys._current_frames()[self.other_ident], problems)
        self.seen = {
            "problems": problems,
            "mine": [f.f_code is self.code for f in mine],
            "other": [f.f_code is self.code for f in other],
            "distinct": bool(mine and other) and mine[0] is not other[0],
            "my back is caller": bool(mine) and id(mine[0].f_back) == self.caller_id,
            "other back": "none" if other and other[0].f_back is None else "frame",
            "other f_lineno": other[0].f_lineno if other else None,
        }
        del mine, other
        self.release.go_on.set()


def wait_for_thread_count(count):
    for _ in range(int(JOIN_TIMEOUT / 0.01)):
        if _thread._count() <= count:
            return
        time.sleep(0.01)
    raise AssertionError("thread did not finish")


def make_hooked_class(hook, done=None):
    # ZelvakClient's super() lands in HookBase, which runs the hook on the
    # way to BaseClient.
    class HookBase(zc.BaseClient):
        def __init__(self, config):
            hook(config)
            if config.get("refuse"):
                raise ValueError("refused")
            super().__init__(config)
            if done is not None:
                done.append(config)

    class Hooked(ZC, HookBase):
        pass

    return Hooked


@pytest.mark.parametrize("second", ["succeeds", "fails"])
@pytest.mark.parametrize("starter", ["threading", "_thread"])
@pytest.mark.parametrize("op", ["postprocess_batch", "__init__"])
def test_call_while_another_thread_is_inside(client, op, starter, second):
    suspend = Suspend()
    first_ident = []
    look_box = []
    main_ident = threading.get_ident()

    def hook(*args):
        # The first call (on the new thread) parks; the second (on this one)
        # looks at both stacks.
        if threading.get_ident() != main_ident:
            suspend()
        else:
            look_box[0]()

    if op == "postprocess_batch":
        first = Batch(2, 2, probe=hook)
        second_batch = Batch(2, 2, probe=hook, seed=50)
        if second == "fails":
            dict.__delitem__(second_batch.raw[0], "scores")
        target, args = client.postprocess_batch, (first.raw,)
        code, fail_line = PP_CODE, 16
    else:
        constructed = []
        Hooked = make_hooked_class(hook, constructed)
        first_config = {"name": "first"}
        second_config = {"name": "second", "refuse": second == "fails"}
        target, args = Hooked, (first_config,)
        code, fail_line = INIT_CODE, 8

    baseline = _thread._count()
    if starter == "threading":
        thread = threading.Thread(target=target, args=args)
        thread.start()
        first_ident.append(thread.ident)
    else:
        # Called straight from the new thread's bootstrap: the module's frame
        # is the bottom of that thread's stack.
        first_ident.append(_thread.start_new_thread(target, args))
    assert suspend.inside.wait(JOIN_TIMEOUT)

    look = Look(first_ident[0], code, suspend)
    look.caller_id = id(sys._getframe())
    look_box.append(look)
    failure = None
    try:
        if op == "postprocess_batch":
            second_batch.check_result(client.postprocess_batch(second_batch.raw))
        else:
            obj = Hooked(second_config)
            assert obj.config is second_config
    except (KeyError, ValueError) as exc:
        entry = module_entry(exc.__traceback__)
        failure = (entry.tb_lineno, entry.tb_frame.f_back is None,
                   entry.tb_frame.f_code is code)
        locals_ = entry.tb_frame.f_locals
        if op == "postprocess_batch":
            assert locals_["raw_ouputs"] is second_batch.raw and locals_["b"] == 0
        else:
            assert locals_["config"] is second_config
        del exc, entry, locals_
    finally:
        suspend.go_on.set()
    if starter == "threading":
        thread.join(JOIN_TIMEOUT)
        assert not thread.is_alive()
    else:
        wait_for_thread_count(baseline)

    seen = look.seen
    assert seen["problems"] == []
    assert seen["mine"] == [True] and seen["other"] == [True]
    assert seen["distinct"], "second call ran in the frame of the suspended one"
    assert seen["my back is caller"]
    assert seen["other back"] == ("none" if starter == "_thread" else "frame")
    if second == "fails":
        assert failure == (fail_line, True, True)
    else:
        assert failure is None

    if op == "postprocess_batch":
        first.check_boxes(1)
        second_batch.check_boxes(1 if second == "succeeds" else 0)
        # The second call's frame became the one kept for reuse; a failure
        # takes it away, so the next call then starts in a new frame.
        expected = [30, 30] if second == "succeeds" else [10, 30]
        assert entry_lines(client) == expected
    else:
        assert any(c is first_config for c in constructed)


def test_constructors_in_threads(tiny_switch):
    nthreads = 6
    probe = Probe(rendezvous=nthreads)
    problems = []

    def hook(config):
        probe()
        frames = module_frames(sys._getframe(), problems)
        # Only the constructor's own frame, at its one statement.
        if [(f.f_code is INIT_CODE, f.f_lineno) for f in frames] != [(True, 8)]:
            problems.append(f"constructor frames {[(f.f_code.co_name, f.f_lineno) for f in frames]}")
        del frames

    Hooked = make_hooked_class(hook)
    configs = [[{"thread": t, "k": k, "refuse": t == 0 and k % 2 == 1}
                for k in range(CALLS * 4)] for t in range(nthreads)]
    watched = [c for cs in configs for c in cs] + constants() + [Hooked]
    client = ZC({})
    before = refcounts(watched, client)
    def call(t, config):
        try:
            obj = Hooked(config)
            return obj.config is config and type(obj) is Hooked
        except ValueError as exc:
            entry = module_entry(exc.__traceback__)
            return (entry.tb_lineno, entry.tb_frame.f_back is None,
                    entry.tb_frame.f_locals["config"] is config)

    outcomes = run_marked_calls(probe, configs, call)
    assert probe.problems == [] and problems == []
    assert probe.switches_inside_calls() > 0
    for t in range(nthreads):
        for config, outcome in zip(configs[t], outcomes[t]):
            assert outcome == ((8, True, True) if config["refuse"] else True)
    del outcomes, config
    assert_refcounts_back(watched, before, client)


# --------------------------------------------------------------------------
# Re-entrant calls

class Reenter:
    """Makes one inner call from inside the outer call, the first time it fires."""

    def __init__(self, client, inner):
        self.client = client
        self.inner = inner
        self.fired = 0
        self.outer_frame = None
        self.outer_back_id = None
        self.report = {}

    def __call__(self, *_):
        if self.fired:
            if self.outer_frame is not None and "later frame" not in self.report:
                # A later hook of the outer call: still in the outer's frame.
                outer = module_frames(sys._getframe(), [])
                self.report["later frame"] = (len(outer) == 1 and outer[0] is self.outer_frame)
                self.report["later back"] = id(self.outer_frame.f_back) == self.outer_back_id
                del outer
            return
        self.fired += 1
        problems = []
        outer = module_frames(sys._getframe(), problems)
        assert len(outer) == 1 and outer[0].f_code is PP_CODE
        self.outer_frame = outer[0]
        del outer
        try:
            self.report["inner result"] = self.client.postprocess_batch(self.inner.raw)
        except KeyError as exc:
            entry = module_entry(exc.__traceback__)
            self.report["inner failure"] = (
                entry.tb_lineno, entry.tb_frame is not self.outer_frame,
                entry.tb_frame.f_back is None, entry.tb_frame.f_code is PP_CODE)
            del exc, entry
        self.report["problems"] = problems
        # Back in the outer call: its frame is the current module frame again.
        outer = module_frames(sys._getframe(), problems)
        self.report["outer after inner"] = len(outer) == 1 and outer[0] is self.outer_frame
        del outer

    def inner_look(self, *_):
        if "inner frames" in self.report:
            return
        problems = self.report.setdefault("inner problems", [])
        frames = module_frames(sys._getframe(), problems)
        self.report["inner frames"] = (
            len(frames) == 2
            and frames[0] is not self.outer_frame
            and frames[1] is self.outer_frame
            and frames[0].f_code is PP_CODE)
        problems.extend(stack_problems())
        del frames


class HookBatch(list):
    __slots__ = ("probe", "on_len")

    def __len__(self):
        if self.on_len:
            self.probe()
        return list.__len__(self)

    def __getitem__(self, index):
        if not self.on_len:
            self.probe()
        return list.__getitem__(self, index)


class HookBox(list):
    __slots__ = ("probe",)

    def __getitem__(self, index):
        self.probe()
        return list.__getitem__(self, index)


class HookCount:
    def __init__(self, n, probe):
        self.n = n
        self.probe = probe

    def __index__(self):
        self.probe()
        return self.n


class HookNumpy:
    """Stands in for `np` so that the call at line 30 runs Python code."""

    def __init__(self, probe):
        self.probe = probe

    def array(self, *args, **kwargs):
        self.probe()
        return np.array(*args, **kwargs)


def place_len(batch, probe):
    raw = HookBatch(batch.raw)
    raw.probe, raw.on_len = probe, True
    batch.raw = raw


def place_item(batch, probe):
    raw = HookBatch(batch.raw)
    raw.probe, raw.on_len = probe, False
    batch.raw = raw


def place_key(key):
    def place(batch, probe):
        for i, item in enumerate(batch.raw):
            batch.raw[i] = hooked(HookItem, item, lambda k: k == key and probe())
    return place


def place_value(key):
    def place(batch, probe):
        for item in batch.raw:
            item[key] = hooked(HookList, item[key], probe)
    return place


def place_box(batch, probe):
    for boxes, _, _, _ in batch.items:
        for i, box in enumerate(boxes):
            boxes[i] = hooked(HookBox, box, probe)


def place_count(batch, probe):
    for item in batch.raw:
        item["num_detections"] = HookCount(item["num_detections"], probe)


REENTRY_POINTS = {
    "len of the batch": place_len,
    "batch item": place_item,
    "num_detections key": place_key("num_detections"),
    "landmarks key": place_key("landmarks"),
    "count index": place_count,
    "scores[i]": place_value("scores"),
    "boxes[i]": place_value("bboxes"),
    "box value": place_box,
    "landmarks[i]": place_value("landmarks"),
    "np.array": None,
}


@pytest.mark.parametrize("inner_outcome", ["succeeds", "fails"])
@pytest.mark.parametrize("point", list(REENTRY_POINTS))
def test_reentrant_call(client, monkeypatch, point, inner_outcome):
    outer = Batch(2, [2, 3])
    inner = Batch(2, 2, seed=40)
    reenter = Reenter(client, inner)
    # The inner call's first item looks at the stacks from its own hook.
    inner.raw[0] = hooked(HookItem, inner.raw[0], reenter.inner_look)
    if inner_outcome == "fails":
        dict.__delitem__(inner.raw[1], "bboxes")
    if point == "np.array":
        monkeypatch.setitem(zc.__dict__, "np", HookNumpy(reenter))
    else:
        REENTRY_POINTS[point](outer, reenter)
    reenter.outer_back_id = id(sys._getframe())
    # A later hook in the outer call checks that it still runs in its own
    # frame; the last item's num_detections read comes after every point.
    last = list.__getitem__(outer.raw, -1)
    if not isinstance(last, HookItem):
        list.__setitem__(outer.raw, -1, hooked(
            HookItem, last, lambda k: k == "num_detections" and reenter()))

    result = client.postprocess_batch(outer.raw)
    monkeypatch.undo()

    report = reenter.report
    assert reenter.fired == 1
    assert report["problems"] == [] and report["inner problems"] == []
    assert report["inner frames"], "inner call did not run in a frame of its own"
    assert report["outer after inner"]
    if point != "np.array":
        assert report["later frame"] and report["later back"]
    outer.check_result(result)
    outer.check_boxes(1)
    if inner_outcome == "succeeds":
        inner.check_result(report["inner result"])
        inner.check_boxes(1)
    else:
        assert report["inner failure"] == (15, True, True, True)
    reenter.outer_frame = None
    del result, report
    # The inner call's frame is the one kept for reuse unless it failed.
    assert entry_lines(client) == ([30, 30] if inner_outcome == "succeeds" else [10, 30])


def test_constructor_inside_constructor():
    seen = {}

    def hook(config):
        frames = module_frames(sys._getframe(), [])
        if config.get("outer"):
            seen["outer"] = frames[0]
            seen["inner obj"] = Hooked({"outer": False})
            seen["outer again"] = module_frames(sys._getframe(), [])[0] is seen["outer"]
        else:
            seen["inner frames"] = (len(frames) == 2 and frames[1] is seen["outer"]
                                    and frames[0] is not seen["outer"]
                                    and all(f.f_code is INIT_CODE for f in frames))
        del frames

    Hooked = make_hooked_class(hook)
    config = {"outer": True}
    obj = Hooked(config)
    assert obj.config is config
    assert seen["inner obj"].config == {"outer": False}
    assert seen["inner frames"] and seen["outer again"]


# --------------------------------------------------------------------------
# Exceptions that arrive in the middle of a call

class Posted(Exception):
    pass


def without_numpy(monkeypatch):
    # numpy's array() may release the lock itself; a builtin that never does
    # leaves the module's back edges as the only places inside a call where
    # anything can arrive.
    monkeypatch.setitem(zc.__dict__, "np", types.SimpleNamespace(array="".format))


@contextlib.contextmanager
def no_collector_callbacks():
    # A collection inside a call runs gc.callbacks (hypothesis installs one)
    # in the calling thread; an exception that arrives while such Python code
    # runs is raised there and swallowed as unraisable, never reaching the
    # call. With automatic collection off no callback runs.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def c_reads(effects):
    """A __getitem__ (or __missing__) made of C callables alone: read number n
    (from 0) makes effect number n of `effects`, a map object, and returns its
    value; reads past the last effect return their key.

    A hook written in Python would not do: what it posts is raised by the
    next instruction of its own code, inside the hook, before the module's
    back edge comes."""
    return functools.partial(next, effects)


def hooked_raw(items, dets, at, effects_for):
    """Raw outputs of `items` items with `dets` detections each, read through
    one C-level hook: every item's landmarks, or, without detections, the
    three fields of an item after its count (missing, so __missing__ reads
    them). `effects_for(n)` gives the hook's effects, where n is the number
    of the read at `at` (item, detection), the last read before a back edge."""
    b, i = at
    if dets:
        landmarks = type("Landmarks", (), {"__getitem__": c_reads(effects_for(b * dets + i))})
        return [{"num_detections": dets,
                 "bboxes": [[0, 0, 100 + k, 200 + k] for k in range(dets)],
                 "scores": [float(k) for k in range(dets)],
                 "landmarks": landmarks()} for _ in range(items)]
    fields = type("Fields", (dict,), {"__missing__": c_reads(effects_for(3 * b + 2))})
    return [fields(num_detections=0) for _ in range(items)]


def interruption(exc):
    """What the module's traceback entry of an interrupted call shows."""
    entry = module_entry(exc.__traceback__)
    if entry is None:
        return None  # arrived in the caller's own code, not in a call
    loc = entry.tb_frame.f_locals
    results = loc["results"]
    return {"line": entry.tb_lineno, "back": entry.tb_frame.f_back is None,
            "b": loc["b"], "i": loc.get("i"), "rows": len(loc["res"]),
            "items": len(results), "res last": bool(results) and results[-1] is loc["res"]}


def check_interruption(info, lines):
    assert info != "lost", "the exception was never raised"
    assert info is not None, "the exception never arrived inside a call"
    assert info["back"]
    assert info["line"] in lines
    if info["line"] == 19:
        # Between two detections: the last row is in, the item not yet.
        assert info["rows"] == info["i"] + 1
        assert info["items"] == info["b"]
    else:
        # Between two items: the item's list is in the results.
        assert info["items"] == info["b"] + 1 and info["res last"]


# (items, detections per item, the item and detection whose read makes the
# effect, the line of the back edge right after it). Items without detections
# have only the item loop's back edge.
SHAPES = [pytest.param(3, 4, (1, 2), 19, id="detections"),
          pytest.param(4, 0, (2, None), 12, id="empty items")]


@pytest.mark.parametrize("items, dets, at, line", SHAPES)
def test_async_exception_ends_call_at_a_back_edge(tiny_switch, client, monkeypatch,
                                                  items, dets, at, line):
    # The worker's own read posts the exception to it, from C: no Python
    # code runs before the module's next back edge, which must raise it.
    without_numpy(monkeypatch)
    set_async = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.py_object)(
        ("PyThreadState_SetAsyncExc", ctypes.pythonapi))
    outcome = []

    def worker():
        # No thread has ident 0: those reads post nothing.
        me = threading.get_ident()
        raw = hooked_raw(items, dets, at,
                         lambda n: map(set_async, [0] * n + [me], itertools.repeat(Posted)))
        info = "lost"
        try:
            client.postprocess_batch(raw)
        except Posted as exc:
            info = interruption(exc)
            del exc
        outcome.append(info)

    with no_collector_callbacks():
        run_threads([worker])
    info, = outcome
    check_interruption(info, {line})
    # At the first back edge after the read, on the first call.
    assert (info["b"], info["i"]) == at
    # The client works normally afterwards.
    monkeypatch.undo()
    small = Batch(2, 2)
    small.check_result(client.postprocess_batch(small.raw))


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("items, dets, at, line", SHAPES)
def test_signal_handler_raising_ends_call_at_a_back_edge(tiny_switch, client, monkeypatch,
                                                         items, dets, at, line):
    # The call's own read sends the signal, from C, to the main thread that
    # makes the call; the handler runs there when the module runs the
    # pending calls at its next back edge.
    without_numpy(monkeypatch)
    handler_saw = []

    def handler(signum, frame):
        handler_saw.append((frame.f_code is PP_CODE, frame.f_lineno))
        raise Interrupted

    pid = os.getpid()
    # Signal 0 sends nothing.
    raw = hooked_raw(items, dets, at,
                     lambda n: map(os.kill, itertools.repeat(pid), [0] * n + [signal.SIGUSR1]))
    old = signal.signal(signal.SIGUSR1, handler)
    info = "lost"
    try:
        with no_collector_callbacks():
            try:
                client.postprocess_batch(raw)
            except Interrupted as exc:
                info = interruption(exc)
                del exc
    finally:
        signal.signal(signal.SIGUSR1, old)
    check_interruption(info, {line})
    assert (info["b"], info["i"]) == at
    # The handler got the module's frame, carrying the line of the last
    # append before the back edge.
    assert handler_saw == [(True, 27 if line == 19 else 28)]
    monkeypatch.undo()
    small = Batch(2, 2)
    small.check_result(client.postprocess_batch(small.raw))
