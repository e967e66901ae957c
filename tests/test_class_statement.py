"""The class statement of the module body, with its class-body frame.

The class statement runs once per run of the module body, so everything that
depends on the base class, its metaclass or the namespace is checked in a
fresh interpreter (run_pkg) with a BaseClient.py of the test's own. The
function attributes of the two methods are checked in-process as well.
"""

import importlib
import inspect
import types

import numpy as np
import pytest

from _helpers_class import child, source

MODULE_ENTRY = ["M", "<module ZelvakClient>", 6]

METACLASS_CONFLICT = (
    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
    "subclass of the metaclasses of all its bases")


@pytest.fixture
def mod():
    return importlib.import_module("zelvak.ZelvakClient")


# ---------------------------------------------------------------------------
# The plain case


@pytest.mark.parametrize("package", ["pkg", "outer.inner"])
def test_plain_class_statement(run_pkg, package):
    r = run_pkg(child(f"""
        import {package}.ZelvakClient as m
        from {package}.BaseClient import BaseClient
        ZC = m.ZelvakClient
        init = ZC.__dict__["__init__"]
        report({{
            "metaclass_is_type": type(ZC) is type,
            "has_orig_bases": "__orig_bases__" in ZC.__dict__,
            "name": ZC.__name__,
            "qualname": ZC.__qualname__,
            "module": ZC.__module__,
            "full_name": m.__name__,
            "bases_len": len(ZC.__bases__),
            "base_is_BaseClient": ZC.__bases__[0] is BaseClient,
            "module_attr_is_BaseClient": m.__dict__["BaseClient"] is BaseClient,
            "dict_keys": sorted(ZC.__dict__),
            "doc": repr(ZC.__doc__),
            "bound_in_dict": m.__dict__["ZelvakClient"] is ZC,
            "cell_holds_class": init.__closure__[0].cell_contents is ZC,
            "is_subclass": issubclass(ZC, BaseClient),
        }})
        """), package=package)
    d = r.data
    assert d["metaclass_is_type"] is True
    assert d["has_orig_bases"] is False
    assert d["name"] == "ZelvakClient"
    assert d["qualname"] == "ZelvakClient"
    assert d["full_name"] == f"{package}.ZelvakClient"
    assert d["module"] == f"{package}.ZelvakClient"
    assert d["bases_len"] == 1
    assert d["base_is_BaseClient"] is True
    assert d["module_attr_is_BaseClient"] is True
    # type() consumed __qualname__ and added __doc__; nothing else entered
    # the namespace (no __classcell__, no __orig_bases__).
    assert d["dict_keys"] == ["__doc__", "__init__", "__module__", "postprocess_batch"]
    assert d["doc"] == "None"
    assert d["bound_in_dict"] is True
    assert d["cell_holds_class"] is True
    assert d["is_subclass"] is True


def test_function_attribute_table(mod):
    ZC = mod.ZelvakClient
    init = ZC.__dict__["__init__"]
    pp = ZC.__dict__["postprocess_batch"]

    assert init.__name__ == "__init__"
    assert pp.__name__ == "postprocess_batch"
    assert init.__qualname__ == "ZelvakClient.__init__"
    assert pp.__qualname__ == "ZelvakClient.postprocess_batch"

    for fn in (init, pp):
        assert fn.__defaults__ is None
        assert fn.__kwdefaults__ is None
        assert fn.__doc__ is None
        assert fn.__module__ == mod.__name__ == "zelvak.ZelvakClient"
        assert fn.__globals__ is mod.__dict__
        assert isinstance(fn.__code__, types.CodeType)
        assert fn.__code__.co_filename == mod.__file__
        assert fn.__code__.co_argcount == 2

    assert init.__code__.co_name == "__init__"
    assert init.__code__.co_firstlineno == 7
    assert init.__code__.co_varnames == ("self", "config", "__class__")
    assert init.__code__.co_freevars == ("__class__",)
    assert pp.__code__.co_name == "postprocess_batch"
    assert pp.__code__.co_firstlineno == 10
    assert pp.__code__.co_varnames[:2] == ("self", "raw_ouputs")
    assert pp.__code__.co_freevars == ()

    # __annotations__: {"return": None} for __init__, {} for postprocess_batch,
    # each the same dict on later reads.
    ann = init.__annotations__
    assert type(ann) is dict and ann == {"return": None}
    assert init.__annotations__ is ann
    pann = pp.__annotations__
    assert type(pann) is dict and pann == {}
    assert pp.__annotations__ is pann

    # __closure__: one cell holding the class / None.
    assert type(init.__closure__) is tuple and len(init.__closure__) == 1
    assert type(init.__closure__[0]) is types.CellType
    assert init.__closure__[0].cell_contents is ZC
    assert pp.__closure__ is None


def test_functions_fetched_from_class_and_instance(mod):
    ZC = mod.ZelvakClient
    init = ZC.__dict__["__init__"]
    pp = ZC.__dict__["postprocess_batch"]
    # From the class: the function itself.
    assert ZC.__init__ is init
    assert ZC.postprocess_batch is pp
    obj = ZC({"name": "t"})
    # Through an instance: a bound method whose __self__ is the instance.
    bound_init = obj.__init__
    bound_pp = obj.postprocess_batch
    assert bound_init.__self__ is obj
    assert bound_pp.__self__ is obj
    assert bound_init is not init and bound_pp is not pp
    assert bound_init({"name": "u"}) is None
    assert obj.config == {"name": "u"}

    box = [1, 2, 3, 4]
    batch = [{"num_detections": 1, "bboxes": [box], "scores": [0.5], "landmarks": [[9]]}]
    out = obj.postprocess_batch(batch)
    assert isinstance(out, np.ndarray) and out.dtype == object
    assert out.shape == (1, 1, 4)
    assert out[0, 0, 0] is box and box == [1, 2, 4, 6]
    assert out[0, 0, 1] == 0.5 and out[0, 0, 2] == 0
    empty = ZC.postprocess_batch(obj, raw_ouputs=[])
    assert isinstance(empty, np.ndarray) and empty.dtype == object and empty.shape == (0,)


