"""The module body: entry, attributes, imports and its failure exit.

Covers the init entry, the import attributes, the two imports and the module
frame with its traceback entries and source path. Each test runs in a fresh interpreter (`run_pkg`),
because the module body's one-time set-up happens once per process; most
children check several things at once and report a dict that the test
compares with the expected one as a whole, so that one run shows every
mismatch.
"""

import os

import pytest

from _helpers_module_body import child, expected_code

NAME = "pkg.ZelvakClient"
IMPORT_ERROR = "builtins.ImportError"


def source_path(tmp_path, package="pkg"):
    return str(tmp_path.joinpath(*package.split("."), "ZelvakClient.py"))


# ---------------------------------------------------------------------------
# After a successful import


@pytest.mark.parametrize("package", ["pkg", "outer.inner"])
def test_attributes_after_import(run_pkg, tmp_path, extension_path, package):
    name = f"{package}.ZelvakClient"
    result = run_pkg(child("""
        spy = NumpySpy(NAME).install()
        mod = importlib.import_module(NAME)
        d = mod.__dict__
        spec = mod.__spec__
        sibling = sys.modules[PACKAGE + ".BaseClient"]
        during = spy.seen[0] if spy.seen else None
        other = types.ModuleType("other")
        other.__spec__ = 1
        other.__file__ = "elsewhere"
        checks = {
            "__name__": mod.__name__,
            "__package__": d["__package__"],
            "__package__ is str": type(d["__package__"]) is str,
            "__builtins__ is builtins dict": d["__builtins__"] is builtins.__dict__,
            "__loader__ not None": d["__loader__"] is not None,
            "spec.loader is __loader__": spec.loader is d["__loader__"],
            "spec.name": spec.name,
            "spec.parent": spec.parent,
            "spec.origin is __file__": spec.origin is d["__file__"],
            "spec.has_location": spec.has_location,
            "spec._initializing": spec._initializing,
            "spec.submodule_search_locations": spec.submodule_search_locations,
            "__doc__": d["__doc__"],
            "__cached__ present and None": "__cached__" in d and d["__cached__"] is None,
            "__file__": d["__file__"],
            "__file__ is str": type(d["__file__"]) is str,
            "np is sys.modules numpy": d["np"] is sys.modules["numpy"],
            "BaseClient is sibling's": d["BaseClient"] is sibling.BaseClient,
            "ZelvakClient bound": isinstance(d.get("ZelvakClient"), type),
            "sys.modules entry is mod": sys.modules[NAME] is mod,
            "in sys.modules while body ran": during is mod,
            "module type": type(mod) is types.ModuleType,
            "other module unaffected": (other.__spec__, other.__file__) == (1, "elsewhere"),
        }
        # After the import, assignments to the two kept attributes take effect.
        mod.__spec__, mod.__file__ = "spec?", "file?"
        checks["later assignment sticks"] = (mod.__spec__, mod.__file__) == ("spec?", "file?")
        report(checks)
        """, NAME=name, PACKAGE=package), package=package)

    path = source_path(tmp_path, package)
    assert path != str(tmp_path.joinpath(*package.split("."), extension_path.name))
    assert result.data == {
        "__name__": name,
        "__package__": package,
        "__package__ is str": True,
        "__builtins__ is builtins dict": True,
        "__loader__ not None": True,
        "spec.loader is __loader__": True,
        "spec.name": name,
        "spec.parent": package,
        "spec.origin is __file__": True,
        "spec.has_location": True,
        "spec._initializing": True,
        "spec.submodule_search_locations": None,
        "__doc__": None,
        "__cached__ present and None": True,
        "__file__": path,
        "__file__ is str": True,
        "np is sys.modules numpy": True,
        "BaseClient is sibling's": True,
        "ZelvakClient bound": True,
        "sys.modules entry is mod": True,
        "in sys.modules while body ran": True,
        "module type": True,
        "other module unaffected": True,
        "later assignment sticks": True,
    }


def test_attributes_are_set_before_line_1(run_pkg, tmp_path):
    """When numpy is looked up (line 1), every import attribute is in
    place and the module frame is the current frame, at line 1."""
    path = source_path(tmp_path)
    result = run_pkg(child("""
        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" and not hasattr(self, "state"):
                    m = sys.modules[NAME]
                    d = m.__dict__
                    self.state = {
                        "keys": sorted(k for k in d if k.startswith("__")),
                        "np bound": "np" in d,
                        "origin is __file__": d["__spec__"].origin is d["__file__"],
                        "has_location": d["__spec__"].has_location,
                        "_initializing": d["__spec__"]._initializing,
                        "module frames": [f for f in frame_stack(sys._getframe(1))
                                          if f[2] == PATH],
                    }
                return None
        w = Watch()
        sys.meta_path.insert(0, w)
        importlib.import_module(NAME)
        report(w.state)
        """, NAME=NAME, PATH=path))
    assert result.data == {
        "keys": ["__builtins__", "__cached__", "__doc__", "__file__", "__loader__",
                 "__name__", "__package__", "__spec__"],
        "np bound": False,
        "origin is __file__": True,
        "has_location": True,
        "_initializing": True,
        "module frames": [["<module ZelvakClient>", 1, path]],
    }


