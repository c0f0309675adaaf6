// Signal checks and progress reports of long native operations.
#include "progress_hooks.hpp"

#include <memory>

namespace sonivex::bindings {

namespace {

// Holds the callback across copies of the hooks and releases it under the
// interpreter lock, wherever the last copy dies.
struct held_callback {
    nb::object callable;
    ~held_callback() {
        nb::gil_scoped_acquire gil;
        callable.reset();
    }
};

}  // namespace

progress python_progress(std::optional<nb::callable> callback) {
    progress::report_fn report;
    if (callback) {
        auto held = std::make_shared<held_callback>();
        held->callable = std::move(*callback);
        report = [held](std::uint64_t done, std::uint64_t total) {
            nb::gil_scoped_acquire gil;
            held->callable(done, total);
        };
    }
    auto check = [] {
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    };
    return progress(std::move(report), std::move(check));
}

}  // namespace sonivex::bindings
