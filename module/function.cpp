// The function type of the class's two methods.
#include "function.hpp"

#include <structmember.h>

#include <cstddef>

#include "ref.hpp"

namespace zc {

namespace {

// Implements a static Python type whose instances act as functions of exactly two required
// parameters and run a C++ body. function_new fills an instance and stores function_vectorcall in
// it; the type's vectorcall offset and its tp_call both lead there, so every call goes through the
// same binding. Binding matches arguments against the names in the code object, and either calls
// the body or returns null through one of the cold error helpers. Setters and the collector's
// hooks work on the same owned fields. function_type_ready has to succeed before function_new is
// used.
constexpr Py_ssize_t kParams = 2;

// co_varnames lists the parameters before the other locals, so index 0 and 1 are the two
// parameters. The macro checks neither type nor bounds, and the result is borrowed from the code
// object.
PyObject* param_name(Function* fn, Py_ssize_t i) {
    return PyTuple_GET_ITEM(reinterpret_cast<PyCodeObject*>(fn->code)->co_varnames, i);
}

// ---------------------------------------------------------------------------
// Argument binding errors (cold). The names are read at the time of the
// error, so an assigned __name__ or __qualname__ shows in later messages.

[[gnu::cold]] [[gnu::noinline]] PyObject* unexpected_keyword(Function* fn, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->name, key);
    return nullptr;
}

[[gnu::cold]] [[gnu::noinline]] PyObject* multiple_values(Function* fn, Py_ssize_t i) {
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", fn->qualname,
                 param_name(fn, i));
    return nullptr;
}

// A null slot in bound marks a missing parameter. With parameters x and y both unbound, list
// becomes "'x'" and then "'x' and 'y'", count ends at 2 and the message takes the plural
// "arguments".
[[gnu::cold]] [[gnu::noinline]] PyObject* missing(Function* fn, PyObject* const* bound) {
    Ref list;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < kParams; ++i) {
        if (bound[i]) continue;
        ++count;
        // The old text is an input to the new one. Ref's assignment drops it only after the new
        // string exists; if formatting fails, list turns null and the formatting error stands.
        list = Ref::steal(count == 1 ? PyUnicode_FromFormat("'%U'", param_name(fn, i))
                                     : PyUnicode_FromFormat("%U and '%U'", list.get(),
                                                            param_name(fn, i)));
        if (!list) return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 fn->name, count, count > 1 ? "s" : "", list.get());
    return nullptr;
}

// Both parameters are positional and none is keyword-only, so the words are
// fixed but for the count given.
[[gnu::cold]] [[gnu::noinline]] PyObject* too_many(Function* fn, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional arguments but %zd were given",
                 fn->name, kParams, given);
    return nullptr;
}

// Binds the keywords first, in the order given, then the positional values,
// then reports missing parameters, then surplus positional values.
PyObject* function_vectorcall(PyObject* op, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* fn = reinterpret_cast<Function*>(op);
    // nargsf can carry the vectorcall offset flag in its top bit, so it must be masked before it
    // serves as a count or an index.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Null means not yet bound. The entries are borrowed from args, so no return path has anything
    // to release.
    PyObject* bound[kParams] = {nullptr, nullptr};
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return nullptr;
            }
            Py_ssize_t slot = -1;
            for (Py_ssize_t i = 0; i < kParams && slot < 0; ++i) {
                PyObject* name = param_name(fn, i);
                // Identity settles the usual case of interned names without a comparison; equal
                // text in a different string object still matches.
                if (key == name || PyUnicode_Compare(key, name) == 0) slot = i;
            }
            if (slot < 0) return unexpected_keyword(fn, key);
            // An occupied slot at this stage means the same keyword appears twice in kwnames,
            // since positional values are not bound yet.
            if (bound[slot]) return multiple_values(fn, slot);
            // Keyword values follow the positional ones in args. For f(1, y=2) with parameters x
            // and y, nargs is 1 and k is 0, so y takes args[1].
            bound[slot] = args[nargs + k];
        }
    }
    // The kParams bound keeps surplus values from writing past the array. For f(1, x=2) the
    // keyword already holds slot 0, so positional value 0 is reported as a duplicate.
    for (Py_ssize_t i = 0; i < nargs && i < kParams; ++i) {
        if (bound[i]) return multiple_values(fn, i);
        bound[i] = args[i];
    }
    // More than two positional values fill both slots or fail as duplicates above, so a call with
    // surplus values passes this test and reaches the next one.
    if (!bound[0] || !bound[1]) return missing(fn, bound);
    if (nargs > kParams) return too_many(fn, nargs);
    return fn->body(fn, bound[0], bound[1]);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* get_name(PyObject* op, void*) { return new_ref(reinterpret_cast<Function*>(op)->name); }

