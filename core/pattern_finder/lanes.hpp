// Lanes of doubles for the match-mode kernel: one double, two (SSE2, every x86-64 processor)
// or four (AVX2 with FMA, chosen at run time where the processor has them). Each type has the
// same operations, so one template evaluates the formula on any of them; each operation rounds
// exactly as the same operation on a double does, lane by lane, except mul_add, which may or
// may not round the product.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
// Gives a per-pixel formula one set of operations over one, two or four doubles at a time. `table`
// turns one byte of each packed 32-bit key into a double, arithmetic and comparisons work lane by
// lane, masks combine through & and |, and `store_packed` writes one packed word per lane. Lane k
// belongs to keys[k] on the way in and to out[k] on the way out. The exponent, mantissa and power
// helpers rely on the bit layout of IEEE doubles. Without this macro the two vector types are not
// declared and One serves alone.
#define VIREO_LANES_X86 1
#include <immintrin.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
// Lets single functions use AVX2 and FMA while the rest of the program is built for the baseline
// processor. Code that calls them must first see have_avx2_fma() return true, or the processor may
// meet an instruction it lacks.
#define VIREO_AVX2 __attribute__((target("avx2,fma")))
#else
#define VIREO_AVX2
#endif

namespace vireo::pattern_finder::lanes {

// A lane mask is a lane value with every bit set (true) or none (false).
struct One {
    static constexpr int width = 1;
    double v;
    // Implicit on purpose: the operators return plain doubles through it, and a formula can mix
    // constants with lanes.
    One(double x) : v(x) {}
    // `shift` picks the byte: key 0x00C08040 with shift 8 gives 0x80, so t[128]. The & 255 keeps
    // the index in 0..255, so `t` needs 256 entries.
    static One table(const double *t, const uint32_t *keys, int shift) { return t[(keys[0] >> shift) & 255]; }
    friend One operator+(One a, One b) { return a.v + b.v; }
    friend One operator-(One a, One b) { return a.v - b.v; }
    friend One operator*(One a, One b) { return a.v * b.v; }
    friend One operator/(One a, One b) { return a.v / b.v; }
    // Works on the bits, so mask & x is x where the mask is true and 0.0 where it is false; two
    // such halves joined by | make a branch-free choice.
    friend One operator&(One a, One b) { return from_bits(bits(a) & bits(b)); }
    friend One operator|(One a, One b) { return from_bits(bits(a) | bits(b)); }
    // A comparison with NaN gives the false mask. A true mask is itself a NaN when read as a
    // double, so combine masks with & and |, not with arithmetic.
    friend One operator<(One a, One b) { return mask(a.v < b.v); }
    friend One operator>(One a, One b) { return mask(a.v > b.v); }
    friend One operator<=(One a, One b) { return mask(a.v <= b.v); }
    friend One operator>=(One a, One b) { return mask(a.v >= b.v); }
    friend One mul_add(One a, One b, One c) { return a.v * b.v + c.v; }
    // Returns b when the two are equal or either is NaN, just as the SSE and AVX instructions do,
    // so argument order matters: max(NaN, 0.0) is 0.0 but max(0.0, NaN) is NaN.
    friend One max(One a, One b) { return a.v > b.v ? a : b; }
    friend One min(One a, One b) { return a.v < b.v ? a : b; }
    friend One abs(One a) { return from_bits(bits(a) & 0x7FFFFFFFFFFFFFFFull); }
    // The biased exponent of positive x, as a double; x's mantissa in [1, 2).
    friend One exponent_of(One x) { return double(bits(x) >> 52); }
    // Keeps the 52 fraction bits and sets the exponent field to 1023. For 10.0 = 1.25 * 2^3 this
    // gives 1.25, while exponent_of gives 1026. Holds for normal numbers; a subnormal has no
    // implicit leading 1.
    friend One mantissa_of(One x) { return from_bits((bits(x) & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull); }
    // 2^(e - 1023) for an integral e in 1..2046.
    friend One power_of_two_biased(One e) { return from_bits(uint64_t(e.v) << 52); }
    // out[k] = c0 | c1 << 8 | c2 << 16 | (flag ? 1 << 24 : 0) for each lane k, the c's (0..255)
    // truncated toward zero.
    friend void store_packed(uint32_t *out, One c0, One c1, One c2, One flag) {
        // Values 1.9, 2.0 and 3.0 with a true flag give 0x01030201. A channel outside 0..255 would
        // spill into its neighbours' bits.
        out[0] = uint32_t(int32_t(c0.v)) | uint32_t(int32_t(c1.v)) << 8 | uint32_t(int32_t(c2.v)) << 16 |
                 (bits(flag) ? 1u << 24 : 0u);
    }

  private:
    static uint64_t bits(One a) { return std::bit_cast<uint64_t>(a.v); }
    static One from_bits(uint64_t b) { return std::bit_cast<double>(b); }
    static One mask(bool b) { return from_bits(b ? ~uint64_t(0) : 0); }
};

#if VIREO_LANES_X86

struct Two {
    static constexpr int width = 2;
    __m128d v;
    Two(__m128d x) : v(x) {}
    Two(double x) : v(_mm_set1_pd(x)) {}
    static Two table(const double *t, const uint32_t *keys, int shift) {
        // _mm_set_pd takes the high lane first, so keys[0] lands in lane 0.
        return _mm_set_pd(t[(keys[1] >> shift) & 255], t[(keys[0] >> shift) & 255]);
    }
    friend Two operator+(Two a, Two b) { return _mm_add_pd(a.v, b.v); }
    friend Two operator-(Two a, Two b) { return _mm_sub_pd(a.v, b.v); }
    friend Two operator*(Two a, Two b) { return _mm_mul_pd(a.v, b.v); }
    friend Two operator/(Two a, Two b) { return _mm_div_pd(a.v, b.v); }
    friend Two operator&(Two a, Two b) { return _mm_and_pd(a.v, b.v); }
    friend Two operator|(Two a, Two b) { return _mm_or_pd(a.v, b.v); }
    friend Two operator<(Two a, Two b) { return _mm_cmplt_pd(a.v, b.v); }
    friend Two operator>(Two a, Two b) { return _mm_cmpgt_pd(a.v, b.v); }
    friend Two operator<=(Two a, Two b) { return _mm_cmple_pd(a.v, b.v); }
    friend Two operator>=(Two a, Two b) { return _mm_cmpge_pd(a.v, b.v); }
    friend Two mul_add(Two a, Two b, Two c) { return _mm_add_pd(_mm_mul_pd(a.v, b.v), c.v); }
    friend Two max(Two a, Two b) { return _mm_max_pd(a.v, b.v); }
    friend Two min(Two a, Two b) { return _mm_min_pd(a.v, b.v); }
    friend Two abs(Two a) { return _mm_and_pd(a.v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll))); }
    friend Two exponent_of(Two x) {
        const __m128i two52 = _mm_set1_epi64x(0x4330000000000000ll);  // 2^52: its low bits hold an integer
        // SSE2 has no conversion from 64-bit integers to double. Setting the exponent in the low
        // bits of 2^52 makes the double 2^52 + e, and subtracting 2^52 leaves e exactly. A
        // negative x would bring its sign bit along and add 2048.
        const __m128i e = _mm_or_si128(_mm_srli_epi64(_mm_castpd_si128(x.v), 52), two52);
        return _mm_sub_pd(_mm_castsi128_pd(e), _mm_castsi128_pd(two52));
    }
    friend Two mantissa_of(Two x) {
        const __m128i m = _mm_and_si128(_mm_castpd_si128(x.v), _mm_set1_epi64x(0x000FFFFFFFFFFFFFll));
        return _mm_castsi128_pd(_mm_or_si128(m, _mm_set1_epi64x(0x3FF0000000000000ll)));
    }
    friend Two power_of_two_biased(Two e) {
        // Adding 2^52 places the integer e in the low bits; the shift then moves it into the
        // exponent field and pushes the bits of 2^52 out. For e = 1026 the result is 2^3 = 8. A
        // fractional e would be rounded by the addition.
        const __m128i n = _mm_castpd_si128(_mm_add_pd(e.v, _mm_set1_pd(4503599627370496.0)));
        return _mm_castsi128_pd(_mm_slli_epi64(n, 52));
    }
    friend void store_packed(uint32_t *out, Two c0, Two c1, Two c2, Two flag) {
        __m128i v = _mm_cvttpd_epi32(c0.v);
        v = _mm_or_si128(v, _mm_slli_epi32(_mm_cvttpd_epi32(c1.v), 8));
        v = _mm_or_si128(v, _mm_slli_epi32(_mm_cvttpd_epi32(c2.v), 16));
        // Gathers the low 32 bits of each 64-bit mask into the first two slots, to line up with
        // the two packed words. Only bit 24 is then tested, so `flag` must be a full mask.
        const __m128i f = _mm_shuffle_epi32(_mm_castpd_si128(flag.v), _MM_SHUFFLE(3, 3, 2, 0));
        v = _mm_or_si128(v, _mm_and_si128(f, _mm_set1_epi32(1 << 24)));
        // Writes exactly two words, with no alignment needed.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), v);
    }
};

