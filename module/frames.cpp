// Code objects, frames and traceback entries of the module's code units.
#include "frames.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>
#include <string>
#include <vector>

#include "state.hpp"

namespace zc {

// Makes C++ steps appear to Python as ordinary code by giving them code objects with empty
// bytecode and hand-filled frames. The frame type must be readied and the code objects made before
// a unit is entered. A normal run links a frame onto the thread's stack, stores line numbers in it
// and unlinks it with leave_frame. A failing run calls Failure::take first, then unit_failed,
// which unlinks the frame itself, and then restore. The code objects and spare frames are
// process-wide state in `units`, without a lock of their own, so callers must hold the GIL.
Units units;

namespace {

// ---------------------------------------------------------------------------
// Frame layout
//
// The frame is the interpreter's frame structure. Its trailing slots start
// with the ones the interpreter itself may read through a frame it finds on
// the stack (locals, cells and free variables by the code's counts; zero-arg
// super() peeks at slot 0), which stay null here, followed by one slot per
// name of co_varnames for the locals attached at a failure.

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
    // Untracked before any field goes, so a collection started by one of the destructors below
    // does not traverse a half-dismantled frame.
    PyObject_GC_UnTrack(op);
    // Dropping a frame can drop the next one through f_back or a traceback; the trashcan defers
    // deep nesting so that a long chain does not exhaust the C stack.
    Py_TRASHCAN_BEGIN(f, frame_dealloc)
    for (Py_ssize_t i = 0; i < Py_SIZE(f); ++i) Py_CLEAR(f->f_localsplus[i]);
    Py_CLEAR(f->f_back);
    Py_CLEAR(f->f_locals);
    Py_CLEAR(f->f_trace);
    Py_CLEAR(f->f_globals);
    Py_CLEAR(f->f_builtins);
    Py_CLEAR(f->f_code);
    // Frees the memory directly instead of calling the base type's deallocator, which manages the
    // interpreter's own frames in its own way.
    PyObject_GC_Del(op);
    Py_TRASHCAN_END
}

PyMethodDef frame_methods[] = {
    {"clear", frame_clear_method, METH_NOARGS,
     "Release the variables kept with a frame that has finished."},
    {nullptr, nullptr, 0, nullptr},
};

// Overrides the f_locals of the base frame type, which knows nothing of the attached slots. The
// other frame attributes are inherited.
PyGetSetDef frame_getset[] = {
    {"f_locals", frame_get_locals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Must pass through frames_ready before the first frame is allocated, since the inherited slots
// are filled in there. The item size is one pointer, so the object's size field is the number of
// slots, which the traverse and clear loops rely on.
PyTypeObject Frame_Type = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "ZelvakClient.frame",                       /* tp_name */
    sizeof(PyFrameObject),                      /* tp_basicsize */
    sizeof(PyObject*),                          /* tp_itemsize */
    frame_dealloc,                              /* tp_dealloc */
    0,                                          /* tp_vectorcall_offset */
    nullptr,                                    /* tp_getattr */
    nullptr,                                    /* tp_setattr */
    nullptr,                                    /* tp_as_async */
    nullptr,                                    /* tp_repr: the frame's */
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
    frame_traverse,                             /* tp_traverse */
    frame_tp_clear,                             /* tp_clear */
    nullptr,                                    /* tp_richcompare */
    0,                                          /* tp_weaklistoffset */
    nullptr,                                    /* tp_iter */
    nullptr,                                    /* tp_iternext */
    frame_methods,                              /* tp_methods */
    nullptr,                                    /* tp_members */
    frame_getset,                               /* tp_getset */
    &PyFrame_Type,                              /* tp_base */
    nullptr,                                    /* tp_dict */
    nullptr,                                    /* tp_descr_get */
    nullptr,                                    /* tp_descr_set */
    0,                                          /* tp_dictoffset */
    nullptr,                                    /* tp_init */
    nullptr,                                    /* tp_alloc */
    nullptr,                                    /* tp_new: not from Python */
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

// Returns an unlinked frame, with f_back null and not executing; push_frame has to follow before
// it counts as running. Takes its own references to code, globals and locals.
PyFrameObject* new_frame(PyCodeObject* code, PyObject* globals, PyObject* locals) {
    Py_ssize_t slots = interpreter_slots(code) + PyTuple_GET_SIZE(code->co_varnames);
    // Slot 0 must exist even for the module body, which has no variables at all, because the
    // interpreter may look at it.
    if (slots < 1) slots = 1;
    PyFrameObject* f = PyObject_GC_NewVar(PyFrameObject, &Frame_Type, slots);
    if (!f) return nullptr;
    f->f_back = nullptr;
    f->f_code = reinterpret_cast<PyCodeObject*>(new_ref(reinterpret_cast<PyObject*>(code)));
    f->f_builtins = new_ref(g.builtins_dict);
    f->f_globals = new_ref(globals);
    Py_XINCREF(locals);
    f->f_locals = locals;
    for (Py_ssize_t i = 0; i < slots; ++i) f->f_localsplus[i] = nullptr;
    // The value stack starts just past the last slot and is empty, as no bytecode runs in this
    // frame.
    f->f_valuestack = f->f_localsplus + slots;
    f->f_stacktop = f->f_valuestack;
    // A non-null f_trace makes every reader of the line number take f_lineno
    // as stored; it still reads as None.
    f->f_trace = new_ref(Py_None);
    f->f_trace_lines = 1;
    f->f_trace_opcodes = 0;
    f->f_gen = nullptr;
    f->f_lasti = -1;
    f->f_lineno = code->co_firstlineno;
    f->f_iblock = 0;
    f->f_executing = 0;
    std::memset(f->f_blockstack, 0, sizeof f->f_blockstack);
    // Tracked only once each field is set; the allocator leaves them uninitialised and a
    // collection would follow garbage pointers.
    PyObject_GC_Track(f);
    return f;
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

// The bytecode and line table are empty, so the result serves only for names, flags and positions.
// The variable names are listed while the local count stays zero; this keeps the interpreter from
// treating the attached slots as its own locals.
PyCodeObject* make_code(PyObject* filename, const char* name, int firstline, int flags,
                        int argcount, std::vector<const char*> varnames,
                        std::vector<const char*> freevars) {
    auto tuple_of = [](const std::vector<const char*>& items) -> Ref {
        Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        if (!t) return t;
        for (size_t i = 0; i < items.size(); ++i) {
            PyObject* s = PyUnicode_InternFromString(items[i]);
            if (!s) return Ref();
            // Hands the new string's reference to the tuple, so there is nothing to release here.
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s);
        }
        return t;
    };
    Ref vars = tuple_of(varnames), frees = tuple_of(freevars);
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize("", 0));
    Ref code_name = Ref::steal(PyUnicode_InternFromString(name));
    if (!vars || !frees || !empty_bytes || !code_name) return nullptr;
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, 0, 0, flags, empty_bytes.get(),
                                     g.empty_tuple, g.empty_tuple, vars.get(),
                                     frees.get(), g.empty_tuple, filename,
                                     code_name.get(), firstline, empty_bytes.get());
}

}  // namespace

