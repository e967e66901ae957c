// ZelvakClient: the init entry, the module body, and the two methods of the
// class ZelvakClient, in the order in which they run. The module behaves as
// this source would, and its tracebacks cite these lines of ZelvakClient.py,
// beside the shared object:
//
//   1  import numpy as np
//   3  from .BaseClient import BaseClient
//   6  class ZelvakClient(BaseClient):
//   7      def __init__(self, config) -> None:
//   8          super().__init__(config)
//  10      def postprocess_batch(self, raw_ouputs):
//  11          results = []
//  12          for b in range(len(raw_ouputs)):
//  13              output = raw_ouputs[b]
//  14              num_dets = output["num_detections"]
//  15              boxes = output["bboxes"]
//  16              scores = output["scores"]
//  17              landmarks = output["landmarks"]
//  18              res = []
//  19              for i in range(num_dets):
//  20                  score = scores[i]
//  21                  class_id = 0
//  22                  box = boxes[i]
//  23                  box[2] = box[0] + box[2]
//  24                  box[3] = box[1] + box[3]
//  25                  landmark = landmarks[i]
//  27                  res.append([box, score, class_id, landmark])
//  28              results.append(res)
//  30          return np.array(results, dtype=object)
#include "ZelvakClient.hpp"

#include "classdef.hpp"
#include "finder.hpp"
#include "frames.hpp"
#include "function.hpp"
#include "loopcheck.h"
#include "ref.hpp"
#include "state.hpp"

namespace zc {

namespace {

PyObject* init_body(Function* fn, PyObject* self, PyObject* config);
PyObject* postprocess_body(Function* fn, PyObject* self, PyObject* raw_ouputs);

// ---------------------------------------------------------------------------
// Module definition and init entry

// No doc, no methods, no slots; m_size -1: the state is process-wide and
// there is no second initialisation.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = nullptr,  // the full name, set by the entry before each creation
    .m_size = -1,
};

// The full names the definition has carried and every module the entry
// created, kept for the life of the process: each module's definition points
// at its name's text.
PyObject* entry_kept = nullptr;

PyObject* entry() {
    if (!in_main_interpreter()) return nullptr;
    if (!entry_kept && !(entry_kept = PyList_New(0))) return nullptr;
    const char* context = _Py_PackageContext;
    Ref key = Ref::steal(PyUnicode_FromString(context ? context : "ZelvakClient"));
    if (!key || PyList_Append(entry_kept, key.get()) < 0) return nullptr;
    if (!(module_def.m_name = PyUnicode_AsUTF8(key.get()))) return nullptr;

    Ref created = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!created || PyList_Append(entry_kept, created.get()) < 0) return nullptr;
    PyObject* module = created.get();
    if (PyObject_SetItem(PyImport_GetModuleDict(), key.get(), module) < 0) return nullptr;

    Ref result = Ref::steal(run_module_body(module));
    if (!result) return nullptr;
    if (!keep_file_and_spec(module)) {
        // A failed import leaves no entry, also after the body succeeded.
        Failure fx;
        fx.take(0);
        if (PyObject_DelItem(PyImport_GetModuleDict(), key.get()) < 0) PyErr_Clear();
        fx.restore();
        return nullptr;
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// Module body

// The failure exit of the module body. `frame` is null when the failing step
// came before the module frame existed.
PyObject* module_body_failed(Failure& fx, PyObject* dict, Ref frame) {
    if (frame) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        fx.add_entry(f);
        leave_frame(f);
        frame.reset();
    }
    // Removal by the module's current name; whatever it raises is discarded.
    // The constant may be missing when the one-time set-up ran out of memory.
    PyObject* name = g.s.__name__ ? PyDict_GetItem(dict, g.s.__name__)
                                  : PyDict_GetItemString(dict, "__name__");
    if (name) {
        Ref key = Ref::borrow(name);
        if (PyObject_DelItem(PyImport_GetModuleDict(), key.get()) < 0) PyErr_Clear();
    }
    fx.restore();
    return nullptr;
}

// First run in the process: the finder for later runs, the source path and
// the code objects. Constants come first since everything uses them.
bool one_time_setup(PyObject* dict) {
    if (!make_constants() || !frames_ready() || !function_type_ready()) return false;
    PyObject* name = PyDict_GetItemWithError(dict, g.s.__name__);
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "module has no __name__");
        return false;
    }
    if (!make_loader(name) || !make_source_path_and_code()) return false;
    g.setup_done = true;
    return true;
}

