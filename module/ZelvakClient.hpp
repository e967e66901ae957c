// The module body, which the init entry runs and so do the module's loader's
// later imports and reloads.
#pragma once

#include <Python.h>

namespace zc {

// Runs the module body on `module`: a new reference to the module, or null
// with the exception set, after the body's failure exit.
PyObject* run_module_body(PyObject* module);

}  // namespace zc
