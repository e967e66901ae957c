// Code objects, frames and traceback entries of the module's code units.
#include "frames.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>
#include <initializer_list>

#include "state.hpp"

namespace zc {

Units& units = never_destroyed<Units>();

namespace {

// ---------------------------------------------------------------------------
// Frame layout
//
// The frame is the interpreter's frame structure. Its trailing slots start
// with the ones the interpreter itself may read through a frame it finds on
// the stack (locals, cells and free variables by the code's counts; zero-arg
// super() peeks at slot 0), followed by one slot per name of co_varnames for
// the locals attached at a failure. The module's code objects have no plain
// locals, so the interpreter's slots are cell slots only. Each holds an empty
// cell of the frame's own, so that the frame C API debuggers call
// (PyFrame_FastToLocals, PyFrame_LocalsToFast) finds the cells it expects and
// can reach nothing else: the class's real __class__ cell lives only in the
// function's closure and the attached locals.

Py_ssize_t interpreter_slots(PyCodeObject* co) {
    // make_code passes zero for co_nlocals and no cell variables, so for its code objects this is
    // just the number of free variables: 1 for __init__, 0 for the other three.
    return co->co_nlocals + PyTuple_GET_SIZE(co->co_cellvars) +
           PyTuple_GET_SIZE(co->co_freevars);
}

// For __init__ slot 0 is the interpreter's and the attached slots are 1 to 3; for
// postprocess_batch they are 0 to 14. The offset is worked out from f_code, which must therefore
// stay set while the frame can be read.
PyObject** attached(PyFrameObject* f) {
    return f->f_localsplus + interpreter_slots(f->f_code);
}

// Counts names rather than bound variables, so a slot within this range may still be null.
Py_ssize_t attached_count(PyFrameObject* f) {
    return PyTuple_GET_SIZE(f->f_code->co_varnames);
}

// The count is tested first because the module body has no variable names and so no attached slot
// to look at.
bool has_attached(PyFrameObject* f) {
    // Every unit that attaches has a first variable that is always bound
    // (`self`, or the class body's cell).
    return attached_count(f) > 0 && attached(f)[0] != nullptr;
}

// Py_CLEAR nulls a slot before dropping its object, so a destructor that reads this frame finds
// the variable unbound rather than a dying object.
void clear_attached(PyFrameObject* f) {
    PyObject** a = attached(f);
    for (Py_ssize_t i = 0, n = attached_count(f); i < n; ++i) Py_CLEAR(a[i]);
}

// Gives every cell slot an empty cell of the frame's own: a new one where the
// slot is empty (a new frame, or one the base type's clear() emptied), else
// the one there, emptied of what the frame C API stored in it.
bool reset_cells(PyFrameObject* f) {
    PyCodeObject* co = f->f_code;
    for (Py_ssize_t i = co->co_nlocals, n = interpreter_slots(co); i < n; ++i) {
        PyObject*& slot = f->f_localsplus[i];
        if (!slot) {
            if (!(slot = PyCell_New(nullptr))) return false;
        } else if (PyCell_GET(slot)) {
            PyCell_Set(slot, nullptr);
        }
    }
    return true;
}

// In both units that have a `__class__` variable it is a cell, which reads
// back by its content.
bool is_class_cell(PyObject* name, PyObject* value) {
    // Both tests are needed: a cell held by a variable of another name is shown as the cell
    // itself. The pointer comparison settles the usual interned name without comparing text.
    return PyCell_Check(value) &&
           (name == g.s.__class__ || PyUnicode_Compare(name, g.s.__class__) == 0);
}

// ---------------------------------------------------------------------------
// Frame type

PyObject* frame_get_locals(PyObject* op, void*) {
    // Attached variables take precedence over the stored f_locals, which serves frames that have
    // none attached. After a failure the result is therefore a snapshot, and writing to it does
    // not change the frame.
    auto* f = reinterpret_cast<PyFrameObject*>(op);
    if (has_attached(f)) {
        // Built afresh on every read, so a cell shows its current content.
        Ref d = Ref::steal(PyDict_New());
        if (!d) return nullptr;
        PyObject** a = attached(f);
        PyObject* names = f->f_code->co_varnames;
        for (Py_ssize_t i = 0, n = attached_count(f); i < n; ++i) {
            PyObject* v = a[i];
            // An unbound variable is left out instead of being shown as None; an empty cell is
            // treated the same way below.
            if (!v) continue;
            PyObject* name = PyTuple_GET_ITEM(names, i);
            if (is_class_cell(name, v)) {
                v = PyCell_GET(v);
                if (!v) continue;
            }
            if (PyDict_SetItem(d.get(), name, v) < 0) return nullptr;
        }
        return d.release();
    }
    // Made on the first read and then kept, so later reads give the same dictionary and changes to
    // it persist.
    if (!f->f_locals && !(f->f_locals = PyDict_New())) return nullptr;
    return new_ref(f->f_locals);
}

// The module calls no trace function, and the line a frame reports is the one
// it carries: every reader takes f_lineno as stored while f_trace is set, so
// f_trace never goes empty. Deleting it or assigning None stores None.
PyObject* frame_get_trace(PyObject* op, void*) {
    PyObject* trace = reinterpret_cast<PyFrameObject*>(op)->f_trace;
    return new_ref(trace ? trace : Py_None);
}

int frame_set_trace(PyObject* op, PyObject* value, void*) {
    Py_XSETREF(reinterpret_cast<PyFrameObject*>(op)->f_trace, new_ref(value ? value : Py_None));
    return 0;
}

// Drops the attached variables only; f_locals, globals and the code stay. With slot 0 emptied,
// has_attached turns false and a later f_locals read falls back to the stored dictionary.
PyObject* frame_clear_method(PyObject* op, PyObject*) {
    auto* f = reinterpret_cast<PyFrameObject*>(op);
    if (f->f_executing) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    clear_attached(f);
    Py_RETURN_NONE;
}

// Each owned reference has to be visited, or the collector could not recognise a cycle such as
// exception, traceback, frame, attached variable and back to the exception. The loop covers
// interpreter and attached slots alike.
int frame_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<PyFrameObject*>(op);
    Py_VISIT(f->f_back);
    Py_VISIT(f->f_code);
    Py_VISIT(f->f_builtins);
    Py_VISIT(f->f_globals);
    Py_VISIT(f->f_locals);
    Py_VISIT(f->f_trace);
    for (Py_ssize_t i = 0; i < Py_SIZE(f); ++i) Py_VISIT(f->f_localsplus[i]);
    return 0;
}

// Breaks cycles but keeps f_code, f_globals and f_builtins until deallocation. The frame may still
// be reachable for a moment, and reading its f_locals needs f_code to find the attached slots.
int frame_tp_clear(PyObject* op) {
    auto* f = reinterpret_cast<PyFrameObject*>(op);
    f->f_executing = 0;
    Py_CLEAR(f->f_back);
    Py_CLEAR(f->f_locals);
    Py_CLEAR(f->f_trace);
    for (Py_ssize_t i = 0; i < Py_SIZE(f); ++i) Py_CLEAR(f->f_localsplus[i]);
    return 0;
}

void frame_dealloc(PyObject* op) {
    auto* f = reinterpret_cast<PyFrameObject*>(op);
    PyObject_GC_UnTrack(op);
    Py_TRASHCAN_BEGIN(f, frame_dealloc)
    frame_tp_clear(op);
    Py_CLEAR(f->f_globals);
    Py_CLEAR(f->f_builtins);
    Py_CLEAR(f->f_code);
    PyObject_GC_Del(op);
    Py_TRASHCAN_END
}

PyMethodDef frame_methods[] = {
    {"clear", frame_clear_method, METH_NOARGS,
     "Release the variables kept with a frame that has finished."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef frame_getset[] = {
    {"f_locals", frame_get_locals, nullptr, nullptr, nullptr},
    {"f_trace", frame_get_trace, frame_set_trace, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject Frame_Type = {
    .ob_base = PyVarObject_HEAD_INIT(&PyType_Type, 0)
    .tp_name = "ZelvakClient.frame",
    .tp_basicsize = sizeof(PyFrameObject),
    .tp_itemsize = sizeof(PyObject*),
    .tp_dealloc = frame_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = frame_traverse,
    .tp_clear = frame_tp_clear,
    .tp_methods = frame_methods,
    .tp_getset = frame_getset,
    .tp_base = &PyFrame_Type,  // no tp_new: frames are made here only
};

// Puts a frame in the state of a new one, but for the line it carries: the
// previous call, or a debugger, may have stored into f_locals, f_trace or
// the cells, and the base type's clear() empties the cell slots.
bool reset_frame(PyFrameObject* f, PyObject* locals) {
    if (!reset_cells(f)) return false;
    Py_XSETREF(f->f_locals, locals ? new_ref(locals) : nullptr);
    Py_XSETREF(f->f_trace, new_ref(Py_None));
    f->f_stacktop = f->f_valuestack;
    return true;
}

PyFrameObject* new_frame(PyCodeObject* code, PyObject* globals, PyObject* locals) {
    Py_ssize_t slots = interpreter_slots(code) + PyTuple_GET_SIZE(code->co_varnames);
    if (slots < 1) slots = 1;
    PyFrameObject* f = PyObject_GC_NewVar(PyFrameObject, &Frame_Type, slots);
    if (!f) return nullptr;
    f->f_back = nullptr;
    f->f_code = reinterpret_cast<PyCodeObject*>(new_ref(reinterpret_cast<PyObject*>(code)));
    f->f_builtins = new_ref(g.builtins_dict);
    f->f_globals = new_ref(globals);
    f->f_locals = nullptr;
    for (Py_ssize_t i = 0; i < slots; ++i) f->f_localsplus[i] = nullptr;
    f->f_valuestack = f->f_localsplus + slots;
    f->f_trace = nullptr;
    f->f_trace_lines = 1;
    f->f_trace_opcodes = 0;
    f->f_gen = nullptr;
    f->f_lasti = -1;
    f->f_lineno = code->co_firstlineno;
    f->f_iblock = 0;
    f->f_executing = 0;
    std::memset(f->f_blockstack, 0, sizeof f->f_blockstack);
    PyObject_GC_Track(f);
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (!reset_frame(f, locals)) return nullptr;
    return reinterpret_cast<PyFrameObject*>(frame.release());
}

// The frame takes a strong reference to its predecessor, but the thread state's pointer to f is
// not counted. The caller must hold f until leave_frame, and f_back must be null on entry because
// it is overwritten.
void push_frame(PyFrameObject* f) {
    PyThreadState* ts = PyThreadState_Get();
    PyFrameObject* back = ts->frame;
    Py_XINCREF(back);
    f->f_back = back;
    ts->frame = f;
    f->f_executing = 1;
}

// A tuple of interned names.
Ref names_tuple(std::initializer_list<const char*> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return t;
    Py_ssize_t i = 0;
    for (const char* item : items) {
        PyObject* s = PyUnicode_InternFromString(item);
        if (!s) return Ref();
        PyTuple_SET_ITEM(t.get(), i++, s);
    }
    return t;
}

PyCodeObject* make_code(PyObject* filename, const char* name, int firstline, int flags,
                        int argcount, std::initializer_list<const char*> varnames,
                        std::initializer_list<const char*> freevars) {
    Ref vars = names_tuple(varnames), frees = names_tuple(freevars);
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize("", 0));
    Ref code_name = Ref::steal(PyUnicode_InternFromString(name));
    if (!vars || !frees || !empty_bytes || !code_name) return nullptr;
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, 0, 0, flags, empty_bytes.get(),
                                     g.empty_tuple, g.empty_tuple, vars.get(),
                                     frees.get(), g.empty_tuple, filename,
                                     code_name.get(), firstline, empty_bytes.get());
}

// <directory of the shared object>/ZelvakClient.py
PyObject* make_source_path() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&make_source_path), &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "cannot locate the shared object of ZelvakClient");
        return nullptr;
    }
    // dirname may write into its argument, so it gets a copy.
    size_t size = std::strlen(info.dli_fname) + 1;
    char* copy = static_cast<char*>(PyMem_Malloc(size));
    if (!copy) return PyErr_NoMemory();
    std::memcpy(copy, info.dli_fname, size);
    const char* dir = dirname(copy);
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(dir, static_cast<Py_ssize_t>(std::strlen(dir)), nullptr));
    PyMem_Free(copy);
    if (!decoded) return nullptr;
    return PyUnicode_FromFormat("%U/ZelvakClient.py", decoded.get());
}

}  // namespace

