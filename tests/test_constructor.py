"""The constructor ZelvakClient.__init__, with its frames and tracebacks.

Most checks run in-process on zelvak.ZelvakClient. To see what the base
constructor receives, a test class Probe(ZelvakClient, Recorder) puts a
recording class between ZelvakClient and BaseClient in the MRO, so that
super(ZelvakClient, probe).__init__ is the recorder's. What needs a fresh
module state (the first frame of the process, an empty __class__ cell, the
builtins' super) runs in a child interpreter through run_pkg.
"""

import builtins
import gc
import importlib
import sys
import threading
import traceback
import warnings

import pytest

from _helpers_class import child, module_entries, source, vectorcall

EMPTY_CELL = "free variable '__class__' referenced before assignment in enclosing scope"


@pytest.fixture
def mod():
    """zelvak.ZelvakClient, made the module record if it is not (another test
    may have run the module body on another module object)."""
    m = importlib.import_module("zelvak.ZelvakClient")
    seen = []

    def probe_super(*args):
        seen.append(args)
        return builtins.super(*args)

    m.__dict__["super"] = probe_super
    try:
        m.ZelvakClient.__init__(m.ZelvakClient.__new__(m.ZelvakClient), {})
    finally:
        del m.__dict__["super"]
    if not seen:
        importlib.reload(m)
    return m


@pytest.fixture
def ZC(mod):
    return mod.ZelvakClient


