// The core's progress hooks for a call made from Python.
#pragma once

#include <nanobind/stl/optional.h>

#include <optional>

#include "bindings.hpp"
#include "sonivex/progress.hpp"

namespace sonivex::bindings {

// Every check point of the operation runs the interpreter's pending signal
// handlers, so Ctrl-C raises KeyboardInterrupt there and stops the work;
// reports go to callback(done, total) when a callback is given. Either
// exception travels through the core as nb::python_error and reaches the
// caller as raised. The hooks take the interpreter lock themselves, so they
// also serve a loop that runs without it.
progress python_progress(std::optional<nb::callable> callback);

}  // namespace sonivex::bindings