// The import attributes that precede the module frame.
int attributes_before_frame(PyObject* module, PyObject* dict, Failure& fx) {
    PyObject* name = PyDict_GetItemWithError(dict, g.s.__name__);
    if (!name && PyErr_Occurred()) return fx.take(0);
    if (name && PyUnicode_Check(name)) {
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
        if (dot == -2) return fx.take(0);
        if (dot >= 0) {
            Ref package = Ref::steal(PyUnicode_Substring(name, 0, dot));
            if (!package || PyDict_SetItem(dict, g.s.__package__, package.get()) < 0)
                return fx.take(0);
        }
    }
    PyObject* builtins = PyDict_GetItemWithError(dict, g.s.__builtins__);
    if (!builtins) {
        if (PyErr_Occurred() || PyDict_SetItem(dict, g.s.__builtins__, g.builtins_dict) < 0)
            return fx.take(0);
    }
    if (PyDict_SetItem(dict, g.s.__loader__, loader()) < 0) return fx.take(0);

    Ref spec_from_module = bootstrap_attribute("_spec_from_module");
    if (!spec_from_module) return fx.take(0);
    Ref spec = Ref::steal(PyObject_CallOneArg(spec_from_module.get(), module));
    if (!spec) return fx.take(0);
    if (PyObject_SetAttr(spec.get(), g.s._initializing, Py_True) < 0 ||
        PyDict_SetItem(dict, g.s.__spec__, spec.get()) < 0 ||
        PyDict_SetItem(dict, g.s.__doc__, Py_None) < 0 ||
        PyDict_SetItem(dict, g.s.__file__, g.source_path) < 0)
        return fx.take(0);
    return 0;
}

// Assigns `value` to an attribute of the spec as the module dictionary holds
// it now.
int set_spec_attribute(PyObject* dict, PyObject* attr, PyObject* value) {
    Ref spec = Ref::steal(PyObject_GetItem(dict, g.s.__spec__));
    if (!spec) return -1;
    return PyObject_SetAttr(spec.get(), attr, value);
}

// The import function, looked up until it is found, then kept for good.
PyObject* import_function() {
    if (!g.import_func) {
        PyObject* f = PyDict_GetItemWithError(g.builtins_dict, g.s.__import__);
        if (!f) {
            if (!PyErr_Occurred()) raise_own(PyExc_ImportError, "__import__ not found");
            return nullptr;
        }
        g.import_func = new_ref(f);
    }
    return g.import_func;
}

Ref call_import(PyObject* name, PyObject* globals, PyObject* locals, PyObject* fromlist,
                PyObject* level) {
    PyObject* args[] = {name, globals, locals, fromlist, level};
    return Ref::steal(PyObject_Vectorcall(g.import_func, args, 5, nullptr));
}

// Cold: the attempts after `BaseClient` was not an attribute of the sibling.
[[gnu::cold]] [[gnu::noinline]] Ref base_client_fallback(PyObject* imported, PyObject* dict) {
    if (PyModule_Check(imported)) {
        Ref own_name = Ref::steal(PyModule_GetNameObject(imported));
        if (!own_name) {
            PyErr_Clear();
        } else {
            Ref full = Ref::steal(PyUnicode_FromFormat("%U.BaseClient", own_name.get()));
            if (!full) return Ref();
            own_name.reset();
            Ref done = call_import(full.get(), dict, dict, g.empty_tuple, g.k[0]);
            if (!done) {
                PyErr_Clear();
            } else {
                done.reset();
                Ref sub = Ref::steal(PyImport_GetModule(full.get()));
                if (sub) return sub;
                PyErr_Clear();
            }
        }
    }
    Ref value = Ref::steal(PyObject_GetAttr(imported, g.s.BaseClient));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    Ref location = Ref::steal(PyModule_Check(imported) ? PyModule_GetFilenameObject(imported) : nullptr);
    if (!location) {
        PyErr_Clear();
        location = Ref::steal(PyUnicode_FromString("unknown location"));
        if (!location) return Ref();
    }
    Ref module_name = Ref::steal(PyObject_GetAttr(imported, g.s.__name__));
    if (!module_name) {
        PyErr_Clear();
        module_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name) return Ref();
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)",
                                                  g.s.BaseClient, module_name.get(),
                                                  location.get()));
    if (message) raise_own(PyExc_ImportError, message.get());
    return Ref();
}

// `BaseClient` from what `from .BaseClient import` returned.
Ref take_base_client(PyObject* imported, PyObject* dict) {
    if (PyModule_Check(imported)) {
        Ref value = Ref::steal(PyObject_GetAttr(imported, g.s.BaseClient));
        if (value) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
    }
    return base_client_fallback(imported, dict);
}

