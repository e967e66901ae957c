// The module's place in the import system: its finder and loader, and the
// keeping of __file__ and __spec__ through the first import.
#include "finder.hpp"

#include "ZelvakClient.hpp"
#include "frames.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace zc {

namespace {

struct Loader {
    PyObject_HEAD
    PyObject* name;  // the one full name it answers
};

PyObject* the_loader = nullptr;
PyObject* module_spec_class = nullptr;  // importlib's ModuleSpec
bool finder_placed = false;

// find_spec(fullname, path=None, target=None): a spec with this loader for
// the module's full name, None for every other name.
PyObject* loader_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(kwlist),
                                     &fullname, &path, &target))
        return nullptr;
    auto* loader = reinterpret_cast<Loader*>(self);
    if (!PyUnicode_Check(fullname) ||
        (fullname != loader->name && PyUnicode_Compare(fullname, loader->name) != 0))
        Py_RETURN_NONE;
    Ref spec_args = Ref::steal(PyTuple_Pack(2, fullname, self));
    Ref spec_kwargs = Ref::steal(PyDict_New());
    if (!spec_args || !spec_kwargs ||
        PyDict_SetItemString(spec_kwargs.get(), "origin",
                             g.source_path ? g.source_path : Py_None) < 0)
        return nullptr;
    return PyObject_Call(module_spec_class, spec_args.get(), spec_kwargs.get());
}

// Module creation is left to the import system.
PyObject* loader_create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

// True when `module` is being reloaded: it is its name's entry in sys.modules
// and its spec is not marked as initialising, as an import would have it.
bool being_reloaded(PyObject* module, PyObject* dict, PyObject* name) {
    Ref entry = Ref::steal(PyImport_GetModule(name));
    if (entry.get() != module) {
        PyErr_Clear();
        return false;
    }
    PyObject* spec = PyDict_GetItemWithError(dict, g.s.__spec__);
    if (!spec || spec == Py_None) {
        PyErr_Clear();
        return true;
    }
    Ref flag = Ref::steal(PyObject_GetAttr(spec, g.s._initializing));
    int initializing = flag ? PyObject_IsTrue(flag.get()) : 0;
    PyErr_Clear();
    return initializing != 1;
}

// After a failed reload: the body's failure exit took the module out of
// sys.modules, and the reload, taking it out itself, would report a KeyError
// instead of the body's exception. The module goes back, as any module whose
// reload failed stays; the body's exception is held aside meanwhile.
void put_back_after_failed_reload(PyObject* name, PyObject* module) {
    Failure aside;
    aside.take(0);
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_GetItemWithError(modules, name) &&
        (PyErr_Occurred() || PyDict_SetItem(modules, name, module) < 0))
        PyErr_Clear();
    aside.restore();
}

// ImportError for a module this loader does not answer, as importlib's
// loaders refuse a module of another name; `name` null for one without.
[[gnu::cold]] [[gnu::noinline]] PyObject* refuse_module(PyObject* self, PyObject* name) {
    PyObject* own = reinterpret_cast<Loader*>(self)->name;
    Ref message = Ref::steal(
        name ? PyUnicode_FromFormat("loader for %U cannot handle %R", own, name)
             : PyUnicode_FromFormat("loader for %U cannot handle a module without a name", own));
    if (message) PyErr_SetImportError(message.get(), name ? name : Py_None, Py_None);
    return nullptr;
}

// The module's name when it is the one this loader answers; else null with
// an exception.
PyObject* module_name(PyObject* self, PyObject* dict) {
    PyObject* name = PyDict_GetItemWithError(dict, g.s.__name__);
    if (!name) return PyErr_Occurred() ? nullptr : refuse_module(self, nullptr);
    PyObject* own = reinterpret_cast<Loader*>(self)->name;
    if (name == own) return name;
    int same = PyUnicode_Check(name) ? PyUnicode_Compare(name, own) == 0 : 0;
    if (PyErr_Occurred()) return nullptr;
    return same ? name : refuse_module(self, name);
}

PyObject* loader_exec_module(PyObject* self, PyObject* module) {
    if (!in_main_interpreter()) return nullptr;
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "exec_module() argument must be a module, not %.200s",
                     Py_TYPE(module)->tp_name);
        return nullptr;
    }
    // A module made by ModuleType.__new__ alone has no dictionary yet.
    Ref dict = Ref::borrow(PyModule_GetDict(module));
    if (!dict) return refuse_module(self, nullptr);
    Ref name = Ref::borrow(module_name(self, dict.get()));
    if (!name) return nullptr;
    bool reload = being_reloaded(module, dict.get(), name.get());
    Ref done = Ref::steal(run_module_body(module));
    if (!done) {
        if (reload) put_back_after_failed_reload(name.get(), module);
        return nullptr;
    }
    // A run outside the init function marks its spec initialised itself: a
    // reload has no import step that would.
    Ref spec = Ref::borrow(PyDict_GetItemWithError(dict.get(), g.s.__spec__));
    if (!spec) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyObject_SetAttr(spec.get(), g.s._initializing, Py_False) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* loader_repr(PyObject* self) {
    return PyUnicode_FromFormat("<ZelvakClient loader for %R>",
                                reinterpret_cast<Loader*>(self)->name);
}