bool frames_ready() {
    if (Frame_Type.tp_flags & Py_TPFLAGS_READY) return true;
    return PyType_Ready(&Frame_Type) == 0;
}

// Each result is stored as soon as it is made and skipped if present, so a call after a failure
// carries on from the step that failed.
bool make_source_path_and_code() {
    if (!g.source_path) {
        Dl_info info;
        if (!dladdr(reinterpret_cast<void*>(&make_source_path_and_code), &info) ||
            !info.dli_fname) {
            PyErr_SetString(PyExc_ImportError, "cannot locate the shared object of ZelvakClient");
            return false;
        }
        // dirname may write into its argument.
        std::vector<char> buf(info.dli_fname, info.dli_fname + std::strlen(info.dli_fname) + 1);
        // For a library at /a/b/x.so this gives /a/b and then /a/b/ZelvakClient.py; a bare file
        // name gives ./ZelvakClient.py.
        std::string path = dirname(buf.data());
        path += "/ZelvakClient.py";
        g.source_path = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), nullptr);
        if (!g.source_path) return false;
    }
    PyObject* file = g.source_path;
    if (!units.module_body &&
        !(units.module_body = make_code(file, "<module ZelvakClient>", 1, CO_NOFREE, 0, {}, {})))
        return false;
    if (!units.class_body.code &&
        !(units.class_body.code = make_code(file, "ZelvakClient", 6, CO_NOFREE, 0, {"__class__"}, {})))
        return false;
    // `__class__` appears twice: as a free variable, whose interpreter slot stays null, and as the
    // third name, whose attached slot receives the cell on failure. The order of names here fixes
    // the order of the array given to attach_locals.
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

