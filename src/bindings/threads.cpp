// Private module functions that report and set the thread count of the
// row-parallel runtime (sonivex.set_num_threads and friends build on them).
#include <string>

#include "bindings.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex::bindings {

void bind_threads(nb::module_& m) {
    m.def("_num_threads", &thread_count,
          "Threads a row-parallel call runs on, the calling thread included.");
    m.def(
        "_set_num_threads",
        [](std::size_t n) {
            if (n > max_thread_count)
                throw nb::value_error(("n must be at most " + std::to_string(max_thread_count) +
                                       ", got " + std::to_string(n))
                                          .c_str());
            // Retired workers finish their block before they are joined.
            nb::gil_scoped_release unlocked;
            set_thread_count(n);
        },
        nb::arg("n"),
        "Run later row-parallel calls on n threads (0: OMP_NUM_THREADS, else the CPUs this "
        "process may use). The pool has n - 1 workers when it returns.");
    m.def("_thread_setting", &thread_count_setting,
          "The value _set_num_threads was last given (0: the default is in use).");
    m.def("_worker_threads", &worker_threads_alive,
          "Worker threads of the row-parallel runtime alive in this process.");
}

}  // namespace sonivex::bindings
