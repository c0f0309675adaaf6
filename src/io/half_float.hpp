// IEEE 754 binary16 ("float16") storage of float matrices: the file type, and
// the conversions to and from float32 done here in portable integer code, so
// they give the same bits on every CPU whatever its instruction set or
// floating-point mode (no flush-to-zero can touch a subnormal).
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>

#include "io/hdf5_util.hpp"

namespace sonivex::h5 {

// A new copy of the file type of binary16, little-endian (as NumPy's and
// h5py's float16 is stored).
datatype half_file_type();
// Whether `type` is exactly that layout (sign bit 15, 5 exponent bits at 10,
// 10 mantissa bits at 0, bias 15, implied leading bit, 16-bit precision).
bool is_half_file_type(hid_t type);

// Widens n halves: exact for every finite value and infinity; a NaN keeps its
// sign and gets every mantissa bit set, the bits HDF5's own conversion gives
// (so a file reads the same through HDF5's path and this one).
void widen_halves(const void* halves, float* out, std::size_t n) noexcept;

// Rounds n floats to the nearest half, ties to even (NumPy's float16
// conversion, NaN payloads included). Returns the index of the first finite
// value whose rounding overflows to infinity (|x| >= 65520), or n when there
// is none; the elements from that index on are left unwritten.
std::size_t narrow_to_halves(const float* in, void* halves, std::size_t n) noexcept;

}  // namespace sonivex::h5
