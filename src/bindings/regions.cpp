// Functions of the _sonivex.regions submodule: connected regions of boolean
// images (the kernel of sonivex.find_defects), without the interpreter lock.
#include <nanobind/stl/optional.h>

#include <optional>

#include "bindings.hpp"
#include "numpy_convert.hpp"
#include "sonivex/regions.hpp"

namespace sonivex::bindings {

namespace {

// Labels the connected regions of an image and returns the label image with its per-region
// measures as NumPy arrays. The bound function makes plain views of the Python arrays while it
// holds the interpreter lock, runs the core routine without the lock, then takes it again to build
// the Python result. The measures are moved out of a single result struct rather than copied, so
// that struct is used up by the time the tuple is returned.
constexpr const char* label_doc =
    "Connected regions of a boolean image and, in the same pass, each region's measures.\n"
    "\n"
    "Regions are numbered 1, 2, ... in the raster order of their first pixel (as\n"
    "scipy.ndimage.label numbers them). The interpreter lock is released meanwhile.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mask : ndarray (uint8)\n"
    "    Shape (lines, cols), C-contiguous; non-zero pixels are set.\n"
    "connectivity : int\n"
    "    4 (pixels sharing an edge) or 8 (an edge or a corner).\n"
    "values : ndarray (float64), optional\n"
    "    The shape of the mask: summed over each region's finite values.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    (labels int32 (lines, cols), 0 outside the regions; a dict of int64 arrays\n"
    "    'pixels', 'line_sum', 'col_sum', 'line_min', 'line_max', 'col_min',\n"
    "    'col_max' (inclusive) and 'value_count', and float64 'value_sum', one\n"
    "    element per region).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a connectivity other than 4 or 8, or values of another shape.";

}  // namespace

void bind_regions(nb::module_& m) {
    m.def(
        "_label_regions",
        [](const input_matrix<std::uint8_t>& mask, int connectivity,
           const std::optional<input_matrix<double>>& values) -> nb::tuple {
            // Made before the lock is released, so that the work below reads plain views and
            // touches no Python object.
            const matrix_view<std::uint8_t> mask_view = view_of(mask);
            std::optional<matrix_view<double>> values_view;
            // Without values the optional stays empty and the core routine gets a null pointer
            // instead of an image of zeros.
            if (values) values_view = view_of(*values);
            labelled_regions result = without_gil([&] {
                return label_regions(mask_view, connectivity, values_view ? &*values_view : nullptr);
            });
            // A reference, so the moves below empty the vectors inside result; result.labels is a
            // separate member and is still whole when the return statement moves it.
            region_table& t = result.regions;
            nb::dict table;
            // Labels start at 1 and array elements at 0, so the measures of label 3 are at index 2
            // of every array in the dict.
            table["pixels"] = owned_vector(std::move(t.pixels));
            table["line_sum"] = owned_vector(std::move(t.line_sum));
            table["col_sum"] = owned_vector(std::move(t.col_sum));
            table["line_min"] = owned_vector(std::move(t.line_min));
            table["line_max"] = owned_vector(std::move(t.line_max));
            table["col_min"] = owned_vector(std::move(t.col_min));
            table["col_max"] = owned_vector(std::move(t.col_max));
            table["value_sum"] = owned_vector(std::move(t.value_sum));
            table["value_count"] = owned_vector(std::move(t.value_count));
            return nb::make_tuple(owned_matrix(std::move(result.labels)), table);
        },
        nb::arg("mask"), nb::arg("connectivity") = 8, nb::arg("values") = nb::none(),
        nb::sig("def _label_regions(mask: numpy.typing.NDArray[numpy.uint8], connectivity: int = 8, "
                "values: numpy.typing.NDArray[numpy.float64] | None = None) -> "
                "tuple[numpy.typing.NDArray[numpy.int32], dict[str, numpy.typing.NDArray[typing.Any]]]"),
        label_doc);
}

}  // namespace sonivex::bindings