void loader_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Loader*>(self)->name);
    PyObject_Del(self);
}

PyMethodDef loader_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(loader_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Find the spec of the module's own full name."},
    {"create_module", loader_create_module, METH_O, "Leave module creation to the import system."},
    {"exec_module", loader_exec_module, METH_O, "Run the module body on a module."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject Loader_Type = {
    .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0)
    .tp_name = "ZelvakClient.loader",
    .tp_basicsize = sizeof(Loader),
    .tp_dealloc = loader_dealloc,
    .tp_repr = loader_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,  // holds a str only, so no cycles
    .tp_methods = loader_methods,    // no tp_new: one instance, made here
};

// ---------------------------------------------------------------------------
// Keeping __file__ and __spec__

enum Kept { K_MODULE, K_SPEC, K_FILE, K_GETATTR, K_COUNT };

// The module's __getattr__ until its first call, with `kept` holding the
// module, the body's spec and file, and the module's own __getattr__ (None
// when it had none).
PyObject* keeper_getattr(PyObject* kept, PyObject* name) {
    // Leaving the dictionary releases the hook and with it `kept`.
    Ref hold = Ref::borrow(kept);
    PyObject* module = PyTuple_GET_ITEM(kept, K_MODULE);
    PyObject* dict = PyModule_GetDict(module);
    PyObject* hook = PyDict_GetItemWithError(dict, g.s.__getattr__);
    if (!hook && PyErr_Occurred()) return nullptr;
    if (hook && PyCFunction_Check(hook) && PyCFunction_GET_SELF(hook) == kept) {
        PyObject* own = PyTuple_GET_ITEM(kept, K_GETATTR);
        if ((own == Py_None ? PyDict_DelItem(dict, g.s.__getattr__)
                            : PyDict_SetItem(dict, g.s.__getattr__, own)) < 0 ||
            PyDict_SetItem(dict, g.s.__spec__, PyTuple_GET_ITEM(kept, K_SPEC)) < 0 ||
            PyDict_SetItem(dict, g.s.__file__, PyTuple_GET_ITEM(kept, K_FILE)) < 0)
            return nullptr;
        // The import system kept a copy of the dictionary as it was after
        // the init function; the module does not come back from it.
        if (PyModuleDef* def = PyModule_GetDef(module)) Py_CLEAR(def->m_base.m_copy);
    }
    // The answer the module gives without the hook.
    return PyModule_Type.tp_getattro(module, name);
}

PyMethodDef keeper_def = {"__getattr__", keeper_getattr, METH_O, nullptr};

}  // namespace

PyObject* loader() { return the_loader; }

bool make_loader(PyObject* full_name) {
    if (the_loader) return true;
    if (!(Loader_Type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&Loader_Type) < 0) return false;
    if (!module_spec_class && !(module_spec_class = bootstrap_attribute("ModuleSpec").release()))
        return false;
    Loader* obj = PyObject_New(Loader, &Loader_Type);
    if (!obj) return false;
    obj->name = new_ref(full_name);
    the_loader = reinterpret_cast<PyObject*>(obj);
    return true;
}

bool place_finder() {
    if (finder_placed || !the_loader) return true;
    // Not PySys_GetObject, which reports a failed lookup as absence.
    Ref sys = Ref::steal(PyImport_ImportModuleLevel("sys", nullptr, nullptr, nullptr, 0));
    if (!sys) return false;
    Ref meta_path = Ref::steal(PyObject_GetAttrString(sys.get(), "meta_path"));
    if (!meta_path) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (!PyList_Check(meta_path.get())) return true;
    if (PyList_Insert(meta_path.get(), 0, the_loader) < 0) return false;
    finder_placed = true;
    return true;
}

bool keep_file_and_spec(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* spec = PyDict_GetItemWithError(dict, g.s.__spec__);
    PyObject* file = spec ? PyDict_GetItemWithError(dict, g.s.__file__) : nullptr;
    if (!file) return !PyErr_Occurred();
    PyObject* own = PyDict_GetItemWithError(dict, g.s.__getattr__);
    if (!own && PyErr_Occurred()) return false;
    Ref kept = Ref::steal(PyTuple_Pack(K_COUNT, module, spec, file, own ? own : Py_None));
    if (!kept) return false;
    Ref hook = Ref::steal(PyCFunction_NewEx(&keeper_def, kept.get(), nullptr));
    return hook && PyDict_SetItem(dict, g.s.__getattr__, hook.get()) == 0;
}

}  // namespace zc
