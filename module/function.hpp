// The function type of the class's two methods.
//
// A function object carries the attributes of a Python function (__name__,
// __qualname__, __code__, __globals__, __closure__, __module__,
// __annotations__, __defaults__, __kwdefaults__, __doc__, __dict__), binds
// its two positional-or-keyword parameters with the interpreter's checks and
// messages, and runs a C++ body. Fetched from a class it is itself; fetched
// through an instance it binds the instance. It is a method descriptor with a
// vectorcall entry, so `obj.method(x)` calls it without a bound method.
#pragma once

#include <Python.h>

namespace zc {

struct Function;
// The body receives the two bound arguments as borrowed references.
using Body = PyObject* (*)(Function* fn, PyObject* a, PyObject* b);

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* code;         // the unit's code object (parameter names)
    PyObject* globals;      // the module's dictionary
    PyObject* module;       // __module__
    PyObject* closure;      // tuple of cells, or null
    PyObject* annotations;  // dict, or null until first read
    PyObject* doc;          // __doc__
    PyObject* dict;         // __dict__, made on demand
    PyObject* weakreflist;
    Body body;
};

bool function_type_ready();

// A new function object; `closure` and `annotations` may be null (borrowed).
PyObject* function_new(PyObject* name, PyObject* qualname, PyObject* code, PyObject* globals,
                       PyObject* module, PyObject* closure, PyObject* annotations, Body body);

}  // namespace zc
