"""Helpers shared by tests/test_class_statement.py and tests/test_constructor.py.

CHILD is prepended to snippets that run in a fresh interpreter (through the
run_pkg fixture). It gives the child a compact description of tracebacks:
entries of the module (its code objects' co_filename is the module source
path beside the package's shared object) become ["M", co_name, tb_lineno],
entries of Python files become [basename, co_name], and entries of the
interpreter's own machinery ("<frozen ...>", "<string>", the importlib
package) are left out.
"""

import ctypes
import textwrap

CHILD = r'''
import importlib
import os
import sys


def _source_prefix(package="pkg"):
    pkg = importlib.import_module(package)
    return os.path.join(os.path.dirname(pkg.__file__), "ZelvakClient")


def is_module_code(code, package="pkg"):
    return os.path.splitext(code.co_filename)[0] == _source_prefix(package)


def tb_list(tb):
    out = []
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


_IMPORTLIB_DIR = os.path.dirname(importlib.__file__) + os.sep


def tb_entries(tb, package="pkg"):
    out = []
    for t in tb_list(tb):
        code = t.tb_frame.f_code
        if is_module_code(code, package):
            out.append(["M", code.co_name, t.tb_lineno])
        elif not (code.co_filename.startswith("<")
                  or code.co_filename.startswith(_IMPORTLIB_DIR)):
            out.append([os.path.basename(code.co_filename), code.co_name])
    return out


def module_tbs(tb, package="pkg"):
    """The traceback objects of the module's own entries, in order."""
    return [t for t in tb_list(tb) if is_module_code(t.tb_frame.f_code, package)]


def describe(exc, package="pkg"):
    return {"type": type(exc).__name__, "msg": str(exc),
            "entries": tb_entries(exc.__traceback__, package)}


def failed_import(name="pkg.ZelvakClient"):
    try:
        importlib.import_module(name)
    except BaseException as exc:
        return exc
    raise AssertionError("the import of %s succeeded" % name)

'''


def child(snippet):
    """CHILD followed by the dedented snippet."""
    return CHILD + textwrap.dedent(snippet)


def source(text):
    """A dedented BaseClient.py source."""
    return textwrap.dedent(text)


def module_entries(tb, code_objects):
    """[(co_name, tb_lineno)] of the traceback entries whose frame runs one of
    the given code objects (in-process counterpart of CHILD's tb_entries)."""
    out = []
    while tb is not None:
        if any(tb.tb_frame.f_code is c for c in code_objects):
            out.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


# ---------------------------------------------------------------------------
# Calling a vectorcall object directly, so that keyword names reach the
# callee unchecked (the interpreter itself rejects non-string keys of a **
# mapping before any callee sees them).

_VECTORCALL = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object),
    ctypes.c_size_t, ctypes.py_object)

# offsetof(PyTypeObject, tp_vectorcall_offset) on 64-bit CPython 3.9:
# ob_refcnt, ob_type, ob_size, tp_name, tp_basicsize, tp_itemsize, tp_dealloc.
_TP_VECTORCALL_OFFSET = 7 * ctypes.sizeof(ctypes.c_void_p)


def vectorcall(func, args, kwnames):
    """Call func through its vectorcall entry with positional values args[:n]
    and keyword values args[n:] named by the tuple kwnames (any objects)."""
    offset = ctypes.c_ssize_t.from_address(id(type(func)) + _TP_VECTORCALL_OFFSET).value
    if offset <= 0:
        raise RuntimeError("%r has no vectorcall entry" % type(func))
    address = ctypes.c_void_p.from_address(id(func) + offset).value
    if not address:
        raise RuntimeError("%r has an empty vectorcall pointer" % func)
    entry = _VECTORCALL(address)
    values = (ctypes.py_object * max(len(args), 1))(*args)
    nargs = len(args) - len(kwnames)
    return entry(func, values, nargs, kwnames)