def test_functions_and_bound_methods_pickle_by_reference(mod):
    import pickle
    ZC = mod.ZelvakClient
    for fn in (ZC.__init__, ZC.postprocess_batch):
        assert pickle.loads(pickle.dumps(fn)) is fn
    bound = pickle.loads(pickle.dumps(ZC({"name": "p"}).postprocess_batch))
    assert bound.__func__ is ZC.postprocess_batch and bound.__self__.config == {"name": "p"}


def test_inspect_signature(mod):
    ZC = mod.ZelvakClient
    P = inspect.Parameter
    sig = inspect.signature(ZC.__init__)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("self", P.POSITIONAL_OR_KEYWORD, P.empty),
        ("config", P.POSITIONAL_OR_KEYWORD, P.empty)]
    assert sig.return_annotation is None
    sig = inspect.signature(ZC.postprocess_batch)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("self", P.POSITIONAL_OR_KEYWORD, P.empty),
        ("raw_ouputs", P.POSITIONAL_OR_KEYWORD, P.empty)]
    assert sig.return_annotation is inspect.Signature.empty
    obj = ZC({})
    assert list(inspect.signature(obj.postprocess_batch).parameters) == ["raw_ouputs"]
    assert list(inspect.signature(obj.__init__).parameters) == ["config"]


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("which", ["__init__", "postprocess_batch"])
def test_name_and_qualname_assignable_strings_only(mod, attr, which):
    fn = mod.ZelvakClient.__dict__[which]
    original = getattr(fn, attr)
    try:
        setattr(fn, attr, "renamed")
        assert getattr(fn, attr) == "renamed"
        for bad in (5, None, b"bytes"):
            with pytest.raises(TypeError):
                setattr(fn, attr, bad)
            assert getattr(fn, attr) == "renamed"
    finally:
        setattr(fn, attr, original)
    assert getattr(fn, attr) == original


RUNS_SNIPPET = """
    import importlib, sys
    import pkg.ZelvakClient as m
    ZC1 = m.ZelvakClient
    i1, p1 = ZC1.__dict__["__init__"], ZC1.__dict__["postprocess_batch"]
    a1, pa1 = i1.__annotations__, p1.__annotations__
    a1["extra"] = 1          # a copy of the constant: later runs unaffected
    m2 = importlib.reload(m)
    ZC2 = m.ZelvakClient
    i2, p2 = ZC2.__dict__["__init__"], ZC2.__dict__["postprocess_batch"]
    a2, pa2 = i2.__annotations__, p2.__annotations__
    del sys.modules["pkg.ZelvakClient"]
    m3 = importlib.import_module("pkg.ZelvakClient")
    ZC3 = m3.ZelvakClient
    i3 = ZC3.__dict__["__init__"]
    report({
        "reload_same_module": m2 is m,
        "new_class": ZC2 is not ZC1,
        "new_functions": i2 is not i1 and p2 is not p1,
        "a1": repr(a1), "a2": repr(a2), "a3": repr(i3.__annotations__),
        "ann_new_dict": a2 is not a1 and i3.__annotations__ is not a2,
        "ann_same_later": i2.__annotations__ is a2,
        "pann": repr(pa2), "pann_new": pa2 is not pa1,
        "code_shared": i1.__code__ is i2.__code__ is i3.__code__
                       and p1.__code__ is p2.__code__,
        "new_cells": i1.__closure__[0] is not i2.__closure__[0],
        "cell1": i1.__closure__[0].cell_contents is ZC1,
        "cell2": i2.__closure__[0].cell_contents is ZC2,
        "cell3": i3.__closure__[0].cell_contents is ZC3,
        "globals2": i2.__globals__ is m.__dict__,
        "globals3": m3 is not m and i3.__globals__ is m3.__dict__,
        "module3": ZC3.__module__,
    })
    """


def test_each_run_of_the_body_makes_new_functions(run_pkg):
    r = run_pkg(child(RUNS_SNIPPET))
    d = r.data
    assert d["reload_same_module"] and d["new_class"] and d["new_functions"]
    assert d["a1"] == "{'return': None, 'extra': 1}"
    assert d["a2"] == "{'return': None}"
    assert d["a3"] == "{'return': None}"
    assert d["ann_new_dict"] and d["ann_same_later"]
    assert d["pann"] == "{}" and d["pann_new"]
    assert d["code_shared"]
    assert d["new_cells"] and d["cell1"] and d["cell2"] and d["cell3"]
    assert d["globals2"] and d["globals3"]
    assert d["module3"] == "pkg.ZelvakClient"


