// The module's place in the import system: its finder and loader, and the
// keeping of __file__ and __spec__ through the first import.
#include "finder.hpp"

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
bool being_reloaded(PyObject* module, Ref* name) {
    if (!PyModule_Check(module)) return false;
    PyObject* dict = PyModule_GetDict(module);
    *name = Ref::borrow(PyDict_GetItemWithError(dict, g.s.__name__));
    if (!*name) {
        PyErr_Clear();
        return false;
    }
    Ref entry = Ref::steal(PyImport_GetModule(name->get()));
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

PyObject* loader_exec_module(PyObject*, PyObject* module) {
    Ref name;
    bool reload = being_reloaded(module, &name);
    Ref done = Ref::steal(run_module_body(module));
    if (!done) {
        if (reload) put_back_after_failed_reload(name.get(), module);
        return nullptr;
    }
    // A run outside the init function marks its spec initialised itself: a
    // reload has no import step that would.
    PyObject* spec = PyDict_GetItemWithError(PyModule_GetDict(module), g.s.__spec__);
    if (!spec) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    Ref keep = Ref::borrow(spec);
    if (PyObject_SetAttr(spec, g.s._initializing, Py_False) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* loader_repr(PyObject* self) {
    return PyUnicode_FromFormat("<ZelvakClient loader for %R>",
                                reinterpret_cast<Loader*>(self)->name);
}

int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<Loader*>(self)->name);
    return 0;
}

int loader_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Loader*>(self)->name);
    return 0;
}

void loader_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    loader_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef loader_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(loader_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "Find the spec of the module's own full name."},
    {"create_module", loader_create_module, METH_O, "Leave module creation to the import system."},
    {"exec_module", loader_exec_module, METH_O, "Run the module body on a module."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject Loader_Type = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "ZelvakClient.loader",                      /* tp_name */
    sizeof(Loader),                             /* tp_basicsize */
    0,                                          /* tp_itemsize */
    loader_dealloc,                             /* tp_dealloc */
    0,                                          /* tp_vectorcall_offset */
    nullptr,                                    /* tp_getattr */
    nullptr,                                    /* tp_setattr */
    nullptr,                                    /* tp_as_async */
    loader_repr,                                /* tp_repr */
    nullptr,                                    /* tp_as_number */
    nullptr,                                    /* tp_as_sequence */
    nullptr,                                    /* tp_as_mapping */
    nullptr,                                    /* tp_hash */
    nullptr,                                    /* tp_call */
    nullptr,                                    /* tp_str */
    nullptr,                                    /* tp_getattro */
    nullptr,                                    /* tp_setattro */
    nullptr,                                    /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,    /* tp_flags */
    nullptr,                                    /* tp_doc */
    loader_traverse,                            /* tp_traverse */
    loader_clear,                               /* tp_clear */
    nullptr,                                    /* tp_richcompare */
    0,                                          /* tp_weaklistoffset */
    nullptr,                                    /* tp_iter */
    nullptr,                                    /* tp_iternext */
    loader_methods,                             /* tp_methods */
    nullptr,                                    /* tp_members */
    nullptr,                                    /* tp_getset */
    nullptr,                                    /* tp_base */
    nullptr,                                    /* tp_dict */
    nullptr,                                    /* tp_descr_get */
    nullptr,                                    /* tp_descr_set */
    0,                                          /* tp_dictoffset */
    nullptr,                                    /* tp_init */
    nullptr,                                    /* tp_alloc */
    nullptr,                                    /* tp_new: one instance, made here */
    nullptr,                                    /* tp_free */
    nullptr,                                    /* tp_is_gc */
    nullptr,                                    /* tp_bases */
    nullptr,                                    /* tp_mro */
    nullptr,                                    /* tp_cache */
    nullptr,                                    /* tp_subclasses */
    nullptr,                                    /* tp_weaklist */
    nullptr,                                    /* tp_del */
    0,                                          /* tp_version_tag */
    nullptr,                                    /* tp_finalize */
    nullptr,                                    /* tp_vectorcall */
};

// ---------------------------------------------------------------------------
// Keeping __file__ and __spec__

int keeper_setattro(PyObject* module, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) &&
        (name == g.s.__spec__ || PyUnicode_Compare(name, g.s.__spec__) == 0)) {
        // The import system's own spec arrives: keep the body's, put back the
        // body's __file__ that the extension loader replaced, and be a plain
        // module again.
        Py_SET_TYPE(module, &PyModule_Type);
        return PyDict_SetItem(PyModule_GetDict(module), g.s.__file__, g.source_path);
    }
    return PyObject_GenericSetAttr(module, name, value);
}

