"""What debuggers do to the module's frames.

A debugger calls the frame C API (PyFrame_FastToLocals, PyFrame_LocalsToFast)
on the frame it stops in, deletes `f_trace` on every frame up the stack when
it continues, and writes into a caller's `f_locals`. None of that may crash,
reach the class's `__class__` cell, change the line a frame reports, or carry
over into the next call that reuses the frame. Each test runs in a fresh
interpreter (`run_pkg`), so that the reused frames start from a known state.
"""

import pytest

from _helpers_module_body import child

NAME = "pkg.ZelvakClient"

# A sibling whose class statement and constructor call back into the test:
# `hooks[name](frame)` runs, if set, with the module's frame that is current
# (class body while the namespace is filled, __init__ in the base __init__).
HOOKED_SIBLING = '''\
import sys

hooks = {}

def call(name, frame):
    hook = hooks.get(name)
    if hook is not None:
        hook(frame)

class Namespace(dict):
    def __setitem__(self, key, value):
        call("namespace " + key, sys._getframe(1))
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        call("prepare", sys._getframe(1))
        return Namespace()

class BaseClient(metaclass=Meta):
    def __init__(self, config):
        self.config = config
        call("init", sys._getframe(1))
'''

FRAME_API = '''
import ctypes, warnings
api = ctypes.pythonapi
api.PyFrame_FastToLocals.argtypes = [ctypes.py_object]
api.PyFrame_LocalsToFast.argtypes = [ctypes.py_object, ctypes.c_int]

def debugger_calls(frame):
    """What a debugger does to a frame it stops in, with both `clear` values,
    also after writing `__class__` into the frame's stored locals."""
    for clear in (0, 1):
        api.PyFrame_FastToLocals(frame)
        api.PyFrame_LocalsToFast(frame, clear)
        if frame.f_code.co_name != "<module ZelvakClient>":
            frame.f_locals["__class__"] = "bogus"
            api.PyFrame_LocalsToFast(frame, clear)
            api.PyFrame_FastToLocals(frame)
            api.PyFrame_LocalsToFast(frame, clear)

def module_frame(frame):
    while frame.f_code.co_name != "<module ZelvakClient>":
        frame = frame.f_back
    return frame

def batch(items=1, fail=False):
    out = [{"num_detections": 1, "bboxes": [[1, 2, 3, 4]], "scores": [0.5],
            "landmarks": ["l"]} for _ in range(items)]
    if fail:
        del out[-1]["bboxes"]
    return out

class Raw(list):
    """A batch whose len() runs a hook with the calling frame."""
    hook = None
    def __len__(self):
        if Raw.hook is not None:
            Raw.hook(sys._getframe(1))
        return super().__len__()

def last_tb_frame(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame

def module_tb_frames(exc):
    out, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.endswith("ZelvakClient.py"):
            out.append(tb.tb_frame)
        tb = tb.tb_next
    return out
'''


def test_frame_c_api_on_every_frame(run_pkg):
    result = run_pkg(child(FRAME_API, """
        import pkg.BaseClient as sibling
        done = []

        def during(label, pick=lambda f: f):
            def hook(frame):
                debugger_calls(pick(frame))
                done.append(label)
            return hook

        # Running: the module body (from __prepare__, inside line 6), the
        # class body (entering __init__), __init__, postprocess_batch.
        sibling.hooks["prepare"] = during("module body", module_frame)
        sibling.hooks["namespace __init__"] = during("class body")
        mod = importlib.import_module(NAME)
        sibling.hooks.clear()
        cls = mod.ZelvakClient
        cell = cls.__init__.__closure__[0]

        sibling.hooks["init"] = during("__init__")
        for _ in range(3):
            cls({})
        sibling.hooks.clear()
        Raw.hook = during("postprocess_batch")
        for _ in range(3):
            cls({}).postprocess_batch(Raw(batch()))
        Raw.hook = None

        # Held by a traceback: both methods, then the class body and the
        # module body of a failed reload.
        def init_fails(frame):
            raise ValueError("base")
        sibling.hooks["init"] = init_fails
        try:
            cls({})
        except ValueError as e:
            for frame in module_tb_frames(e):
                debugger_calls(frame)
            done.append("__init__ traceback")
        sibling.hooks.clear()
        try:
            cls({}).postprocess_batch(batch(2, fail=True))
        except KeyError as e:
            for frame in module_tb_frames(e):
                debugger_calls(frame)
            done.append("postprocess_batch traceback")

        def reject(frame):
            raise LookupError("no")
        sibling.hooks["namespace postprocess_batch"] = reject
        try:
            importlib.reload(mod)
        except LookupError as e:
            frames = module_tb_frames(e)
            for frame in frames:
                debugger_calls(frame)
            done.append("class and module body traceback: %d" % len(frames))
        sibling.hooks.clear()

        # The class and its cell are untouched; a new class from a reload works.
        checks = {"cell": cell.cell_contents is cls,
                  "constructs": cls({"a": 1}).config == {"a": 1},
                  "batch": cls({}).postprocess_batch(batch()).tolist()}
        importlib.reload(mod)
        checks["after reload"] = mod.ZelvakClient({"b": 2}).config == {"b": 2}
        report({"done": done, "checks": checks})
    """, NAME=NAME), base_client=HOOKED_SIBLING)
    data = result.data
    assert data["done"] == (
        ["module body", "class body"] + ["__init__"] * 3 + ["postprocess_batch"] * 3
        + ["__init__ traceback", "postprocess_batch traceback",
           "class and module body traceback: 2"])
    assert data["checks"] == {"cell": True, "constructs": True,
                              "batch": [[[[1, 2, 4, 6], 0.5, 0, "l"]]], "after reload": True}