# Regression: the module record used to be released by a C++ exit-time
# destructor after Py_Finalize, which crashed the interpreter at exit once the
# record named a module object that nothing else kept.
@pytest.mark.parametrize("case", ["reimport", "retry_after_failure"])
def test_interpreter_exit_after_second_run(run_pkg, case):
    if case == "reimport":
        base = run_pkg.default_base_client
        snippet = """
            import importlib, sys
            import pkg.ZelvakClient as m
            del sys.modules["pkg.ZelvakClient"]
            importlib.import_module("pkg.ZelvakClient")
            report("done")
            """
    else:
        base = "import json as BaseClient\n"   # the class statement fails
        snippet = """
            failed_import()
            failed_import()
            report("done")
            """
    r = run_pkg(child(snippet), base_client=base, check=False)
    assert r.reports == ["done"]
    assert r.returncode == 0, r.stderr


# ---------------------------------------------------------------------------
# Metaclass and namespace


def test_metaclass_subclass_of_type_makes_the_class(run_pkg):
    base = source("""
        import abc
        class BaseClient(metaclass=abc.ABCMeta):
            def __init__(self, config):
                self.config = config
        """)
    r = run_pkg(child("""
        import abc
        import pkg.ZelvakClient as m
        ZC = m.ZelvakClient
        obj = ZC(7)
        report({"meta_is_abcmeta": type(ZC) is abc.ABCMeta, "config": obj.config,
                "orig": "__orig_bases__" in ZC.__dict__,
                "cell": ZC.__init__.__closure__[0].cell_contents is ZC})
        """), base_client=base)
    assert r.data == {"meta_is_abcmeta": True, "config": 7, "orig": False, "cell": True}


RECORDING_BASE = source("""
    import sys

    LOG = []        # one record per item assignment into the namespace
    PREPARED = []   # __prepare__ calls for ZelvakClient
    CALLED = []     # metaclass calls for ZelvakClient

    def _frame_info(f):
        return {"frame": f, "co_name": f.f_code.co_name, "lineno": f.f_lineno,
                "globals": f.f_globals, "back": f.f_back,
                "back_name": f.f_back.f_code.co_name if f.f_back else None,
                "back_lineno": f.f_back.f_lineno if f.f_back else None}

    class NS(dict):
        def __setitem__(self, key, value):
            f = sys._getframe(1)
            rec = _frame_info(f)
            rec["key"] = key
            rec["value"] = value
            if f.f_code.co_name == "ZelvakClient":
                rec["locals"] = dict(f.f_locals)
                rec["co_varnames"] = f.f_code.co_varnames
                rec["co_firstlineno"] = f.f_code.co_firstlineno
            LOG.append(rec)
            super().__setitem__(key, value)

    class Meta(type):
        @classmethod
        def __prepare__(mcls, *args, **kwargs):
            if args and args[0] == "ZelvakClient":
                ns = NS()
                PREPARED.append({"mcls": mcls, "args": args, "kwargs": kwargs, "ns": ns,
                                 "caller": _frame_info(sys._getframe(1))})
                return ns
            return {}

        def __new__(mcls, *args, **kwargs):
            if args[0] == "ZelvakClient":
                CALLED.append({"mcls": mcls, "args": args, "kwargs": kwargs,
                               "caller": _frame_info(sys._getframe(1)),
                               "keys_at_call": list(args[2])})
            return super().__new__(mcls, *args)

    class RealBase(metaclass=Meta):
        def __init__(self, config):
            self.config = config
    """)


