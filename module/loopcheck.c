/* Loop back-edge checks, against the interpreter's internal state. */
#define Py_BUILD_CORE 1
#include "Python.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"
#include "internal/pycore_runtime.h"

#include "loopcheck.h"

/* Lets compiled loops honour the interpreter's requests for attention. A loop polls the flag whose
   address is returned here and calls zelvak_loop_work when it is non-zero. That call runs pending
   work, yields the GIL if asked, then raises any posted exception. Both functions need a current
   thread state. */
int *zelvak_eval_breaker(void) {
    PyThreadState *tstate = _PyThreadState_GET();
    return (int *)&tstate->interp->ceval.eval_breaker._value;
}

/* The interpreter's own rule for its eval-breaker flag, so that no thread
 * is left checking for work that is not there. */
static void recompute_eval_breaker(PyInterpreterState *interp) {
    struct _ceval_runtime_state *ceval = &_PyRuntime.ceval;
    struct _ceval_state *ceval2 = &interp->ceval;
    _Py_atomic_store_relaxed(&ceval2->eval_breaker,
        _Py_atomic_load_relaxed(&ceval2->gil_drop_request)
        | (_Py_atomic_load_relaxed(&ceval->signals_pending)
           && _Py_ThreadCanHandleSignals(interp))
        | (_Py_atomic_load_relaxed(&ceval2->pending.calls_to_do)
           && _Py_ThreadCanHandlePendingCalls())
        | ceval2->pending.async_exc);
}

int zelvak_loop_work(void) {
    PyThreadState *tstate = _PyThreadState_GET();
    PyInterpreterState *interp = tstate->interp;
    struct _ceval_state *ceval2 = &interp->ceval;

    if (_Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending)
        || _Py_atomic_load_relaxed(&ceval2->pending.calls_to_do)) {
        /* A failing handler ends the pass here; a GIL request or posted exception stays pending
           for a later check. */
        if (Py_MakePendingCalls() < 0) {
            return -1;
        }
    }
    if (_Py_atomic_load_relaxed(&ceval2->gil_drop_request)) {
        PyThreadState *saved = PyEval_SaveThread();
        PyEval_AcquireThread(saved);
    }
    /* Tested after the GIL is back, so an exception posted by another thread meanwhile is seen at
       once. */
    if (tstate->async_exc != NULL) {
        PyObject *exc = tstate->async_exc;
        /* The field's reference moves to exc, and PyErr_SetNone takes its own, hence the release
           below. */
        tstate->async_exc = NULL;
        ceval2->pending.async_exc = 0;
        recompute_eval_breaker(interp);
        PyErr_SetNone(exc);
        Py_DECREF(exc);
        return -1;
    }
    return 0;
}