bool frames_ready() {
    if (Frame_Type.tp_flags & Py_TPFLAGS_READY) return true;
    return PyType_Ready(&Frame_Type) == 0;
}

bool make_source_path_and_code() {
    if (!g.source_path && !(g.source_path = make_source_path())) return false;
    PyObject* file = g.source_path;
    if (!units.module_body &&
        !(units.module_body = make_code(file, "<module ZelvakClient>", 1, CO_NOFREE, 0, {}, {})))
        return false;
    if (!units.class_body.code &&
        !(units.class_body.code = make_code(file, "ZelvakClient", 6, CO_NOFREE, 0, {"__class__"}, {})))
        return false;
    if (!units.init.code &&
        !(units.init.code = make_code(file, "__init__", 7, CO_OPTIMIZED | CO_NEWLOCALS, 2,
                                      {"self", "config", "__class__"}, {"__class__"})))
        return false;
    if (!units.postprocess.code &&
        !(units.postprocess.code = make_code(
              file, "postprocess_batch", 10, CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE, 2,
              {"self", "raw_ouputs", "results", "b", "output", "num_dets", "boxes", "scores",
               "landmarks", "res", "i", "score", "class_id", "box", "landmark"},
              {})))
        return false;
    return true;
}

// On failure the thread's frame stack is untouched. No unit keeps this frame, so unit_failed takes
// a null unit for it.
PyFrameObject* enter_new_frame(PyCodeObject* code, PyObject* globals, PyObject* locals) {
    PyFrameObject* f = new_frame(code, globals, locals);
    if (f) push_frame(f);
    return f;
}

