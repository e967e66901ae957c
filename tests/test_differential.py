"""Differential tests: the extension against the plain-Python twin in model_client.

Each generated batch is deep-copied twice; one copy goes through the extension,
the other through the model, and everything observable is compared: the result
(structure, dtype, values, and which objects come from where in the input), the
exception (type, message), the method's traceback entry (line, the entries
below it, its frame's locals), the warnings raised, and what the call left in
its input.

Not compared, because the Python model behaves differently by nature:
- argument-binding errors (for a Python function CPython 3.9 words the
  "multiple values" error with its plain name, not its qualified name);
- the per-iteration loop checks (signals, async exceptions, GIL hand-over);
- frame reuse between calls, and a failed frame's f_back (a Python frame
  keeps it after it has finished);
- the line a warning is attributed to (the extension's frame carries its
  current line only at a few points), so only warning categories and texts
  are compared;
- a rebound ``np``: the model's globals are its own module's.

Set ZELVAK_FUZZ_EXAMPLES to run more examples than the default, and
ZELVAK_FUZZ_SEED to explore from another (still reproducible) starting point.
"""

import collections
import copy
import gc
import os
import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, seed, settings
from hypothesis import strategies as st

import model_client
import zelvak.ZelvakClient as zc

MAX_EXAMPLES = int(os.environ.get("ZELVAK_FUZZ_EXAMPLES", "300"))
SEED = os.environ.get("ZELVAK_FUZZ_SEED")