int module_statements(PyObject* dict, PyFrameObject* frame, Failure& fx) {
    // The spec receives its location now that __file__ exists.
    if (set_spec_attribute(dict, g.s.origin, g.source_path) < 0) return fx.take(1);
    if (set_spec_attribute(dict, g.s.has_location, Py_True) < 0) return fx.take(1);
    if (PyDict_SetItem(dict, g.s.__cached__, Py_None) < 0) return fx.take(1);
    Ref cell = Ref::steal(PyCell_New(nullptr));
    if (!cell) return fx.take(1);

    // 1  import numpy as np
    if (!import_function()) return fx.take(1);
    {
        Ref np = call_import(g.s.numpy, dict, Py_None, Py_None, g.k[0]);
        if (!np || PyDict_SetItem(dict, g.s.np, np.get()) < 0) return fx.take(1);
    }

    // 3  from .BaseClient import BaseClient
    set_line(frame, 3);
    {
        Ref imported = call_import(g.s.BaseClient, dict, Py_None, g.s.fromlist_BaseClient, g.level1);
        if (!imported) return fx.take(3);
        Ref base = take_base_client(imported.get(), dict);
        imported.reset();
        if (!base || PyDict_SetItem(dict, g.s.BaseClient, base.get()) < 0) return fx.take(3);
    }

    // 6  class ZelvakClient(BaseClient): ...
    ClassStatement cs{dict, frame, cell.get(), init_body, postprocess_body};
    return run_class_statement(cs, fx);
}

}  // namespace

PyObject* run_module_body(PyObject* module) {
    // A module object made without its dictionary has nothing to run on.
    Ref dict = Ref::borrow(PyModule_Check(module) ? PyModule_GetDict(module) : nullptr);
    if (!dict) {
        PyErr_SetString(PyExc_TypeError, "ZelvakClient needs a module with a dictionary");
        return nullptr;
    }
    g.record_module = Ref::borrow(module);
    g.record_dict = Ref::borrow(dict.get());
    // Only the import system's copy of the dictionary of a finished import
    // could bring the module into another interpreter; with none, every load
    // calls the entry. The import drops it itself (keep_file_and_spec); this
    // covers an import that failed after the copy was made.
    Py_CLEAR(module_def.m_base.m_copy);

    Failure fx;
    if ((!g.setup_done && !one_time_setup(dict.get())) || !place_finder()) {
        fx.take(0);
        return module_body_failed(fx, dict.get(), Ref());
    }
    if (attributes_before_frame(module, dict.get(), fx) < 0)
        return module_body_failed(fx, dict.get(), Ref());

    PyFrameObject* f = enter_new_frame(units.module_body, dict.get(), dict.get());
    if (!f) {
        fx.take(0);
        return module_body_failed(fx, dict.get(), Ref());
    }
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (module_statements(dict.get(), f, fx) < 0)
        return module_body_failed(fx, dict.get(), std::move(frame));
    leave_frame(f);
    frame.reset();
    // The module this run was for: a nested run of the same name (an import
    // of it from inside this body) has the record by now.
    return new_ref(module);
}

namespace {

// ---------------------------------------------------------------------------
// A method call: the unit's frame around its statements, and its failure exit.
// `statements(frame, fx, result)` stores the call's result and returns 0, or
// returns -1 with the exception taken into `fx`; `vars` are the unit's
// variables in co_varnames order, attached to the frame when the call fails.

template <typename Statements>
PyObject* run_method(CodeUnit& unit, Ref* vars, Py_ssize_t nvars, Statements statements) {
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyFrameObject* f = enter_unit_frame(unit, g.record_dict.get());
    if (!f) {
        Py_LeaveRecursiveCall();
        return nullptr;
    }
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(f));
    Failure fx;
    Ref result;
    if (statements(f, fx, result) < 0) {
        unit_failed(fx, f, unit, vars, nvars);
        frame.reset();
        Py_LeaveRecursiveCall();
        fx.restore();
        return nullptr;
    }
    leave_unit_frame(unit, f);
    frame.reset();
    Py_LeaveRecursiveCall();
    for (Py_ssize_t i = 0; i < nvars; ++i) vars[i].reset();
    return result.release();
}

// ---------------------------------------------------------------------------
// 7  def __init__(self, config) -> None:
// 8      super().__init__(config)

enum InitVar { I_SELF, I_CONFIG, I_CLASS, I_NVARS };

[[gnu::cold]] [[gnu::noinline]] void empty_class_cell() {
    raise_own(PyExc_NameError,
              "free variable '__class__' referenced before assignment in enclosing scope");
}