// Each member that uses AVX carries VIREO_AVX2, since GCC and Clang refuse to inline these
// intrinsics into a function built without the target.
struct Four {
    static constexpr int width = 4;
    __m256d v;
    VIREO_AVX2 Four(__m256d x) : v(x) {}
    VIREO_AVX2 Four(double x) : v(_mm256_set1_pd(x)) {}
    VIREO_AVX2 static Four table(const double *t, const uint32_t *keys, int shift) {
        return _mm256_set_pd(t[(keys[3] >> shift) & 255], t[(keys[2] >> shift) & 255], t[(keys[1] >> shift) & 255],
                             t[(keys[0] >> shift) & 255]);
    }
    VIREO_AVX2 friend Four operator+(Four a, Four b) { return _mm256_add_pd(a.v, b.v); }
    VIREO_AVX2 friend Four operator-(Four a, Four b) { return _mm256_sub_pd(a.v, b.v); }
    VIREO_AVX2 friend Four operator*(Four a, Four b) { return _mm256_mul_pd(a.v, b.v); }
    VIREO_AVX2 friend Four operator/(Four a, Four b) { return _mm256_div_pd(a.v, b.v); }
    VIREO_AVX2 friend Four operator&(Four a, Four b) { return _mm256_and_pd(a.v, b.v); }
    VIREO_AVX2 friend Four operator|(Four a, Four b) { return _mm256_or_pd(a.v, b.v); }
    // The ordered predicates are false for NaN, matching the other two types.
    VIREO_AVX2 friend Four operator<(Four a, Four b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ); }
    VIREO_AVX2 friend Four operator>(Four a, Four b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ); }
    VIREO_AVX2 friend Four operator<=(Four a, Four b) { return _mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ); }
    VIREO_AVX2 friend Four operator>=(Four a, Four b) { return _mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ); }
    // Rounds once, so the last bit can differ from a separate product and sum.
    VIREO_AVX2 friend Four mul_add(Four a, Four b, Four c) { return _mm256_fmadd_pd(a.v, b.v, c.v); }
    VIREO_AVX2 friend Four max(Four a, Four b) { return _mm256_max_pd(a.v, b.v); }
    VIREO_AVX2 friend Four min(Four a, Four b) { return _mm256_min_pd(a.v, b.v); }
    VIREO_AVX2 friend Four abs(Four a) {
        return _mm256_and_pd(a.v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll)));
    }
    VIREO_AVX2 friend Four exponent_of(Four x) {
        const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000ll);
        const __m256i e = _mm256_or_si256(_mm256_srli_epi64(_mm256_castpd_si256(x.v), 52), two52);
        return _mm256_sub_pd(_mm256_castsi256_pd(e), _mm256_castsi256_pd(two52));
    }
    VIREO_AVX2 friend Four mantissa_of(Four x) {
        const __m256i m = _mm256_and_si256(_mm256_castpd_si256(x.v), _mm256_set1_epi64x(0x000FFFFFFFFFFFFFll));
        return _mm256_castsi256_pd(_mm256_or_si256(m, _mm256_set1_epi64x(0x3FF0000000000000ll)));
    }
    VIREO_AVX2 friend Four power_of_two_biased(Four e) {
        const __m256i n = _mm256_castpd_si256(_mm256_add_pd(e.v, _mm256_set1_pd(4503599627370496.0)));
        return _mm256_castsi256_pd(_mm256_slli_epi64(n, 52));
    }
    VIREO_AVX2 friend void store_packed(uint32_t *out, Four c0, Four c1, Four c2, Four flag) {
        __m128i v = _mm256_cvttpd_epi32(c0.v);
        v = _mm_or_si128(v, _mm_slli_epi32(_mm256_cvttpd_epi32(c1.v), 8));
        v = _mm_or_si128(v, _mm_slli_epi32(_mm256_cvttpd_epi32(c2.v), 16));
        // The low halves of the four masks lie in both 128-bit halves of the register, so a
        // permute that crosses them is needed. The last four indices do not matter, as the cast
        // drops that half.
        const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
        const __m128i f = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(flag.v), low_halves));
        v = _mm_or_si128(v, _mm_and_si128(f, _mm_set1_epi32(1 << 24)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
    }
};

// Whether the processor and the operating system support AVX2 and FMA.
bool have_avx2_fma();

#endif

}  // namespace vireo::pattern_finder::lanes
