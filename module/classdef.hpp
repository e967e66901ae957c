// The class statement `class ZelvakClient(BaseClient)`, carried out step by
// step as the interpreter's class-creation protocol does: base resolution
// through __mro_entries__, the most derived metaclass, __prepare__, the
// namespace filled in the class-body frame, __orig_bases__, the metaclass
// call, the __class__ cell and the module binding.
#pragma once

#include "frames.hpp"
#include "function.hpp"

namespace zc {

struct ClassStatement {
    PyObject* module_dict;       // borrowed
    PyFrameObject* module_frame; // borrowed; its line becomes 6 before callouts
    PyObject* cell;              // borrowed: the run's __class__ cell
    Body init_body;
    Body postprocess_body;
};

// Runs the statement. On failure returns -1 with the exception taken into
// `fx` (line 6 for the module frame), after the class body's own entry where
// the failing step is inside the class body.
int run_class_statement(const ClassStatement& cs, Failure& fx);

}  // namespace zc