# What a debugger does to a method's frame between the calls that reuse it.
TRACE_ACTIONS = {
    "nothing": "pass",
    "del f_trace": "del frame.f_trace",
    "f_trace = None": "frame.f_trace = None",
    "f_trace = function": "frame.f_trace = lambda *a: None",
    "frame C API": "debugger_calls(frame)",
    "base clear() after the call": "held.append(frame)",
}


@pytest.mark.parametrize("action", list(TRACE_ACTIONS))
def test_lines_and_f_trace_of_reused_frames(run_pkg, action):
    result = run_pkg(child(FRAME_API, """
        import types
        import pkg.BaseClient as sibling
        mod = importlib.import_module(NAME)
        cls = mod.ZelvakClient
        held = []
        seen = []

        def look(frame):
            level, f = 1, sys._getframe()
            while f is not frame:
                f, level = f.f_back, level + 1
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                warnings.warn("w", stacklevel=level)
            stack_line = [s.lineno for s in traceback.extract_stack(frame, limit=1)][0]
            before = frame.f_trace
            start_locals = sorted(frame.f_locals)
            exec(ACTION)
            seen.append({"f_lineno": frame.f_lineno, "warning": caught[0].lineno,
                         "stack": stack_line, "f_trace before": repr(before),
                         "f_trace after action is None": frame.f_trace is None
                                                         or ACTION.startswith("frame.f_trace = l"),
                         "f_locals": start_locals})

        def after_call():
            # The base type's clear() on a frame that has left the stack.
            while held:
                types.FrameType.clear(held.pop())

        import traceback
        sibling.hooks["init"] = look
        for _ in range(4):
            cls({})
            after_call()
        sibling.hooks.clear()
        init_seen, seen[:] = list(seen), []
        Raw.hook = look
        for _ in range(4):
            cls({}).postprocess_batch(Raw(batch()))
            after_call()
        report({"init": init_seen, "postprocess": list(seen)})
    """, NAME=NAME, ACTION=TRACE_ACTIONS[action]), base_client=HOOKED_SIBLING)
    data = result.data

    def expect(lines):
        return [{"f_lineno": n, "warning": n, "stack": n, "f_trace before": "None",
                 "f_trace after action is None": True, "f_locals": []} for n in lines]

    assert data["init"] == expect([8, 8, 8, 8])
    # A new frame carries its def line until the first stored line; the
    # reused frame carries the line its previous call ended on.
    assert data["postprocess"] == expect([10, 30, 30, 30])


@pytest.mark.parametrize("method", ["__init__", "postprocess_batch"])
def test_f_locals_written_by_a_callee_end_with_the_call(run_pkg, method):
    result = run_pkg(child(FRAME_API, """
        import weakref
        import pkg.BaseClient as sibling
        mod = importlib.import_module(NAME)
        cls = mod.ZelvakClient

        class Stash:
            pass

        refs, seen = [], []

        def stash(frame):
            seen.append(sorted(frame.f_locals))
            obj = Stash()
            refs.append(weakref.ref(obj))
            frame.f_locals["stash"] = obj

        def call():
            if METHOD == "__init__":
                cls({})
            else:
                cls({}).postprocess_batch(Raw(batch()))

        sibling.hooks["init"] = stash if METHOD == "__init__" else None
        Raw.hook = stash if METHOD != "__init__" else None
        alive = []
        for _ in range(3):
            call()
            alive.append(refs[-1]() is not None)
        report({"seen": seen, "alive after call": alive})
    """, NAME=NAME, METHOD=method), base_client=HOOKED_SIBLING)
    assert result.data == {"seen": [[], [], []], "alive after call": [False] * 3}


def test_class_body_frame_shows_its_own_runs_module_name(run_pkg):
    result = run_pkg(child("""
        import pkg.BaseClient as sibling
        runs = []

        def rename_once(frame):
            # Run 1 only: the module's __name__ differs while its class is made.
            if not runs:
                module = sys.modules[NAME]
                module.__dict__["__name__"] = "renamed"
        sibling.hooks["prepare"] = rename_once
        sibling.hooks["namespace __init__"] = lambda f: runs.append(f.f_locals["__module__"])

        mod = importlib.import_module(NAME)
        first = mod.ZelvakClient.__module__
        mod.__dict__["__name__"] = NAME
        importlib.reload(mod)
        report({"frame": runs, "classes": [first, mod.ZelvakClient.__module__]})
    """, NAME=NAME), base_client=HOOKED_SIBLING)
    assert result.data == {"frame": ["renamed", NAME], "classes": ["renamed", NAME]}