def test_code_objects_of_the_methods(run_pkg, tmp_path):
    path = source_path(tmp_path)
    result = run_pkg(child("""
        mod = importlib.import_module(NAME)
        cls = mod.ZelvakClient
        pb = cls.postprocess_batch.__code__
        init = cls.__init__.__code__
        report({
            "postprocess_batch": code_desc(pb),
            "__init__": code_desc(init),
            "filename is __file__": [pb.co_filename is mod.__file__,
                                     init.co_filename is mod.__file__],
        })
        """, NAME=NAME))
    assert result.data["postprocess_batch"] == expected_code("postprocess_batch", path)
    assert result.data["__init__"] == expected_code("__init__", path)
    assert result.data["filename is __file__"] == [True, True]


# ---------------------------------------------------------------------------
# numpy missing


def test_numpy_missing_then_retried_then_available(run_pkg, tmp_path):
    path = source_path(tmp_path)
    result = run_pkg(child("""
        entries = EntryCounter()
        blocker = NumpyBlocker(NAME).install()
        out = {}
        firsts = []
        for label in ("first", "second"):
            mod, exc = attempt(NAME)
            assert mod is None, label
            tbs = module_tbs(exc, PATH)
            partial = blocker.seen[-1]
            r = {
                "exc": exc_desc(exc),
                "is blocker's exception": exc is blocker.raised[-1],
                "context": repr(exc.__context__),
                "entries": [tb_desc(tb) for tb in tbs],
                "tb_lasti": [tb.tb_lasti for tb in tbs],
                "next entry is the blocker's": (tbs[0].tb_next is not None and
                    tbs[0].tb_next.tb_frame.f_code.co_name == "find_spec"),
                "in sys.modules": NAME in sys.modules,
                "sibling imported": "pkg.BaseClient" in sys.modules,
                "stack at line 1": [f for f in blocker.stacks[-1] if f[2] == PATH],
                "entry calls": [n for n in entries.names if n == NAME],
            }
            if tbs:
                fr = tbs[0].tb_frame
                r.update({
                    "f_locals is module dict": fr.f_locals is partial.__dict__,
                    "f_globals is module dict": fr.f_globals is partial.__dict__,
                    "f_builtins is builtins dict": fr.f_builtins is builtins.__dict__,
                    "f_back": repr(fr.f_back),
                    "f_lasti": fr.f_lasti,
                    "f_lineno": fr.f_lineno,
                    "f_trace": repr(fr.f_trace),
                    "code": code_desc(fr.f_code),
                })
            r.update({
                "np bound": "np" in partial.__dict__,
                "BaseClient bound": "BaseClient" in partial.__dict__,
                "spec._initializing": partial.__spec__._initializing,
            })
            firsts.append((partial, tbs[0].tb_frame.f_code if tbs else None, exc))
            out[label] = r
        (m1, code1, e1), (m2, code2, e2) = firsts
        out["new module object"] = m1 is not m2
        out["same code object"] = code1 is code2
        out["same __file__ object"] = m1.__dict__["__file__"] is m2.__dict__["__file__"]
        out["co_filename is __file__"] = code1.co_filename is m1.__dict__["__file__"]
        # The module frame has left the stack: clear() is allowed and leaves
        # f_locals reading the module's dictionary.
        fr = module_tbs(e1, PATH)[0].tb_frame
        fr.clear()
        out["f_locals after clear"] = fr.f_locals is m1.__dict__

        blocker.remove()
        mod, exc = attempt(NAME)
        out["third"] = {
            "exc": exc_desc(exc) if exc else None,
            "module": mod is not None and sys.modules.get(NAME) is mod,
            "new module object": mod is not None and mod is not m1 and mod is not m2,
            "np is numpy": mod is not None and mod.np is sys.modules["numpy"],
            "BaseClient": mod is not None and mod.BaseClient is sys.modules["pkg.BaseClient"].BaseClient,
            "class": mod is not None and isinstance(mod.__dict__.get("ZelvakClient"), type),
            "__file__ same object": mod is not None and mod.__file__ is m1.__dict__["__file__"],
            "spec.origin is __file__": mod is not None and mod.__spec__.origin is mod.__file__,
            "spec._initializing": mod.__spec__._initializing if mod else None,
            "entry calls": [n for n in entries.names if n == NAME],
        }
        report(out)
        """, NAME=NAME, PATH=path))
    data = result.data
    blocked = {"type": IMPORT_ERROR, "str": "numpy is blocked by the test",
               "args": ["'numpy is blocked by the test'"]}
    # After a failed import through the init function the spec made by the
    # body still has _initializing True. (A later run reuses the import
    # system's spec, whose flag the import system resets.)
    assert data["first"]["spec._initializing"] is True
    for label in ("first", "second"):
        r = data[label]
        assert r.pop("code") == expected_code("module", path), label
        r.pop("spec._initializing")
        assert r == {
            "exc": blocked,
            "is blocker's exception": True,
            "context": "None",
            "entries": [["<module ZelvakClient>", 1, path]],
            "tb_lasti": [0],
            "next entry is the blocker's": True,
            "in sys.modules": False,
            "sibling imported": False,
            "stack at line 1": [["<module ZelvakClient>", 1, path]],
            # The init function is called once per process: the second
            # attempt runs the body without it.
            "entry calls": [NAME],
            "f_locals is module dict": True,
            "f_globals is module dict": True,
            "f_builtins is builtins dict": True,
            "f_back": "None",
            "f_lasti": -1,
            "f_lineno": 1,
            "f_trace": "None",
            "np bound": False,
            "BaseClient bound": False,
        }, label
    assert data["new module object"] is True
    assert data["same code object"] is True
    assert data["same __file__ object"] is True
    assert data["co_filename is __file__"] is True
    assert data["f_locals after clear"] is True
    assert data["third"] == {
        "exc": None,
        "module": True,
        "new module object": True,
        "np is numpy": True,
        "BaseClient": True,
        "class": True,
        "__file__ same object": True,
        "spec.origin is __file__": True,
        "spec._initializing": False,
        "entry calls": [NAME],
    }


