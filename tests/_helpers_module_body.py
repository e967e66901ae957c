"""Helpers for tests/test_module_body.py.

`child(body, **consts)` builds the text of a snippet for `run_pkg`: the tools
below, one line per constant (`NAME = repr(value)`) and then the dedented
body. Everything here runs inside the child interpreter, never in pytest's.
"""

import textwrap

CHILD_TOOLS = '''\
import builtins, gc, importlib, importlib.machinery, os, sys, types


def tb_list(exc):
    """Every traceback entry of `exc`, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def tb_desc(tb):
    co = tb.tb_frame.f_code
    return [co.co_name, tb.tb_lineno, co.co_filename]


def module_tbs(exc, path):
    """The entries of `exc` whose frame runs code of the module source path."""
    return [tb for tb in tb_list(exc) if tb.tb_frame.f_code.co_filename == path]


def exc_desc(exc):
    return {"type": type(exc).__module__ + "." + type(exc).__qualname__,
            "str": str(exc), "args": [repr(a) for a in exc.args]}


def exc_chain(exc):
    """exc and every exception reachable through __context__ / __cause__."""
    seen, todo = [], [exc]
    while todo:
        e = todo.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        todo += [e.__context__, e.__cause__]
    return seen


def code_desc(co):
    out = {}
    for name in ("co_name", "co_filename", "co_firstlineno", "co_flags",
                 "co_argcount", "co_posonlyargcount", "co_kwonlyargcount",
                 "co_nlocals", "co_stacksize", "co_varnames", "co_freevars",
                 "co_cellvars", "co_consts", "co_names", "co_code", "co_lnotab"):
        value = getattr(co, name)
        if isinstance(value, bytes):
            value = "bytes:" + value.hex()
        elif isinstance(value, tuple):
            value = [repr(v) for v in value]
        out[name] = value
    return out


def frame_stack(frame=None):
    """[co_name, f_lineno, co_filename] of the frame chain, innermost first."""
    out = []
    f = frame if frame is not None else sys._getframe(1)
    while f is not None:
        out.append([f.f_code.co_name, f.f_lineno, f.f_code.co_filename])
        f = f.f_back
    return out


class EntryCounter:
    """Counts ExtensionFileLoader.create_module calls, i.e. calls of the
    init function through the import system, by module name."""

    def __init__(self):
        self.names = []
        orig = importlib.machinery.ExtensionFileLoader.create_module
        counter = self

        def create_module(self, spec):
            counter.names.append(spec.name)
            return orig(self, spec)

        importlib.machinery.ExtensionFileLoader.create_module = create_module


class NumpyBlocker:
    """A sys.meta_path finder that makes `import numpy` fail while it is
    installed. Each refusal records what sys.modules holds under `watch` and
    the frame stack at that moment."""

    def __init__(self, watch, record=True):
        self.watch = watch
        self.record = record
        self.seen = []
        self.stacks = []
        self.raised = []

    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            if not self.record:
                raise ImportError("numpy is blocked by the test")
            self.seen.append(sys.modules.get(self.watch))
            self.stacks.append(frame_stack(sys._getframe(1)))
            exc = ImportError("numpy is blocked by the test")
            self.raised.append(exc)
            raise exc
        return None

    def install(self):
        sys.meta_path.insert(0, self)
        return self

    def remove(self):
        sys.meta_path.remove(self)


class NumpySpy:
    """A sys.meta_path finder that only watches: when numpy is first looked
    up it records what sys.modules holds under `watch`, then lets the
    ordinary finders do the work."""

    def __init__(self, watch):
        self.watch = watch
        self.seen = []

    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            self.seen.append(sys.modules.get(self.watch))
        return None

    def install(self):
        sys.meta_path.insert(0, self)
        return self


def attempt(name, exc_type=BaseException):
    """Imports `name`; returns (module, None) or (None, exception)."""
    try:
        return importlib.import_module(name), None
    except exc_type as e:
        return None, e

'''


def child(*bodies, **consts):
    """The snippet text: tools, constants, then each body part dedented on
    its own."""
    lines = [CHILD_TOOLS]
    for key, value in consts.items():
        lines.append(f"{key} = {value!r}\n")
    for body in bodies:
        lines.append(textwrap.dedent(body).strip("\n") + "\n")
    return "".join(lines)


# What differs between the code objects of the units.
CODE_ROWS = {
    "module": {
        "co_name": "<module ZelvakClient>", "co_firstlineno": 1, "co_flags": 0x40,
        "co_argcount": 0, "co_varnames": [], "co_freevars": [],
    },
    "__init__": {
        "co_name": "__init__", "co_firstlineno": 7, "co_flags": 0x03,
        "co_argcount": 2, "co_varnames": ["'self'", "'config'", "'__class__'"],
        "co_freevars": ["'__class__'"],
    },
    "postprocess_batch": {
        "co_name": "postprocess_batch", "co_firstlineno": 10, "co_flags": 0x43,
        "co_argcount": 2,
        "co_varnames": [repr(n) for n in (
            "self", "raw_ouputs", "results", "b", "output", "num_dets", "boxes",
            "scores", "landmarks", "res", "i", "score", "class_id", "box",
            "landmark")],
        "co_freevars": [],
    },
}

# What all four code objects share (co_filename aside).
CODE_COMMON = {
    "co_posonlyargcount": 0, "co_kwonlyargcount": 0, "co_nlocals": 0,
    "co_stacksize": 0, "co_code": "bytes:", "co_lnotab": "bytes:",
    "co_consts": [], "co_names": [], "co_cellvars": [],
}


def expected_code(unit, path):
    return {**CODE_COMMON, **CODE_ROWS[unit], "co_filename": path}