PyFrameObject* enter_unit_frame(CodeUnit& unit, PyObject* globals,
                                PyObject* (*make_locals)(void*), void* arg) {
    PyFrameObject* f = unit.reusable;
    // A count of one means only the unit holds the frame, and a null f_back that it has been left.
    // A recursive call finds the count at two, gets a new frame, and the outer call's frame lives
    // on through its caller's reference. A reused frame keeps its earlier globals, f_locals and
    // line, so the caller must set the line anew.
    if (f && Py_REFCNT(f) == 1 && f->f_back == nullptr) {
        Py_INCREF(f);
    } else {
        Ref locals;
        if (make_locals && !(locals = Ref::steal(make_locals(arg)))) return nullptr;
        f = new_frame(unit.code, globals, locals.get());
        if (!f) return nullptr;
        // Read again after make_locals, which may have entered this unit and replaced the frame.
        // The new frame is stored before the old one is dropped, so code run by that release sees
        // a valid pointer.
        PyFrameObject* old = unit.reusable;
        unit.reusable = f;
        Py_INCREF(f);
        Py_XDECREF(old);
    }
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

// Owns the three references from here on. Use it on an object that holds nothing, because the
// fetch overwrites the pointers.
int Failure::take(int line) {
    PyErr_Fetch(&type_, &value_, &tb_);
    if (!type_) {
        // A step reported failure without an exception; say so rather than
        // return null with nothing set.
        type_ = new_ref(PyExc_SystemError);
        value_ = PyUnicode_FromString("error return without exception set");
    }
    taken_ = true;
    line_ = line;
    return -1;
}

void Failure::add_entry(PyFrameObject* f, int line) {
    // One entry per frame is enough: if the head already names f, its recorded line stands and the
    // new one is ignored.
    if (tb_ && reinterpret_cast<PyTracebackObject*>(tb_)->tb_frame == f) return;
    PyTracebackObject* tb = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (!tb) {
        // Out of memory: the failing step's exception matters more.
        PyErr_Clear();
        return;
    }
    // The reference to the old head moves into the new entry. Units add themselves as the failure
    // travels outwards, so the outermost ends up first, as Python prints it.
    tb->tb_next = reinterpret_cast<PyTracebackObject*>(tb_);
    Py_INCREF(f);
    tb->tb_frame = f;
    tb->tb_lasti = 0;
    tb->tb_lineno = line;
    PyObject_GC_Track(tb);
    tb_ = reinterpret_cast<PyObject*>(tb);
}

// PyErr_Restore takes over the references, so they are forgotten here without being released;
// otherwise the destructor would drop them a second time.
void Failure::restore() {
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
    taken_ = false;
}

// An empty Ref leaves its variable unbound, and names beyond n keep what their slots hold. The
// first Ref must be filled, or has_attached reports nothing attached.
void attach_locals(PyFrameObject* f, Ref* vars, Py_ssize_t n) {
    PyObject** a = attached(f);
    for (Py_ssize_t i = 0; i < n && i < attached_count(f); ++i) Py_XSETREF(a[i], vars[i].release());
}

void unit_failed(Failure& fx, int line, PyFrameObject* f, CodeUnit* unit, Ref* vars,
                 Py_ssize_t n) {
    fx.add_entry(f, line);
    if (vars) attach_locals(f, vars, n);
    // The unit may already hold another frame if it was entered again while f was running; that
    // one is left alone. Letting go of f forces a new frame next time, so the variables kept for
    // the traceback are not disturbed.
    if (unit && unit->reusable == f) {
        // The traceback entry holds the frame from now on.
        unit->reusable = nullptr;
        Py_DECREF(f);
    }
    leave_frame(f);
}

}  // namespace zc
