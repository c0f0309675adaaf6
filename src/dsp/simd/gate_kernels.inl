// The C-scan gate kernels of int8 rows (interfaces, extremes, sums of
// squares, first matches) and the windowed DFT magnitudes of a gate: part of
// row_kernels.inl, included inside its target namespace, so compiled once per
// instruction set with the rest of the row kernels and under the same rules
// (see there).
#ifndef SONIVEX_SIMD_TARGET
#error "gate_kernels.inl is included by row_kernels.inl"
#endif

// ---------------------------------------------------------------------------
// Gates of int8 rows. Integer work only, so every target finds the same
// indices, extremes and sums; the instruction set only decides how many
// samples one operation handles. `byte_ops` is one register of samples and
// the operations the scans below need: x86-64 intrinsics where the compiler
// would not find the instructions itself (pmaddwd for squares, pmovmskb for
// the first match), GCC vector extensions elsewhere.
#if defined(__AVX2__)
struct byte_ops {
    using reg = __m256i;
    static constexpr std::size_t width = 32;
    static reg load(const std::int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const reg*>(p)); }
    static reg splat(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    // Extremes are kept in an order-preserving form of the samples (here the
    // samples themselves): least and greatest give the samples back.
    static reg ordered(reg v) { return v; }
    static reg min(reg a, reg b) { return _mm256_min_epi8(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_epi8(a, b); }
    // |x| as an unsigned byte (128 for -128).
    static reg magnitude(reg v) { return _mm256_abs_epi8(v); }
    // Bit i set where lane i of `hit` is all ones.
    static std::uint32_t lanes(reg hit) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)); }
    static reg at_least_unsigned(reg a, reg t) { return _mm256_cmpeq_epi8(_mm256_max_epu8(a, t), a); }
    static reg greater(reg a, reg b) { return _mm256_cmpgt_epi8(a, b); }
    // Squares widened to 16 bits, summed in pairs into 32-bit lanes.
    static void add_squares(reg v, __m256i& acc0, __m256i& acc1) {
        const reg a = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(v));
        const reg b = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(v, 1));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a, a));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(b, b));
    }
    using acc = __m256i;
    static acc zero() { return _mm256_setzero_si256(); }
    // A part's lanes add up to at most 2^16 squares: the sum fits 32 bits.
    static std::int64_t total(acc acc0, acc acc1) {
        const acc a = _mm256_add_epi32(acc0, acc1);
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
        s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
        return _mm_cvtsi128_si32(s);
    }
    static std::int8_t least(reg v) {
        __m128i m = _mm_min_epi8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        m = _mm_min_epi8(m, _mm_srli_si128(m, 8));
        m = _mm_min_epi8(m, _mm_srli_si128(m, 4));
        m = _mm_min_epi8(m, _mm_srli_si128(m, 2));
        m = _mm_min_epi8(m, _mm_srli_si128(m, 1));
        return static_cast<std::int8_t>(_mm_cvtsi128_si32(m));
    }
    static std::int8_t greatest(reg v) {
        __m128i m = _mm_max_epi8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        m = _mm_max_epi8(m, _mm_srli_si128(m, 8));
        m = _mm_max_epi8(m, _mm_srli_si128(m, 4));
        m = _mm_max_epi8(m, _mm_srli_si128(m, 2));
        m = _mm_max_epi8(m, _mm_srli_si128(m, 1));
        return static_cast<std::int8_t>(_mm_cvtsi128_si32(m));
    }
};
#elif defined(__SSE2__)
// SSE2 has unsigned byte minimum and maximum only: extremes are kept of the
// samples with the sign bit flipped, which keeps their order.
struct byte_ops {
    using reg = __m128i;
    static constexpr std::size_t width = 16;
    static reg load(const std::int8_t* p) { return _mm_loadu_si128(reinterpret_cast<const reg*>(p)); }
    static reg splat(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
    static reg ordered(reg v) { return _mm_xor_si128(v, _mm_set1_epi8(-128)); }
    static reg min(reg a, reg b) { return _mm_min_epu8(a, b); }
    static reg max(reg a, reg b) { return _mm_max_epu8(a, b); }
    // min(x, -x) as unsigned bytes is |x| (128 for -128).
    static reg magnitude(reg v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }
    static std::uint32_t lanes(reg hit) { return static_cast<std::uint32_t>(_mm_movemask_epi8(hit)); }
    static reg at_least_unsigned(reg a, reg t) { return _mm_cmpeq_epi8(_mm_max_epu8(a, t), a); }
    static reg greater(reg a, reg b) { return _mm_cmpgt_epi8(a, b); }
    static void add_squares(reg v, __m128i& acc0, __m128i& acc1) {
        // Sign extension: each byte at the top of a 16-bit lane, shifted down.
        const reg a = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
        const reg b = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(a, a));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(b, b));
    }
    using acc = __m128i;
    static acc zero() { return _mm_setzero_si128(); }
    static std::int64_t total(acc acc0, acc acc1) {
        __m128i s = _mm_add_epi32(acc0, acc1);
        s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
        s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
        return _mm_cvtsi128_si32(s);
    }
    static std::int8_t least(reg v) {
        reg m = v;
        m = _mm_min_epu8(m, _mm_srli_si128(m, 8));
        m = _mm_min_epu8(m, _mm_srli_si128(m, 4));
        m = _mm_min_epu8(m, _mm_srli_si128(m, 2));
        m = _mm_min_epu8(m, _mm_srli_si128(m, 1));
        return static_cast<std::int8_t>(_mm_cvtsi128_si32(m) ^ 0x80);
    }
    static std::int8_t greatest(reg v) {
        reg m = v;
        m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
        m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
        m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
        m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
        return static_cast<std::int8_t>(_mm_cvtsi128_si32(m) ^ 0x80);
    }
};
#else
struct byte_ops {
    using reg = std::int8_t __attribute__((vector_size(16)));
    using ureg = std::uint8_t __attribute__((vector_size(16)));
    using wide = std::int16_t __attribute__((vector_size(32)));
    using sums = std::int32_t __attribute__((vector_size(64)));
    static constexpr std::size_t width = 16;
    static reg load(const std::int8_t* p) {
        reg v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static reg splat(int v) { return reg{} + static_cast<std::int8_t>(v); }
    static reg ordered(reg v) { return v; }
    static reg min(reg a, reg b) { return a < b ? a : b; }
    static reg max(reg a, reg b) { return a > b ? a : b; }
    static reg magnitude(reg v) {
        const ureg u = reinterpret_cast<ureg>(v), n = ureg{} - u;
        return reinterpret_cast<reg>(u < n ? u : n);
    }
    static std::uint32_t lanes(reg hit) {
        std::uint32_t bits = 0;
        for (std::size_t l = 0; l < width; ++l) bits |= static_cast<std::uint32_t>(hit[l] != 0) << l;
        return bits;
    }
    static reg at_least_unsigned(reg a, reg t) {
        return reinterpret_cast<reg>(reinterpret_cast<ureg>(a) >= reinterpret_cast<ureg>(t));
    }
    static reg greater(reg a, reg b) { return a > b; }
    using acc = std::int32_t;
    static void add_squares(reg v, acc& acc0, acc&) {
        const wide w = __builtin_convertvector(v, wide);
        const sums q = __builtin_convertvector(w * w, sums);
        for (std::size_t l = 0; l < width; ++l) acc0 += q[l];
    }
    static acc zero() { return 0; }
    static std::int64_t total(acc acc0, acc acc1) { return std::int64_t{acc0} + acc1; }
    static std::int8_t least(reg v) {
        std::int8_t m = v[0];
        for (std::size_t l = 1; l < width; ++l) m = std::min(m, v[l]);
        return m;
    }
    static std::int8_t greatest(reg v) {
        std::int8_t m = v[0];
        for (std::size_t l = 1; l < width; ++l) m = std::max(m, v[l]);
        return m;
    }
};
#endif
using byte_reg = byte_ops::reg;

// Index of the first sample of x[begin, end) for which hit(register) marks a
// lane and test(sample) holds, -1 if none.
template <class Hit, class Test>
std::int64_t first_where(const std::int8_t* x, std::int64_t begin, std::int64_t end, Hit&& hit,
                         Test&& test) {
    constexpr auto V = static_cast<std::int64_t>(byte_ops::width);
    std::int64_t j = begin;
    for (; j + V <= end; j += V) {
        const std::uint32_t bits = byte_ops::lanes(hit(byte_ops::load(x + j)));
        if (bits != 0) return j + std::countr_zero(bits);
    }
    for (; j < end; ++j)
        if (test(int{x[j]})) return j;
    return -1;
}

// |x| >= t, t in 0..128.
std::int64_t first_at_least(const std::int8_t* x, std::int64_t begin, std::int64_t end, int t) {
    const byte_reg level = byte_ops::splat(t);
    return first_where(
        x, begin, end, [&](byte_reg v) { return byte_ops::at_least_unsigned(byte_ops::magnitude(v), level); },
        [&](int v) { return std::abs(v) >= t; });
}

// x > a (a in -128..127).
std::int64_t first_above(const std::int8_t* x, std::int64_t begin, std::int64_t end, int a) {
    const byte_reg level = byte_ops::splat(a);
    return first_where(
        x, begin, end, [&](byte_reg v) { return byte_ops::greater(v, level); },
        [&](int v) { return v > a; });
}

// x < b (b in -128..127).
std::int64_t first_below(const std::int8_t* x, std::int64_t begin, std::int64_t end, int b) {
    const byte_reg level = byte_ops::splat(b);
    return first_where(
        x, begin, end, [&](byte_reg v) { return byte_ops::greater(level, v); },
        [&](int v) { return v < b; });
}

// Smallest and largest sample and, when asked, the sum of squares, in one
// pass. Partial sums of at most 2^16 samples cannot overflow their 32-bit lanes.
struct segment_measures {
    std::int8_t lo, hi;
    std::int64_t power;
};

template <bool Power>
segment_measures measure_segment(const std::int8_t* s, std::size_t len) {
    constexpr std::size_t V = byte_ops::width, part = std::size_t{1} << 16;
    const std::size_t body = len - len % V;
    byte_reg lo = byte_ops::ordered(byte_ops::splat(127));
    byte_reg hi = byte_ops::ordered(byte_ops::splat(-128));
    std::int64_t total = 0;
    for (std::size_t j = 0; j < body;) {
        const std::size_t stop = std::min(body, j + part);
        byte_ops::acc acc0 = byte_ops::zero(), acc1 = byte_ops::zero();
        for (; j < stop; j += V) {
            const byte_reg v = byte_ops::load(s + j), o = byte_ops::ordered(v);
            lo = byte_ops::min(lo, o);
            hi = byte_ops::max(hi, o);
            if constexpr (Power) byte_ops::add_squares(v, acc0, acc1);
        }
        if constexpr (Power) total += byte_ops::total(acc0, acc1);
    }
    std::int8_t mn = byte_ops::least(lo), mx = byte_ops::greatest(hi);
    for (std::size_t j = body; j < len; ++j) {
        mn = std::min(mn, s[j]);
        mx = std::max(mx, s[j]);
        if constexpr (Power) total += std::int32_t{s[j]} * std::int32_t{s[j]};
    }
    return {mn, mx, total};
}

// The interface of one row: the first sample of the search window beyond the
// threshold, or the extreme sample of the lobe it starts (first on ties).
std::int64_t find_interface(const std::int8_t* x, const gate_setup& g) {
    const int t = g.threshold;
    std::int64_t k;
    if (g.polarity == 0)
        k = first_at_least(x, g.search_begin, g.search_end, t);
    else if (g.polarity == 1)
        k = t > 127 ? -1 : first_above(x, g.search_begin, g.search_end, t - 1);
    else
        k = first_below(x, g.search_begin, g.search_end, 1 - t);
    if (k < 0 || g.follow != 2) return k;
    const bool positive = x[k] > 0;  // t >= 1: the crossing sample is not 0
    std::int64_t best = k;
    for (std::int64_t j = k + 1; j < g.search_end; ++j) {
        const int v = x[j];
        if (positive ? v < t : v > -t) break;
        if (positive ? v > x[best] : v < x[best]) best = j;
    }
    return best;
}

void measure_window(const std::int8_t* x, std::int64_t b, std::int64_t e, const gate_setup& g,
                    gate_stats& st) {
    st = gate_stats{0, 0, -1, -1, 0, 0, 0, 0};
    if (b >= e) return;
    st.begin = b;
    st.end = e;
    const std::int8_t* s = x + b;
    if (g.extremes || g.peak || g.power) {
        const auto len = static_cast<std::size_t>(e - b);
        const segment_measures m = g.power ? measure_segment<true>(s, len)
                                           : measure_segment<false>(s, len);
        st.lo = m.lo;
        st.hi = m.hi;
        st.power = m.power;
        if (g.peak) {
            // The first sample of the largest magnitude.
            st.peak = b + first_at_least(s, 0, e - b, std::max(int{m.hi}, -int{m.lo}));
            st.peak_value = x[st.peak];
        }
    }
    if (g.crossing_threshold >= 0) {
        const std::int64_t c = first_at_least(s, 0, e - b, g.crossing_threshold);
        st.crossing = c < 0 ? -1 : b + c;
    }
}

constexpr std::size_t prefetch_rows = 4;

void gate_rows(const std::int8_t* x0, std::size_t row_stride, std::size_t rows,
               std::size_t readable_rows, std::size_t n, const gate_setup& g,
               std::int64_t* interface, gate_stats* out) {
    const auto len = static_cast<std::int64_t>(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int8_t* x = x0 + r * row_stride;
        gate_stats* st = out + r * g.windows;
        // The samples of a later row asked for now, so that memory delivers them
        // while this row is measured (the arithmetic would otherwise stall the
        // hardware's own prefetching).
        if (r + prefetch_rows < readable_rows)
            for (std::size_t k = 0; k < n; k += 64) __builtin_prefetch(x + prefetch_rows * row_stride + k);
        if (g.follow == 0) {
            for (std::size_t w = 0; w < g.windows; ++w)
                measure_window(x, g.window_begin[w], g.window_end[w], g, st[w]);
            continue;
        }
        const std::int64_t k = find_interface(x, g);
        interface[r] = k;
        for (std::size_t w = 0; w < g.windows; ++w) {
            // Offsets are clamped to [-n, n] by the caller: no overflow here.
            const std::int64_t b = k < 0 ? 0 : std::clamp<std::int64_t>(k + g.window_begin[w], 0, len);
            const std::int64_t e = k < 0 ? 0 : std::clamp<std::int64_t>(k + g.window_end[w], 0, len);
            measure_window(x, b, e, g, st[w]);
        }
    }
}

// ---------------------------------------------------------------------------
// Windowed DFT magnitudes of one int8 segment: sample k goes to partial sum
// k % 4 (four lanes of one vector, or two of two), the partial sums are added
// pairwise; the same operations in the same order on every target.
using i8vec4 = std::int8_t __attribute__((vector_size(4)));

void dft_magnitudes(const std::int8_t* x, std::size_t m, const double* table, std::size_t freqs,
                    double scale, float* out, std::size_t out_stride) {
    const std::size_t body = m - m % 4;
    for (std::size_t f = 0; f < freqs; ++f) {
        const double* c = table + 2 * f * m;
        const double* s = c + m;
        dvec4 re = {}, im = {};
        for (std::size_t k = 0; k < body; k += 4) {
            i8vec4 b;
            std::memcpy(&b, x + k, sizeof b);
            const dvec4 v = __builtin_convertvector(b, dvec4);
            dvec4 cv, sv;
            std::memcpy(&cv, c + k, sizeof cv);
            std::memcpy(&sv, s + k, sizeof sv);
            re += v * cv;
            im += v * sv;
        }
        for (std::size_t l = 0; body + l < m; ++l) {
            const double v = static_cast<double>(x[body + l]);
            re[l] += v * c[body + l];
            im[l] += v * s[body + l];
        }
        const double a = (re[0] + re[1]) + (re[2] + re[3]);
        const double b = (im[0] + im[1]) + (im[2] + im[3]);
        out[f * out_stride] = static_cast<float>(std::sqrt(a * a + b * b) * scale);
    }
}