def test_recording_prepare_namespace_and_frames(run_pkg):
    base = RECORDING_BASE + "\nBaseClient = RealBase\n"
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        ZC = m.ZelvakClient
        mdict = m.__dict__
        log = B.LOG
        prep, = B.PREPARED
        call, = B.CALLED
        by_key = {rec["key"]: rec for rec in log}
        module_frame = by_key["__module__"]["frame"]
        body = [by_key["__init__"], by_key["postprocess_batch"]]
        report({
            "keys": [rec["key"] for rec in log],
            "module_value": by_key["__module__"]["value"],
            "qualname_value": by_key["__qualname__"]["value"],
            "init_value": by_key["__init__"]["value"] is ZC.__dict__["__init__"],
            "pp_value": by_key["postprocess_batch"]["value"] is ZC.__dict__["postprocess_batch"],
            "meta_is_Meta": type(ZC) is B.Meta,
            "prepare_mcls": prep["mcls"] is B.Meta,
            "prepare_args": [prep["args"][0], type(prep["args"][1]).__name__,
                             len(prep["args"][1]), prep["args"][1][0] is B.RealBase,
                             len(prep["args"])],
            "prepare_kwargs": prep["kwargs"],
            "prepare_caller": [prep["caller"]["co_name"], prep["caller"]["lineno"]],
            "call_args": [call["args"][0], call["args"][1] is prep["args"][1],
                          call["args"][2] is prep["ns"], len(call["args"])],
            "call_kwargs": call["kwargs"],
            "call_caller": [call["caller"]["co_name"], call["caller"]["lineno"]],
            "keys_at_call": call["keys_at_call"],
            "ns_type": type(prep["ns"]).__name__,
            "orig": "__orig_bases__" in ZC.__dict__,
            # __module__ and __qualname__: the module frame is current.
            "outer_frames": [[by_key[k]["co_name"], by_key[k]["lineno"],
                              by_key[k]["globals"] is mdict, by_key[k]["frame"] is module_frame]
                             for k in ("__module__", "__qualname__")],
            "module_frame_locals_is_dict": module_frame.f_locals is mdict,
            # __init__ and postprocess_batch: the class-body frame above it.
            "body_frames": [[rec["co_name"], rec["lineno"], rec["locals"], rec["back_name"],
                             rec["back_lineno"], rec["back"] is module_frame,
                             rec["globals"] is mdict, list(rec["co_varnames"]),
                             rec["co_firstlineno"]] for rec in body],
            "same_body_frame": body[0]["frame"] is body[1]["frame"],
            "body_frame_left": body[0]["frame"].f_back is None,
            "cell": ZC.__init__.__closure__[0].cell_contents is ZC,
        })
        """), base_client=base)
    d = r.data
    assert d["keys"] == ["__module__", "__qualname__", "__init__", "postprocess_batch"]
    assert d["module_value"] == "pkg.ZelvakClient"
    assert d["qualname_value"] == "ZelvakClient"
    assert d["init_value"] and d["pp_value"]
    assert d["meta_is_Meta"] and d["prepare_mcls"]
    assert d["prepare_args"] == ["ZelvakClient", "tuple", 1, True, 2]
    assert d["prepare_kwargs"] == {}
    assert d["prepare_caller"] == ["<module ZelvakClient>", 6]
    assert d["call_args"] == ["ZelvakClient", True, True, 3]
    assert d["call_kwargs"] == {}
    assert d["call_caller"] == ["<module ZelvakClient>", 6]
    assert d["keys_at_call"] == ["__module__", "__qualname__", "__init__", "postprocess_batch"]
    assert d["ns_type"] == "NS"
    assert d["orig"] is False
    assert d["outer_frames"] == [["<module ZelvakClient>", 6, True, True]] * 2
    assert d["module_frame_locals_is_dict"] is True
    expected_body = ["ZelvakClient", 6, {"__module__": "pkg.ZelvakClient"},
                     "<module ZelvakClient>", 6, True, True, ["__class__"], 6]
    assert d["body_frames"] == [expected_body, expected_body]
    assert d["same_body_frame"] is True
    assert d["body_frame_left"] is True
    assert d["cell"] is True


def test_recording_namespace_gets_orig_bases_last(run_pkg):
    base = RECORDING_BASE + source("""
        class Entries:
            def __init__(self):
                self.calls = []
            def __mro_entries__(self, bases):
                self.calls.append(bases)
                return [RealBase]
        BaseClient = Entries()
        """)
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        ZC = m.ZelvakClient
        rec = B.LOG[-1]
        prep, = B.PREPARED
        report({
            "keys": [x["key"] for x in B.LOG],
            "orig_is_declared": rec["value"] is B.BaseClient.calls[0],
            "orig_frame": [rec["co_name"], rec["lineno"]],
            "prepare_bases_differ": prep["args"][1] is not B.BaseClient.calls[0],
            "bases": ZC.__bases__ == (B.RealBase,),
        })
        """), base_client=base)
    d = r.data
    assert d["keys"] == ["__module__", "__qualname__", "__init__", "postprocess_batch",
                         "__orig_bases__"]
    assert d["orig_is_declared"] is True
    assert d["orig_frame"] == ["<module ZelvakClient>", 6]
    assert d["prepare_bases_differ"] is True
    assert d["bases"] is True


# ---------------------------------------------------------------------------
# Base resolution through __mro_entries__

ENTRIES = source("""
    EQLOG = []

    class EqMeta(type):
        def __eq__(cls, other):
            EQLOG.append(("EqMeta.__eq__", cls.__name__, type(other).__name__))
            return True
        __hash__ = type.__hash__

    class M2(type):
        pass

    class RealBase:
        def __init__(self, config):
            self.config = config

    class Other:
        pass

    class EqBase(metaclass=EqMeta):
        def __init__(self, config):
            self.config = config

    class MBase(metaclass=M2):
        pass

    class Entries:
        def __init__(self, result):
            self.result = result
            self.calls = []
        def __mro_entries__(self, bases):
            self.calls.append(bases)
            return self.result
        def __eq__(self, other):
            EQLOG.append(("Entries.__eq__",))
            return False
        __hash__ = object.__hash__
    """)

MRO_REPORT = """
    import pkg.ZelvakClient as m
    from pkg import BaseClient as B
    ZC = m.ZelvakClient
    orig = ZC.__dict__.get("__orig_bases__")
    calls = B.BaseClient.calls
    report({
        "bases": [b.__name__ for b in ZC.__bases__],
        "meta": type(ZC).__name__,
        "orig": None if orig is None else [type(orig).__name__, len(orig),
                                           orig[0] is B.BaseClient,
                                           orig is calls[0]],
        "calls": [[type(c).__name__, len(c), c[0] is B.BaseClient] for c in calls],
        "eqlog": [list(e) for e in B.EQLOG],
        "cell": ZC.__init__.__closure__[0].cell_contents is ZC,
    })
    """


