// The class statement of the module body (source line 6).
#include "classdef.hpp"

#include "loopcheck.h"
#include "state.hpp"

namespace zc {

namespace {

// These numbers become traceback lines: 6 for the module frame's entry, and 7 or 10 for the class
// body's own entry, depending on which def failed.
constexpr int kLine = 6;
constexpr int kInitLine = 7;
constexpr int kPostprocessLine = 10;

// An attribute lookup whose exceptions count as absence and are discarded,
// but for MemoryError: a failed allocation says nothing about the attribute.
// 1 present, 0 absent, -1 with the MemoryError set.
int present(PyObject* obj, PyObject* name) {
    Ref v = Ref::steal(PyObject_GetAttr(obj, name));
    if (v) return 1;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return -1;
    PyErr_Clear();
    return 0;
}

// The declared bases resolved through __mro_entries__; null on failure.
Ref resolve_bases(PyObject* declared) {
    // A list, because one declared base may turn into several or none: a base whose
    // __mro_entries__ returns (A, B) makes the resolved tuple (A, B), and one returning () makes
    // it empty.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return Ref();
    int* breaker = zelvak_eval_breaker();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); ++i) {
        PyObject* base = PyTuple_GET_ITEM(declared, i);
        // A real class stands for itself, so __mro_entries__ is looked up only on bases that are
        // not types.
        int has_entries = PyType_Check(base) ? 0 : present(base, g.s.__mro_entries__);
        if (has_entries < 0) return Ref();
        if (has_entries) {
            Ref meth = Ref::steal(PyObject_GetAttr(base, g.s.__mro_entries__));
            if (!meth) return Ref();
            // The hook receives the whole declared tuple, not just the base it belongs to.
            Ref entries = Ref::steal(PyObject_CallOneArg(meth.get(), declared));
            if (!entries) return Ref();
            // The extend call returns a new reference to None on success; `done` exists to release
            // it and to show failure as null.
            Ref done = Ref::steal(
                _PyList_Extend(reinterpret_cast<PyListObject*>(list.get()), entries.get()));
            if (!done) return Ref();
        } else if (PyList_Append(list.get(), base) < 0) {
            return Ref();
        }
        if (zelvak_loop_check(breaker) < 0) return Ref();
    }
    return Ref::steal(PyList_AsTuple(list.get()));
}

// The most derived metaclass of the bases (borrowed), or null on a conflict.
PyObject* calculate_metaclass(PyObject* bases) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    // The bases can be empty after resolution, and then the metaclass is plain type.
    PyTypeObject* winner = n ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // With bases whose metaclasses are type and ABCMeta, the winner starts as type; at the
        // second base type is no subtype of ABCMeta, but ABCMeta is one of type, so ABCMeta takes
        // over. Two metaclasses unrelated in both directions reach the conflict.
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        raise_own(PyExc_TypeError,
                  "metaclass conflict: the metaclass of a derived class must be a "
                  "(non-strict) subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

// Leaves an exception set on every path: the TypeError when the message can be built, otherwise
// the error of the step that failed. Only a missing __name__ on the metaclass is replaced by a
// placeholder.
[[gnu::cold]] [[gnu::noinline]] void not_a_mapping(PyObject* meta, PyObject* ns) {
    Ref meta_name = Ref::steal(PyObject_GetAttr(meta, g.s.__name__));
    if (!meta_name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
        PyErr_Clear();
        meta_name = Ref::steal(PyUnicode_FromString("<metaclass>"));
        if (!meta_name) return;
    }
    Ref type_name = Ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(ns)), g.s.__name__));
    if (!type_name) return;
    Ref format = Ref::steal(PyUnicode_FromString("%s.__prepare__() must return a mapping, not %s"));
    Ref args = Ref::steal(PyTuple_Pack(2, meta_name.get(), type_name.get()));
    if (!format || !args) return;
    Ref message = Ref::steal(PyUnicode_Format(format.get(), args.get()));
    if (message) raise_own(PyExc_TypeError, message.get());
}

// The namespace: __prepare__'s result when the metaclass has one, else a dict.
Ref prepare_namespace(const ClassStatement& cs, PyObject* meta, PyObject* bases) {
    // The probe discards the value it finds, so the attribute is looked up a second time for the
    // call. A metaclass of type takes this path too, since type has its own __prepare__.
    int has_prepare = present(meta, g.s.__prepare__);
    if (has_prepare < 0) return Ref();
    if (!has_prepare) return Ref::steal(PyDict_New());
    Ref prepare = Ref::steal(PyObject_GetAttr(meta, g.s.__prepare__));
    if (!prepare) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(2, g.s.ZelvakClient, bases));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs) return Ref();
    set_line(cs.module_frame, kLine);
    Ref ns = Ref::steal(PyObject_Call(prepare.get(), args.get(), kwargs.get()));
    if (!ns) return Ref();
    // Having __getitem__ is the whole test for a mapping; storing into the result is first tried
    // by the caller.
    int has_getitem = present(ns.get(), g.s.__getitem__);
    if (has_getitem < 0) return Ref();
    if (!has_getitem) {
        not_a_mapping(meta, ns.get());
        return Ref();
    }
    return ns;
}