class SuperRecorder:
    """A module-level `super`: records its arguments, delegates to the builtin
    (or returns `result` when one is given)."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.result is not None:
            return self.result
        return builtins.super(*args, **kwargs)


@pytest.fixture
def module_super(mod):
    """Installs a SuperRecorder as the module attribute `super` for the test."""
    installed = []

    def install(result=None):
        rec = SuperRecorder(result)
        mod.__dict__["super"] = rec
        installed.append(rec)
        return rec

    yield install
    mod.__dict__.pop("super", None)


def make_probe(mod, init):
    """Probe(ZelvakClient, Recorder) with Recorder.__init__ = init."""
    Recorder = type("Recorder", (mod.BaseClient,), {"__init__": init})
    return type("Probe", (mod.ZelvakClient, Recorder), {}), Recorder


def own_entries(exc_or_tb, ZC):
    tb = getattr(exc_or_tb, "__traceback__", exc_or_tb)
    return module_entries(tb, [ZC.__dict__["__init__"].__code__,
                               ZC.__dict__["postprocess_batch"].__code__])


# ---------------------------------------------------------------------------
# Argument binding

BINDING_CASES = [
    # (id, call, message)
    ("missing-config", lambda ZC, o, c: ZC.__init__(o),
     "__init__() missing 1 required positional argument: 'config'"),
    ("missing-both", lambda ZC, o, c: ZC.__init__(),
     "__init__() missing 2 required positional arguments: 'self' and 'config'"),
    ("missing-self", lambda ZC, o, c: ZC.__init__(config=c),
     "__init__() missing 1 required positional argument: 'self'"),
    ("missing-config-kw-self", lambda ZC, o, c: ZC.__init__(self=o),
     "__init__() missing 1 required positional argument: 'config'"),
    ("too-many-bound", lambda ZC, o, c: o.__init__(c, 1),
     "__init__() takes 2 positional arguments but 3 were given"),
    ("too-many-4", lambda ZC, o, c: ZC.__init__(o, c, 1, 2),
     "__init__() takes 2 positional arguments but 4 were given"),
    ("multiple-config", lambda ZC, o, c: o.__init__(c, config=c),
     "ZelvakClient.__init__() got multiple values for argument 'config'"),
    ("multiple-self", lambda ZC, o, c: ZC.__init__(o, self=o),
     "ZelvakClient.__init__() got multiple values for argument 'self'"),
    ("unexpected-cfg", lambda ZC, o, c: o.__init__(cfg=c),
     "__init__() got an unexpected keyword argument 'cfg'"),
    # keywords are checked first: unexpected beats missing
    ("unexpected-before-missing", lambda ZC, o, c: ZC.__init__(cfg=c),
     "__init__() got an unexpected keyword argument 'cfg'"),
    # ... and unexpected beats "takes"
    ("unexpected-before-takes", lambda ZC, o, c: ZC.__init__(o, 1, 2, cfg=3),
     "__init__() got an unexpected keyword argument 'cfg'"),
    # positional values fill before "takes" is checked: multiple values first
    ("multiple-before-takes", lambda ZC, o, c: ZC.__init__(o, c, 1, config=2),
     "ZelvakClient.__init__() got multiple values for argument 'config'"),
    # keywords in the order given: the first bad one decides
    ("first-keyword-decides", lambda ZC, o, c: ZC.__init__(o, **{"zz": 1, "aa": 2}),
     "__init__() got an unexpected keyword argument 'zz'"),
    # instance creation binds the same way
    ("create-missing", lambda ZC, o, c: ZC(),
     "__init__() missing 1 required positional argument: 'config'"),
    ("create-too-many", lambda ZC, o, c: ZC(c, 1),
     "__init__() takes 2 positional arguments but 3 were given"),
    ("create-multiple-config", lambda ZC, o, c: ZC(c, config=c),
     "ZelvakClient.__init__() got multiple values for argument 'config'"),
    ("create-multiple-self", lambda ZC, o, c: ZC(self=c),
     "ZelvakClient.__init__() got multiple values for argument 'self'"),
    ("create-unexpected", lambda ZC, o, c: ZC(cfg=c),
     "__init__() got an unexpected keyword argument 'cfg'"),
    # the interpreter's own check of a ** mapping gives the same message
    ("non-string-key-dict", lambda ZC, o, c: ZC.__init__(o, **{1: 2}),
     "keywords must be strings"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in BINDING_CASES],
                         ids=[c[0] for c in BINDING_CASES])
def test_binding_errors(ZC, module_super, call, message):
    obj = ZC.__new__(ZC)
    cfg = {"c": 1}
    rec = module_super()
    with pytest.raises(TypeError) as info:
        call(ZC, obj, cfg)
    assert str(info.value) == message
    assert type(info.value) is TypeError
    # no frame entered: no traceback entry of the module, super not reached
    assert own_entries(info.value, ZC) == []
    assert rec.calls == []


@pytest.mark.parametrize("kwnames, positional, message", [
    ((1,), 1, "keywords must be strings"),
    ((b"config",), 1, "keywords must be strings"),
    ((1, "cfg"), 1, "keywords must be strings"),
    (("cfg", 1), 1, "__init__() got an unexpected keyword argument 'cfg'"),
    ((1,), 2, "keywords must be strings"),        # before "multiple"/"takes"
    (("self", 1), 1, "keywords must be strings"),
])
def test_non_string_keyword_names_reach_the_function(ZC, module_super, kwnames, positional,
                                                     message):
    # Called through the function's vectorcall entry, so that the keyword
    # names reach its own binding checks.
    obj = ZC.__new__(ZC)
    rec = module_super()
    args = ([obj, {"c": 1}, 3][:positional]) + [object() for _ in kwnames]
    with pytest.raises(TypeError) as info:
        vectorcall(ZC.__dict__["__init__"], args, kwnames)
    assert str(info.value) == message
    assert own_entries(info.value, ZC) == []
    assert rec.calls == []


def test_vectorcall_keyword_binding_succeeds(ZC):
    obj = ZC.__new__(ZC)
    cfg = {"c": 2}
    assert vectorcall(ZC.__dict__["__init__"], [obj, cfg], ("config",)) is None
    assert obj.config is cfg
    cfg2 = {"c": 3}
    assert vectorcall(ZC.__dict__["__init__"], [cfg2, obj], ("config", "self")) is None
    assert obj.config is cfg2


def test_successful_binding_forms(ZC):
    class Key(str):
        pass

    obj = ZC.__new__(ZC)
    for call in (
        lambda c: obj.__init__(c),
        lambda c: obj.__init__(config=c),
        lambda c: ZC.__init__(obj, c),
        lambda c: ZC.__init__(obj, config=c),
        lambda c: ZC.__init__(self=obj, config=c),
        lambda c: ZC.__init__(config=c, self=obj),
        lambda c: ZC.__init__(obj, **{Key("config"): c}),
        lambda c: ZC.__init__(obj, **{"".join(["con", "fig"]): c}),
    ):
        cfg = object()
        assert call(cfg) is None
        assert obj.config is cfg
    cfg = object()
    made = ZC(config=cfg)
    assert type(made) is ZC and made.config is cfg


def test_messages_follow_assigned_names(ZC, module_super):
    init = ZC.__dict__["__init__"]
    obj = ZC.__new__(ZC)
    rec = module_super()
    try:
        init.__name__ = "renamed"
        init.__qualname__ = "Outer.renamed"
        cases = [
            (lambda: ZC.__init__(obj), "renamed() missing 1 required positional argument: 'config'"),
            (lambda: ZC.__init__(), "renamed() missing 2 required positional arguments: "
                                    "'self' and 'config'"),
            (lambda: obj.__init__(1, 2), "renamed() takes 2 positional arguments but 3 were given"),
            (lambda: obj.__init__(cfg=1), "renamed() got an unexpected keyword argument 'cfg'"),
            (lambda: obj.__init__(1, config=1),
             "Outer.renamed() got multiple values for argument 'config'"),
            (lambda: ZC(), "renamed() missing 1 required positional argument: 'config'"),
        ]
        for call, message in cases:
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == message
        init.__name__ = "again"
        with pytest.raises(TypeError, match=r"^again\(\) missing 1 required"):
            ZC.__init__(obj)
        # a rejected assignment leaves the names as they were
        with pytest.raises(TypeError):
            init.__qualname__ = 5
        with pytest.raises(TypeError) as info:
            obj.__init__(1, config=1)
        assert str(info.value) == "Outer.renamed() got multiple values for argument 'config'"
    finally:
        init.__name__ = "__init__"
        init.__qualname__ = "ZelvakClient.__init__"
    assert rec.calls == []
    with pytest.raises(TypeError) as info:
        obj.__init__(1, config=1)
    assert str(info.value) == "ZelvakClient.__init__() got multiple values for argument 'config'"


# ---------------------------------------------------------------------------
# The body: super, __init__ of its result, config passed unchanged


def test_config_reaches_base_unchanged(mod, ZC):
    cfg = {"name": "demo"}
    obj = ZC(cfg)
    assert type(obj) is ZC
    assert obj.config is cfg
    assert obj.__init__(cfg) is None
    assert ZC.__init__(obj, cfg) is None


class Explosive:
    """A result that must not be examined."""

    def __bool__(self):
        raise AssertionError("the result was examined")

    def __eq__(self, other):
        raise AssertionError("the result was compared")

    __hash__ = object.__hash__


def test_base_receives_instance_and_very_config(mod, ZC):
    calls = []

    def init(self, *args, **kwargs):
        calls.append((self, args, kwargs))
        return Explosive()      # not None, and never looked at

    Probe, _ = make_probe(mod, init)
    cfg = {"k": [1, 2]}
    obj = Probe(cfg)
    assert type(obj) is Probe
    assert len(calls) == 1
    self_, args, kwargs = calls[0]
    assert self_ is obj
    assert len(args) == 1 and args[0] is cfg
    assert kwargs == {}
    assert obj.__init__(cfg) is None
    assert ZC.__init__(obj, config=cfg) is None
    assert [len(c[1]) for c in calls] == [1, 1, 1]
    assert all(c[1][0] is cfg and c[2] == {} and c[0] is obj for c in calls)


def test_super_gets_the_cell_class(mod, ZC, module_super):
    Probe, _ = make_probe(mod, lambda self, config: None)
    rec = module_super()
    obj = Probe(5)
    # exactly (ZelvakClient, instance), positional, no keywords: the class of
    # the cell, not type(self)
    assert len(rec.calls) == 1
    args, kwargs = rec.calls[0]
    assert kwargs == {}
    assert len(args) == 2 and args[0] is ZC and args[1] is obj

    # nor whatever the module attribute ZelvakClient holds at the time
    saved = mod.__dict__["ZelvakClient"]
    mod.__dict__["ZelvakClient"] = Probe
    try:
        plain = ZC.__new__(ZC)
        ZC.__init__(plain, 6)
    finally:
        mod.__dict__["ZelvakClient"] = saved
    args, kwargs = rec.calls[1]
    assert args[0] is ZC and args[1] is plain and kwargs == {}
    assert plain.config == 6


def test_module_super_wins_and_deleting_it_restores_the_builtin(mod, ZC, module_super):
    rec = module_super()
    obj = ZC(1)
    assert [(a[0] is ZC, a[1] is obj) for a, _ in rec.calls] == [(True, True)]
    assert obj.config == 1
    del mod.__dict__["super"]
    obj2 = ZC(2)
    assert len(rec.calls) == 1
    assert obj2.config == 2


class InitProxy:
    """What a module-level super may return: its __init__ records."""

    def __init__(self):
        self.calls = []
        self.lookups = []

    def __getattribute__(self, name):
        if name not in ("calls", "lookups", "__class__"):
            object.__getattribute__(self, "lookups").append(name)
        if name == "__init__":
            def init(*args, **kwargs):
                object.__getattribute__(self, "calls").append((args, kwargs))
                return "ignored"
            return init
        return object.__getattribute__(self, name)


def test_none_self_calls_super_with_the_class_alone(ZC, module_super):
    proxy = InitProxy()
    rec = module_super(result=proxy)
    cfg = object()
    assert ZC.__init__(None, cfg) is None
    assert len(rec.calls) == 1
    args, kwargs = rec.calls[0]
    assert len(args) == 1 and args[0] is ZC and kwargs == {}
    assert proxy.lookups == ["__init__"]
    assert len(proxy.calls) == 1
    args, kwargs = proxy.calls[0]
    assert len(args) == 1 and args[0] is cfg and kwargs == {}


def test_init_of_supers_result_called_with_config_only(ZC, module_super):
    proxy = InitProxy()
    module_super(result=proxy)
    obj = ZC.__new__(ZC)
    cfg = object()
    before = sys.getrefcount(proxy)
    assert obj.__init__(cfg) is None
    assert sys.getrefcount(proxy) == before     # the result of super is released
    assert proxy.lookups == ["__init__"]
    assert len(proxy.calls) == 1
    args, kwargs = proxy.calls[0]
    assert len(args) == 1 and args[0] is cfg and kwargs == {}


class NoInit:
    def __getattribute__(self, name):
        if name == "__init__":
            raise AttributeError("no __init__ here")
        return object.__getattribute__(self, name)


class RaisingGet:
    """A base __init__ whose binding through super() raises."""

    def __init__(self, err):
        self.err = err

    def __get__(self, obj, cls):
        raise self.err


STEP_FAILURES = ["empty-cell", "no-super", "super-raises", "super-rejects-self",
                 "lookup-raises", "base-lookup-raises", "call-raises", "base-init-raises"]


@pytest.mark.parametrize("case", STEP_FAILURES)
def test_failures_of_the_steps(mod, ZC, module_super, case):
    obj = ZC.__new__(ZC)
    cfg = object()
    # What the module holds on the way is released once the traceback is:
    # the arguments, the class, and super's result where the test has it.
    watched = {}
    rec = None
    call = lambda: ZC.__init__(obj, cfg)  # noqa: E731
    message = None
    if case == "empty-cell":
        cell = ZC.__dict__["__init__"].__closure__[0]

        def call():
            del cell.cell_contents
            try:
                ZC.__init__(obj, cfg)
            finally:
                cell.cell_contents = ZC

        expected, message = NameError, EMPTY_CELL
    elif case == "no-super":
        saved_super = builtins.super

        def call():
            del builtins.super
            try:
                ZC.__init__(obj, cfg)
            finally:
                builtins.super = saved_super

        expected, message = NameError, "name 'super' is not defined"
    elif case == "super-raises":
        err = LookupError("from super")

        def bad_super(*args):
            raise err

        sys.modules[ZC.__module__].__dict__["super"] = bad_super
        expected = err
    elif case == "lookup-raises":
        watched["super's result"] = NoInit()
        rec = module_super(result=watched["super's result"])
        expected, message = AttributeError, "no __init__ here"
    elif case == "base-lookup-raises":
        # The real super() proxy, which holds the class and the instance.
        err = LookupError("from __get__")
        Probe, _ = make_probe(mod, RaisingGet(err))
        obj = Probe.__new__(Probe)
        watched["type of self"] = Probe
        expected = err
    elif case == "call-raises":
        err = ZeroDivisionError("from __init__")

        class Raising:
            def __init__(self, config):
                raise err

        watched["super's result"] = Raising.__new__(Raising)
        rec = module_super(result=watched["super's result"])
        expected = err
    elif case == "base-init-raises":
        err = ValueError("bad config")

        def init(self, config):
            raise err

        Probe, _ = make_probe(mod, init)
        obj = Probe.__new__(Probe)
        watched["type of self"] = Probe
        expected = err
    else:
        obj = object()     # the builtin super rejects it
        try:
            builtins.super(ZC, obj)
        except TypeError as e:
            message = str(e)
        expected = TypeError
    watched.update({"self": obj, "config": cfg, "class": ZC})
    gc.collect()
    before = {name: sys.getrefcount(o) for name, o in watched.items()}

    with pytest.raises(BaseException) as info:
        call()
    exc = info.value
    if isinstance(expected, BaseException):
        assert exc is expected
    else:
        assert type(exc) is expected
    if message is not None:
        assert str(exc) == message
    assert own_entries(exc, ZC) == [("__init__", 8)]
    tb = info.tb
    while tb.tb_frame.f_code is not ZC.__dict__["__init__"].__code__:
        tb = tb.tb_next
    frame = tb.tb_frame
    loc = frame.f_locals
    assert list(loc) == ["self", "config", "__class__"]
    assert loc["self"] is obj and loc["config"] is cfg and loc["__class__"] is ZC
    assert frame.f_back is None
    sys.modules[ZC.__module__].__dict__.pop("super", None)

    # Raised objects of the test's own outlive the call: only their traceback
    # goes. The recorder of super's calls lets go of the arguments too.
    exc.__traceback__ = None
    del exc, info, tb, frame, loc
    if rec is not None:
        assert len(rec.calls) == 1
        rec.calls.clear()
    gc.collect()
    assert {name: sys.getrefcount(o) for name, o in watched.items()} == before


def test_base_init_raising(mod, ZC):
    err = ValueError("bad config")

    def init(self, config):
        raise err

    Probe, Recorder = make_probe(mod, init)
    cfg = {"c": 1}
    with pytest.raises(ValueError) as info:
        Probe(cfg)
    exc = info.value
    assert exc is err
    assert exc.__context__ is None and exc.__cause__ is None
    assert own_entries(exc, ZC) == [("__init__", 8)]

    tb = info.tb
    while tb.tb_frame.f_code is not ZC.__dict__["__init__"].__code__:
        tb = tb.tb_next
    assert tb.tb_lineno == 8 and tb.tb_lasti == 0
    # the next entry is the base's __init__
    assert tb.tb_next is not None and tb.tb_next.tb_frame.f_code is init.__code__
    frame = tb.tb_frame
    assert frame.f_code is ZC.__dict__["__init__"].__code__
    assert frame.f_code.co_filename == mod.__file__
    assert frame.f_back is None
    assert frame.f_lineno == 8
    loc = frame.f_locals
    assert list(loc) == ["self", "config", "__class__"]
    obj = loc["self"]
    assert type(obj) is Probe and loc["config"] is cfg and loc["__class__"] is ZC
    assert frame.f_locals is not loc          # a new dict on every read
    del loc, obj

    # clear() releases the attached locals; f_locals then reads {}
    refs = sys.getrefcount(cfg)
    frame.clear()
    assert sys.getrefcount(cfg) == refs - 1
    assert frame.f_locals == {}
    frame.clear()                             # again: nothing left to release
    assert sys.getrefcount(cfg) == refs - 1


def test_frame_seen_from_the_base_init(mod, ZC):
    seen = {}
    held = []
    caller = sys._getframe()

    def init(self, config):
        f = sys._getframe(1)
        held.append(f)
        seen.update(
            code=f.f_code is ZC.__dict__["__init__"].__code__,
            lineno=f.f_lineno,
            globals=f.f_globals is mod.__dict__,
            builtins=f.f_builtins is builtins.__dict__,
            lasti=f.f_lasti,
            trace=f.f_trace,
            back=f.f_back is caller,
            locals=f.f_locals,
            locals_same=f.f_locals is f.f_locals,
            stack=[(fs.filename, fs.name, fs.lineno) for fs in traceback.extract_stack()],
        )
        try:
            f.clear()
        except RuntimeError as e:
            seen["clear"] = str(e)
        self.config = config

    Probe, _ = make_probe(mod, init)
    obj = Probe(3)
    assert obj.config == 3          # the failed clear() did not disturb the call
    stack = seen.pop("stack")
    assert seen == {"code": True, "lineno": 8, "globals": True, "builtins": True,
                    "lasti": -1, "trace": None, "back": True, "locals": {},
                    "locals_same": True, "clear": "cannot clear an executing frame"}
    # the stack: ..., this test, ZelvakClient.__init__ at line 8, the base __init__
    assert stack[-2] == (mod.__file__, "__init__", 8)
    assert stack[-1][1] == "init" and stack[-1][0] == __file__
    assert stack[-3][1] == "test_frame_seen_from_the_base_init"
    # once left (successfully), the frame has no f_back and keeps line 8
    frame, = held
    assert frame.f_back is None
    assert frame.f_lineno == 8
    assert frame.f_locals == {}
    frame.clear()               # not executing any more: allowed


def test_warning_from_base_init_reported_at_line_8(mod, ZC):
    def init(self, config):
        warnings.warn("from the base", UserWarning, stacklevel=2)

    Probe, _ = make_probe(mod, init)
    had_registry = "__warningregistry__" in mod.__dict__
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Probe(1)
    finally:
        if not had_registry:
            mod.__dict__.pop("__warningregistry__", None)
    assert len(caught) == 1
    w = caught[0]
    assert str(w.message) == "from the base"
    assert w.filename == mod.__file__
    assert w.lineno == 8


def test_concurrent_calls_run_in_frames_of_their_own(mod, ZC):
    barrier = threading.Barrier(2, timeout=20)
    frames = {}

    def init(self, config):
        frames[config] = sys._getframe(1)
        barrier.wait()          # both calls are active at the same time
        self.config = config

    Probe, _ = make_probe(mod, init)
    errors = []

    def run(name):
        try:
            Probe(name)
        except BaseException as e:    # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in ("t1", "t2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    f1, f2 = frames["t1"], frames["t2"]
    assert f1 is not f2
    code = ZC.__dict__["__init__"].__code__
    assert f1.f_code is code and f2.f_code is code


# ---------------------------------------------------------------------------
# Reference counts


def test_reference_counts_unchanged(mod, ZC):
    obj = ZC.__new__(ZC)
    cfg = {"c": 1}
    obj.__init__(cfg)           # obj.config now holds cfg
    gc.collect()
    r_obj, r_cfg = sys.getrefcount(obj), sys.getrefcount(cfg)
    for _ in range(50):
        obj.__init__(cfg)
        ZC.__init__(obj, cfg)
        ZC.__init__(self=obj, config=cfg)
    assert (sys.getrefcount(obj), sys.getrefcount(cfg)) == (r_obj, r_cfg)

    # binding errors
    for _ in range(50):
        for call in (lambda: obj.__init__(cfg, 1), lambda: obj.__init__(cfg, config=cfg),
                     lambda: ZC.__init__(obj), lambda: ZC.__init__(obj, cfg, cfg=cfg)):
            with pytest.raises(TypeError):
                call()
    assert (sys.getrefcount(obj), sys.getrefcount(cfg)) == (r_obj, r_cfg)

    # failed calls, once the traceback is released
    def init(self, config):
        raise ValueError("no")

    Probe, _ = make_probe(mod, init)
    probe = Probe.__new__(Probe)
    r_probe = sys.getrefcount(probe)
    for _ in range(50):
        try:
            probe.__init__(cfg)
        except ValueError:
            pass
    assert (sys.getrefcount(probe), sys.getrefcount(cfg)) == (r_probe, r_cfg)

    # while the traceback lives, the module's frame holds self and config
    # (one reference each); clear() lets go of them
    try:
        probe.__init__(cfg)
    except ValueError as e:
        kept = e
    frame = next(t.tb_frame for t in _tbs(kept.__traceback__)
                 if t.tb_frame.f_code is ZC.__dict__["__init__"].__code__)
    held_probe, held_cfg = sys.getrefcount(probe), sys.getrefcount(cfg)
    assert held_probe > r_probe and held_cfg > r_cfg
    frame.clear()
    assert (sys.getrefcount(probe), sys.getrefcount(cfg)) == (held_probe - 1, held_cfg - 1)
    del kept, frame
    assert (sys.getrefcount(probe), sys.getrefcount(cfg)) == (r_probe, r_cfg)


def _tbs(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


# ---------------------------------------------------------------------------
# Fresh interpreters


def test_plain_instance_in_fresh_interpreter(run_pkg):
    base = source("""
        CALLS = []
        class BaseClient:
            def __init__(self, *args, **kwargs):
                CALLS.append((self, args, kwargs))
                if args and args[0] == "raise":
                    raise ValueError("base refused")
                return 42
        """)
    r = run_pkg(child("""
        import builtins
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        ZC = m.ZelvakClient
        cfg = ["config"]
        obj = ZC(cfg)
        self_, args, kwargs = B.CALLS[-1]
        d = {"type_ok": type(obj) is ZC, "self_ok": self_ is obj,
             "args_ok": len(args) == 1 and args[0] is cfg, "kwargs": kwargs,
             "direct": repr(obj.__init__(cfg))}

        # the module's __builtins__ entry is not consulted for super
        used = []
        def fake_super(*a):
            used.append("fake")
            return builtins.super(*a)
        saved_b = m.__dict__["__builtins__"]
        m.__dict__["__builtins__"] = {"super": fake_super}
        ZC(1)
        m.__dict__["__builtins__"] = saved_b
        d["builtins_entry_used"] = used == ["fake"]

        # assigning builtins.super changes what later calls use
        orig_super = builtins.super
        seen = []
        def recording_super(*a):
            seen.append(len(a) == 2 and a[0] is ZC)
            return orig_super(*a)
        builtins.super = recording_super
        try:
            ZC(2)
            # a module attribute super wins over the builtins' one
            m.super = lambda *a: (seen.append("module"), orig_super(*a))[1]
            ZC(3)
            del m.super
            ZC(4)
        finally:
            builtins.super = orig_super
        d["seen"] = seen

        # base __init__ raising, for an instance of ZelvakClient itself
        try:
            ZC("raise")
        except ValueError as e:
            d["error"] = describe(e)
            t = module_tbs(e.__traceback__)[0]
            loc = t.tb_frame.f_locals
            d["locals"] = [list(loc), type(loc["self"]) is ZC, loc["config"],
                           loc["__class__"] is ZC]
            d["f_back"] = repr(t.tb_frame.f_back)
            t.tb_frame.clear()
            d["cleared"] = repr(t.tb_frame.f_locals)
        report(d)
        """), base_client=base)
    d = r.data
    assert d["type_ok"] and d["self_ok"] and d["args_ok"]
    assert d["kwargs"] == {}
    assert d["direct"] == "None"
    assert d["builtins_entry_used"] is False
    assert d["seen"] == [True, "module", True]
    assert d["error"] == {"type": "ValueError", "msg": "base refused",
                          "entries": [["M", "__init__", 8], ["BaseClient.py", "__init__"]]}
    assert d["locals"] == [["self", "config", "__class__"], True, "raise", True]
    assert d["f_back"] == "None"
    assert d["cleared"] == "{}"


def test_no_super_anywhere_is_a_name_error_at_line_8(run_pkg):
    # Without super in the module or the builtins the call fails like any
    # other step of the body, and the process goes on.
    r = run_pkg(child("""
        import builtins
        import pkg.ZelvakClient as m
        obj = m.ZelvakClient.__new__(m.ZelvakClient)
        saved = builtins.super
        del builtins.super
        try:
            m.ZelvakClient.__init__(obj, 1)
        except BaseException as e:
            out = {"raised": describe(e),
                   "locals": sorted(module_tbs(e.__traceback__)[0].tb_frame.f_locals)}
        else:
            out = "returned"
        builtins.super = saved
        m.ZelvakClient.__init__(obj, 2)
        out["afterwards"] = obj.config
        report(out)
        """))
    assert r.data == {
        "raised": {"type": "NameError", "msg": "name 'super' is not defined",
                   "entries": [["M", "__init__", 8]]},
        "locals": ["__class__", "config", "self"],
        "afterwards": 2,
    }


EMPTY_CELL_BASES = {
    "init_subclass": source("""
        import sys
        OUT = {}
        class BaseClient:
            def __init__(self, config):
                self.config = config
            def __init_subclass__(cls, **kwargs):
                OUT["made"] = make_instance(cls)
        """),
    "metaclass": source("""
        import sys
        OUT = {}
        class Meta(type):
            def __new__(mcls, name, bases, ns, **kwargs):
                cls = super().__new__(mcls, name, bases, ns)
                if name == "ZelvakClient":
                    OUT["made"] = make_instance(cls)
                return cls
        class BaseClient(metaclass=Meta):
            def __init__(self, config):
                self.config = config
        """),
}

EMPTY_CELL_COMMON = source("""
    CFG = {"config": True}

    def make_instance(cls):
        mdict = sys.modules[cls.__module__].__dict__
        looked_up = []
        mdict["super"] = lambda *a: looked_up.append(a)   # must not be called
        try:
            raise KeyError("handled")
        except KeyError as e:
            handled = e
            recorded_tb = sys.exc_info()[2]
            handled.__traceback__ = None
            try:
                cls(CFG)
            except NameError as e2:
                err = e2
        del mdict["super"]
        tb = err.__traceback__
        while tb.tb_frame.f_code.co_name != "__init__" or tb.tb_frame.f_code.co_filename == __file__:
            tb = tb.tb_next
        OUT["err"] = err
        OUT["frame"] = tb.tb_frame
        OUT["lineno"] = tb.tb_lineno
        OUT["locals_during"] = dict(tb.tb_frame.f_locals)
        OUT["context_is_handled"] = err.__context__ is handled
        OUT["handled_tb_restored"] = handled.__traceback__ is recorded_tb
        OUT["super_looked_up"] = looked_up
        return "made"
    """)


@pytest.mark.parametrize("variant", sorted(EMPTY_CELL_BASES))
def test_empty_cell(run_pkg, variant):
    base = EMPTY_CELL_COMMON + EMPTY_CELL_BASES[variant]
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        out = B.OUT
        err, frame = out["err"], out["frame"]
        during = out["locals_during"]
        after = frame.f_locals       # the cell is filled now
        report({
            "msg": str(err), "type": type(err).__name__,
            "entries": describe(err)["entries"],
            "lineno": out["lineno"],
            "during": sorted(during),
            "during_self": type(during["self"]) is m.ZelvakClient,
            "during_config": during["config"] is B.CFG,
            "after": list(after), "after_class": after.get("__class__") is m.ZelvakClient,
            "f_back": repr(frame.f_back),
            "context_is_handled": out["context_is_handled"],
            "handled_tb_restored": out["handled_tb_restored"],
            "super_looked_up": len(out["super_looked_up"]),
            "class_ok": m.ZelvakClient(5).config == 5,
        })
        """), base_client=base)
    d = r.data
    assert d["type"] == "NameError"
    assert d["msg"] == EMPTY_CELL
    assert d["entries"] == [["BaseClient.py", "make_instance"], ["M", "__init__", 8]]
    assert d["lineno"] == 8
    assert d["during"] == ["config", "self"]
    assert d["during_self"] and d["during_config"]
    # f_locals reads the cell's content at the time of the read
    assert d["after"] == ["self", "config", "__class__"] and d["after_class"]
    assert d["f_back"] == "None"
    assert d["context_is_handled"] is True
    assert d["handled_tb_restored"] is True
    assert d["super_looked_up"] == 0
    assert d["class_ok"] is True


