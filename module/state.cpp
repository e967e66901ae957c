// Constants, module-level lookups and the module's own exceptions.
#include "state.hpp"

namespace zc {

State& g = never_destroyed<State>();

namespace {

bool intern(PyObject*& slot, const char* text) {
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

}  // namespace

bool make_constants() {
    if (g.constants_ready) return true;
    Strings& s = g.s;
    const struct {
        PyObject** slot;
        const char* text;
    } names[] = {
        {&s.numpy, "numpy"},
        {&s.BaseClient, "BaseClient"},
        {&s.__import__, "__import__"},
        {&s.__name__, "__name__"},
        {&s.__package__, "__package__"},
        {&s.__builtins__, "__builtins__"},
        {&s.__loader__, "__loader__"},
        {&s.__spec__, "__spec__"},
        {&s.__doc__, "__doc__"},
        {&s.__file__, "__file__"},
        {&s.__cached__, "__cached__"},
        {&s._initializing, "_initializing"},
        {&s.origin, "origin"},
        {&s.has_location, "has_location"},
        {&s.np, "np"},
        {&s.super, "super"},
        {&s.__init__, "__init__"},
        {&s.__class__, "__class__"},
        {&s.num_detections, "num_detections"},
        {&s.bboxes, "bboxes"},
        {&s.scores, "scores"},
        {&s.landmarks, "landmarks"},
        {&s.array, "array"},
        {&s.__mro_entries__, "__mro_entries__"},
        {&s.__prepare__, "__prepare__"},
        {&s.__getitem__, "__getitem__"},
        {&s.__module__, "__module__"},
        {&s.__qualname__, "__qualname__"},
        {&s.__orig_bases__, "__orig_bases__"},
        {&s.__getattr__, "__getattr__"},
        {&s.ZelvakClient, "ZelvakClient"},
        {&s.postprocess_batch, "postprocess_batch"},
        {&s.qual_init, "ZelvakClient.__init__"},
        {&s.qual_postprocess, "ZelvakClient.postprocess_batch"},
    };
    for (const auto& n : names)
        if (!*n.slot && !intern(*n.slot, n.text)) return false;

    if (!s.fromlist_BaseClient &&
        !(s.fromlist_BaseClient = PyTuple_Pack(1, s.BaseClient)))
        return false;
    for (long i = 0; i < 4; ++i)
        if (!g.k[i] && !(g.k[i] = PyLong_FromLong(i))) return false;
    if (!g.level1 && !(g.level1 = PyLong_FromLong(1))) return false;
    if (!g.empty_tuple && !(g.empty_tuple = PyTuple_New(0))) return false;
    if (!g.dtype_kwargs) {
        Ref d = Ref::steal(PyDict_New());
        if (!d || PyDict_SetItemString(d.get(), "dtype",
                                       reinterpret_cast<PyObject*>(&PyBaseObject_Type)) < 0)
            return false;
        g.dtype_kwargs = d.release();
    }
    if (!g.init_annotations) {
        Ref d = Ref::steal(PyDict_New());
        if (!d || PyDict_SetItemString(d.get(), "return", Py_None) < 0) return false;
        g.init_annotations = d.release();
    }
    if (!g.builtins_dict) {
        // Straight from the import machinery: neither the builtins'
        // __import__ nor this module's __builtins__ entry is involved.
        Ref builtins = Ref::steal(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
        if (!builtins) return false;
        g.builtins_dict = new_ref(PyModule_GetDict(builtins.get()));
    }
    g.constants_ready = true;
    return true;
}

namespace {

[[gnu::cold]] [[gnu::noinline]] void raise_name_error(PyObject* name) {
    Ref text = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (text) raise_own(PyExc_NameError, text.get());
}

}  // namespace

Ref global(PyObject* dict, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && !PyErr_Occurred()) {
        v = PyDict_GetItemWithError(g.builtins_dict, name);
        if (!v && !PyErr_Occurred()) raise_name_error(name);
    }
    return Ref::borrow(v);
}

Ref bootstrap_attribute(const char* name) {
    Ref module_name = Ref::steal(PyUnicode_FromString("importlib._bootstrap"));
    Ref fromlist = Ref::steal(Py_BuildValue("(s)", name));
    if (!module_name || !fromlist) return Ref();
    Ref bootstrap = Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), nullptr,
                                                                nullptr, fromlist.get(), 0));
    if (!bootstrap) return Ref();
    return Ref::steal(PyObject_GetAttrString(bootstrap.get(), name));
}

void raise_own(PyObject* type, PyObject* message) {
    // If the constructor itself fails, its exception stays set in place of the intended one.
    Ref exc = Ref::steal(PyObject_CallOneArg(type, message));
    if (!exc) return;
    PyObject *htype, *hvalue, *htb;
    PyErr_GetExcInfo(&htype, &hvalue, &htb);
    Ref handled_type = Ref::steal(htype), handled = Ref::steal(hvalue),
        handled_tb = Ref::steal(htb);
    // An exception must not become its own context, so the case where both are the same object is
    // left out.
    if (handled && handled.get() != Py_None && handled.get() != exc.get()) {
        // Cut the new exception out of the handled one's context chain so
        // that linking the two makes no cycle.
        PyObject* o = handled.get();
        for (;;) {
            PyObject* context = PyException_GetContext(o);
            if (!context) break;
            Py_DECREF(context);  // `o` still holds it
            if (context == exc.get()) {
                // If handled H has context E and E is being raised, this leaves H without context;
                // the link below then gives E to H instead of the loop E to H to E.
                PyException_SetContext(o, nullptr);
                break;
            }
            o = context;
        }
        // The handled traceback is held apart from the exception object, so it is attached for the
        // chained report to show it.
        if (handled_tb && handled_tb.get() != Py_None)
            PyException_SetTraceback(handled.get(), handled_tb.get());
        // PyException_SetContext steals its argument, which is why the reference is released to
        // it.
        PyException_SetContext(exc.get(), handled.release());
    }
    // Taken in its own statement because argument order is unspecified: exc.release() could
    // otherwise empty exc before its type is read. PyErr_Restore steals both references.
    PyObject* t = new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyErr_Restore(t, exc.release(), nullptr);
}

void raise_own(PyObject* type, const char* message) {
    Ref text = Ref::steal(PyUnicode_FromString(message));
    // Without the text, the error from creating it is already set and is left to propagate.
    if (text) raise_own(type, text.get());
}

bool in_main_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_SetString(PyExc_ImportError,
                    "ZelvakClient can only be imported in the main interpreter, "
                    "not in a sub-interpreter");
    return false;
}


}  // namespace zc