// Enters the two methods into the namespace inside the class-body frame.
// A failure adds the class body's entry (7 or 10) with the cell attached.
int class_body(const ClassStatement& cs, PyObject* ns, PyObject* module_name, Failure& fx) {
    // The frame gets a small dictionary of its own holding __module__, while the methods are
    // stored in `ns`, which may be any mapping __prepare__ returned.
    Ref locals = Ref::steal(PyDict_New());
    if (!locals || PyDict_SetItem(locals.get(), g.s.__module__, module_name) < 0)
        return fx.take(kLine);
    PyFrameObject* frame = enter_unit_frame(units.class_body, cs.module_dict, locals.get());
    if (!frame) return fx.take(kLine);
    locals.reset();
    Ref frame_ref = Ref::steal(reinterpret_cast<PyObject*>(frame));
    int failed_line = 0;
    {
        // The cell is still empty here. __init__ keeps it through this closure and reads the class
        // from it when called, after run_class_statement has filled it.
        Ref closure = Ref::steal(PyTuple_Pack(1, cs.cell));
        // A copy, so that changing one function's annotations does not alter the shared template
        // that a later run of the body uses. A null from any step of this chain carries down to
        // the single test of `init`.
        Ref annotations = Ref::steal(closure ? PyDict_Copy(g.init_annotations) : nullptr);
        Ref init = Ref::steal(
            annotations ? function_new(g.s.__init__, g.s.qual_init,
                                       reinterpret_cast<PyObject*>(units.init.code),
                                       cs.module_dict, module_name, closure.get(),
                                       annotations.get(), cs.init_body)
                        : nullptr);
        if (!init || PyObject_SetItem(ns, g.s.__init__, init.get()) < 0) {
            failed_line = kInitLine;
        } else {
            Ref postprocess = Ref::steal(function_new(
                g.s.postprocess_batch, g.s.qual_postprocess,
                reinterpret_cast<PyObject*>(units.postprocess.code), cs.module_dict,
                module_name, nullptr, nullptr, cs.postprocess_body));
            if (!postprocess || PyObject_SetItem(ns, g.s.postprocess_batch, postprocess.get()) < 0)
                failed_line = kPostprocessLine;
        }
        // The exception is taken before the block ends, so the references above are released with
        // it already held in `fx`.
        if (failed_line) fx.take(failed_line);
    }
    if (failed_line) {
        Ref cell = Ref::borrow(cs.cell);
        unit_failed(fx, frame, units.class_body, &cell, 1);
        fx.set_line(kLine);
        return -1;
    }
    leave_unit_frame(units.class_body, frame);
    return 0;
}

// True when the resolved bases differ from the declared ones: by length, or
// at the first position whose elements are neither the same object nor equal.
int bases_changed(PyObject* resolved, PyObject* declared) {
    Py_ssize_t n = PyTuple_GET_SIZE(resolved);
    if (n != PyTuple_GET_SIZE(declared)) return 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Comparing may run a base's own __eq__, hence the third outcome, -1 with its exception
        // set.
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(resolved, i),
                                          PyTuple_GET_ITEM(declared, i), Py_EQ);
        if (eq < 0) return -1;
        if (!eq) return 1;
    }
    return 0;
}

}  // namespace

int run_class_statement(const ClassStatement& cs, Failure& fx) {
    Ref base = global(cs.module_dict, g.s.BaseClient);
    if (!base) return fx.take(kLine);
    Ref declared = Ref::steal(PyTuple_Pack(1, base.get()));
    if (!declared) return fx.take(kLine);
    Ref resolved = resolve_bases(declared.get());
    if (!resolved) return fx.take(kLine);
    // Held as an own reference because __prepare__ and the namespace's stores can run arbitrary
    // Python code before the metaclass is called.
    Ref meta = Ref::borrow(calculate_metaclass(resolved.get()));
    if (!meta) return fx.take(kLine);
    Ref ns = prepare_namespace(cs, meta.get(), resolved.get());
    if (!ns) return fx.take(kLine);

    Ref module_name = global(cs.module_dict, g.s.__name__);
    if (!module_name) return fx.take(kLine);
    // Both names go in ahead of the methods, so a custom namespace sees the stores in the order a
    // class body makes them.
    if (PyObject_SetItem(ns.get(), g.s.__module__, module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), g.s.__qualname__, g.s.ZelvakClient) < 0)
        return fx.take(kLine);
    if (class_body(cs, ns.get(), module_name.get(), fx) < 0) return -1;

    int changed = bases_changed(resolved.get(), declared.get());
    if (changed < 0) return fx.take(kLine);
    if (changed && PyObject_SetItem(ns.get(), g.s.__orig_bases__, declared.get()) < 0)
        return fx.take(kLine);

    Ref args = Ref::steal(PyTuple_Pack(3, g.s.ZelvakClient, resolved.get(), ns.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs) return fx.take(kLine);
    set_line(cs.module_frame, kLine);
    Ref cls = Ref::steal(PyObject_Call(meta.get(), args.get(), kwargs.get()));
    if (!cls) return fx.take(kLine);

    // The namespace carries no __classcell__, so the cell is filled here. Until then, an __init__
    // call made from inside the metaclass call finds it empty and raises NameError.
    PyCell_Set(cs.cell, cls.get());
    // Binding comes last: when a reload fails at an earlier step, the module dictionary still
    // holds the previous class.
    if (PyDict_SetItem(cs.module_dict, g.s.ZelvakClient, cls.get()) < 0) return fx.take(kLine);
    return 0;
}

}  // namespace zc