def test_numpy_failing_while_it_loads(run_pkg, tmp_path):
    """numpy's own code raising: the exception passes unchanged, and the
    module's entry (line 1) stands in front of numpy's own entry."""
    path = source_path(tmp_path)
    fake = str(tmp_path / "numpy" / "__init__.py")
    result = run_pkg(child("""
        mod, exc = attempt(NAME)
        tbs = module_tbs(exc, PATH)
        report({
            "exc": exc_desc(exc),
            "entries": [tb_desc(tb) for tb in tbs],
            "next": tb_desc(tbs[0].tb_next) if tbs and tbs[0].tb_next else None,
            "in sys.modules": NAME in sys.modules,
            "sibling imported": "pkg.BaseClient" in sys.modules,
        })
        """, NAME=NAME, PATH=path),
        extra_files={"numpy/__init__.py": 'raise ImportError("fake numpy refuses")\n'})
    assert result.data == {
        "exc": {"type": IMPORT_ERROR, "str": "fake numpy refuses",
                "args": ["'fake numpy refuses'"]},
        "entries": [["<module ZelvakClient>", 1, path]],
        "next": ["<module>", 1, fake],
        "in sys.modules": False,
        "sibling imported": False,
    }


# ---------------------------------------------------------------------------
# Loaded outside a package


def test_loaded_without_package(run_pkg, tmp_path, extension_path):
    path = str(tmp_path / "ZelvakClient.py")
    result = run_pkg(child("""
        import shutil
        shutil.copy(os.path.join("pkg", SO), SO)
        spy = NumpySpy("ZelvakClient").install()
        mod, exc = attempt("ZelvakClient")
        m = spy.seen[0]
        tbs = module_tbs(exc, PATH)
        report({
            "exc": exc_desc(exc),
            "context": repr(exc.__context__),
            "entries": [tb_desc(tb) for tb in tbs],
            "__name__": m.__name__,
            "__package__": m.__dict__["__package__"],
            "spec.name": m.__spec__.name,
            "spec.parent": m.__spec__.parent,
            "__file__": m.__dict__["__file__"],
            "np bound": m.__dict__.get("np") is sys.modules.get("numpy"),
            "BaseClient bound": "BaseClient" in m.__dict__,
            "in sys.modules": "ZelvakClient" in sys.modules,
        })
        """, PATH=path, SO=extension_path.name))
    assert result.data == {
        "exc": {"type": IMPORT_ERROR,
                "str": "attempted relative import with no known parent package",
                "args": ["'attempted relative import with no known parent package'"]},
        "context": "None",
        "entries": [["<module ZelvakClient>", 3, path]],
        "__name__": "ZelvakClient",
        "__package__": None,
        "spec.name": "ZelvakClient",
        "spec.parent": "",
        "__file__": path,
        "np bound": True,
        "BaseClient bound": False,
        "in sys.modules": False,
    }


# ---------------------------------------------------------------------------
# The import function


def test_import_hook_installed_before_first_import(run_pkg):
    result = run_pkg(child("""
        orig = builtins.__import__
        calls = []
        marker = types.SimpleNamespace(marker=True)
        def hook(*args, **kwargs):
            calls.append((args, kwargs))
            if args and args[0] == "numpy" and len(args) > 1 and \\
                    isinstance(args[1], dict) and args[1].get("__name__") == NAME:
                return marker
            return orig(*args, **kwargs)
        builtins.__import__ = hook
        mod = importlib.import_module(NAME)
        builtins.__import__ = orig
        d = mod.__dict__
        def named(c):
            return (len(c[0]) > 1 and isinstance(c[0][1], dict)
                    and c[0][1].get("__name__") == NAME)
        mine = [c for c in calls if len(c[0]) > 1 and c[0][1] is d]
        def show(args, kwargs):
            return {"n": len(args), "kwargs": sorted(kwargs),
                    "name": args[0], "globals is dict": args[1] is d,
                    "locals": repr(args[2]), "fromlist": repr(args[3]),
                    "level": repr(args[4]), "level type": type(args[4]).__name__}
        out = {
            "calls": [show(*c) for c in mine],
            "other calls with module globals": len([c for c in calls if named(c)]) - len(mine),
            "np is hook's": d["np"] is marker,
            "numpy imported": "numpy" in sys.modules,
        }
        # A reload runs the body again with the import function kept from the
        # first run and the same constant arguments.
        builtins.__import__ = hook
        importlib.reload(mod)
        builtins.__import__ = orig
        mine2 = [c for c in calls if len(c[0]) > 1 and c[0][1] is d]
        out["calls after reload"] = len(mine2)
        if len(mine2) == 4:
            a, b = mine2[1][0], mine2[3][0]
            out["same fromlist tuple"] = a[3] is b[3]
            out["same name strings"] = [mine2[0][0][0] is mine2[2][0][0], a[0] is b[0]]
        report(out)
        """, NAME=NAME))
    assert result.data == {
        "calls": [
            {"n": 5, "kwargs": [], "name": "numpy", "globals is dict": True,
             "locals": "None", "fromlist": "None", "level": "0", "level type": "int"},
            {"n": 5, "kwargs": [], "name": "BaseClient", "globals is dict": True,
             "locals": "None", "fromlist": "('BaseClient',)", "level": "1",
             "level type": "int"},
        ],
        "other calls with module globals": 0,
        "np is hook's": True,
        "numpy imported": False,
        "calls after reload": 4,
        "same fromlist tuple": True,
        "same name strings": [True, True],
    }