int set_str(PyObject*& slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, new_ref(value));
    return 0;
}

int set_name(PyObject* op, PyObject* value, void*) {
    return set_str(reinterpret_cast<Function*>(op)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* op, void*) {
    return new_ref(reinterpret_cast<Function*>(op)->qualname);
}

int set_qualname(PyObject* op, PyObject* value, void*) {
    return set_str(reinterpret_cast<Function*>(op)->qualname, value, "__qualname__");
}

PyObject* get_annotations(PyObject* op, void*) {
    auto* fn = reinterpret_cast<Function*>(op);
    // The new dict is kept in the object, not just returned, so an entry added through
    // f.__annotations__ is there on the next read.
    if (!fn->annotations && !(fn->annotations = PyDict_New())) return nullptr;
    return new_ref(fn->annotations);
}

int set_annotations(PyObject* op, PyObject* value, void*) {
    auto* fn = reinterpret_cast<Function*>(op);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(fn->annotations, xnew_ref(value));
    return 0;
}

// Serves both __defaults__ and __kwdefaults__: the two parameters are required, so there are no
// defaults to show.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* function_repr(PyObject* op) {
    auto* fn = reinterpret_cast<Function*>(op);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, op);
}

// Pickled by reference, as Python functions are: by module and qualified name.
PyObject* function_reduce(PyObject* op, PyObject*) {
    // A string returned from __reduce__ tells pickle to store a global name. Loading looks that
    // name up in the module, so it must lead back to this very object.
    return new_ref(reinterpret_cast<Function*>(op)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fetched from the class it is itself; through an instance, a bound method.
PyObject* function_descr_get(PyObject* op, PyObject* obj, PyObject*) {
    // PyMethod_New pairs the function with obj, which then arrives as the first positional value.
    // The method-descriptor flag lets the interpreter skip this object and pass obj in front
    // itself, with the same arguments as a result.
    if (obj == nullptr || obj == Py_None) return new_ref(op);
    return PyMethod_New(op, obj);
}

// Visits each field that owns an object reference. A new owning field has to be added here and
// released in function_clear or function_dealloc, or cycles through it are not collected. The weak
// reference list is not owned and stays out.
int function_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<Function*>(op);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->code);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->module);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->dict);
    return 0;
}

// Breaks cycles such as function to globals to class and back to the function. Py_CLEAR nulls a
// field before dropping it and ignores null, so function_dealloc can run this again after the
// collector has.
int function_clear(PyObject* op) {
    auto* fn = reinterpret_cast<Function*>(op);
    // The name, qualified name and code stay: repr and binding errors read them.
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject* op) {
    auto* fn = reinterpret_cast<Function*>(op);
    // Untracking comes first so that a collection started by the releases below does not traverse
    // a half-dismantled object.
    PyObject_GC_UnTrack(op);
    // Weak reference callbacks can run Python code, so they are handled before the fields go.
    if (fn->weakreflist) PyObject_ClearWeakRefs(op);
    function_clear(op);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->code);
    PyObject_GC_Del(op);
}

// T_OBJECT reads an empty slot as None, and deleting stores an empty slot.
PyMemberDef function_members[] = {
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(Function, closure), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject Function_Type = {
    .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0)
    .tp_name = "ZelvakClient.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    // A method descriptor: `obj.method(x)` calls it with obj first, making
    // no bound method.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Function, weakreflist),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Function, dict),  // no tp_new: made by the class statement only
};

}  // namespace

bool function_type_ready() {
    // PyType_Ready sets this flag, so repeated calls return at once.
    if (Function_Type.tp_flags & Py_TPFLAGS_READY) return true;
    return PyType_Ready(&Function_Type) == 0;
}

PyObject* function_new(PyObject* name, PyObject* qualname, PyObject* code, PyObject* globals,
                       PyObject* module, PyObject* closure, PyObject* annotations, Body body) {
    Function* fn = PyObject_GC_New(Function, &Function_Type);
    if (!fn) return nullptr;
    fn->vectorcall = function_vectorcall;
    fn->name = new_ref(name);
    fn->qualname = new_ref(qualname);
    fn->code = new_ref(code);
    fn->globals = new_ref(globals);
    fn->module = new_ref(module);
    fn->closure = xnew_ref(closure);
    fn->annotations = xnew_ref(annotations);
    fn->doc = new_ref(Py_None);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    fn->body = body;
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject*>(fn);
}

}  // namespace zc
