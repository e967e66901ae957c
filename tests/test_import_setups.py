"""Import set-ups that a plain Python module survives, and the loader's answers.

Each case runs in a fresh interpreter on a temporary package (`run_pkg`):
the first import, the placing of the module's finder and the keeping of
`__file__` and `__spec__` happen once per process.
"""

import pytest

from _helpers_module_body import child

NAME = "pkg.ZelvakClient"

# After an import: the module answers as a whole (attributes, class, a batch).
CHECK_MODULE = '''
def module_works(mod, path):
    spec = mod.__spec__
    client = mod.ZelvakClient({"k": 1})
    box = [1, 2, 3, 4]
    out = client.postprocess_batch([{"num_detections": 1, "bboxes": [box],
                                      "scores": [0.5], "landmarks": ["l"]}])
    return {
        "__file__": mod.__file__ == path,
        "origin is __file__": spec.origin is mod.__file__,
        "has_location": spec.has_location,
        "spec.name": spec.name == mod.__name__,
        "spec.loader is __loader__": spec.loader is mod.__loader__,
        "config": client.config == {"k": 1},
        "box": box,
        "shape": list(out.shape),
    }
'''
# What module_works() gives for a module that works.
WORKS = {"__file__": True, "origin is __file__": True, "has_location": True,
         "spec.name": True, "spec.loader is __loader__": True, "config": True,
         "box": [1, 2, 4, 6], "shape": [1, 1, 4]}


def source_path(tmp_path):
    return str(tmp_path / "pkg" / "ZelvakClient.py")


# ---------------------------------------------------------------------------
# sys.meta_path a tuple


def test_meta_path_tuple(run_pkg, tmp_path):
    result = run_pkg(child(CHECK_MODULE, """
        sys.meta_path = tuple(sys.meta_path)
        first = importlib.import_module(NAME)
        out = {"first": module_works(first, PATH),
               "finder placed": any("ZelvakClient" in type(f).__name__ for f in sys.meta_path)}
        # Later imports and reloads go to the interpreter's extension loader.
        cls = first.ZelvakClient
        del sys.modules[NAME]
        second = importlib.import_module(NAME)
        out["second"] = module_works(second, PATH)
        out["second is new"] = second is not first and second.ZelvakClient is not cls
        again = importlib.reload(second)
        out["reload returns module"] = again is second
        out["after reload"] = second.ZelvakClient({"k": 1}).config == {"k": 1}
        # Once sys.meta_path is a list, the next run of the body places it.
        sys.meta_path = list(sys.meta_path)
        del sys.modules[NAME]
        third = importlib.import_module(NAME)
        out["finder placed later"] = sys.meta_path[0] is third.__loader__
        out["third"] = module_works(third, PATH)
        del sys.modules[NAME]
        fourth = importlib.import_module(NAME)
        out["fourth"] = module_works(fourth, PATH)
        report(out)
    """, NAME=NAME, PATH=source_path(tmp_path)))
    data = result.data
    assert data["first"] == WORKS
    assert data["finder placed"] is False
    assert data["second"] == WORKS and data["second is new"]
    assert data["reload returns module"] and data["after reload"]
    assert data["finder placed later"] is True
    assert data["third"] == WORKS and data["fourth"] == WORKS


# ---------------------------------------------------------------------------
# The module's class changed while its body runs

WATCHED_SIBLING = '''\
import sys, types

log = []

class Watched(types.ModuleType):
    def __setattr__(self, name, value):
        log.append(name)
        super().__setattr__(name, value)

sys.modules[__name__.rpartition(".")[0] + ".ZelvakClient"].__class__ = Watched

class BaseClient:
    def __init__(self, config):
        self.config = config
'''


def test_module_class_changed_during_the_body(run_pkg, tmp_path):
    result = run_pkg(child(CHECK_MODULE, """
        mod = importlib.import_module(NAME)
        sibling = sys.modules["pkg.BaseClient"]
        out = {"works": module_works(mod, PATH),
               "type is Watched": type(mod) is sibling.Watched,
               "spec made by body": mod.__spec__.loader is mod.__loader__}
        del sibling.log[:]
        mod.later = 1
        marker = types.SimpleNamespace(origin=None)
        mod.__spec__ = marker
        mod.__file__ = "elsewhere"
        out["log"] = list(sibling.log)
        out["assignments stick"] = mod.__spec__ is marker and mod.__file__ == "elsewhere"
        report(out)
    """, NAME=NAME, PATH=source_path(tmp_path)), base_client=WATCHED_SIBLING)
    data = result.data
    assert data["works"] == WORKS
    assert data["type is Watched"] and data["spec made by body"]
    assert data["log"] == ["later", "__spec__", "__file__"]
    assert data["assignments stick"]


# ---------------------------------------------------------------------------
# A nested import of the module's own name during its first body

NESTED_SIBLING = '''\
import importlib, sys

class BaseClient:
    def __init__(self, config):
        self.config = config

name = __name__.rpartition(".")[0] + ".ZelvakClient"
outer = sys.modules.pop(name)
inner = importlib.import_module(name)
'''


