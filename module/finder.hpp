// The module's place in the import system.
//
// - A loader that also is a finder: it answers the module's full name only,
//   with itself as loader; create_module leaves module creation to the import
//   system and exec_module runs the module body. At the head of sys.meta_path
//   it makes a later import (after a failed one, or after removal from
//   sys.modules) and a reload run the module body without calling the init
//   function again. It is the modules' __loader__ either way.
// - Keeping __file__ and __spec__: after the init function returns, the
//   extension loader overwrites __file__ and the import system assigns its own
//   __spec__. Right after that assignment the import system asks the module
//   for __path__, which it lacks. For that window the module holds a
//   module-level __getattr__ whose first call puts the body's __file__ and
//   __spec__ back and removes itself, so the module's type plays no part.
#pragma once

#include <Python.h>

namespace zc {

// The loader object (borrowed); null until made.
PyObject* loader();

// Makes the loader for `full_name`, once per process; false with an
// exception set.
bool make_loader(PyObject* full_name);

// Puts the loader at the head of sys.meta_path once, when sys.meta_path is a
// list. When it is some other sequence, later imports go to the interpreter's
// extension loader instead. False with an exception set.
bool place_finder();

// Arranges that `module` keeps the body's __file__ and __spec__ through the
// rest of its import.
bool keep_file_and_spec(PyObject* module);

}  // namespace zc