@pytest.mark.parametrize("result, bases, meta, orig, eqlog", [
    # a list with one class: accepted, __orig_bases__ is the declared tuple
    # (RealBase == BaseClient falls back to the reflected Entries.__eq__)
    ("[RealBase]", ["RealBase"], "type", ["tuple", 1, True, True], [["Entries.__eq__"]]),
    # an empty tuple: no bases, metaclass type, __orig_bases__ (lengths differ)
    ("()", ["object"], "type", ["tuple", 1, True, True], []),
    # two classes (lengths differ: no comparison); the more derived metaclass wins
    ("(RealBase, MBase)", ["RealBase", "MBase"], "M2", ["tuple", 1, True, True], []),
    ("iter([RealBase, Other])", ["RealBase", "Other"], "type", ["tuple", 1, True, True], []),
    # equal element by element, the resolved element as left operand: no
    # __orig_bases__ (Entries.__eq__ would say unequal if asked first)
    ("(EqBase,)", ["EqBase"], "EqMeta", None,
     [["EqMeta.__eq__", "EqBase", "Entries"]]),
], ids=["list-one-class", "empty-tuple", "two-classes", "iterator", "equal-tuple"])
def test_mro_entries_results(run_pkg, result, bases, meta, orig, eqlog):
    base = ENTRIES + f"\nBaseClient = Entries({result})\nEQLOG.clear()\n"
    r = run_pkg(child(MRO_REPORT), base_client=base)
    d = r.data
    assert d["bases"] == bases
    assert d["meta"] == meta
    assert d["orig"] == orig
    assert d["calls"] == [["tuple", 1, True]]
    assert d["eqlog"] == eqlog
    assert d["cell"] is True


def test_mro_entries_returning_the_base_itself(run_pkg):
    # The resolved element is the declared one (same object): no comparison,
    # no __orig_bases__. The base's type is the metaclass; its call returns a
    # non-class, which the cell and the module attribute both hold.
    base = source("""
        EQLOG = []
        class Entries:
            def __init__(self, *args, **kwargs):
                self.args = args
                self.kwargs = kwargs
            def __mro_entries__(self, bases):
                return (self,)
            def __eq__(self, other):
                EQLOG.append("eq")
                return False
            __hash__ = object.__hash__
        BaseClient = Entries()
        """)
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        made = m.ZelvakClient
        name, bases, ns = made.args
        report({
            "type": type(made).__name__,
            "name": name,
            "bases": [type(bases).__name__, len(bases), bases[0] is B.BaseClient],
            "ns_type": type(ns).__name__,
            "keys": list(ns),
            "kwargs": made.kwargs,
            "eqlog": B.EQLOG,
            "cell": ns["__init__"].__closure__[0].cell_contents is made,
        })
        """), base_client=base)
    assert r.data == {
        "type": "Entries", "name": "ZelvakClient", "bases": ["tuple", 1, True],
        "ns_type": "dict",
        "keys": ["__module__", "__qualname__", "__init__", "postprocess_batch"],
        "kwargs": {}, "eqlog": [], "cell": True,
    }


FAILING_REPORT = """
    exc = failed_import()
    d = describe(exc)
    mtb = module_tbs(exc.__traceback__)
    d["no_class"] = "ZelvakClient" not in mtb[0].tb_frame.f_globals
    d["not_in_sys_modules"] = "pkg.ZelvakClient" not in sys.modules
    d["module_frame_locals"] = mtb[0].tb_frame.f_locals is mtb[0].tb_frame.f_globals
    report(d)
    """


def assert_fails_at_line_6(run_pkg, base, exc_type, msg, callee):
    """The import with this BaseClient.py fails in the class statement with
    exactly the module's entry at line 6 (then `callee`'s, when given)."""
    d = run_pkg(child(FAILING_REPORT), base_client=base).data
    assert d["type"] == exc_type
    assert d["msg"] == msg
    assert d["entries"] == [MODULE_ENTRY] + ([callee] if callee else [])
    assert d["no_class"] and d["not_in_sys_modules"] and d["module_frame_locals"]


@pytest.mark.parametrize("tail, exc_type, msg, callee", [
    ("BaseClient = Entries(5)", "TypeError", "'int' object is not iterable", None),
    ("class BadIter:\n    def __iter__(self):\n        return 5\n"
     "BaseClient = Entries(BadIter())",
     "TypeError", "iter() returned non-iterator of type 'int'", None),
    ("class M1(type): pass\nclass A(metaclass=M1): pass\n"
     "BaseClient = Entries((A, MBase))",
     "TypeError", METACLASS_CONFLICT, None),
    ("class Raising:\n    def __mro_entries__(self, bases):\n"
     "        raise RuntimeError('from __mro_entries__')\n"
     "BaseClient = Raising()",
     "RuntimeError", "from __mro_entries__", ["BaseClient.py", "__mro_entries__"]),
    # present at the presence test, then the ordinary fetch raises: not discarded
    ("class Tricky:\n    n = 0\n    def __getattr__(self, name):\n"
     "        if name == '__mro_entries__':\n            Tricky.n += 1\n"
     "            if Tricky.n == 1:\n                return lambda bases: [RealBase]\n"
     "            raise RuntimeError('second lookup')\n"
     "        raise AttributeError(name)\n"
     "BaseClient = Tricky()",
     "RuntimeError", "second lookup", ["BaseClient.py", "__getattr__"]),
    # the comparison of the resolved with the declared bases raises
    ("class BadEqMeta(type):\n    def __eq__(cls, other):\n"
     "        raise ArithmeticError('no comparison')\n"
     "    __hash__ = type.__hash__\n"
     "class BadEq(metaclass=BadEqMeta): pass\n"
     "BaseClient = Entries((BadEq,))",
     "ArithmeticError", "no comparison", ["BaseClient.py", "__eq__"]),
], ids=["int", "bad-iterator", "metaclass-conflict", "mro-entries-raises",
        "second-lookup-raises", "comparison-raises"])
def test_base_resolution_failures(run_pkg, tail, exc_type, msg, callee):
    assert_fails_at_line_6(run_pkg, ENTRIES + "\n" + tail + "\n", exc_type, msg, callee)


def test_presence_test_for_mro_entries_never_raises(run_pkg):
    # __getattr__ raising for __mro_entries__ counts as absent: the base is
    # appended unchanged, so its type is the metaclass and makes the "class".
    base = source("""
        class Weird:
            def __init__(self, *args, **kwargs):
                self.args = args
                self.kwargs = kwargs
            def __getattr__(self, name):
                raise RuntimeError("lookup of " + name)
        BaseClient = Weird()
        """)
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        made = m.ZelvakClient
        name, bases, ns = made.args
        report({"type": type(made).__name__, "name": name,
                "bases": [len(bases), bases[0] is B.BaseClient],
                "keys": list(ns), "kwargs": made.kwargs,
                "cell": ns["__init__"].__closure__[0].cell_contents is made})
        """), base_client=base)
    assert r.data == {"type": "Weird", "name": "ZelvakClient", "bases": [1, True],
                      "keys": ["__module__", "__qualname__", "__init__", "postprocess_batch"],
                      "kwargs": {}, "cell": True}