PyFrameObject* enter_unit_frame(CodeUnit& unit, PyObject* globals, PyObject* locals) {
    auto* f = reinterpret_cast<PyFrameObject*>(unit.reusable.get());
    if (f && Py_REFCNT(f) == 1 && f->f_back == nullptr) {
        // The call's own reference comes first: releasing what the previous
        // call left may run code that calls the unit again, and that call
        // must find the frame busy.
        Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(f));
        if (!reset_frame(f, locals)) return nullptr;
        push_frame(f);
        return reinterpret_cast<PyFrameObject*>(frame.release());
    }
    f = new_frame(unit.code, globals, locals);
    if (!f) return nullptr;
    unit.reusable = Ref::borrow(reinterpret_cast<PyObject*>(f));
    push_frame(f);
    return f;
}

// Frames must be left in reverse order of entry, since the top of the stack is reset to this
// frame's own predecessor. Clearing f_back makes the frame reusable and keeps a stored traceback
// from holding its callers alive.
void leave_frame(PyFrameObject* f) {
    PyThreadState* ts = PyThreadState_Get();
    PyFrameObject* back = f->f_back;
    ts->frame = back;
    f->f_back = nullptr;
    f->f_executing = 0;
    Py_XDECREF(back);
}

void leave_unit_frame(CodeUnit& unit, PyFrameObject* f) {
    leave_frame(f);
    if (!unit.keeps_locals) Py_CLEAR(f->f_locals);
}

