/*
 * Maps a strategy name to one signal-processing function and hands it the option fields it uses.
 * preprocess reads a view and returns a new matrix; preprocess_dataset runs it on a dataset's
 * samples and swaps the result in.
 */
#include "sonivex/dsp/dispatch.hpp"

#include <memory>
#include <stdexcept>

#include "sonivex/dsp/iir.hpp"
#include "sonivex/dsp/smoothing.hpp"
#include "sonivex/dsp/spectral.hpp"

namespace sonivex {

matrix<float> preprocess(matrix_view<float> x, const std::string& strategy,
                         const preprocess_options& o) {
    if (strategy == "lp") {
        // Only non-positive values count as missing; the filter design refuses NaN.
        if (o.cutoff <= 0.0 || o.fs <= 0.0)
            throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
        return butter_lowpass(x, o.cutoff, o.fs);
    }
    if (strategy == "bp") {
        if (o.cutoff_low <= 0.0 || o.cutoff_high <= 0.0 || o.fs <= 0.0)
            throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
        return butter_bandpass(x, o.cutoff_low, o.cutoff_high, o.fs);
    }
    if (strategy == "normalize") return normalize(x, o.mode);
    if (strategy == "savgol") {
        require_nonempty_rows(x.cols);
        return savgol(x, o.window_length, o.polyorder);
    }
    if (strategy == "medfilt") return medfilt(x, o.kernel_size);
    if (strategy == "gate") return gate(x, o.start, o.end);
    if (strategy == "detrend") return detrend(x);
    if (strategy == "envelope") {
        require_nonempty_rows(x.cols);
        return envelope(x);
    }
    if (strategy == "moving_average") return moving_average(x, o.window);
    // Names are compared exactly, so a different case or an extra space ends here too.
    throw std::invalid_argument("Unknown preprocess strategy: " + strategy);
}

void preprocess_dataset(sam_dataset& dataset, const std::string& strategy,
                        const preprocess_options& options) {
    // The result is complete before dataset.X changes, so an unknown name or a refused option
    // leaves the dataset as it was. dataset.X must already point to a matrix.
    matrix<float> result = preprocess(*dataset.X, strategy, options);
    // A new shared buffer: views handed out earlier keep the old one alive.
    dataset.X = std::make_shared<matrix<float>>(std::move(result));
}

}  // namespace sonivex