def test_reusable_frames(run_pkg):
    base = source("""
        import sys
        SEEN = []
        HELD = []
        class BaseClient:
            def __init__(self, config):
                f = sys._getframe(1)
                entry = {"config": config, "id": id(f), "lineno": f.f_lineno,
                         "is_held": bool(HELD) and f is HELD[0]}
                SEEN.append(entry)
                if config == "hold":
                    HELD.append(f)
                elif config == "nest":
                    type(self)("inner")
                elif config == "fail":
                    raise ValueError("fail")
        """)
    r = run_pkg(child("""
        import builtins
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        ZC = m.ZelvakClient
        lines = []
        def recording_super(*a):
            # the line the frame carries when super is called: 7 for a new
            # frame, 8 for a reusable one taken up again
            lines.append(sys._getframe(1).f_lineno)
            return builtins.super(*a)
        m.super = recording_super

        def call(config):
            start = len(B.SEEN)
            ZC(config)
            return B.SEEN[start:]

        out = {}
        a = call("a"); b = call("b")
        out["first_two_same_id"] = a[0]["id"] == b[0]["id"]
        h = call("hold")
        out["hold_same_id"] = h[0]["id"] == a[0]["id"]
        c = call("c")            # a reference is held: a new frame
        out["held_forces_new"] = (not c[0]["is_held"]) and c[0]["id"] != a[0]["id"]
        B.HELD.clear()
        d = call("d")
        out["reused_after_release"] = d[0]["id"] == c[0]["id"]
        n = call("nest")         # outer and inner call
        out["nest_outer_reused"] = n[0]["id"] == c[0]["id"]
        out["nest_inner_differs"] = n[1]["config"] == "inner" and n[1]["id"] != n[0]["id"]
        e = call("e")            # the inner frame became the reusable one
        out["after_nest"] = e[0]["id"] == n[1]["id"]
        try:
            ZC("fail")
        except ValueError as exc:
            failed = exc
        t = module_tbs(failed.__traceback__)[0]
        out["failed_frame_is_reusable_one"] = id(t.tb_frame) == e[0]["id"]
        g = call("g")            # a new frame; the old one keeps its values
        out["new_after_failure"] = g[0]["id"] != id(t.tb_frame)
        out["old_keeps_values"] = t.tb_frame.f_locals["config"]
        h2 = call("h")
        out["reused_after_failure"] = h2[0]["id"] == g[0]["id"]
        out["lines"] = lines
        out["base_lines"] = sorted(set(s["lineno"] for s in B.SEEN))
        report(out)
        """), base_client=base)
    d = r.data
    assert d.pop("lines") == [
        7,      # a: the first frame of the process
        8,      # b: reused
        8,      # hold: reused
        7,      # c: new (the old frame is held)
        8,      # d: reused
        8,      # nest (outer): reused
        7,      # inner: new (the reusable frame is busy)
        8,      # e: the inner frame, reused
        8,      # fail: reused
        7,      # g: new (the failed frame stays with its traceback)
        8,      # h: reused
    ]
    assert d.pop("old_keeps_values") == "fail"
    assert d.pop("base_lines") == [8]
    assert d == {k: True for k in d}, d


