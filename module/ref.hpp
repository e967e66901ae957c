// Owned references to interpreter objects.
//
// `Ref` holds at most one strong reference. How it gets that reference is
// said at construction: `Ref::steal(p)` adopts a new reference that the caller
// already owns (the result of most C API calls), `Ref::borrow(p)` takes a new
// one on a borrowed pointer. `release()` hands the reference over (to a
// function that steals it, or to a caller as a return value). Assignment
// stores the new value first and releases the old one afterwards, which is the
// order the interpreter uses when it rebinds a local.
#pragma once

#include <Python.h>

#include <utility>

namespace zc {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Adopts a reference the caller owns; `p` may be null (a failed call).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a reference of its own on a borrowed pointer; `p` may be null.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference over; the Ref is empty afterwards.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A further new reference for a callee that steals one.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference to `p` (Py_NewRef and Py_XNewRef arrived only in 3.10).
inline PyObject* new_ref(PyObject* p) noexcept {
    Py_INCREF(p);
    return p;
}
inline PyObject* xnew_ref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return p;
}

}  // namespace zc
