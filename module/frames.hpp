// Code objects, frames and traceback entries of the module's code units.
//
// Each code unit (module body, class body, __init__, postprocess_batch) has a
// code object made once per process and runs in a frame of the module's own
// frame type, a subtype of the interpreter's frame laid out as one. Its frames
// go on the calling thread's frame stack, carry the line the unit last stored
// and, after a failure, the unit's variables ("attached locals"), which read
// back as the frame's f_locals. Every unit fails through `Failure`: the
// pending exception is taken aside, the unit's traceback entry is put in
// front, the frame is left, and the exception is put back unchanged.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "ref.hpp"

namespace zc {

// A unit with a reusable frame: the frame of its latest entry, held by the
// module between entries and taken up again when nothing else holds it.
struct CodeUnit {
    PyCodeObject* code = nullptr;  // lives as long as the process
    Ref reusable;
    // The class body's f_locals is made with the frame and stays with it; a
    // method's is made at the first read and released when the call returns.
    bool keeps_locals = false;
};

struct Units {
    PyCodeObject* module_body = nullptr;
    CodeUnit class_body{.keeps_locals = true};
    CodeUnit init, postprocess;
};
// Never destroyed, as the module state is.
extern Units& units;

// Readies the frame type; false with an exception set.
bool frames_ready();
// Makes the module source path, then the four code objects.
bool make_source_path_and_code();

// Makes a new frame of `code` and puts it on the thread's frame stack.
// `locals` (borrowed, may be null) becomes f_locals. Returns a new reference.
PyFrameObject* enter_new_frame(PyCodeObject* code, PyObject* globals, PyObject* locals);
// Enters the unit's reusable frame, or a new one (which then becomes the
// reusable frame) when the old one is busy. Either way the frame starts as a
// new one would: f_locals is `locals` (borrowed, may be null), f_trace None.
// Returns a new reference.
PyFrameObject* enter_unit_frame(CodeUnit& unit, PyObject* globals, PyObject* locals = nullptr);
// Takes the frame off the thread's frame stack; the caller keeps its reference.
void leave_frame(PyFrameObject* f);
// Leaves a unit's frame; a method's stored f_locals goes with the call.
void leave_unit_frame(CodeUnit& unit, PyFrameObject* f);

inline void set_line(PyFrameObject* f, int line) { f->f_lineno = line; }

// The exception of a failing step, held aside while the unit winds down.
class Failure {
public:
    Failure() = default;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure();

    // Takes the pending exception out of the thread state. Returns -1 so that
    // a step can end with `return fx.take(line);`.
    int take(int line);
    int line() const { return line_; }

    // Carries the exception on to the next unit out, which cites `line`.
    void set_line(int line) { line_ = line; }
    // Puts an entry (f, line()) in front of the traceback, unless its head
    // entry already names f.
    void add_entry(PyFrameObject* f);
    // Puts the exception back as the pending exception.
    void restore();

private:
    bool taken_ = false;
    int line_ = 0;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// The failure exit of a unit with a frame: the entry (f, fx.line()), the unit's
// variables handed to the frame (`vars[i]` belongs to co_varnames[i]; the
// Refs are emptied), letting go of the reusable frame, leaving the frame. The
// exception stays held in `fx`.
void unit_failed(Failure& fx, PyFrameObject* f, CodeUnit& unit, Ref* vars, Py_ssize_t n);

}  // namespace zc