int init_statement(PyObject* cell, PyObject* self, PyObject* config, PyFrameObject* frame,
                   Failure& fx) {
    Ref cls = Ref::borrow(PyCell_GET(cell));
    if (!cls) {
        empty_class_cell();
        return fx.take(8);
    }
    Ref super_fn = global(g.record_dict.get(), g.s.super);
    if (!super_fn) return fx.take(8);
    Ref proxy;
    if (self == Py_None) {
        proxy = Ref::steal(PyObject_CallOneArg(super_fn.get(), cls.get()));
    } else {
        PyObject* args[] = {cls.get(), self};
        proxy = Ref::steal(PyObject_Vectorcall(super_fn.get(), args, 2, nullptr));
    }
    if (!proxy) return fx.take(8);
    set_line(frame, 8);
    Ref method = Ref::steal(PyObject_GetAttr(proxy.get(), g.s.__init__));
    if (!method) return fx.take(8);
    Ref result = Ref::steal(PyObject_CallOneArg(method.get(), config));
    if (!result) return fx.take(8);
    return 0;
}

PyObject* init_body(Function* fn, PyObject* self, PyObject* config) {
    if (!fn->closure) {
        PyErr_SetString(PyExc_SystemError, "__init__ has lost its closure");
        return nullptr;
    }
    Ref vars[I_NVARS] = {Ref::borrow(self), Ref::borrow(config),
                         Ref::borrow(PyTuple_GET_ITEM(fn->closure, 0))};
    return run_method(units.init, vars, I_NVARS, [&](PyFrameObject* f, Failure& fx, Ref& result) {
        if (init_statement(vars[I_CLASS].get(), self, config, f, fx) < 0) return -1;
        result = Ref::borrow(Py_None);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// 10  def postprocess_batch(self, raw_ouputs):

enum PostprocessVar {
    V_SELF, V_RAW_OUPUTS, V_RESULTS, V_B, V_OUTPUT, V_NUM_DETS, V_BOXES, V_SCORES,
    V_LANDMARKS, V_RES, V_I, V_SCORE, V_CLASS_ID, V_BOX, V_LANDMARK, V_NVARS
};

// Binds a local to a new value; false (the local unchanged) when the value
// could not be obtained.
inline bool bind(Ref& local, PyObject* value) {
    if (!value) return false;
    local = Ref::steal(value);
    return true;
}

// obj[index] with the integer object `key` == index >= 0; exact lists and
// tuples in range are read directly, everything else by the generic subscript.
inline PyObject* item(PyObject* obj, PyObject* key, Py_ssize_t index) {
    if (PyList_CheckExact(obj)) {
        if (index < PyList_GET_SIZE(obj)) return new_ref(PyList_GET_ITEM(obj, index));
    } else if (PyTuple_CheckExact(obj)) {
        if (index < PyTuple_GET_SIZE(obj)) return new_ref(PyTuple_GET_ITEM(obj, index));
    }
    return PyObject_GetItem(obj, key);
}

// box[hi] = box[lo] + box[hi], reading lo then hi, releasing both reads
// before the store.
inline int rewrite(PyObject* box, Py_ssize_t lo, Py_ssize_t hi) {
    Ref left = Ref::steal(item(box, g.k[lo], lo));
    if (!left) return -1;
    Ref right = Ref::steal(item(box, g.k[hi], hi));
    if (!right) return -1;
    Ref sum = Ref::steal(PyNumber_Add(left.get(), right.get()));
    left.reset();
    right.reset();
    if (!sum) return -1;
    if (PyList_CheckExact(box) && hi < PyList_GET_SIZE(box)) {
        // The list's own item store: the new item in, then the old one out.
        PyObject** slot = &PyList_GET_ITEM(box, hi);
        Ref old = Ref::steal(*slot);
        *slot = sum.release();
        return 0;
    }
    return PyObject_SetItem(box, g.k[hi], sum.get());
}

// The detection count as range() takes it: an index, clamped to what a
// counter can reach.
inline bool detection_count(PyObject* num_dets, Py_ssize_t* n) {
    Ref index = Ref::steal(PyNumber_Index(num_dets));
    if (!index) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow > 0 || v > PY_SSIZE_T_MAX) *n = PY_SSIZE_T_MAX;
    else if (overflow < 0 || v < 0) *n = 0;
    else *n = static_cast<Py_ssize_t>(v);
    return true;
}

// 19-27: the detections of one item.
int detection_loop(Ref* v, PyFrameObject* frame, int* breaker, Failure& fx) {
    Py_ssize_t n;
    if (!detection_count(v[V_NUM_DETS].get(), &n)) return fx.take(19);
    PyObject* res = v[V_RES].get();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!bind(v[V_I], PyLong_FromSsize_t(i))) return fx.take(19);
        PyObject* key = v[V_I].get();
        if (!bind(v[V_SCORE], item(v[V_SCORES].get(), key, i))) return fx.take(20);
        v[V_CLASS_ID] = Ref::borrow(g.k[0]);
        if (!bind(v[V_BOX], item(v[V_BOXES].get(), key, i))) return fx.take(22);
        PyObject* box = v[V_BOX].get();
        if (rewrite(box, 0, 2) < 0) return fx.take(23);
        if (rewrite(box, 1, 3) < 0) return fx.take(24);
        if (!bind(v[V_LANDMARK], item(v[V_LANDMARKS].get(), key, i))) return fx.take(25);

        Ref row = Ref::steal(PyList_New(4));
        if (!row) return fx.take(27);
        PyList_SET_ITEM(row.get(), 0, v[V_BOX].new_ref());
        PyList_SET_ITEM(row.get(), 1, v[V_SCORE].new_ref());
        PyList_SET_ITEM(row.get(), 2, v[V_CLASS_ID].new_ref());
        PyList_SET_ITEM(row.get(), 3, v[V_LANDMARK].new_ref());
        set_line(frame, 27);
        int appended = PyList_Append(res, row.get());
        row.reset();  // res holds it alone from here on
        if (appended < 0) return fx.take(27);

        if (zelvak_loop_check(breaker) < 0) return fx.take(19);
    }
    return 0;
}

