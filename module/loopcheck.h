/* Loop back-edge checks: the work the interpreter does at the end of every
 * pass of a loop (pending calls and signals, handing the GIL to a thread that
 * asks for it, an asynchronous exception posted to this thread).
 *
 * The flags live in the interpreter's internal state, whose headers compile
 * only as C; this unit wraps them in a C interface. */
#ifndef ZELVAK_LOOPCHECK_H
#define ZELVAK_LOOPCHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Address of the current interpreter's eval-breaker flag: non-zero when any
 * of the work above may be due. Read it with a relaxed atomic load. */
int *zelvak_eval_breaker(void);

/* Does the back-edge work. Returns 0, or -1 with an exception set. */
int zelvak_loop_work(void);

#ifdef __cplusplus
}

/* The back edge of a loop in C++: one relaxed load when nothing is due. */
static inline int zelvak_loop_check(int *breaker) {
    if (__atomic_load_n(breaker, __ATOMIC_RELAXED) == 0) return 0;
    return zelvak_loop_work();
}
#endif

#endif