FUZZ = settings(
    max_examples=MAX_EXAMPLES,
    derandomize=SEED is None,
    database=None,
    deadline=None,
    print_blob=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def reseeded(test):
    return seed(int(SEED))(test) if SEED is not None else test


# ---------------------------------------------------------------------------
# Input objects with behaviour of their own. All of them deep-copy through
# their __dict__, so both runs get equal, independent objects.

class Boom(Exception):
    pass


class Halt(BaseException):
    """Not an Exception: must pass through as unchanged as any other."""


class PySeq:
    """A sequence whose protocol runs in Python frames; `length` may lie."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __len__(self):
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, k):
        return self.items[k]

    def __setitem__(self, k, v):
        self.items[k] = v

    def __repr__(self):
        return f"PySeq({self.items!r}, length={self.length!r})"


class Growing(PySeq):
    """Each read appends the item read, so the sequence grows during the call."""

    def __getitem__(self, k):
        item = self.items[k]
        self.items.append(item)
        return item


class Logged:
    """Wraps a container and records every access, in order, in a shared log.

    The log is part of the input, so comparing inputs after the call compares
    which reads, writes and lengths happened, in which order, with which values.
    """

    def __init__(self, name, data, log):
        self.name = name
        self.data = data
        self.log = log

    def __len__(self):
        self.log.append((self.name, "len"))
        return len(self.data)

    def __getitem__(self, k):
        self.log.append((self.name, "get", k))
        return self.data[k]

    def __setitem__(self, k, v):
        self.log.append((self.name, "set", k, v))
        self.data[k] = v

    def __repr__(self):
        return f"Logged({self.name!r}, {self.data!r})"


class PyMap:
    """A mapping implemented in Python, with no sequence behaviour; the
    wrappers below change only the reads or writes they are about."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, k):
        return self.data[k]

    def __setitem__(self, k, v):
        self.data[k] = v

    def __len__(self):
        return len(self.data)

    def __repr__(self):
        return f"PyMap({self.data!r})"


class Trap(PyMap):
    """Wraps a container; reading a key in `get` or writing one in `put` raises."""

    def __init__(self, data, get=(), put=(), halt=False):
        self.data = data
        self.get = get
        self.put = put
        self.halt = halt

    def _raise(self, what):
        raise (Halt if self.halt else Boom)(what)

    def __getitem__(self, k):
        if k in self.get:
            self._raise(f"cannot read {k!r}")
        return self.data[k]

    def __setitem__(self, k, v):
        if k in self.put:
            self._raise(f"cannot write {k!r}")
        self.data[k] = v

    def __repr__(self):
        return f"Trap({self.data!r}, get={self.get!r}, put={self.put!r}, halt={self.halt!r})"


# The client whose call is running, for inputs that call it again.
CURRENT = []


def method_line(exc):
    """tb_lineno of the first postprocess_batch entry (either implementation)."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code in (MODULE_CODE, MODEL_CODE):
            return tb.tb_lineno
        tb = tb.tb_next
    return None


class Reenter(PyMap):
    """Wraps a container; its first read runs a nested batch on the same client.

    The nested call's outcome is recorded in the object (so it is compared
    with the input); with `catch` false a failure of the nested call escapes
    through the outer one.
    """

    def __init__(self, data, inner, catch):
        self.data = data
        self.inner = inner
        self.catch = catch
        self.outcome = None

    def __getitem__(self, k):
        if self.outcome is None:
            self.outcome = ("running",)
            try:
                self.outcome = ("ok", CURRENT[-1].postprocess_batch(self.inner))
            except Exception as exc:
                self.outcome = ("failed", type(exc), str(exc), method_line(exc))
                if not self.catch:
                    raise
        return self.data[k]

    def __repr__(self):
        return f"Reenter({self.data!r}, inner={self.inner!r}, catch={self.catch!r})"


class NoAdd:
    """Addition in either position raises."""

    def __add__(self, other):
        raise Boom("no add")

    def __radd__(self, other):
        raise Boom("no radd")

    def __repr__(self):
        return "NoAdd()"


class NotAddable:
    """Addition is declined both ways, so the interpreter reports the operands."""

    def __add__(self, other):
        return NotImplemented

    __radd__ = __add__

    def __repr__(self):
        return "NotAddable()"


class Acc:
    """A number-like value whose sums are new Acc objects."""

    def __init__(self, v):
        self.v = v

    def __add__(self, other):
        return Acc(self.v + (other.v if isinstance(other, Acc) else other))

    def __radd__(self, other):
        return Acc(other + self.v)

    def __repr__(self):
        return f"Acc({self.v!r})"


class Count:
    """A detection count through __index__, which may raise."""

    def __init__(self, n, fail=False):
        self.n = n
        self.fail = fail

    def __index__(self):
        if self.fail:
            raise Boom("no index")
        return self.n

    def __repr__(self):
        return f"Count({self.n!r}, fail={self.fail!r})"


class NoArray:
    """Refuses conversion when numpy builds the batch result."""

    def __array__(self, *args, **kwargs):
        raise Boom("no array")

    def __repr__(self):
        return "NoArray()"


class DictSub(dict):
    """A dict subclass whose subscription goes through Python code."""

    def __getitem__(self, k):
        return dict.__getitem__(self, k)


class Fallback(dict):
    """A dict whose missing keys read as 0 (not stored)."""

    def __missing__(self, k):
        return 0


class ROArray(np.ndarray):
    """A read-only array that stays read-only when deep-copied."""

    def __deepcopy__(self, memo):
        c = np.array(self, copy=True).view(ROArray)
        c.flags.writeable = False
        memo[id(self)] = c
        return c


def ro_array(a):
    r = np.array(a, copy=True).view(ROArray)
    r.flags.writeable = False
    return r


# ---------------------------------------------------------------------------
# Strategies. Most draws take the ordinary path; a per-batch wildness (a
# percentage) decides how often each choice takes an unusual one, so that
# examples reach every step instead of mostly failing at the first.

small_int = st.integers(-5, 20)
plain_num = st.one_of(
    small_int,
    st.floats(-100, 100, allow_nan=False),
    st.sampled_from([float("nan"), float("inf"), -0.0, 2**70]),
    st.builds(np.float32, st.floats(-100, 100, width=32)),
    st.builds(np.int64, small_int),
    st.booleans(),
    small_int,
)
odd_value = st.one_of(
    st.text("abxy", max_size=2),
    st.none(),
    st.builds(NoAdd),
    st.builds(NotAddable),
    st.builds(Acc, small_int),
    st.lists(small_int, max_size=2),
)


class Ctx:
    """Generation state of one batch: its wildness and the log Logged objects share."""

    def __init__(self, wild, nested=False):
        self.wild = wild
        self.log = []
        self.nested = nested


@st.composite
def reenter(draw, data, ctx):
    if ctx.nested:
        return data
    inner_ctx = Ctx(ctx.wild, nested=True)
    inner = draw(st.lists(item_output(inner_ctx), max_size=2))
    return Reenter(data, inner, catch=draw(st.booleans()))


def choose(draw, ctx, common, rare, wild=None):
    """`common`, or (with probability about ctx.wild %) one of `rare`."""
    r = draw(st.integers(0, 100))
    if 1 <= r <= (ctx.wild if wild is None else wild):
        return draw(st.sampled_from(rare))
    return common


def usual(draw, *kinds):
    # The first kind is also put last: sampled_from favours its ends.
    return draw(st.sampled_from(kinds + kinds[:1]))


@st.composite
def box_value(draw, ctx):
    if choose(draw, ctx, False, [True]):
        return draw(odd_value)
    return draw(plain_num)


@st.composite
def np_matrix(draw, rows, width, dtype):
    if dtype.startswith("float"):
        vals = st.floats(-1e3, 1e3, allow_nan=False, width=32)
    elif dtype == "object":
        vals = st.one_of(small_int, st.floats(-100, 100, allow_nan=False))
    else:
        vals = st.integers(-1000, 1000)
    flat = draw(st.lists(vals, min_size=rows * width, max_size=rows * width))
    a = np.empty(rows * width, dtype=dtype)
    for k, v in enumerate(flat):
        a[k] = v
    return a.reshape(rows, width)


dtypes = st.sampled_from(["float64", "float32", "int32", "int64", "object", "float64"])


@st.composite
def one_box(draw, ctx):
    kind = choose(draw, ctx, usual(draw, "list", "logged"), [
        "ragged", "tuple", "str", "strings", "none", "number", "dict", "pyseq",
        "trap", "bytearray", "array", "deque", "reenter"])
    four = st.lists(box_value(ctx), min_size=4, max_size=4)
    if kind == "ragged":
        return draw(st.lists(box_value(ctx), min_size=0, max_size=6))
    if kind == "tuple":
        return tuple(draw(four))
    if kind == "str":
        return draw(st.text("abcd", min_size=0, max_size=5))
    if kind == "strings":
        return draw(st.lists(st.text("ab", max_size=2), min_size=4, max_size=4))
    if kind == "none":
        return None
    if kind == "number":
        return draw(plain_num)
    if kind == "dict":
        return dict(enumerate(draw(four)))
    if kind == "pyseq":
        return PySeq(draw(four))
    if kind == "logged":
        return Logged("box", draw(four), ctx.log)
    if kind == "reenter":
        return draw(reenter(draw(four), ctx))
    if kind == "trap":
        return Trap(draw(four), get=draw(st.sampled_from([(), (0,), (1,), (2,), (3,)])),
                    put=draw(st.sampled_from([(), (2,), (3,)])))
    if kind == "bytearray":
        return bytearray(draw(st.lists(st.integers(0, 255), min_size=4, max_size=4)))
    if kind == "array":
        return draw(np_matrix(1, draw(st.integers(3, 5)), draw(dtypes)))[0].copy()
    if kind == "deque":
        return collections.deque(draw(four))
    return draw(four)


@st.composite
def box_container(draw, n, ctx):
    kind = choose(draw, ctx, usual(draw, "list", "array", "logged"), [
        "tuple", "dict", "pyseq", "roarray", "trap", "str", "none", "number",
        "shared", "narrow", "wide"])
    if kind in ("array", "narrow", "wide"):
        width = {"array": 4, "narrow": 3, "wide": 5}[kind]
        return draw(np_matrix(n, width, draw(dtypes)))
    if kind == "roarray":
        return ro_array(draw(np_matrix(n, 4, "float64")))
    if kind == "str":
        return draw(st.text("abcdef", max_size=6))
    if kind == "none":
        return None
    if kind == "number":
        return draw(plain_num)
    boxes = draw(st.lists(one_box(ctx), min_size=n, max_size=n))
    if kind == "shared" and boxes:
        # The same box object for every detection: edited once per detection.
        boxes = [boxes[0]] * len(boxes)
    if kind == "tuple":
        return tuple(boxes)
    if kind == "dict":
        return dict(enumerate(boxes))
    if kind == "pyseq":
        return PySeq(boxes)
    if kind == "logged":
        return Logged("bboxes", boxes, ctx.log)
    if kind == "trap":
        return Trap(boxes, get=(draw(st.integers(0, max(n - 1, 0))),))
    return boxes


def _length(draw, n, ctx):
    return choose(draw, ctx, n, [max(n - 1, 0), n + 1])


@st.composite
def score_container(draw, n, ctx):
    size = _length(draw, n, ctx)
    kind = choose(draw, ctx, usual(draw, "list", "array", "logged"),
                  ["tuple", "dict", "pyseq", "trap", "none", "reenter"])
    vals = draw(st.lists(st.one_of(st.floats(0, 1), plain_num), min_size=size, max_size=size))
    if kind == "tuple":
        return tuple(vals)
    if kind == "array":
        return np.array([float(v) for v in vals],
                        dtype=draw(st.sampled_from(["float32", "float64"])))
    if kind == "dict":
        return dict(enumerate(vals))
    if kind == "pyseq":
        return PySeq(vals)
    if kind == "logged":
        return Logged("scores", vals, ctx.log)
    if kind == "reenter":
        return draw(reenter(vals, ctx))
    if kind == "trap":
        return Trap(vals, get=(draw(st.integers(0, max(n - 1, 0))),), halt=draw(st.booleans()))
    if kind == "none":
        return None
    return vals


@st.composite
def landmark_container(draw, n, ctx):
    size = _length(draw, n, ctx)
    kind = choose(draw, ctx, usual(draw, "array", "lists", "logged"),
                  ["numbers", "none", "noarray"])
    if kind == "array":
        return draw(np_matrix(size, 10, draw(st.sampled_from(["float32", "float64"]))))
    if kind in ("lists", "logged"):
        rows = draw(st.lists(st.lists(plain_num, min_size=10, max_size=10),
                             min_size=size, max_size=size))
        return Logged("landmarks", rows, ctx.log) if kind == "logged" else rows
    if kind == "numbers":
        return draw(st.lists(plain_num, min_size=size, max_size=size))
    if kind == "noarray":
        return [NoArray() for _ in range(size)]
    return None


@st.composite
def count_for(draw, n, ctx):
    kind = choose(draw, ctx, "int", [
        "other_int", "numpy", "float", "bool", "none", "str", "index", "index_fail",
        "numpy_float", "beyond", "huge"])
    if kind == "other_int":
        return draw(st.integers(-2, n + 2))
    if kind == "numpy":
        return draw(st.sampled_from([np.int64, np.int32, np.uint8, np.intp]))(n)
    if kind == "float":
        return float(n)
    if kind == "bool":
        return draw(st.booleans())
    if kind == "none":
        return None
    if kind == "str":
        return str(n)
    if kind in ("index", "index_fail"):
        return Count(n, fail=kind == "index_fail")
    if kind == "numpy_float":
        return np.float64(n)
    if kind == "beyond":
        return n + draw(st.integers(1, 3))
    if kind == "huge":
        # Beyond any C integer type: the loop still has to start.
        return draw(st.sampled_from([2**63, 2**70, -2**70, np.uint64(2**63)]))
    return n


KEYS = ("num_detections", "bboxes", "scores", "landmarks")


@st.composite
def item_output(draw, ctx):
    n = draw(st.integers(0, 3))
    entries = {
        "num_detections": draw(count_for(n, ctx)),
        "bboxes": draw(box_container(n, ctx)),
        "scores": draw(score_container(n, ctx)),
        "landmarks": draw(landmark_container(n, ctx)),
    }
    shape = choose(draw, ctx, usual(draw, "dict", "logged"), [
        "missing", "extra", "dictsub", "fallback", "defaultdict", "ordered",
        "pymap", "trap", "odd"])
    if shape == "missing":
        gone = draw(st.sets(st.sampled_from(KEYS), min_size=1))
        return {k: v for k, v in entries.items() if k not in gone}
    if shape == "extra":
        entries["class_ids"] = [1] * n
        return entries
    if shape == "logged":
        return Logged("output", entries, ctx.log)
    if shape == "dictsub":
        return DictSub(entries)
    if shape == "fallback":
        gone = draw(st.sets(st.sampled_from(KEYS)))
        return Fallback({k: v for k, v in entries.items() if k not in gone})
    if shape == "defaultdict":
        # Missing keys are inserted as empty lists: an edit of the input.
        gone = draw(st.sets(st.sampled_from(KEYS)))
        dd = collections.defaultdict(list)
        dd.update({k: v for k, v in entries.items() if k not in gone})
        return dd
    if shape == "ordered":
        return collections.OrderedDict(entries)
    if shape == "pymap":
        return PyMap(entries)
    if shape == "trap":
        return Trap(entries, get=(draw(st.sampled_from(KEYS)),))
    if shape == "odd":
        return draw(st.sampled_from(
            [None, 0, 1.5, "num_detections", [1, 2], (), collections.deque([1]),
             list, int, type, dict]))
    return entries


@st.composite
def raw_batch(draw):
    ctx = Ctx(draw(st.sampled_from([0, 4, 10, 25, 60, 2])))
    items = draw(st.lists(item_output(ctx), max_size=3))
    kind = choose(draw, ctx, usual(draw, "list", "logged"), [
        "tuple", "dict", "dict_shifted", "dict_float", "deque", "pyseq", "pyseq_long",
        "growing", "iterator", "objarray", "trap", "repeat", "none", "number"],
        wild=ctx.wild // 2)
    if kind == "repeat" and items:
        # One item output object listed twice: its boxes are edited twice.
        return [items[0], items[0]] + items[1:]
    if kind == "tuple":
        return tuple(items)
    if kind == "dict":
        return dict(enumerate(items))
    if kind == "dict_shifted":
        return {b + 1: it for b, it in enumerate(items)}
    if kind == "dict_float":
        # Keys equal to the item numbers without being ints.
        return {float(b) if b else False: it for b, it in enumerate(items)}
    if kind == "deque":
        return collections.deque(items)
    if kind == "pyseq":
        return PySeq(items)
    if kind == "pyseq_long":
        # A length beyond the items, or one that __len__ cannot report.
        length = draw(st.sampled_from([len(items) + 1, -1, "2", 2**70, Count(len(items))]))
        return PySeq(items, length=length)
    if kind == "growing":
        return Growing(items)
    if kind == "logged":
        return Logged("raw", items, ctx.log)
    if kind == "iterator":
        return iter(items)
    if kind == "objarray":
        a = np.empty(len(items), dtype=object)
        for b, it in enumerate(items):
            a[b] = it
        return a
    if kind == "trap":
        return Trap(items, get=(draw(st.integers(0, max(len(items) - 1, 0))),))
    if kind == "none":
        return None
    if kind == "number":
        return draw(plain_num)
    return items


# ---------------------------------------------------------------------------
# Describing objects so that two runs compare: containers by content, shared
# objects by back-reference, objects of the call's input by their path in it.

ATOMIC = (int, float, complex, str, bytes, type(None), type, range,
          types.FunctionType, types.BuiltinFunctionType)


def _is_atomic(x):
    # Shared, not copied, by deepcopy; numpy scalars are copied, so they are not.
    return isinstance(x, ATOMIC) and not isinstance(x, np.generic)


def _children(x):
    if isinstance(x, (list, tuple, collections.deque)):
        return list(enumerate(x))
    if isinstance(x, dict):
        return [(("key", n), k) for n, k in enumerate(x)] + [
            (("value", n), v) for n, v in enumerate(x.values())]
    if isinstance(x, np.ndarray):
        return list(enumerate(x.reshape(-1))) if x.dtype == object else []
    if type(x).__name__ == "list_iterator":
        return [("iterated", x.__reduce__()[1][0])]
    if hasattr(x, "__dict__"):
        return sorted(vars(x).items())
    return []


def index_input(root):
    """id -> (object, path) for the objects reachable from root.

    Immutable values count too (deepcopy shares them between the two copies,
    so both runs find them at the same path), which shows whether a result
    holds the input's own score object or an equal copy. The map keeps every
    object alive, so the call cannot make new objects under their ids.
    """
    paths = {}
    stack = [(root, ())]
    while stack:
        x, path = stack.pop()
        if id(x) in paths:
            continue
        if _is_atomic(x):
            if isinstance(x, (int, float, complex, str, bytes)) and not isinstance(x, bool):
                paths[id(x)] = (x, path)
            continue
        paths[id(x)] = (x, path)
        for key, child in reversed(_children(x)):
            stack.append((child, path + (key,)))
    return paths


class Describer:
    def __init__(self, paths=None, self_obj=None):
        self.paths = paths or {}
        self.self_obj = self_obj
        self.seen = {}
        self.keep = []

    def __call__(self, x):
        if self.self_obj is not None and x is self.self_obj:
            return ("self",)
        hit = self.paths.get(id(x))
        if hit is not None and hit[0] is x:
            return ("input", hit[1])
        if isinstance(x, np.generic):
            return ("scalar", type(x).__name__, repr(x))
        if _is_atomic(x):
            return (type(x).__qualname__, repr(x))
        if id(x) in self.seen:
            return ("ref", self.seen[id(x)])
        self.seen[id(x)] = len(self.seen)
        self.keep.append(x)
        return self._describe(x)

    def _describe(self, x):
        name = type(x).__qualname__
        if isinstance(x, np.ndarray):
            desc = (name, x.dtype.str, x.shape, x.flags.writeable)
            if x.dtype == object:
                desc += (tuple(self(e) for e in x.reshape(-1)),)
            else:
                desc += (np.ascontiguousarray(x).tobytes(),)
            origin = self._view_origin(x)
            return ("view",) + origin + desc if origin else desc
        if isinstance(x, (list, tuple)):
            return (name, tuple(self(e) for e in x))
        if isinstance(x, collections.deque):
            return (name, x.maxlen, tuple(self(e) for e in x))
        if isinstance(x, dict):
            extra = ()
            if isinstance(x, collections.defaultdict):
                extra = (self(x.default_factory),)
            return (name, extra, tuple((self(k), self(v)) for k, v in x.items()))
        if isinstance(x, bytearray):
            return (name, bytes(x))
        if name == "list_iterator":
            return (name, self(x.__reduce__()[1][0]), x.__reduce__()[2])
        if hasattr(x, "__dict__"):
            return (name, tuple((k, self(v)) for k, v in sorted(vars(x).items())))
        raise TypeError(f"cannot describe a {name}")

    def _view_origin(self, a):
        """(path, byte offset, strides) when `a` views an array of the input."""
        base = a.base
        while isinstance(base, np.ndarray):
            hit = self.paths.get(id(base))
            if hit is not None and hit[0] is base:
                offset = (a.__array_interface__["data"][0]
                          - base.__array_interface__["data"][0])
                return (hit[1], offset, a.strides)
            base = base.base
        return None


def structure(x):
    """Plain structural description (aliasing included) of an input after a call."""
    return Describer()(x)


# ---------------------------------------------------------------------------
# Running one implementation and recording what it did.

MODULE_CLIENT = zc.ZelvakClient({"impl": "extension"})
MODEL_CLIENT = model_client.ZelvakClient({"impl": "model"})
MODULE_CODE = zc.ZelvakClient.postprocess_batch.__code__
MODEL_CODE = model_client.ZelvakClient.postprocess_batch.__code__


def _class_ids(result):
    """The third element of every detection row of a batch result."""
    if result.ndim == 3:
        return [row[2] for row in result.reshape(-1, 4)]
    if result.ndim == 1:
        return [row[2] for item in result for row in item]
    return []


def run(client, code, raw):
    """Call postprocess_batch on `raw` and describe everything observable."""
    paths = index_input(raw)
    out = {}
    CURRENT.append(client)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = client.postprocess_batch(raw)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:  # noqa: BLE001 - any failure is compared
            out["exception"] = (type(exc), str(exc), type(exc.__context__))
            tb = exc.__traceback__
            while tb is not None and tb.tb_frame.f_code is not code:
                tb = tb.tb_next
            if tb is None:
                out["entry"] = None
            else:
                out["line"] = tb.tb_lineno
                deeper = []
                nxt = tb.tb_next
                while nxt is not None:
                    co = nxt.tb_frame.f_code
                    # A nested call's entry names either implementation.
                    where = "<method>" if co is code else (co.co_filename, co.co_name)
                    deeper.append((where, nxt.tb_lineno))
                    nxt = nxt.tb_next
                out["deeper"] = deeper
                describe = Describer(paths, self_obj=client)
                out["locals"] = [(k, describe(v)) for k, v in tb.tb_frame.f_locals.items()]
            del exc, tb
        else:
            out["result"] = Describer(paths)(result)
            try:
                classes = _class_ids(result)
            except Exception as exc:  # noqa: BLE001 - a malformed result
                out["class_ids"] = repr(exc)
            else:
                # One shared int 0 in every row.
                out["class_ids"] = (len({id(c) for c in classes}) <= 1,
                                    [type(c) is int and c == 0 for c in classes])
            del result
        out["warnings"] = [(w.category, str(w.message)) for w in caught]
    CURRENT.pop()
    out["input_after"] = structure(raw)
    return out


GOOD_BATCH = [
    {"num_detections": 2,
     "bboxes": np.array([[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]),
     "scores": np.array([0.9, 0.8], dtype=np.float32),
     "landmarks": np.arange(20.0).reshape(2, 10)},
    {"num_detections": 1, "bboxes": [[1, 1, 1, 1]], "scores": [0.5], "landmarks": [[0] * 10]},
]


def _refcounts(a, b):
    """Reference counts, by path, of the containers of two copies of one input.

    Objects that deepcopy shares between the copies (tuples of immutable
    values, say) are left out: their counts belong to both runs.
    """
    maps = index_input(a), index_input(b)
    shared = maps[0].keys() & maps[1].keys()
    return [{path: sys.getrefcount(obj) for key, (obj, path) in m.items()
             if not _is_atomic(obj) and key not in shared} for m in maps]


def agree(raw):
    module_in = copy.deepcopy(raw)
    model_in = copy.deepcopy(raw)
    clients = sys.getrefcount(MODULE_CLIENT), sys.getrefcount(MODEL_CLIENT)
    got = run(MODULE_CLIENT, MODULE_CODE, module_in)
    want = run(MODEL_CLIENT, MODEL_CODE, model_in)
    for key in sorted(set(got) | set(want)):
        assert got.get(key) == want.get(key), (
            f"{key} differs\n extension: {got.get(key)!r}\n model:     {want.get(key)!r}")
    # Once results and tracebacks are gone, neither run may hold on to (or
    # have given up) references to its input or its client.
    counts = _refcounts(module_in, model_in)
    if counts[0] != counts[1]:
        gc.collect()  # frames kept alive by reference cycles do not count
        counts = _refcounts(module_in, model_in)
    assert counts[0] == counts[1]
    assert (sys.getrefcount(MODULE_CLIENT), sys.getrefcount(MODEL_CLIENT)) == clients
    return got


def still_usable():
    got = agree(GOOD_BATCH)
    assert "result" in got, got


# ---------------------------------------------------------------------------
# Tests

EXPECTED_MODEL_LINES = {
    1: "import numpy as np",
    3: "from zelvak.BaseClient import BaseClient",
    6: "class ZelvakClient(BaseClient):",
    7: "    def __init__(self, config) -> None:",
    8: "        super().__init__(config)",
    9: "",
    10: "    def postprocess_batch(self, raw_ouputs):",
    11: "        results = []",
    12: "        for b in range(len(raw_ouputs)):",
    13: "            output = raw_ouputs[b]",
    14: '            num_dets = output["num_detections"]',
    15: '            boxes = output["bboxes"]',
    16: '            scores = output["scores"]',
    17: '            landmarks = output["landmarks"]',
    18: "            res = []",
    19: "            for i in range(num_dets):",
    20: "                score = scores[i]",
    21: "                class_id = 0",
    22: "                box = boxes[i]",
    23: "                box[2] = box[0] + box[2]",
    24: "                box[3] = box[1] + box[3]",
    25: "                landmark = landmarks[i]",
    26: "",
    27: "                res.append([box, score, class_id, landmark])",
    28: "            results.append(res)",
    29: "",
    30: "        return np.array(results, dtype=object)",
}


def test_model_statements_stand_on_the_cited_lines():
    lines = Path(model_client.__file__).read_text().splitlines()
    assert len(lines) == 30
    for number, text in EXPECTED_MODEL_LINES.items():
        assert lines[number - 1] == text, number
    for number in (2, 4, 5):
        assert lines[number - 1] == "" or lines[number - 1].startswith("#"), number


def test_model_and_extension_share_code_shape():
    ext = zc.ZelvakClient.postprocess_batch.__code__
    mod = model_client.ZelvakClient.postprocess_batch.__code__
    assert ext.co_varnames == mod.co_varnames
    assert (ext.co_argcount, ext.co_firstlineno, ext.co_name) == (
        mod.co_argcount, mod.co_firstlineno, mod.co_name)
    assert zc.ZelvakClient.__init__.__code__.co_firstlineno == \
        model_client.ZelvakClient.__init__.__code__.co_firstlineno
    assert zc.ZelvakClient.postprocess_batch.__qualname__ == \
        model_client.ZelvakClient.postprocess_batch.__qualname__


def _constructor_outcome(cls):
    # A subclass that refuses attribute writes makes the base constructor
    # fail inside a Python frame below __init__.
    class Refusing(cls):
        def __setattr__(self, name, value):
            raise Boom(f"no {name}")

    config = {"k": [1]}
    ok = cls(config)
    out = {"stored": ok.config is config}
    try:
        Refusing(config)
    except Boom as exc:
        tb = exc.__traceback__
        while tb is not None and tb.tb_frame.f_code is not cls.__init__.__code__:
            tb = tb.tb_next
        assert tb is not None
        out["exc"] = str(exc)
        out["line"] = tb.tb_lineno
        deeper = []
        nxt = tb.tb_next
        while nxt is not None:
            deeper.append(nxt.tb_frame.f_code.co_name)
            nxt = nxt.tb_next
        out["deeper"] = deeper
        loc = tb.tb_frame.f_locals
        out["locals"] = (sorted(loc), type(loc["self"]).__name__, loc["config"] is config,
                         loc.get("__class__") is cls)
    return out


def test_constructor_agrees():
    assert _constructor_outcome(zc.ZelvakClient) == _constructor_outcome(model_client.ZelvakClient)


def _batch(count, boxes, scores=None, landmarks=None, n=None):
    n = count if n is None else n
    return [{"num_detections": count, "bboxes": boxes,
             "scores": [0.5] * n if scores is None else scores,
             "landmarks": [[0.0] * 10 for _ in range(n)] if landmarks is None else landmarks}]


@FUZZ
@reseeded
@given(raw_batch())
@example([])
@example(_batch(2, [[1.0, 2.0, 3.0, 4.0], (5.0, 6.0, 7.0, 8.0)]))          # tuple box
@example(_batch(1, [[1, 2, 3]]))                                          # 3-value list
@example(_batch(1, ["abcd"]))                                             # string box
@example(_batch(1, [list("abcd")]))                                       # strings concatenate
@example(_batch(1, [(None, 1, 2.0, 3)]))                                  # tuple box, bad sum
@example(_batch(1, [[None, 2.0, 1.5, 4.0]]))                              # None + float
@example(_batch(1.0, [[1, 2, 3, 4]], n=1))                                # float count
@example(_batch(np.int64(2), np.arange(8.0).reshape(2, 4), n=2))          # numpy int count
@example({0: _batch(1, [[1, 2, 3, 4]])[0], 1: _batch(0, [])[0]})          # dict raw outputs
@example({1: _batch(1, [[1, 2, 3, 4]])[0]})                               # dict without key 0
@example([{"num_detections": 0, "bboxes": [], "scores": []}])             # missing "landmarks"
@example(_batch(1, [[1, 2, 3, 4]]) + [{"num_detections": 0, "bboxes": []}])  # fails on item 1
@example(_batch(3, [[1, 1, 1, 1]] * 3, scores=[0.1]))                     # short scores
@example(_batch(2, [[1, 1, 1, 1], [2, 2, 2, 2]], landmarks=[[0] * 10]))   # short landmarks
@example(_batch(5, [[1, 1, 1, 1]], n=1))                                  # count beyond data
@example(_batch(-1, []))                                                  # negative count
@example(_batch(True, [[1, 2, 3, 4]], n=1))                               # bool count
@example(_batch(2, np.arange(6, dtype=np.int32).reshape(2, 3)))           # (N, 3) array
@example(_batch(1, ro_array(np.ones((1, 4)))))                            # read-only array
@example(_batch(1, [[NoAdd(), 1, 2, 3]]))                                 # raising addition
@example(_batch(1, [Trap([1, 2, 3, 4], put=(3,))]))                       # raising store
@example([PyMap({"num_detections": 0, "bboxes": [], "scores": []})])      # Python mapping, key missing
@example(PySeq([], length=1))                                             # length beyond data
@example(iter([]))                                                        # no length
@example([[1, 2]])                                                        # list item output
@example([collections.deque([1])])                                        # sequence-only item
@example([list])                                                          # generic alias item
@example(_batch(1, [[1, 2, 3, 4]]) + _batch(1, [[1, 2, 3, 4]]))          # equal, separate items
@example([_batch(1, [[1, 2, 3, 4]])[0]] * 2)                              # one item listed twice
def test_extension_agrees_with_model(raw):
    agree(raw)
    still_usable()