def test_nested_import_of_own_name(run_pkg, tmp_path):
    result = run_pkg(child(CHECK_MODULE, """
        mod = importlib.import_module(NAME)
        sibling = sys.modules["pkg.BaseClient"]
        outer, inner = sibling.outer, sibling.inner
        out = {"returned outer": mod is outer, "inner differs": inner is not outer,
               "sys.modules": sys.modules[NAME] is mod}
        for key, m in (("outer", outer), ("inner", inner)):
            out[key] = module_works(m, PATH)
            out[key + " type"] = type(m) is types.ModuleType
            marker = types.SimpleNamespace()
            m.__spec__ = marker
            m.__file__ = "elsewhere"
            out[key + " sticks"] = m.__spec__ is marker and m.__file__ == "elsewhere"
        report(out)
    """, NAME=NAME, PATH=source_path(tmp_path)), base_client=NESTED_SIBLING)
    data = result.data
    assert data["returned outer"] and data["inner differs"] and data["sys.modules"]
    for key in ("outer", "inner"):
        assert data[key] == WORKS, key
        assert data[key + " type"] and data[key + " sticks"], key


# ---------------------------------------------------------------------------
# The finder and loader given odd arguments

LOADER_CASES = {
    # name: (expression, expected outcome)
    "exec_module(None)": ("loader.exec_module(None)", "TypeError"),
    "exec_module(module without dict)":
        ("loader.exec_module(types.ModuleType.__new__(types.ModuleType))", "ImportError"),
    "exec_module(other module)": ("loader.exec_module(types.ModuleType('other'))", "ImportError"),
    "exec_module(module named 5)": ("loader.exec_module(named(5))", "ImportError"),
    "exec_module(module without name)": ("loader.exec_module(named(None))", "ImportError"),
    "exec_module(str subclass name)": ("loader.exec_module(named(Str('x')))", "ImportError"),
    "exec_module()": ("loader.exec_module()", "TypeError"),
    "exec_module(1, 2)": ("loader.exec_module(1, 2)", "TypeError"),
    "create_module(None)": ("loader.create_module(None)", "None"),
    "create_module(5)": ("loader.create_module(5)", "None"),
    "find_spec(None)": ("loader.find_spec(None)", "None"),
    "find_spec(5)": ("loader.find_spec(5)", "None"),
    "find_spec(bytes)": ("loader.find_spec(NAME.encode())", "None"),
    "find_spec(other)": ("loader.find_spec('pkg.Other', None, None)", "None"),
    "find_spec(name, path, target)":
        ("loader.find_spec(NAME, [], types.ModuleType('t')).name", "pkg.ZelvakClient"),
    "find_spec()": ("loader.find_spec()", "TypeError"),
    "find_spec(x=1)": ("loader.find_spec(NAME, x=1)", "TypeError"),
    "repr": ("type(repr(loader)).__name__", "str"),
}


def test_loader_answers_odd_arguments(run_pkg, tmp_path):
    result = run_pkg(child(CHECK_MODULE, """
        mod = importlib.import_module(NAME)
        loader = mod.__loader__
        before = dict(sys.modules)

        class Str(str):
            pass

        def named(name):
            m = types.ModuleType("placeholder")
            if name is None:
                del m.__dict__["__name__"]
            else:
                m.__dict__["__name__"] = name
            return m

        out = {}
        for key, expression in CASES.items():
            try:
                value = eval(expression)
                out[key] = "None" if value is None else str(value)
            except Exception as e:
                out[key] = type(e).__name__
        out["sys.modules unchanged"] = dict(sys.modules) == before
        out["still works"] = module_works(mod, PATH)
        report(out)
    """, NAME=NAME, PATH=source_path(tmp_path),
        CASES={k: v[0] for k, v in LOADER_CASES.items()}))
    data = result.data
    assert {k: data[k] for k in LOADER_CASES} == {k: v[1] for k, v in LOADER_CASES.items()}
    assert data["sys.modules unchanged"]
    assert data["still works"] == WORKS


# ---------------------------------------------------------------------------
# Sub-interpreters

# numpy refuses sub-interpreters itself; a stand-in shows what the module does.
FAKE_NUMPY = {"numpy/__init__.py": "def array(value, dtype=None):\n    return value\n"}

SUBINTERP_CODE = '''\
import sys
try:
    import pkg.ZelvakClient
    outcome = "imported"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
with open(OUT, "w") as f:
    f.write(outcome)
'''


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
def test_sub_interpreters_are_refused(run_pkg, tmp_path, main_first):
    out_file = tmp_path / "sub.txt"
    result = run_pkg(child("""
        import _testcapi
        code = "OUT = %r\\n" % OUTFILE + SUBCODE
        if MAIN_FIRST:
            mod = importlib.import_module(NAME)
        _testcapi.run_in_subinterp(code)
        with open(OUTFILE) as f:
            sub = f.read()
        mod = importlib.import_module(NAME)
        client = mod.ZelvakClient({"k": 1})
        rows = client.postprocess_batch([{"num_detections": 1, "bboxes": [[1, 2, 3, 4]],
                                          "scores": [0.5], "landmarks": ["l"]}])
        importlib.reload(mod)
        again = mod.ZelvakClient({"k": 2})
        report({"sub": sub, "config": client.config, "rows": rows,
                "after reload": again.config, "in sys.modules": NAME in sys.modules})
    """, NAME=NAME, OUTFILE=str(out_file), SUBCODE=SUBINTERP_CODE, MAIN_FIRST=main_first),
        extra_files=FAKE_NUMPY)
    data = result.data
    assert data["sub"].startswith("ImportError: ")
    assert "main interpreter" in data["sub"]
    assert data["config"] == {"k": 1}
    assert data["rows"] == [[[[1, 2, 4, 6], 0.5, 0, "l"]]]
    assert data["after reload"] == {"k": 2}
    assert data["in sys.modules"]