def test_super_looked_up_in_the_latest_module_record(run_pkg):
    # The frames and the lookup of super use the module record, which the
    # latest run of the module body set: a class of an earlier run sees the
    # new module's super.
    r = run_pkg(child("""
        import importlib, sys
        import pkg.ZelvakClient as m1
        ZC1 = m1.ZelvakClient
        del sys.modules["pkg.ZelvakClient"]
        m2 = importlib.import_module("pkg.ZelvakClient")
        used = []
        m1.super = lambda *a: (used.append("m1"), __builtins__.super(*a))[1]
        m2.super = lambda *a: (used.append("m2"), __builtins__.super(*a))[1]
        obj = ZC1(1)
        report({"used": used, "config": obj.config, "distinct": m1 is not m2})
        """))
    assert r.data == {"used": ["m2"], "config": 1, "distinct": True}


def test_recursion_through_c_calls_only_is_a_recursion_error(mod):
    # With the module's `super` set to the constructor itself, every call
    # calls the next one straight from C, with no Python frame in between;
    # the methods keep the interpreter's recursion limit, as Python
    # functions do, instead of running off the C stack.
    obj = mod.ZelvakClient.__new__(mod.ZelvakClient)
    mod.__dict__["super"] = mod.ZelvakClient.__init__
    try:
        with pytest.raises(RecursionError) as info:
            mod.ZelvakClient.__init__(obj, {})
        entries = list(traceback.walk_tb(info.value.__traceback__))[1:]  # past this test's
        assert len(entries) > 50
        assert {(f.f_code.co_name, line) for f, line in entries} == {("__init__", 8)}
        assert all(f.f_back is None for f, _ in entries)
    finally:
        del mod.__dict__["super"]
        info = None
    # The module is usable afterwards.
    assert mod.ZelvakClient({"after": 1}).config == {"after": 1}