def test_import_hook_installed_after_first_import_is_never_called(run_pkg):
    result = run_pkg(child("""
        mod = importlib.import_module(NAME)
        calls = []
        orig = builtins.__import__
        def hook(*args, **kwargs):
            calls.append(args[0] if args else kwargs.get("name"))
            return orig(*args, **kwargs)
        builtins.__import__ = hook
        importlib.reload(mod)
        del sys.modules[NAME]
        mod2 = importlib.import_module(NAME)
        builtins.__import__ = orig
        report({"calls": calls, "reimported": mod2 is not mod,
                "np": mod2.np is sys.modules["numpy"]})
        """, NAME=NAME))
    assert result.data == {"calls": [], "reimported": True, "np": True}


def test_builtins_without_import_fails_the_import_and_is_retried(run_pkg, tmp_path):
    """A missing builtins.__import__ is an ImportError at line 1, not the end of
    the process; the next attempt looks the import function up again."""
    result = run_pkg(child("""
        class Spy:
            def find_spec(self, name, path=None, target=None):
                if name in ("numpy", "pkg.BaseClient"):
                    report({"looked up": name})
                return None
        sys.meta_path.insert(0, Spy())
        import pkg  # the package itself cannot be loaded without __import__
        saved = builtins.__import__
        del builtins.__import__
        mod, exc = attempt(NAME)
        tbs = module_tbs(exc, PATH)
        report({
            "exc": exc_desc(exc),
            "entries": [tb_desc(tb)[:2] for tb in tbs],
            "in sys.modules": NAME in sys.modules,
        })
        builtins.__import__ = saved
        mod = importlib.import_module(NAME)
        report({"retried": hasattr(mod, "ZelvakClient")})
        """, NAME=NAME, PATH=str(tmp_path / "pkg" / "ZelvakClient.py")))
    first, retried = result.reports[0], result.reports[-1]
    assert "exc" in first
    assert first["exc"]["type"] == "builtins.ImportError"
    assert first["exc"]["str"] == "__import__ not found"
    assert first["entries"] == [["<module ZelvakClient>", 1]]
    assert first["in sys.modules"] is False
    # Neither import was attempted without the import function; both were on
    # the retry.
    assert result.reports[1:-1] == [{"looked up": "numpy"}, {"looked up": "pkg.BaseClient"}]
    assert retried == {"retried": True}


# ---------------------------------------------------------------------------
# Line 3: taking BaseClient from the sibling

FAILURE_REPORT = """
    mod, exc = attempt(NAME)
    tbs = module_tbs(exc, PATH)
    g = tbs[0].tb_frame.f_globals if tbs else {}
    out = {
        "exc": exc_desc(exc) if exc else None,
        "name/path": [getattr(exc, "name", "-"), getattr(exc, "path", "-")],
        "context": repr(exc.__context__) if exc else None,
        "cause": repr(exc.__cause__) if exc else None,
        "entries": [tb_desc(tb) for tb in tbs] if exc else None,
        "next": tb_desc(tbs[0].tb_next) if tbs and tbs[0].tb_next else None,
        "in sys.modules": NAME in sys.modules,
        "np bound": g.get("np") is sys.modules.get("numpy"),
        "BaseClient bound": "BaseClient" in g,
        "ZelvakClient bound": "ZelvakClient" in g,
    }
"""


def line3_expect(path, message, **more):
    return {
        "exc": {"type": IMPORT_ERROR, "str": message, "args": [repr(message)]},
        "name/path": [None, None],
        "context": "None",
        "cause": "None",
        "entries": [["<module ZelvakClient>", 3, path]],
        "next": None,
        "in sys.modules": False,
        "np bound": True,
        "BaseClient bound": False,
        "ZelvakClient bound": False,
        **more,
    }


def test_sibling_plain_module_without_baseclient(run_pkg, tmp_path):
    path = source_path(tmp_path)
    sibling = str(tmp_path / "pkg" / "BaseClient.py")
    result = run_pkg(child(FAILURE_REPORT, "report(out)", NAME=NAME, PATH=path),
                     base_client="OTHER = 1\n")
    assert result.data == line3_expect(
        path, f"cannot import name 'BaseClient' from 'pkg.BaseClient' ({sibling})")


def test_sibling_package_without_submodule(run_pkg, tmp_path):
    path = source_path(tmp_path)
    init = str(tmp_path / "pkg" / "BaseClient" / "__init__.py")
    result = run_pkg(child(FAILURE_REPORT, "report(out)", NAME=NAME, PATH=path),
                     base_client=None, extra_files={"pkg/BaseClient/__init__.py": "OTHER = 1\n"})
    assert result.data == line3_expect(
        path, f"cannot import name 'BaseClient' from 'pkg.BaseClient' ({init})")