// Laid out as the module type, whose size and slots are only known at run
// time; filled in by keep_file_and_spec before it is readied.
PyTypeObject Keeper_Type = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "ZelvakClient.module",                      /* tp_name */
    0,                                          /* tp_basicsize: the module's */
    0,                                          /* tp_itemsize */
    nullptr,                                    /* tp_dealloc: the module's */
    0,                                          /* tp_vectorcall_offset */
    nullptr,                                    /* tp_getattr */
    nullptr,                                    /* tp_setattr */
    nullptr,                                    /* tp_as_async */
    nullptr,                                    /* tp_repr */
    nullptr,                                    /* tp_as_number */
    nullptr,                                    /* tp_as_sequence */
    nullptr,                                    /* tp_as_mapping */
    nullptr,                                    /* tp_hash */
    nullptr,                                    /* tp_call */
    nullptr,                                    /* tp_str */
    nullptr,                                    /* tp_getattro */
    keeper_setattro,                            /* tp_setattro */
    nullptr,                                    /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,    /* tp_flags */
    nullptr,                                    /* tp_doc */
    nullptr,                                    /* tp_traverse: the module's */
    nullptr,                                    /* tp_clear: the module's */
    nullptr,                                    /* tp_richcompare */
    0,                                          /* tp_weaklistoffset */
    nullptr,                                    /* tp_iter */
    nullptr,                                    /* tp_iternext */
    nullptr,                                    /* tp_methods */
    nullptr,                                    /* tp_members */
    nullptr,                                    /* tp_getset */
    nullptr,                                    /* tp_base: the module type */
    nullptr,                                    /* tp_dict */
    nullptr,                                    /* tp_descr_get */
    nullptr,                                    /* tp_descr_set */
    0,                                          /* tp_dictoffset */
    nullptr,                                    /* tp_init */
    nullptr,                                    /* tp_alloc */
    nullptr,                                    /* tp_new */
    nullptr,                                    /* tp_free */
    nullptr,                                    /* tp_is_gc */
    nullptr,                                    /* tp_bases */
    nullptr,                                    /* tp_mro */
    nullptr,                                    /* tp_cache */
    nullptr,                                    /* tp_subclasses */
    nullptr,                                    /* tp_weaklist */
    nullptr,                                    /* tp_del */
    0,                                          /* tp_version_tag */
    nullptr,                                    /* tp_finalize */
    nullptr,                                    /* tp_vectorcall */
};

}  // namespace

PyObject* loader() { return the_loader; }

bool install_finder(PyObject* full_name) {
    if (the_loader) return true;
    if (!(Loader_Type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&Loader_Type) < 0) return false;
    if (!module_spec_class) {
        Ref fromlist = Ref::steal(Py_BuildValue("(s)", "ModuleSpec"));
        Ref name = Ref::steal(PyUnicode_FromString("importlib._bootstrap"));
        if (!fromlist || !name) return false;
        Ref bootstrap = Ref::steal(
            PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, fromlist.get(), 0));
        if (!bootstrap) return false;
        module_spec_class = PyObject_GetAttrString(bootstrap.get(), "ModuleSpec");
        if (!module_spec_class) return false;
    }
    Loader* obj = PyObject_GC_New(Loader, &Loader_Type);
    if (!obj) return false;
    obj->name = new_ref(full_name);
    PyObject_GC_Track(obj);
    Ref finder = Ref::steal(reinterpret_cast<PyObject*>(obj));
    PyObject* meta_path = PySys_GetObject("meta_path");
    if (!meta_path || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
        return false;
    }
    if (PyList_Insert(meta_path, 0, finder.get()) < 0) return false;
    the_loader = finder.release();
    return true;
}

bool keep_file_and_spec(PyObject* module) {
    if (Py_TYPE(module) != &PyModule_Type) return true;
    if (!(Keeper_Type.tp_flags & Py_TPFLAGS_READY)) {
        Keeper_Type.tp_basicsize = PyModule_Type.tp_basicsize;
        Keeper_Type.tp_dealloc = PyModule_Type.tp_dealloc;
        Keeper_Type.tp_traverse = PyModule_Type.tp_traverse;
        Keeper_Type.tp_clear = PyModule_Type.tp_clear;
        Keeper_Type.tp_base = &PyModule_Type;
        if (PyType_Ready(&Keeper_Type) < 0) return false;
    }
    Py_SET_TYPE(module, &Keeper_Type);
    return true;
}

}  // namespace zc
