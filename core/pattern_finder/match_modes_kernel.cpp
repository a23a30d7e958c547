// The match-mode pixel loops (see match_modes_kernel.hpp).
//
// The formula's float64 steps are repeated here in the formula's own order, so every step but
// the cube roots gives NumPy's result bit for bit: the sRGB decoding comes from a table of
// NumPy's values, and each matrix row is the same three products summed left to right (the
// build keeps the compiler from fusing a product and a sum). The cube roots are our own and
// may differ from np.cbrt in the last bits; that can change an 8-bit result only when a scaled
// plane lies within a hair of an integer, and such colours are reported as undecided for the
// caller to evaluate exactly. The formula runs on lanes of two or four doubles (lanes.hpp).
#include "match_modes_kernel.hpp"

#include "lanes.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#if VIREO_LANES_X86
bool vireo::pattern_finder::lanes::have_avx2_fma() {
#if defined(_MSC_VER) && !defined(__clang__)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool fma = info[2] & (1 << 12);
    const bool os_saves_ymm = (info[2] & (1 << 27)) && (info[2] & (1 << 28)) && (_xgetbv(0) & 6) == 6;
    __cpuidex(info, 7, 0);
    return fma && os_saves_ymm && (info[1] & (1 << 5));
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VIREO_FLATTEN __attribute__((flatten))
#define VIREO_NOINLINE __attribute__((noinline))
#else
#define VIREO_FLATTEN
#define VIREO_NOINLINE __declspec(noinline)
#endif

namespace vireo::pattern_finder::match_modes {

namespace {

// The cube root of 0 or of a positive normal number, within 3e-15 of the true root: the
// mantissa's root from a polynomial (within 1.4e-5 on [1, 2)), times the root of the power of
// two that the exponent leaves over, then one Halley step, which cubes the relative error.
// The planes whose roots are taken here are 0 or at least 6e-6.
template <typename V> inline V cube_root(V x) {
    const V round = 6755399441055744.0;  // 1.5 * 2^52: adding and subtracting it rounds to an integer
    const V exponent = exponent_of(x);   // biased: x = 2^(exponent - 1023) * mantissa
    const V third = ((exponent - 1.0) * (1.0 / 3.0) + round) - round;  // floor(exponent / 3)
    const V rest = exponent - 3.0 * third;                             // 0, 1 or 2
    const V t = mul_add(mantissa_of(x), 2.0, -3.0);
    V y = mul_add(mul_add(mul_add(mul_add(-0.0006313882710255859, t, 0.002808220182700491), t,
                                  -0.014119581241754827), t, 0.12714182764754448), t, 1.1447142425533317);
    // times 2^(rest / 3) (1, 2^(1/3) or 2^(2/3): the Halley step makes up for its rounding)
    y = y * mul_add(rest, mul_add(rest - 1.0, 0.0337794760892265, 0.2599210498948732), 1.0);
    // 1023 = 3 * 341: the root's biased exponent is third - 341 + 1023.
    y = y * power_of_two_biased(third + 682.0);
    const V y3 = y * y * y;
    y = y * mul_add(x, 2.0, y3) / mul_add(y3, 2.0, x);
    return y & (x > 0.0);
}

// A colour is undecided when a scaled plane lies within this distance of an integer from 1 to
// 255 (at 0 the clip and the truncation agree on both sides). Each plane times 255 is a sum of
// three roots (at most 1.0002) with coefficients of at most 2.16 in all, formed the same way
// on both sides: roots that agree to within 1.8e-10 of each other give values within 1e-7.
// Ours are within 3e-15 of the true roots, NumPy's within a few units in the last place.
constexpr double kNear = 1e-7;
constexpr uint32_t kUndecidedBit = 1u << 24;

constexpr int kBatch = 64;

// A scaled plane clipped to 0.5..255.5, which truncates toward zero to the 8-bit value of the
// plane clipped to 0..255; `near` gains the lanes where it lies within kNear of an integer.
template <typename V> inline V clipped(V v, V &near) {
    const V round = 6755399441055744.0;
    const V c = min(max(v, 0.5), 255.5);
    near = near | (abs(c - ((c + round) - round)) < kNear);
    return c;
}

// The packed results of `n` (at most kBatch) colour keys: channel 0 in bits 0-7, for "color"
// channels 1 and 2 in bits 8-15 and 16-23, and the undecided bit. keys[n..kBatch) are read and
// values[n..kBatch) written too.
template <typename V, bool Color>
inline void evaluate(const Decoding &lin, const uint32_t *keys, uint32_t *values, int n) {
    for (int i = 0; i < n; i += V::width) {
        const V b = V::table(lin.data(), keys + i, 0), g = V::table(lin.data(), keys + i, 8),
                r = V::table(lin.data(), keys + i, 16);
        const V l = 0.4122214708 * r + 0.5113395 * g + 0.07693208 * b;
        const V m = 0.1077106 * r + 0.2119096 * g + 0.6802222 * b;
        const V s = 0.02251808 * r + 0.310596 * g + 0.08830246 * b;
        const V lc = cube_root(l), mc = cube_root(m), sc = cube_root(s);
        const V L = 0.210454255 * lc + 0.7936178 * mc - 0.004072047 * sc;
        V near = 0.0;
        const V c0 = clipped(L * 255.0, near);
        if constexpr (Color) {
            const V a = 1.577998 * lc - 0.329074 * mc - 0.248924 * sc;
            const V b_out = -0.025904 * lc + 0.676773 * mc - 0.702625 * sc;
            const V c1 = clipped((a + 0.5) * 255.0, near), c2 = clipped((b_out + 0.5) * 255.0, near);
            store_packed(values + i, c0, c1, c2, near);
        } else {
            store_packed(values + i, c0, 0.0, 0.0, near);
        }
    }
}

using Evaluate = void (*)(const Decoding &, const uint32_t *, uint32_t *, int);

template <bool Color> void evaluate_one(const Decoding &lin, const uint32_t *keys, uint32_t *values, int n) {
    evaluate<lanes::One, Color>(lin, keys, values, n);
}

#if VIREO_LANES_X86
template <bool Color> void evaluate_two(const Decoding &lin, const uint32_t *keys, uint32_t *values, int n) {
    evaluate<lanes::Two, Color>(lin, keys, values, n);
}

template <bool Color>
VIREO_AVX2 VIREO_FLATTEN void evaluate_four(const Decoding &lin, const uint32_t *keys, uint32_t *values, int n) {
    evaluate<lanes::Four, Color>(lin, keys, values, n);
}

bool four_lanes_run() {
    static const bool avx2 = lanes::have_avx2_fma();
    return avx2;
}
#endif

// The evaluation on `width` lanes (the widest this processor runs for Width::kWidest).
Evaluate evaluation(bool color, Width width) {
#if VIREO_LANES_X86
    if (width == Width::kWidest) width = four_lanes_run() ? Width::kFour : Width::kTwo;
    if (width == Width::kFour) return color ? evaluate_four<true> : evaluate_four<false>;
    if (width == Width::kTwo) return color ? evaluate_two<true> : evaluate_two<false>;
#endif
    return color ? evaluate_one<true> : evaluate_one<false>;
}

template <bool Color> inline void put(uint8_t *o, uint32_t value) {
    o[0] = uint8_t(value);
    if constexpr (Color) {
        o[1] = uint8_t(value >> 8);
        o[2] = uint8_t(value >> 16);
    }
}

// Puts `value` into the n pixels from `o`; long runs (flat areas) are copied in wide blocks.
template <bool Color> inline void put_run(uint8_t *o, ptrdiff_t n, uint32_t value) {
    constexpr ptrdiff_t kBlock = 16;  // pixels a block
    if (n >= kBlock) {
        if constexpr (!Color) {
            std::memset(o, uint8_t(value), size_t(n));
            return;
        } else {
            uint8_t block[3 * kBlock];
            for (ptrdiff_t i = 0; i < kBlock; ++i) put<true>(block + 3 * i, value);
            for (; n >= kBlock; n -= kBlock, o += sizeof block) std::memcpy(o, block, sizeof block);
        }
    }
    for (; n > 0; --n, o += Color ? 3 : 1) put<Color>(o, value);
}

// The colour key of the pixel at `p`. With `Word`, the pixel's channels are adjacent (blue
// first) and the four bytes from `p` lie inside the image (another pixel of the row follows
// three or more bytes later); on a little-endian machine they are read as one word.
template <bool Word> inline uint32_t key_at(const uint8_t *p, ptrdiff_t channel_stride) {
    if constexpr (Word && std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        return word & 0xFFFFFFu;
    } else {
        return colour_key(p[0], p[channel_stride], p[2 * channel_stride]);
    }
}

// Colours this thread met lately: a direct-mapped table of (key, packed value), 8 KiB.
class Recent {
  public:
    Recent() { entries_.fill(~uint64_t(0)); }
    bool find(uint32_t key, uint32_t &value) const {
        const uint64_t e = entries_[slot(key)];
        value = uint32_t(e);
        return uint32_t(e >> 32) == key;
    }
    void add(uint32_t key, uint32_t value) { entries_[slot(key)] = uint64_t(key) << 32 | value; }

  private:
    static constexpr int kBits = 10;
    static size_t slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kBits); }
    std::array<uint64_t, size_t(1) << kBits> entries_;
};

// How the pixels of a row lie: channels adjacent and pixels 3 or 4 bytes apart, channels
// adjacent and pixels further apart, or any strides.
enum class Layout { kPacked3, kPacked4, kAdjacent, kAny };

// Converts rows of an image, one thread's rows after another, run by run (a run: pixels of one
// colour side by side). A run of a colour met lately takes the value found then; runs of other
// colours wait in a batch, evaluated when the batch is full or the row ends.
// Where most pixels of a row need evaluating anyway (photos, noise), the next rows evaluate all
// their pixels for a while, in segments of up to kSegment pixels whose keys are read first.
template <bool Color> class RowConverter {
  public:
    RowConverter(const Decoding &lin, Width width, std::vector<uint32_t> &undecided_keys)
        : lin_(lin), evaluate_(evaluation(Color, width)), undecided_keys_(undecided_keys) {}

    // Converts the row at `p` (`cols` pixels `cs` bytes apart, channels `ch` bytes apart) into the
    // packed output row at `o`; whether a pixel of it has an undecided colour.
    template <Layout layout>
    bool convert(const uint8_t *p, ptrdiff_t cols, ptrdiff_t cs, ptrdiff_t ch, uint8_t *o) {
        if constexpr (layout == Layout::kPacked3) cs = 3;
        if constexpr (layout == Layout::kPacked4) cs = 4;
        row_undecided_ = false;
        if (rows_evaluating_all_ > 0) {
            --rows_evaluating_all_;
            for (ptrdiff_t x0 = 0; x0 < cols; x0 += kSegment) {
                const int n = int(std::min<ptrdiff_t>(kSegment, cols - x0));
                read_keys<layout>(p + x0 * cs, n, cs, ch, x0 + n == cols);
                for (int i = 0; i < n; i += kBatch) evaluate_(lin_, keys_ + i, values_ + i, std::min(kBatch, n - i));
                write(o + x0 * kOut, n);
            }
        } else {
            added_ = 0;
            convert_by_runs<layout>(p, cols, cs, ch, o);
            if (added_ * 2 > cols) rows_evaluating_all_ = kRowsEvaluatingAll;
        }
        return row_undecided_;
    }

  private:
    static constexpr ptrdiff_t kOut = Color ? 3 : 1;    // output bytes a pixel
    static constexpr int kSegment = 2048;
    static constexpr int kRowsEvaluatingAll = 15;

    template <Layout layout> void convert_by_runs(const uint8_t *p, ptrdiff_t cols, ptrdiff_t cs, ptrdiff_t ch, uint8_t *o) {
        ptrdiff_t x = 0;
        // Pixels [x, end) run by run, their keys read by `key_of`; with `Wide`, a long run is
        // followed four pixels at a time.
        auto runs = [&](ptrdiff_t end, auto key_of, auto wide) {
            while (x < end) {
                const uint32_t key = key_of(x);
                uint32_t value;
                const ptrdiff_t start = x++;
                if constexpr (decltype(wide)::value) {
                    while (x < end && x - start < 4 && key_of(x) == key) ++x;
                    if (x - start == 4) x = same_four_from<layout>(p, x, end, key);
                }
                while (x < end && key_of(x) == key) ++x;
                if (recent_.find(key, value)) {
                    if (value & kUndecidedBit) note_undecided(key);
                    put_run<Color>(o + start * kOut, x - start, value);
                } else {
                    wait(key, o + start * kOut, x - start);
                }
            }
        };
        auto bytes = [&](ptrdiff_t i) { return key_at<false>(p + i * cs, ch); };
        if constexpr (layout != Layout::kAny) {
            // A word from the last pixel of a row may end past the image: that one is read byte by byte.
            constexpr bool wide = layout == Layout::kPacked3 || layout == Layout::kPacked4;
            runs(cols - 1, [&](ptrdiff_t i) { return key_at<true>(p + i * cs, 1); }, std::bool_constant<wide>());
        }
        runs(cols, bytes, std::false_type());
        if (waiting_) settle();
    }

    // The first pixel in [x, end), in steps of four, from which the next four pixels are not all
    // of colour `key` (or fewer than four are left); the pixels lie 3 (or 4) bytes apart with
    // adjacent channels, and only whole pixels before `end` are read.
    template <Layout layout> static ptrdiff_t same_four_from(const uint8_t *p, ptrdiff_t x, ptrdiff_t end, uint32_t key) {
        constexpr ptrdiff_t size = layout == Layout::kPacked3 ? 3 : 4;
        uint8_t four[16] = {};
        for (int i = 0; i < 4; ++i) std::memcpy(four + size * i, &key, 3);  // little-endian: blue first
        uint64_t first, second;
        std::memcpy(&first, four, 8);
        std::memcpy(&second, four + 8, 8);
        // The bytes that count: all twelve of four 3-byte pixels, three of each 4-byte pixel.
        constexpr uint64_t kFirst = size == 3 ? ~uint64_t(0) : 0x00FFFFFF00FFFFFFull;
        constexpr uint64_t kSecond = size == 3 ? 0xFFFFFFFFull : 0x00FFFFFF00FFFFFFull;
        for (; x + 4 <= end; x += 4) {
            uint64_t a, b = 0;
            std::memcpy(&a, p + x * size, 8);
            std::memcpy(&b, p + x * size + 8, size == 3 ? 4 : 8);
            if (((a ^ first) & kFirst) | ((b ^ second) & kSecond)) break;
        }
        return x;
    }

    // Puts a run of `run` pixels of a colour not met lately, the first at output pixel `px`, into
    // the batch. Kept out of the pixel loops, which then hold their few values in registers.
    VIREO_NOINLINE void wait(uint32_t key, uint8_t *px, ptrdiff_t run) {
        ++added_;
        if (waiting_ == kBatch) settle();
        batch_keys_[waiting_] = key;
        batch_out_[waiting_] = px;
        batch_run_[waiting_] = run;
        ++waiting_;
    }

    // Evaluates the waiting colours and writes their runs.
    void settle() {
        evaluate_(lin_, batch_keys_, batch_values_, waiting_);
        for (int k = 0; k < waiting_; ++k) {
            const uint32_t value = batch_values_[k];
            put_run<Color>(batch_out_[k], batch_run_[k], value);
            recent_.add(batch_keys_[k], value);
            if (value & kUndecidedBit) note_undecided(batch_keys_[k]);
        }
        waiting_ = 0;
    }

    // The keys of the n pixels from `p`; `row_end`: the last of them ends the row.
    template <Layout layout> void read_keys(const uint8_t *p, int n, ptrdiff_t cs, ptrdiff_t ch, bool row_end) {
        int i = 0;
        if constexpr (layout != Layout::kAny)
            for (const int words = row_end ? n - 1 : n; i < words; ++i) keys_[i] = key_at<true>(p + i * cs, 1);
        for (; i < n; ++i) keys_[i] = key_at<false>(p + i * cs, ch);
    }

    // Writes the evaluated values of the n pixels to the output from `o`.
    void write(uint8_t *o, int n) {
        for (int i = 0; i < n; ++i) {
            put<Color>(o + i * kOut, values_[i]);
            if (values_[i] & kUndecidedBit) note_undecided(keys_[i]);
        }
    }

    VIREO_NOINLINE void note_undecided(uint32_t key) {
        row_undecided_ = true;
        if (std::find(undecided_keys_.begin(), undecided_keys_.end(), key) == undecided_keys_.end())
            undecided_keys_.push_back(key);
    }

    const Decoding &lin_;
    const Evaluate evaluate_;
    std::vector<uint32_t> &undecided_keys_;
    Recent recent_;
    uint32_t batch_keys_[kBatch] = {}, batch_values_[kBatch] = {};
    uint8_t *batch_out_[kBatch] = {};
    ptrdiff_t batch_run_[kBatch] = {};
    int waiting_ = 0;
    ptrdiff_t added_ = 0;
    // The evaluation reads and writes whole batches: the segment's arrays have room for one more.
    uint32_t keys_[kSegment + kBatch] = {}, values_[kSegment + kBatch] = {};
    bool row_undecided_ = false;
    int rows_evaluating_all_ = 0;
};

template <bool Color, Layout layout>
void convert_rows(const Pixels &in, const PixelsOut &out, const Decoding &lin, Width width, ptrdiff_t y0,
                  ptrdiff_t y1, std::vector<uint32_t> &undecided_keys, uint8_t *undecided_rows) {
    auto converter = std::make_unique<RowConverter<Color>>(lin, width, undecided_keys);
    for (ptrdiff_t y = y0; y < y1; ++y)
        undecided_rows[y] = converter->template convert<layout>(in.row(y), in.cols, in.col_stride,
                                                                in.channel_stride, out.row(y));
}

template <bool Color>
void convert_rows_any(const Pixels &in, const PixelsOut &out, const Decoding &lin, Width width, ptrdiff_t y0,
                      ptrdiff_t y1, std::vector<uint32_t> &undecided_keys, uint8_t *undecided_rows) {
    const bool adjacent = in.channel_stride == 1 && in.col_stride >= 3;
    auto rows = [&](auto layout) {
        convert_rows<Color, decltype(layout)::value>(in, out, lin, width, y0, y1, undecided_keys, undecided_rows);
    };
    if (adjacent && in.col_stride == 3)
        rows(std::integral_constant<Layout, Layout::kPacked3>());
    else if (adjacent && in.col_stride == 4)
        rows(std::integral_constant<Layout, Layout::kPacked4>());
    else if (adjacent)
        rows(std::integral_constant<Layout, Layout::kAdjacent>());
    else
        rows(std::integral_constant<Layout, Layout::kAny>());
}

// Runs `fn(y0, y1, slot)` over the rows of `rows` on the worker threads, each chunk with a slot
// of its own in [0, worker_count()).
template <typename Fn> void over_rows(ptrdiff_t rows, ptrdiff_t cols, Fn &&fn) {
    std::atomic<unsigned> next_slot{0};
    parallel_for(rows, rows_per_worker(cols, ptrdiff_t(1) << 17),
                 [&](ptrdiff_t y0, ptrdiff_t y1) { fn(y0, y1, next_slot.fetch_add(1)); });
}

}  // namespace