@pytest.mark.parametrize("via", ["fromlist", "fallback"])
def test_sibling_package_with_submodule_baseclient(run_pkg, tmp_path, via):
    """The submodule is bound as BaseClient and the class statement fails at
    line 6 with the TypeError of calling the module type with three
    arguments. "fallback": the package hides the submodule from attribute
    lookup, so it is found by the module's own submodule fallback."""
    path = source_path(tmp_path)
    files = {"pkg/BaseClient/BaseClient.py": "class BaseClient:\n    pass\n"}
    if via == "fromlist":
        files["pkg/BaseClient/__init__.py"] = ""
    else:
        files["pkg/BaseClient/__init__.py"] = "from . import BaseClient as _sub\ndel BaseClient\n"
    result = run_pkg(child("""
        orig = builtins.__import__
        calls = []
        def hook(*args, **kwargs):
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == NAME:
                calls.append([args[0], args[1] is args[2], repr(args[3]), args[4]])
            return orig(*args, **kwargs)
        builtins.__import__ = hook
        """, FAILURE_REPORT, """
        builtins.__import__ = orig
        sub = sys.modules.get("pkg.BaseClient.BaseClient")
        try:
            type(sys)("ZelvakClient", (sub,), {})
        except TypeError as e:
            expected = exc_desc(e)
        out["expected"] = expected
        out["bound is submodule"] = g.get("BaseClient") is sub and sub is not None
        out["hook calls"] = calls
        report(out)
        """, NAME=NAME, PATH=path), base_client=None, extra_files=files)
    data = result.data
    expected_exc = data.pop("expected")
    assert expected_exc["type"] == "builtins.TypeError"
    fallback_call = [["pkg.BaseClient.BaseClient", True, "()", 0]] if via == "fallback" else []
    assert data == {
        "exc": expected_exc,
        "name/path": ["-", "-"],
        "context": "None",
        "cause": "None",
        "entries": [["<module ZelvakClient>", 6, path]],
        "next": None,
        "in sys.modules": False,
        "np bound": True,
        "BaseClient bound": True,
        "ZelvakClient bound": False,
        "bound is submodule": True,
        "hook calls": [["numpy", False, "None", 0], ["BaseClient", False, "('BaseClient',)", 1]]
        + fallback_call,
    }


def test_fallback_import_passes_module_dict_as_globals_and_locals(run_pkg, tmp_path):
    """The submodule fallback import gets this module's dictionary as both
    globals and locals."""
    path = source_path(tmp_path)
    result = run_pkg(child("""
        orig = builtins.__import__
        calls = []
        def hook(*args, **kwargs):
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == NAME:
                calls.append(args)
            return orig(*args, **kwargs)
        builtins.__import__ = hook
        mod, exc = attempt(NAME)
        builtins.__import__ = orig
        d = module_tbs(exc, PATH)[0].tb_frame.f_globals
        report([{"name": a[0], "globals": a[1] is d, "locals": a[2] is d,
                 "fromlist": repr(a[3]), "level": repr(a[4]), "n": len(a)} for a in calls])
        """, NAME=NAME, PATH=path), base_client="OTHER = 1\n")
    assert result.data == [
        {"name": "numpy", "globals": True, "locals": False, "fromlist": "None",
         "level": "0", "n": 5},
        {"name": "BaseClient", "globals": True, "locals": False,
         "fromlist": "('BaseClient',)", "level": "1", "n": 5},
        {"name": "pkg.BaseClient.BaseClient", "globals": True, "locals": True,
         "fromlist": "()", "level": "0", "n": 5},
    ]


def test_sibling_replaced_by_non_module_without_name(run_pkg, tmp_path):
    path = source_path(tmp_path)
    result = run_pkg(child(FAILURE_REPORT, "report(out)", NAME=NAME, PATH=path),
                     base_client="import sys\nsys.modules[__name__] = object()\n")
    assert result.data == line3_expect(
        path, "cannot import name 'BaseClient' from '<unknown module name>' (unknown location)")


def test_non_module_with_baseclient_and_name(run_pkg, tmp_path):
    """A non-module's attribute BaseClient is taken (step 4.1); without it,
    N is its __name__ and L is "unknown location" even when it has __file__."""
    result = run_pkg(child("""
        mod = importlib.import_module(NAME)
        report({"bound": mod.BaseClient is sys.modules["pkg.BaseClient"].BaseClient,
                "base": mod.ZelvakClient.__bases__ == (mod.BaseClient,)})
        """, NAME=NAME), base_client=(
            "import sys, types\n"
            "class BaseClient:\n"
            "    def __init__(self, config):\n"
            "        self.config = config\n"
            "sys.modules[__name__] = types.SimpleNamespace(BaseClient=BaseClient)\n"))
    assert result.data == {"bound": True, "base": True}

    path = source_path(tmp_path)
    result = run_pkg(child(FAILURE_REPORT, "report(out)", NAME=NAME, PATH=path),
                     base_client=(
                         "import sys, types\n"
                         "sys.modules[__name__] = types.SimpleNamespace("
                         "__name__='fake.name', __file__='/fake/file.py')\n"))
    assert result.data == line3_expect(
        path, "cannot import name 'BaseClient' from 'fake.name' (unknown location)")


def test_sibling_getattr_raising_other_error(run_pkg, tmp_path):
    path = source_path(tmp_path)
    result = run_pkg(child("""
        orig = builtins.__import__
        names = []
        def hook(*args, **kwargs):
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == NAME:
                names.append(args[0])
            return orig(*args, **kwargs)
        builtins.__import__ = hook
        """, FAILURE_REPORT, """
        builtins.__import__ = orig
        sib = sys.modules["pkg.BaseClient"]
        out["same exception"] = exc is sib.RAISED[0] if sib.RAISED else False
        out["getattr calls"] = sib.CALLS
        out["imports"] = names
        report(out)
        """, NAME=NAME, PATH=path), base_client=(
            "CALLS = []\n"
            "RAISED = []\n"
            "class Refused(LookupError):\n"
            "    pass\n"
            "def __getattr__(name):\n"
            "    if name == 'BaseClient':\n"
            "        CALLS.append(name)\n"
            "        RAISED.append(Refused('no BaseClient for you'))\n"
            "        raise RAISED[-1]\n"
            "    raise AttributeError(name)\n"))
    data = result.data
    assert data == {
        "exc": {"type": "pkg.BaseClient.Refused", "str": "no BaseClient for you",
                "args": ["'no BaseClient for you'"]},
        "name/path": ["-", "-"],
        "context": "None",
        "cause": "None",
        "entries": [["<module ZelvakClient>", 3, path]],
        "next": ["__getattr__", 9, str(tmp_path / "pkg" / "BaseClient.py")],
        "in sys.modules": False,
        "np bound": True,
        "BaseClient bound": False,
        "ZelvakClient bound": False,
        "same exception": True,
        "getattr calls": ["BaseClient"],
        "imports": ["numpy", "BaseClient"],
    }


