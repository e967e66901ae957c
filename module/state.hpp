// Process-wide state of the module: constants made once, the builtins, the
// import function, and the record of the module object that the latest run of
// the module body initialised. All of it is guarded by the GIL.
#pragma once

#include <new>

#include "ref.hpp"

namespace zc {

// A process-wide object that is never destroyed: its references may outlive
// the interpreter, and releasing them from a static destructor after
// finalisation would touch freed state. Its storage is static, so making it
// allocates nothing.
template <typename T>
T& never_destroyed() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}

struct Strings {
    // Interned names and texts, made once in the one-time set-up.
    PyObject *numpy, *BaseClient, *fromlist_BaseClient;
    PyObject *__import__, *__name__, *__package__, *__builtins__, *__loader__,
        *__spec__, *__doc__, *__file__, *__cached__, *_initializing, *origin,
        *has_location, *np, *super, *__init__, *__class__;
    PyObject *num_detections, *bboxes, *scores, *landmarks, *array;
    PyObject *__mro_entries__, *__prepare__, *__getitem__, *__module__,
        *__qualname__, *__orig_bases__, *__getattr__, *ZelvakClient, *postprocess_batch,
        *qual_init, *qual_postprocess;
};

struct State {
    bool constants_ready = false;  // strings and numbers below exist
    bool setup_done = false;       // source path and code objects exist

    Strings s{};
    PyObject* k[4] = {};        // the integers 0..3: box subscripts, class id 0
    PyObject* level1 = nullptr; // the integer 1, relative import level
    PyObject* empty_tuple = nullptr;
    PyObject* dtype_kwargs = nullptr;      // {"dtype": object}, copied per call
    PyObject* init_annotations = nullptr;  // {"return": None}, copied per run

    PyObject* builtins_dict = nullptr;  // dictionary of the `builtins` module
    PyObject* import_func = nullptr;    // builtins.__import__, found once
    PyObject* source_path = nullptr;    // <dir of the .so>/ZelvakClient.py

    // The module and dictionary of the latest run of the module body; the
    // methods use this dictionary for their module-level lookups.
    Ref record_module;
    Ref record_dict;
};

extern State& g;  // never destroyed

// Makes the constants of `g` on first use; false with an exception set.
bool make_constants();

// A module-level name: `dict` (the module's dictionary), then the builtins'.
// Empty with an exception set when a lookup fails, NameError "name '%s' is
// not defined" when the name is in neither.
Ref global(PyObject* dict, PyObject* name);

// An attribute of importlib._bootstrap, imported straight from the import
// machinery: neither the builtins' __import__ nor a module's __builtins__
// entry is involved. Empty with an exception set on failure.
Ref bootstrap_attribute(const char* name);

// Raises the module's own exception `type(message)`, chained to the exception
// being handled, as the interpreter chains a raised instance.
void raise_own(PyObject* type, PyObject* message);
void raise_own(PyObject* type, const char* message);

// The module's state holds objects of the main interpreter, so it runs there
// only. False, with an ImportError set, in any other interpreter.
bool in_main_interpreter();

}  // namespace zc
