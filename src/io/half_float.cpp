// binary16 storage: the file type and the conversions.
#include "io/half_float.hpp"

#include <bit>
#include <cstring>

namespace sonivex::h5 {

namespace {

std::uint32_t float_bits(float f) noexcept { return std::bit_cast<std::uint32_t>(f); }

std::uint32_t half_to_float_bits(std::uint32_t h) noexcept {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    if (exponent == 0x1fu)  // infinity; a NaN gets every mantissa bit set, as HDF5 converts it
        return sign | 0x7f800000u | (mantissa != 0 ? 0x7fffffu : 0u);
    if (exponent != 0) return sign | ((exponent + 112u) << 23) | (mantissa << 13);
    if (mantissa == 0) return sign;
    // Subnormal: shift the leading one up to the implied bit's place.
    const int shift = std::countl_zero(mantissa) - 21;
    return sign | (static_cast<std::uint32_t>(113 - shift) << 23) |
           (((mantissa << shift) & 0x3ffu) << 13);
}

// The half nearest to the float of bits f (ties to even); `overflow` is set
// when a finite value rounds to infinity.
std::uint16_t float_bits_to_half(std::uint32_t f, bool& overflow) noexcept {
    const std::uint32_t sign = (f >> 16) & 0x8000u;
    const std::uint32_t magnitude = f & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) {
        if (magnitude == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
        // NaN: the payload's top bits, kept a NaN when they are all zero.
        std::uint32_t h = 0x7c00u | ((magnitude & 0x7fffffu) >> 13);
        if (h == 0x7c00u) h = 0x7c01u;
        return static_cast<std::uint16_t>(sign | h);
    }
    if (magnitude >= 0x477ff000u) {  // 65520 and above round to infinity
        overflow = true;
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    }
    std::uint32_t mantissa = magnitude - 0x38000000u, shift = 13;  // a normal half: rebias
    if (magnitude < 0x38800000u) {
        if (magnitude <= 0x33000000u) return static_cast<std::uint16_t>(sign);  // 2^-25 ties to 0
        // A subnormal half: units of 2^-24 of the full significand.
        const std::uint32_t exponent = magnitude >> 23;
        mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        shift = 126u - exponent;
    }
    const std::uint32_t kept = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t half_way = 1u << (shift - 1);
    // A carry out of the mantissa moves to the next exponent, as it should.
    const bool up = rest > half_way || (rest == half_way && (kept & 1u) != 0);
    return static_cast<std::uint16_t>(sign | (kept + (up ? 1u : 0u)));
}

}  // namespace

datatype half_file_type() {
    datatype t(H5Tcopy(H5T_IEEE_F32LE), "H5Tcopy");
    check_status(H5Tset_fields(t.get(), 15, 10, 5, 0, 10), "H5Tset_fields");
    check_status(H5Tset_size(t.get(), 2), "H5Tset_size");
    check_status(H5Tset_ebias(t.get(), 15), "H5Tset_ebias");
    return t;
}

bool is_half_file_type(hid_t type) {
    if (H5Tget_class(type) != H5T_FLOAT || H5Tget_size(type) != 2 ||
        H5Tget_order(type) != H5T_ORDER_LE || H5Tget_precision(type) != 16 || H5Tget_offset(type) != 0 ||
        H5Tget_ebias(type) != 15 || H5Tget_norm(type) != H5T_NORM_IMPLIED)
        return false;
    std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    if (H5Tget_fields(type, &spos, &epos, &esize, &mpos, &msize) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    return spos == 15 && epos == 10 && esize == 5 && mpos == 0 && msize == 10;
}

// The halves are bytes of a file's chunk: loaded and stored through memcpy.
void widen_halves(const void* halves, float* out, std::size_t n) noexcept {
    const auto* in = static_cast<const unsigned char*>(halves);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, in + 2 * i, 2);
        out[i] = std::bit_cast<float>(half_to_float_bits(h));
    }
}

std::size_t narrow_to_halves(const float* in, void* halves, std::size_t n) noexcept {
    auto* out = static_cast<unsigned char*>(halves);
    for (std::size_t i = 0; i < n; ++i) {
        bool overflow = false;
        const std::uint16_t h = float_bits_to_half(float_bits(in[i]), overflow);
        if (overflow) return i;
        std::memcpy(out + 2 * i, &h, 2);
    }
    return n;
}

}  // namespace sonivex::h5