// 11-30: the batch.
int postprocess_statements(Ref* v, PyFrameObject* frame, Failure& fx, Ref& result) {
    if (!bind(v[V_RESULTS], PyList_New(0))) return fx.take(11);
    Py_ssize_t n = PyObject_Size(v[V_RAW_OUPUTS].get());
    if (n < 0) return fx.take(12);
    int* breaker = zelvak_eval_breaker();
    PyObject* raw = v[V_RAW_OUPUTS].get();
    for (Py_ssize_t b = 0; b < n; ++b) {
        if (!bind(v[V_B], PyLong_FromSsize_t(b))) return fx.take(12);
        if (!bind(v[V_OUTPUT], item(raw, v[V_B].get(), b))) return fx.take(13);
        PyObject* output = v[V_OUTPUT].get();
        if (!bind(v[V_NUM_DETS], PyObject_GetItem(output, g.s.num_detections)))
            return fx.take(14);
        if (!bind(v[V_BOXES], PyObject_GetItem(output, g.s.bboxes))) return fx.take(15);
        if (!bind(v[V_SCORES], PyObject_GetItem(output, g.s.scores))) return fx.take(16);
        if (!bind(v[V_LANDMARKS], PyObject_GetItem(output, g.s.landmarks)))
            return fx.take(17);
        if (!bind(v[V_RES], PyList_New(0))) return fx.take(18);
        if (detection_loop(v, frame, breaker, fx) < 0) return -1;
        set_line(frame, 28);
        if (PyList_Append(v[V_RESULTS].get(), v[V_RES].get()) < 0) return fx.take(28);
        if (zelvak_loop_check(breaker) < 0) return fx.take(12);
    }

    Ref np = global(g.record_dict.get(), g.s.np);
    if (!np) return fx.take(30);
    Ref array = Ref::steal(PyObject_GetAttr(np.get(), g.s.array));
    np.reset();
    if (!array) return fx.take(30);
    Ref args = Ref::steal(PyTuple_Pack(1, v[V_RESULTS].get()));
    Ref kwargs = Ref::steal(PyDict_Copy(g.dtype_kwargs));
    if (!args || !kwargs) return fx.take(30);
    set_line(frame, 30);
    result = Ref::steal(PyObject_Call(array.get(), args.get(), kwargs.get()));
    if (!result) return fx.take(30);
    return 0;
}

PyObject* postprocess_body(Function*, PyObject* self, PyObject* raw_ouputs) {
    Ref v[V_NVARS];
    v[V_SELF] = Ref::borrow(self);
    v[V_RAW_OUPUTS] = Ref::borrow(raw_ouputs);
    return run_method(units.postprocess, v, V_NVARS, [&](PyFrameObject* f, Failure& fx, Ref& result) {
        return postprocess_statements(v, f, fx, result);
    });
}

}  // namespace

}  // namespace zc

PyMODINIT_FUNC PyInit_ZelvakClient(void) { return zc::entry(); }