# ---------------------------------------------------------------------------
# Failures of the attribute steps


@pytest.mark.parametrize("where, line", [
    ("maker", None), ("_initializing", None), ("origin", 1), ("has_location", 1)])
def test_spec_step_failures(run_pkg, tmp_path, where, line):
    """_spec_from_module raising, or the spec rejecting one of its three
    assignments. Before the module frame exists no module entry is added;
    the assignments of origin and has_location cite line 1."""
    path = source_path(tmp_path)
    result = run_pkg(child("""
        import importlib._bootstrap as bs
        orig = bs._spec_from_module
        class Refused(Exception):
            pass
        class PickySpec:
            def __init__(self, spec):
                object.__setattr__(self, "_spec", spec)
            def __getattr__(self, name):
                return getattr(self._spec, name)
            def __setattr__(self, name, value):
                if name == WHERE:
                    raise Refused("no " + name)
                setattr(self._spec, name, value)
        def maker(module, *args, **kwargs):
            if WHERE == "maker":
                raise Refused("no spec")
            return PickySpec(orig(module, *args, **kwargs))
        bs._spec_from_module = maker
        spy = NumpySpy(NAME).install()
        mod, exc = attempt(NAME)
        bs._spec_from_module = orig
        report({
            "exc": exc_desc(exc) if exc else None,
            "entries": [tb_desc(tb) for tb in module_tbs(exc, PATH)] if exc else None,
            "in sys.modules": NAME in sys.modules,
            "numpy looked up": bool(spy.seen),
        })
        """, NAME=NAME, PATH=path, WHERE=where))
    message = "no spec" if where == "maker" else f"no {where}"
    assert result.data == {
        "exc": {"type": "__main__.Refused", "str": message, "args": [repr(message)]},
        "entries": [] if line is None else [["<module ZelvakClient>", line, path]],
        "in sys.modules": False,
        "numpy looked up": False,
    }


# ---------------------------------------------------------------------------
# Later runs of the module body


def test_reload_runs_body_on_same_module(run_pkg):
    result = run_pkg(child("""
        entries = EntryCounter()
        mod = importlib.import_module(NAME)
        cls1, spec1, file1 = mod.ZelvakClient, mod.__spec__, mod.__file__
        code1 = cls1.postprocess_batch.__code__
        own_builtins = {"marker": 1}
        mod.__dict__["__builtins__"] = own_builtins
        mod2 = importlib.reload(mod)
        cls2 = mod.ZelvakClient
        report({
            "same module": mod2 is mod and sys.modules[NAME] is mod,
            "new class": cls2 is not cls1 and isinstance(cls2, type),
            "new spec": mod.__spec__ is not spec1,
            "spec._initializing": mod.__spec__._initializing,
            "spec.origin is __file__": mod.__spec__.origin is mod.__file__,
            "spec.has_location": mod.__spec__.has_location,
            "spec.name": mod.__spec__.name,
            "__file__ same object": mod.__file__ is file1,
            "__builtins__ kept": mod.__dict__["__builtins__"] is own_builtins,
            "code shared": cls2.postprocess_batch.__code__ is code1,
            "np": mod.np is sys.modules["numpy"],
            "works": cls2({"a": 1}).config == {"a": 1},
            "entry calls": [n for n in entries.names if n == NAME],
        })
        """, NAME=NAME))
    assert result.data == {
        "same module": True,
        "new class": True,
        "new spec": True,
        "spec._initializing": False,
        "spec.origin is __file__": True,
        "spec.has_location": True,
        "spec.name": NAME,
        "__file__ same object": True,
        "__builtins__ kept": True,
        "code shared": True,
        "np": True,
        "works": True,
        "entry calls": [NAME],
    }


def test_import_after_removal_from_sys_modules(run_pkg, tmp_path):
    result = run_pkg(child("""
        entries = EntryCounter()
        mod1 = importlib.import_module(NAME)
        cls1 = mod1.ZelvakClient
        del sys.modules[NAME]
        mod2 = importlib.import_module(NAME)
        cls2 = mod2.ZelvakClient
        report({
            "new module": mod2 is not mod1 and sys.modules[NAME] is mod2,
            "new class": cls2 is not cls1,
            "old class untouched": mod1.ZelvakClient is cls1,
            "__name__": mod2.__name__,
            "__package__": mod2.__package__,
            "__file__": mod2.__file__,
            "__file__ same object": mod2.__file__ is mod1.__file__,
            "spec.origin is __file__": mod2.__spec__.origin is mod2.__file__,
            "spec._initializing": mod2.__spec__._initializing,
            "spec.loader is __loader__": mod2.__spec__.loader is mod2.__loader__,
            "__doc__/__cached__": [mod2.__doc__, mod2.__cached__],
            "np": mod2.np is sys.modules["numpy"],
            "class module": cls2.__module__,
            "entry calls": [n for n in entries.names if n == NAME],
        })
        """, NAME=NAME))
    assert result.data == {
        "new module": True,
        "new class": True,
        "old class untouched": True,
        "__name__": NAME,
        "__package__": "pkg",
        "__file__": source_path(tmp_path),
        "__file__ same object": True,
        "spec.origin is __file__": True,
        "spec._initializing": False,
        "spec.loader is __loader__": True,
        "__doc__/__cached__": [None, None],
        "np": True,
        "class module": NAME,
        "entry calls": [NAME],
    }


