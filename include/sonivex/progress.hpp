// Progress of a long operation, and the caller's chance to stop it.
//
// A long operation (reading or writing a large matrix, converting many files)
// takes a `progress&` and, on the thread that called it and never inside a
// parallel region, calls advance() after every batch of work it can measure
// and check() between steps it cannot. Batches are kept small enough (tens of
// MiB: a few chunks per thread) that these calls come several times a second
// whatever the input size.
//
// Both hooks may throw to stop the work; the exception leaves the operation
// like any other failure, so everything it holds is released on the way out
// and an output file is never left half written (see io/safe_output.hpp).
// The operation decides its unit (bytes, as a rule) and states it.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace sonivex {

class progress {
public:
    // report(done, total): `done` never decreases and the last report of a
    // completed operation has done == total.
    using report_fn = std::function<void(std::uint64_t done, std::uint64_t total)>;
    // Runs at every point where the work may stop (before each report too).
    using check_fn = std::function<void()>;

    progress() = default;  // reports to nobody, never stops
    progress(report_fn report, check_fn check) : report_(std::move(report)), check_(std::move(check)) {}

    // The amount of work is known: reports (0, total).
    void begin(std::uint64_t total) {
        total_ = total;
        done_ = 0;
        notify();
    }

    // `amount` more units are done: checks, then reports (done, total).
    void advance(std::uint64_t amount) {
        done_ += amount;
        notify();
    }

    // Brings `done` up to `total` (a step whose work was not measured in
    // detail) and reports when that changed anything.
    void complete() {
        if (done_ < total_) advance(total_ - done_);
    }

    // A point where the work may stop; nothing is reported.
    void check() const {
        if (check_) check_();
    }

    // The same checks without reports: for a part of an operation whose work
    // is counted elsewhere.
    progress checks_only() const { return progress({}, check_); }

    std::uint64_t done() const noexcept { return done_; }
    std::uint64_t total() const noexcept { return total_; }

private:
    void notify() {
        check();
        if (report_) report_(done_, total_);
    }

    report_fn report_;
    check_fn check_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace sonivex