bool width_runs(Width width) {
#if VIREO_LANES_X86
    return width != Width::kFour || four_lanes_run();
#else
    return width == Width::kWidest || width == Width::kOne;
#endif
}

Undecided convert(const Pixels &in, const PixelsOut &out, bool color, const Decoding &decoding, Width width) {
    Undecided result;
    if (in.rows <= 0 || in.cols <= 0) return result;
    result.rows.assign(size_t(in.rows), 0);
    std::vector<std::vector<uint32_t>> keys(worker_count());
    uint8_t *rows = result.rows.data();
    over_rows(in.rows, in.cols, [&](ptrdiff_t y0, ptrdiff_t y1, unsigned slot) {
        auto &mine = keys[slot];
        if (color)
            convert_rows_any<true>(in, out, decoding, width, y0, y1, mine, rows);
        else
            convert_rows_any<false>(in, out, decoding, width, y0, y1, mine, rows);
    });
    for (auto &k : keys) result.keys.insert(result.keys.end(), k.begin(), k.end());
    std::sort(result.keys.begin(), result.keys.end());
    result.keys.erase(std::unique(result.keys.begin(), result.keys.end()), result.keys.end());
    return result;
}

void patch(const Pixels &in, const PixelsOut &out, bool color, const Undecided &undecided,
           const std::vector<uint32_t> &values) {
    if (undecided.keys.empty()) return;
    const ptrdiff_t cols = in.cols, cs = in.col_stride, ch = in.channel_stride;
    const ptrdiff_t ocs = out.col_stride;
    over_rows(in.rows, in.cols, [&](ptrdiff_t y0, ptrdiff_t y1, unsigned) {
        for (ptrdiff_t y = y0; y < y1; ++y) {
            if (!undecided.rows[y]) continue;
            const uint8_t *row = in.row(y);
            uint8_t *orow = out.row(y);
            for (ptrdiff_t x = 0; x < cols; ++x) {
                const uint32_t key = key_at<false>(row + x * cs, ch);
                auto it = std::lower_bound(undecided.keys.begin(), undecided.keys.end(), key);
                if (it == undecided.keys.end() || *it != key) continue;
                const uint32_t value = values[size_t(it - undecided.keys.begin())];
                if (color)
                    put<true>(orow + x * ocs, value);
                else
                    put<false>(orow + x * ocs, value);
            }
        }
    });
}

bool channels_constant(const Pixels &image, ptrdiff_t channels) {
    if (image.rows <= 0 || image.cols <= 0) return false;
    const uint8_t *first = image.data;
    for (ptrdiff_t y = 0; y < image.rows; ++y) {
        const uint8_t *p = image.row(y);
        for (ptrdiff_t x = 0; x < image.cols; ++x, p += image.col_stride)
            for (ptrdiff_t c = 0; c < channels; ++c)
                if (p[c * image.channel_stride] != first[c * image.channel_stride]) return false;
    }
    return true;
}

}  // namespace vireo::pattern_finder::match_modes