# ---------------------------------------------------------------------------
# sys.modules while the body runs


def test_entry_removed_during_body_then_failure(run_pkg, tmp_path):
    """The sibling deletes the module's sys.modules entry while the body runs
    (at its own import, and again in its subclass hook on the second attempt),
    then the class statement fails: the import fails with the hook's
    exception and no KeyError is anywhere in its chain."""
    path = source_path(tmp_path)
    result = run_pkg(child("""
        out = []
        for _ in range(2):
            mod, exc = attempt(NAME)
            out.append({
                "exc": exc_desc(exc) if exc else None,
                "chain": [type(e).__name__ for e in exc_chain(exc)] if exc else None,
                "context": repr(exc.__context__) if exc else None,
                "entries": [tb_desc(tb) for tb in module_tbs(exc, PATH)] if exc else None,
                "in sys.modules": NAME in sys.modules,
            })
        out.append(sys.modules["pkg.BaseClient"].PRESENT)
        report(out)
        """, NAME=NAME, PATH=path), base_client=(
            "import sys\n"
            "del sys.modules['pkg.ZelvakClient']\n"
            "PRESENT = []\n"
            "class BaseClient:\n"
            "    def __init_subclass__(cls, **kwargs):\n"
            "        PRESENT.append('pkg.ZelvakClient' in sys.modules)\n"
            "        sys.modules.pop('pkg.ZelvakClient', None)\n"
            "        raise RuntimeError('refused: ' + cls.__name__)\n"))
    failure = {
        "exc": {"type": "builtins.RuntimeError", "str": "refused: ZelvakClient",
                "args": ["'refused: ZelvakClient'"]},
        "chain": ["RuntimeError"],
        "context": "None",
        "entries": [["<module ZelvakClient>", 6, path]],
        "in sys.modules": False,
    }
    assert result.data == [failure, failure, [False, True]]


@pytest.mark.parametrize("change", ["renamed", "deleted"])
def test_failure_exit_removes_entry_by_current_name(run_pkg, tmp_path, change):
    """The failure exit removes the sys.modules entry named by
    the module's __name__ at that moment; without __name__ none is."""
    path = source_path(tmp_path)
    if change == "renamed":
        edit = "m.__dict__['__name__'] = 'renamed.elsewhere'\nsys.modules['renamed.elsewhere'] = m\n"
    else:
        edit = "del m.__dict__['__name__']\n"
    result = run_pkg(child("""
        mod, exc = attempt(NAME)
        report({
            "exc": exc_desc(exc) if exc else None,
            "context": repr(exc.__context__) if exc else None,
            "entries": [tb_desc(tb) for tb in module_tbs(exc, PATH)] if exc else None,
            "full name left": NAME in sys.modules,
            "renamed left": "renamed.elsewhere" in sys.modules,
        })
        """, NAME=NAME, PATH=path), base_client=(
            "import sys\n"
            "m = sys.modules['pkg.ZelvakClient']\n" + edit + "BaseClient = 5\n"))
    data = result.data
    assert data["entries"] == [["<module ZelvakClient>", 6, path]]
    assert data["context"] == "None"
    assert (data["full name left"], data["renamed left"]) == (True, False)


def test_nested_import_gets_partly_initialised_module(run_pkg, tmp_path):
    path = source_path(tmp_path)
    result = run_pkg(child("""
        mod = importlib.import_module(NAME)
        sib = sys.modules["pkg.BaseClient"]
        report({
            "same object": sib.SEEN is mod,
            "sys.modules at that time": sib.IN_MODULES is mod,
            "names then": sib.NAMES,
            "_initializing then": sib.INITIALIZING,
            "module frames on the stack": sib.MODULE_FRAMES,
        })
        """, NAME=NAME), base_client=(
            "import importlib, sys, traceback\n"
            f"PATH = {path!r}\n"
            "IN_MODULES = sys.modules.get('pkg.ZelvakClient')\n"
            "SEEN = importlib.import_module('pkg.ZelvakClient')\n"
            "NAMES = sorted(k for k in vars(SEEN) if not k.startswith('__'))\n"
            "INITIALIZING = SEEN.__spec__._initializing\n"
            "MODULE_FRAMES = [[s.name, s.lineno] for s in traceback.extract_stack()"
            " if s.filename == PATH]\n"
            "class BaseClient:\n"
            "    def __init__(self, config):\n"
            "        self.config = config\n"))
    assert result.data == {
        "same object": True,
        "sys.modules at that time": True,
        "names then": ["np"],
        "_initializing then": True,
        "module frames on the stack": [["<module ZelvakClient>", 3]],
    }


# ---------------------------------------------------------------------------
# Reference counts on the failure paths (Conventions: every temporary is
# released on the failure path too)