// ---------------------------------------------------------------------------
// Failure exit

Failure::~Failure() {
    // Reached with an exception still held only if restore was not called; the exception is then
    // discarded.
    if (taken_) {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
}

int Failure::take(int line) {
    assert(!taken_ && "an exception is already held");
    PyErr_Fetch(&type_, &value_, &tb_);
    if (!type_) {
        // A step reported failure without an exception; say so rather than
        // return null with nothing set.
        type_ = new_ref(PyExc_SystemError);
        value_ = PyUnicode_FromString("error return without exception set");
        PyErr_Clear();
    }
    taken_ = true;
    line_ = line;
    return -1;
}

void Failure::add_entry(PyFrameObject* f) {
    if (tb_ && reinterpret_cast<PyTracebackObject*>(tb_)->tb_frame == f) return;
    PyTracebackObject* tb = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (!tb) {
        // Out of memory: the failing step's exception matters more.
        PyErr_Clear();
        return;
    }
    tb->tb_next = reinterpret_cast<PyTracebackObject*>(tb_);
    tb->tb_frame = reinterpret_cast<PyFrameObject*>(new_ref(reinterpret_cast<PyObject*>(f)));
    tb->tb_lasti = 0;
    tb->tb_lineno = line_;
    PyObject_GC_Track(tb);
    tb_ = reinterpret_cast<PyObject*>(tb);
}

void Failure::restore() {
    assert(taken_ && "no exception is held");
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
    taken_ = false;
}

void unit_failed(Failure& fx, PyFrameObject* f, CodeUnit& unit, Ref* vars, Py_ssize_t n) {
    fx.add_entry(f);
    PyObject** a = attached(f);
    for (Py_ssize_t i = 0; i < n && i < attached_count(f); ++i) Py_XSETREF(a[i], vars[i].release());
    // The traceback entry holds the frame from now on.
    if (unit.reusable.get() == reinterpret_cast<PyObject*>(f)) unit.reusable.reset();
    leave_unit_frame(unit, f);
}

}  // namespace zc
