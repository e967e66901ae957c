// The module's place in the import system.
//
// - A finder at the head of sys.meta_path that answers the module's full name
//   only, with itself as loader: create_module leaves module creation to the
//   import system and exec_module runs the module body. A later import (after
//   a failed one, or after removal from sys.modules) and a reload therefore
//   run the module body without calling the init function again. The same
//   object is the modules' __loader__.
// - Keeping __file__ and __spec__: after the init function returns, the
//   extension loader overwrites __file__ and the import system assigns its own
//   __spec__. For that window the module object carries a module subtype whose
//   attribute assignment, on __spec__, keeps the body's spec, restores the
//   body's __file__ and hands the object back its plain module type.
#pragma once

#include <Python.h>

namespace zc {

// The loader object (borrowed); null until the finder is installed.
PyObject* loader();

// Installs the finder for `full_name` once per process; false with an
// exception set.
bool install_finder(PyObject* full_name);

// Arranges that `module` keeps the body's __file__ and __spec__ through the
// rest of its import.
bool keep_file_and_spec(PyObject* module);

// Runs the module body on `module`: a new reference to the module, or null
// with the exception set. Defined by the chief unit.
PyObject* run_module_body(PyObject* module);

}  // namespace zc