REFCOUNT_CASES = {
    "line3-plain-module": (
        {"base_client": "OTHER = 1\n"},
        "ImportError",
        "{'sibling': sib, 'sibling dict': sib.__dict__, 'sibling __file__': sib.__file__,"
        " 'sibling __name__': sib.__name__, 'numpy': sys.modules['numpy'],"
        " 'package': sys.modules['pkg']}"),
    "line3-package": (
        {"base_client": None, "extra_files": {"pkg/BaseClient/__init__.py": "OTHER = 1\n"}},
        "ImportError",
        "{'sibling': sib, 'sibling __file__': sib.__file__, 'sibling __name__': sib.__name__,"
        " 'numpy': sys.modules['numpy']}"),
    "line3-non-module": (
        {"base_client": "import sys\nsys.modules[__name__] = object()\n"},
        "ImportError",
        "{'sibling': sib, 'numpy': sys.modules['numpy']}"),
    "line3-getattr-raises": (
        {"base_client": "def __getattr__(name):\n"
                        "    if name == 'BaseClient':\n"
                        "        raise LookupError(name)\n"
                        "    raise AttributeError(name)\n"},
        "LookupError",
        "{'sibling': sib, 'numpy': sys.modules['numpy']}"),
    "line6-subclass-hook": (
        {"base_client": "class BaseClient:\n"
                        "    def __init_subclass__(cls, **kw):\n"
                        "        raise RuntimeError('no')\n"},
        "RuntimeError",
        "{'sibling': sib, 'BaseClient': sib.BaseClient, 'numpy': sys.modules['numpy']}"),
    "line6-module-base": (
        {"base_client": None, "extra_files": {
            "pkg/BaseClient/__init__.py": "from . import BaseClient as _sub\ndel BaseClient\n",
            "pkg/BaseClient/BaseClient.py": "class BaseClient:\n    pass\n"}},
        "TypeError",
        "{'sibling': sib, 'submodule': sys.modules['pkg.BaseClient.BaseClient'],"
        " 'numpy': sys.modules['numpy']}"),
    "line1-numpy-blocked": (
        {},
        "ImportError",
        "{'package': sys.modules['pkg'], 'blocker': blocker}"),
}


@pytest.mark.parametrize("case", sorted(REFCOUNT_CASES))
def test_refcounts_unchanged_after_failed_imports(run_pkg, case):
    kwargs, exc_name, objects = REFCOUNT_CASES[case]
    setup = "blocker = NumpyBlocker(NAME, record=False).install()\n" if case.startswith("line1") else ""
    result = run_pkg(child(setup, f"""
def fail():
    try:
        importlib.import_module(NAME)
    except {exc_name}:
        pass
    else:
        raise AssertionError("the import succeeded")
    assert NAME not in sys.modules

for _ in range(3):
    fail()
gc.collect()
import pkg
sib = sys.modules.get("pkg.BaseClient")
objs = {objects}
def counts():
    return {{k: sys.getrefcount(v) for k, v in objs.items()}}
before = counts()
for _ in range(20):
    fail()
gc.collect()
report({{"before": before, "after": counts()}})
""", NAME=NAME), **kwargs)
    assert result.data["after"] == result.data["before"]


# ---------------------------------------------------------------------------
# Process exit after later runs: the module record then names a module that
# only the record keeps alive, and the process must still exit cleanly.


@pytest.mark.parametrize("scenario", ["reimport", "failed-twice", "failed-then-ok", "reload"])
def test_process_exit_after_a_later_run(run_pkg, scenario):
    snippet = {
        "reimport": """
            importlib.import_module(NAME)
            del sys.modules[NAME]
            importlib.import_module(NAME)
            """,
        "failed-twice": """
            blocker = NumpyBlocker(NAME).install()
            assert attempt(NAME)[1] is not None
            assert attempt(NAME)[1] is not None
            """,
        "failed-then-ok": """
            blocker = NumpyBlocker(NAME).install()
            assert attempt(NAME)[1] is not None
            blocker.remove()
            importlib.import_module(NAME)
            """,
        "reload": """
            importlib.reload(importlib.import_module(NAME))
            """,
    }[scenario]
    result = run_pkg(child(snippet, 'report("done")', NAME=NAME), check=False)
    assert (result.returncode, result.reports, result.stderr) == (0, ["done"], "")


def test_failed_reload_reports_the_body_exception(run_pkg):
    # The failure exit takes the module out of sys.modules; the reload still
    # reports the body's own exception (not importlib's KeyError for the
    # missing entry), the module stays in sys.modules as after any failed
    # reload, and a later reload works.
    result = run_pkg("""
        import importlib, sys
        import pkg.ZelvakClient as m

        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise ImportError("numpy is blocked")

        old_class = m.ZelvakClient
        saved_numpy = sys.modules.pop("numpy")
        blocker = Blocker()
        sys.meta_path.insert(0, blocker)
        try:
            importlib.reload(m)
        except BaseException as e:
            lines = [(f.f_code.co_name, n) for f, n in __import__("traceback").walk_tb(e.__traceback__)]
            failed = [type(e).__name__, str(e), repr(e.__context__),
                      [x for x in lines if x[0] == "<module ZelvakClient>"]]
        kept = sys.modules.get("pkg.ZelvakClient") is m
        sys.meta_path.remove(blocker)
        sys.modules["numpy"] = saved_numpy
        importlib.reload(m)
        report({"failed": failed, "kept": kept,
                "reloaded": m.ZelvakClient is not old_class and m.__spec__._initializing is False})
        """)
    assert result.data == {
        "failed": ["ImportError", "numpy is blocked", "None", [["<module ZelvakClient>", 1]]],
        "kept": True,
        "reloaded": True,
    }
