// Conversions of Python objects that callers hand over inside containers
// (pickled states, keyword arguments), where nanobind's own nb::cast would
// fail with a bare std::bad_cast. Each names what it converts: a wrong type is
// a TypeError, an integer outside the target type an OverflowError.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sonivex::bindings {

namespace nb = nanobind;

inline std::string python_type_name(nb::handle value) {
    return nb::cast<std::string>(
        nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

inline std::string wrong_type_message(nb::handle value, const std::string& what, const char* expected) {
    return what + " must be " + expected + ", got " + python_type_name(value);
}

[[noreturn]] inline void throw_wrong_type(nb::handle value, const std::string& what,
                                          const char* expected) {
    throw nb::type_error(wrong_type_message(value, what, expected).c_str());
}

// An integer of type T (bool excluded); any object with __index__ is taken.
template <class T>
T checked_integer(nb::handle value, const std::string& what) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (PyBool_Check(value.ptr())) throw_wrong_type(value, what, "an integer");
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        throw_wrong_type(value, what, "an integer");
    }
    const auto out_of_range = [&]() -> std::overflow_error {
        return std::overflow_error(what + " must lie in " +
                                   std::to_string(std::numeric_limits<T>::min()) + ".." +
                                   std::to_string(std::numeric_limits<T>::max()) + ", got " +
                                   nb::cast<std::string>(nb::str(index)));
    };
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
            throw out_of_range();
        return static_cast<T>(v);
    } else {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow < 0 || (overflow == 0 && v < 0)) throw out_of_range();
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw out_of_range();
        }
        if (u > std::numeric_limits<T>::max()) throw out_of_range();
        return static_cast<T>(u);
    }
}

// Any other type nanobind converts; `expected` describes it for the message.
template <class T>
T checked_value(nb::handle value, const std::string& what, const char* expected) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return checked_integer<T>(value, what);
    } else {
        if constexpr (std::is_same_v<T, bool>)
            if (!PyBool_Check(value.ptr())) throw_wrong_type(value, what, expected);
        if constexpr (std::is_floating_point_v<T>)
            if (PyBool_Check(value.ptr())) throw_wrong_type(value, what, expected);
        T out{};
        if (!nb::try_cast<T>(value, out)) {
            PyErr_Clear();
            throw_wrong_type(value, what, expected);
        }
        return out;
    }
}

// A list of integers (or of pairs of integers) from any iterable.
template <class T>
std::vector<T> checked_integers(nb::handle value, const std::string& what) {
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        throw_wrong_type(value, what, "a sequence of integers");
    std::vector<T> out;
    std::size_t i = 0;
    for (nb::handle item : nb::borrow<nb::sequence>(value))
        out.push_back(checked_integer<T>(item, what + "[" + std::to_string(i++) + "]"));
    return out;
}

template <class T>
std::vector<std::pair<T, T>> checked_integer_pairs(nb::handle value, const std::string& what) {
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        throw_wrong_type(value, what, "a sequence of pairs of integers");
    std::vector<std::pair<T, T>> out;
    std::size_t i = 0;
    for (nb::handle item : nb::borrow<nb::sequence>(value)) {
        const std::string name = what + "[" + std::to_string(i++) + "]";
        const std::vector<T> pair = checked_integers<T>(item, name);
        if (pair.size() != 2) throw nb::type_error((name + " must be a pair of integers").c_str());
        out.emplace_back(pair[0], pair[1]);
    }
    return out;
}

// A padding sample, taken as a double: float32 must hold it as a finite value
// (the cast would otherwise pad with infinities).
inline float checked_pad_value(double value) {
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
        char text[96];
        std::snprintf(text, sizeof text, "pad_value must be finite in float32, got %g", value);
        throw std::invalid_argument(text);
    }
    return static_cast<float>(value);
}

}  // namespace sonivex::bindings