def test_presence_test_for_prepare_never_raises(run_pkg):
    base = source("""
        ARMED = []
        SEEN = []
        class MetaMeta(type):
            def __getattribute__(cls, name):
                if name == "__prepare__" and ARMED:
                    raise RuntimeError("lookup of __prepare__")
                return super().__getattribute__(name)
        class Meta(type, metaclass=MetaMeta):
            def __new__(mcls, name, bases, ns, **kwargs):
                if name == "ZelvakClient":
                    SEEN.append([type(ns).__name__, list(ns), kwargs])
                return super().__new__(mcls, name, bases, ns)
        class BaseClient(metaclass=Meta):
            def __init__(self, config):
                self.config = config
        ARMED.append(True)
        """)
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        report({"meta": type(m.ZelvakClient) is B.Meta, "seen": B.SEEN})
        """), base_client=base)
    assert r.data == {"meta": True, "seen": [[
        "dict", ["__module__", "__qualname__", "__init__", "postprocess_batch"], {}]]}


# ---------------------------------------------------------------------------
# __prepare__ results

PREPARE_BASE = source("""
    class NoItem:
        pass

    def make_prepare(result):
        def __prepare__(mcls, name, bases, **kwargs):
            if name == "ZelvakClient":
                return result() if callable(result) else result
            return {}
        return classmethod(__prepare__)
    """)


@pytest.mark.parametrize("tail, exc_type, msg, callee", [
    ("class Meta(type):\n    __prepare__ = make_prepare(5)\n",
     "TypeError", "Meta.__prepare__() must return a mapping, not int", None),
    # neither name is truncated
    ("Meta = type('M' * 300, (type,), {'__prepare__': make_prepare(\n"
     "    type('N' * 300, (), {})())})\n",
     "TypeError", "M" * 300 + ".__prepare__() must return a mapping, not " + "N" * 300, None),
    # the metaclass has no __name__ (AttributeError): "<metaclass>"
    ("class MetaMeta(type):\n    @property\n    def __name__(cls):\n"
     "        raise AttributeError('no name')\n"
     "class Meta(type, metaclass=MetaMeta):\n    __prepare__ = make_prepare(5)\n",
     "TypeError", "<metaclass>.__prepare__() must return a mapping, not int", None),
    # any other exception of fetching the metaclass's __name__ fails the statement
    ("class MetaMeta(type):\n    @property\n    def __name__(cls):\n"
     "        raise LookupError('name lookup')\n"
     "class Meta(type, metaclass=MetaMeta):\n    __prepare__ = make_prepare(5)\n",
     "LookupError", "name lookup", ["BaseClient.py", "__name__"]),
    # the name is formatted with %s, whatever it is
    ("class MetaMeta(type):\n    @property\n    def __name__(cls):\n        return 42\n"
     "class Meta(type, metaclass=MetaMeta):\n    __prepare__ = make_prepare(NoItem)\n",
     "TypeError", "42.__prepare__() must return a mapping, not NoItem", None),
    # __getitem__ is only tested, and a lookup that raises counts as absent
    ("class Hidden:\n    def __getitem__(self, key):\n        return None\n"
     "    def __getattribute__(self, name):\n"
     "        if name == '__getitem__':\n            raise RuntimeError('hidden')\n"
     "        return object.__getattribute__(self, name)\n"
     "class Meta(type):\n    __prepare__ = make_prepare(Hidden)\n",
     "TypeError", "Meta.__prepare__() must return a mapping, not Hidden", None),
    # a list passes the test and fails at the __module__ assignment
    ("class Meta(type):\n    __prepare__ = make_prepare(list)\n",
     "TypeError", "list indices must be integers or slices, not str", None),
    # __prepare__ itself raises
    ("def boom(mcls, name, bases, **kwargs):\n"
     "    if name == 'ZelvakClient':\n        raise KeyError('prepare')\n"
     "    return {}\n"
     "class Meta(type):\n    __prepare__ = classmethod(boom)\n",
     "KeyError", "'prepare'", ["BaseClient.py", "boom"]),
], ids=["int", "long-names", "no-metaclass-name", "name-lookup-raises", "name-not-str",
        "getitem-lookup-raises", "list", "prepare-raises"])
def test_prepare_failures(run_pkg, tail, exc_type, msg, callee):
    base = (PREPARE_BASE + "\n" + tail +
            "\nclass BaseClient(metaclass=Meta):\n    pass\n")
    assert_fails_at_line_6(run_pkg, base, exc_type, msg, callee)


def test_prepare_not_callable(run_pkg):
    base = source("""
        class Meta(type):
            pass
        class BaseClient(metaclass=Meta):
            pass
        Meta.__prepare__ = 5
        """)
    r = run_pkg(child(FAILING_REPORT), base_client=base)
    assert r.data["type"] == "TypeError"
    assert r.data["msg"] == "'int' object is not callable"
    assert r.data["entries"] == [MODULE_ENTRY]


def test_prepare_type_error_is_chained_to_the_handled_exception(run_pkg):
    base = source("""
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                return 5 if name == "ZelvakClient" else {}
        class BaseClient(metaclass=Meta):
            pass
        """)
    r = run_pkg(child("""
        try:
            raise KeyError("handled")
        except KeyError as e:
            handled = e
            recorded_tb = sys.exc_info()[2]
            handled.__traceback__ = None
            exc = failed_import()
        report({
            "msg": str(exc),
            "context_is_handled": exc.__context__ is handled,
            "cause": exc.__cause__ is None,
            "handled_tb_restored": handled.__traceback__ is recorded_tb,
            "entries": describe(exc)["entries"],
        })
        exc2 = failed_import()   # no exception handled now
        report({"context": repr(exc2.__context__), "msg": str(exc2)})
        """), base_client=base)
    first, second = r.reports
    assert first == {"msg": "Meta.__prepare__() must return a mapping, not int",
                     "context_is_handled": True, "cause": True,
                     "handled_tb_restored": True, "entries": [MODULE_ENTRY]}
    assert second == {"context": "None",
                      "msg": "Meta.__prepare__() must return a mapping, not int"}


# ---------------------------------------------------------------------------
# Failures inside the class body


REJECTING_BASE = source("""
    CAPTURED = {}
    class NS(dict):
        def __setitem__(self, key, value):
            if key == REJECT:
                raise KeyError("rejected " + key)
            CAPTURED[key] = value
            super().__setitem__(key, value)
    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            return NS() if name == "ZelvakClient" else {}
    class BaseClient(metaclass=Meta):
        pass
    """)


@pytest.mark.parametrize("key, line", [("__init__", 7), ("postprocess_batch", 10)])
def test_namespace_rejecting_a_method(run_pkg, key, line):
    base = REJECTING_BASE + f"REJECT = {key!r}\n"
    r = run_pkg(child("""
        from pkg import BaseClient as B
        exc = failed_import()
        d = describe(exc)
        mtb = module_tbs(exc.__traceback__)
        body = mtb[1].tb_frame
        d["body"] = {
            "co_name": body.f_code.co_name, "f_lineno": body.f_lineno,
            "f_back": repr(body.f_back), "f_locals": repr(body.f_locals),
            "f_globals_is_module": body.f_globals is mtb[0].tb_frame.f_globals,
            "tb_lasti": mtb[1].tb_lasti,
        }
        d["module_frame"] = [mtb[0].tb_frame.f_back is None,
                             mtb[0].tb_frame.f_locals is mtb[0].tb_frame.f_globals]
        d["captured"] = list(B.CAPTURED)
        d["no_class"] = "ZelvakClient" not in mtb[0].tb_frame.f_globals
        d["not_in_sys_modules"] = "pkg.ZelvakClient" not in sys.modules
        init = B.CAPTURED.get("__init__")
        if init is not None:
            cell = init.__closure__[0]
            try:
                cell.cell_contents
                d["cell"] = "filled"
            except ValueError:
                d["cell"] = "empty"
            before = sys.getrefcount(cell)
            body.clear()
            d["cell_refs_released_by_clear"] = before - sys.getrefcount(cell)
        else:
            body.clear()
        d["after_clear"] = repr(body.f_locals)
        report(d)
        """), base_client=base)
    d = r.data
    assert d["type"] == "KeyError"
    assert d["msg"] == repr("rejected " + key)
    assert d["entries"] == [MODULE_ENTRY, ["M", "ZelvakClient", line],
                            ["BaseClient.py", "__setitem__"]]
    # The cell is attached to the class-body frame; it is empty, so f_locals
    # leaves it out.
    assert d["body"] == {"co_name": "ZelvakClient", "f_lineno": 6, "f_back": "None",
                         "f_locals": "{}", "f_globals_is_module": True, "tb_lasti": 0}
    assert d["module_frame"] == [True, True]
    assert d["no_class"] and d["not_in_sys_modules"]
    # after clear(), f_locals reads as while the frame ran
    assert d["after_clear"] == "{'__module__': 'pkg.ZelvakClient'}"
    if key == "__init__":
        assert d["captured"] == ["__module__", "__qualname__"]
    else:
        assert d["captured"] == ["__module__", "__qualname__", "__init__"]
        assert d["cell"] == "empty"
        assert d["cell_refs_released_by_clear"] == 1


# ---------------------------------------------------------------------------
# The metaclass call


def test_metaclass_returning_a_non_class(run_pkg):
    base = source("""
        class Sentinel:
            pass
        SENTINEL = Sentinel()
        NSS = []
        class Meta(type):
            def __new__(mcls, name, bases, ns, **kwargs):
                if name == "ZelvakClient":
                    NSS.append(ns)
                    return SENTINEL
                return super().__new__(mcls, name, bases, ns)
        class BaseClient(metaclass=Meta):
            pass
        """)
    r = run_pkg(child("""
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        ns, = B.NSS
        report({"attr": m.ZelvakClient is B.SENTINEL,
                "in_dict": m.__dict__["ZelvakClient"] is B.SENTINEL,
                "cell": ns["__init__"].__closure__[0].cell_contents is B.SENTINEL,
                "in_sys_modules": sys.modules["pkg.ZelvakClient"] is m})
        """), base_client=base)
    assert r.data == {"attr": True, "in_dict": True, "cell": True, "in_sys_modules": True}


def test_subclass_hook_raising(run_pkg):
    base = source("""
        CAPT = []
        class BaseClient:
            def __init__(self, config):
                self.config = config
            def __init_subclass__(cls, **kwargs):
                CAPT.append(cls.__dict__["__init__"])
                raise RuntimeError("hook says no")
        """)
    r = run_pkg(child("""
        from pkg import BaseClient as B
        exc = failed_import()
        d = describe(exc)
        mtb = module_tbs(exc.__traceback__)
        d["no_class"] = "ZelvakClient" not in mtb[0].tb_frame.f_globals
        d["not_in_sys_modules"] = "pkg.ZelvakClient" not in sys.modules
        init, = B.CAPT
        try:
            init.__closure__[0].cell_contents
            d["cell"] = "filled"
        except ValueError:
            d["cell"] = "empty"
        # the kept __init__ fails as for an empty cell
        try:
            init(B.BaseClient.__new__(B.BaseClient), 1)
        except NameError as e:
            d["call"] = describe(e)
        report(d)
        """), base_client=base)
    d = r.data
    assert d["type"] == "RuntimeError" and d["msg"] == "hook says no"
    assert d["entries"] == [MODULE_ENTRY, ["BaseClient.py", "__init_subclass__"]]
    assert d["no_class"] and d["not_in_sys_modules"]
    assert d["cell"] == "empty"
    assert d["call"] == {
        "type": "NameError",
        "msg": "free variable '__class__' referenced before assignment in enclosing scope",
        "entries": [["M", "__init__", 8]]}


def test_base_bound_to_a_module(run_pkg):
    base = "import json as BaseClient\n"
    r = run_pkg(child("""
        import json
        try:
            type(json)("ZelvakClient", (json,), {})
        except TypeError as e:
            EXPECTED = str(e)
        exc = failed_import()
        d = describe(exc)
        d["expected"] = EXPECTED
        report(d)
        """), base_client=base)
    d = r.data
    assert d["type"] == "TypeError"
    assert d["msg"] == d["expected"]
    assert d["entries"] == [MODULE_ENTRY]


def test_module_name_is_looked_up_after_prepare(run_pkg):
    # __module__ takes the module-level name __name__ at step 5.1, after
    # __prepare__ ran (module dictionary first, then builtins).
    base = source("""
        import builtins, sys
        SAVED = {}
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                if name == "ZelvakClient":
                    g = sys._getframe(1).f_globals
                    if MODE == "rename":
                        g["__name__"] = "renamed.module"
                    else:
                        del g["__name__"]
                    if MODE == "delete_both":
                        SAVED["name"] = builtins.__dict__.pop("__name__")
                return {}
        class BaseClient(metaclass=Meta):
            pass
        """)
    results = {}
    for mode in ("rename", "delete"):
        r = run_pkg(child("""
            import pkg.ZelvakClient as m
            report({"module": m.ZelvakClient.__module__})
            """), base_client=base + f"MODE = {mode!r}\n")
        results[mode] = r.data["module"]
    assert results == {"rename": "renamed.module", "delete": "builtins"}

    # in neither dictionary: NameError at line 6
    r = run_pkg(child("""
        import builtins
        from pkg import BaseClient as B
        try:
            import pkg.ZelvakClient
        except NameError as e:
            exc = e
        builtins.__name__ = B.SAVED["name"]
        d = describe(exc)
        d["no_class"] = "ZelvakClient" not in module_tbs(exc.__traceback__)[0].tb_frame.f_globals
        report(d)
        """), base_client=base + "MODE = 'delete_both'\n")
    assert r.data == {"type": "NameError", "msg": "name '__name__' is not defined",
                      "entries": [MODULE_ENTRY], "no_class": True}


def test_class_body_frame_is_reused_across_runs(run_pkg):
    base = source("""
        import sys
        IDS = []
        HELD = []
        HOLD = []
        class NS(dict):
            def __setitem__(self, key, value):
                if key == "__init__":
                    f = sys._getframe(1)
                    IDS.append([id(f), f.f_code.co_name, f.f_lineno, dict(f.f_locals)])
                    if HOLD:
                        HELD.append(f)
                super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                return NS() if name == "ZelvakClient" else {}
        class BaseClient(metaclass=Meta):
            pass
        """)
    r = run_pkg(child("""
        import importlib
        import pkg.ZelvakClient as m
        from pkg import BaseClient as B
        importlib.reload(m)
        B.HOLD.append(True)
        importlib.reload(m)      # reused, then held by HELD
        B.HOLD.clear()
        importlib.reload(m)      # held: a new frame
        importlib.reload(m)      # the new frame, reused
        ids = [x[0] for x in B.IDS]
        report({"same": [ids[1] == ids[0], ids[2] == ids[1], ids[3] != ids[2],
                         ids[4] == ids[3]],
                "held_is_not_current": id(B.HELD[0]) != ids[3],
                "rest": [x[1:] for x in B.IDS]})
        """), base_client=base)
    d = r.data
    assert d["same"] == [True, True, True, True]
    assert d["held_is_not_current"] is True
    assert d["rest"] == [["ZelvakClient", 6, {"__module__": "pkg.ZelvakClient"}]] * 5
