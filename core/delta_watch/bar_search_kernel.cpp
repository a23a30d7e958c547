// The scans of the bar search over plain views.
//
// The candidates are sorted by a radix sort on their score bits (no sort at all when they share
// one score, as every position of a flat slice does). A decided candidate suppresses every
// candidate whose whole-template box overlaps its own, that is every position less than a
// template width and height away: each decision marks that box in a bitmap over the response
// map, and a candidate is skipped when its bit is set. Which candidates are decided does not
// depend on the verdicts, so the tests of the decided candidates run afterwards, in parallel.
#include "bar_search_kernel.hpp"
#include "npsum.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vireo::delta_watch::bar_search {

namespace {

inline double norm3(double d0, double d1, double d2) { return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2); }

// ---- candidates ------------------------------------------------------------------------------

// A candidate: the position's row-major index in the response map and an ascending key that
// sorts higher scores first.
struct Candidate {
    uint32_t key;
    uint32_t index;
};

inline uint32_t descending_key(float score) {
    uint32_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    const uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    return ~ascending;
}

// Stable LSD radix sort by key, 8 bits a pass, skipping the digits in which no two keys differ
// (`varying` has the bits that differ somewhere).
void radix_sort(std::vector<Candidate> &items, uint32_t varying) {
    std::vector<Candidate> tmp;
    for (int shift = 0; shift < 32; shift += 8) {
        if (((varying >> shift) & 0xFF) == 0) continue;
        std::array<size_t, 256> start{};
        for (const Candidate &c : items) ++start[(c.key >> shift) & 0xFF];
        size_t pos = 0;
        for (size_t &k : start) {
            const size_t n = k;
            k = pos;
            pos += n;
        }
        tmp.resize(items.size());
        for (const Candidate &c : items) tmp[start[(c.key >> shift) & 0xFF]++] = c;
        items.swap(tmp);
    }
}

// The positions of the response map that a decision has suppressed, one bit each.
class Suppressed {
  public:
    Suppressed(ptrdiff_t rows, ptrdiff_t cols) : words_((cols + 63) / 64), bits_(size_t(rows * words_), 0) {}

    bool test(ptrdiff_t y, ptrdiff_t x) const { return (row(y)[x >> 6] >> (x & 63)) & 1; }

    // Sets columns [x0, x1) of row y.
    void set(ptrdiff_t y, ptrdiff_t x0, ptrdiff_t x1) {
        uint64_t *r = row(y);
        for (ptrdiff_t x = x0; x < x1;) {
            const ptrdiff_t wi = x >> 6, lo = x & 63, hi = std::min<ptrdiff_t>(64, lo + (x1 - x));
            const uint64_t mask = (hi == 64 ? ~uint64_t(0) : ((uint64_t(1) << hi) - 1)) & (~uint64_t(0) << lo);
            r[wi] |= mask;
            x += hi - lo;
        }
    }

    // The last column at or before x in row y that is not set, or -1.
    ptrdiff_t last_clear(ptrdiff_t y, ptrdiff_t x) const {
        const uint64_t *r = row(y);
        while (x >= 0) {
            const ptrdiff_t wi = x >> 6, bit = x & 63;
            uint64_t free = ~r[wi] & (bit == 63 ? ~uint64_t(0) : ((uint64_t(1) << (bit + 1)) - 1));
            if (free) return (wi << 6) + 63 - std::countl_zero(free);
            x = (wi << 6) - 1;
        }
        return -1;
    }

  private:
    ptrdiff_t words_;
    std::vector<uint64_t> bits_;
    uint64_t *row(ptrdiff_t y) { return bits_.data() + y * words_; }
    const uint64_t *row(ptrdiff_t y) const { return bits_.data() + y * words_; }
};

// ---- the tests of one decided candidate ------------------------------------------------------

struct Scratch {
    std::vector<double> brightness;  // one row of the window
    std::vector<uint64_t> columns;   // blue, green, red sums of each column of the window
};

// (b + g + r) / 3.0 for every sum of three 8-bit values.
const std::array<double, 766> &thirds() {
    static const std::array<double, 766> table = [] {
        std::array<double, 766> t{};
        for (int i = 0; i < 766; ++i) t[size_t(i)] = double(i) / 3.0;
        return t;
    }();
    return table;
}

// The three tests of one decided candidate, from one pass over its window.
void decide(const Pixels &f, const Window &cx, Decision &d, Scratch &scratch) {
    const ptrdiff_t cs = f.col_stride, ch = f.channel_stride;
    const ptrdiff_t h = ptrdiff_t(cx.height);
    const ptrdiff_t w = ptrdiff_t(std::min<long long>(cx.match_w, f.cols - d.x));
    const ptrdiff_t x0 = ptrdiff_t(d.x), y0 = ptrdiff_t(d.y);
    const auto &third = thirds();

    std::vector<double> &br = scratch.brightness;
    std::vector<uint64_t> &col = scratch.columns;
    br.resize(size_t(w));
    col.assign(size_t(3 * w), 0);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (ptrdiff_t r = 0; r < h; ++r) {
        const uint8_t *p = f.at(y0 + r, x0);
        uint64_t *cl = col.data();
        for (ptrdiff_t c = 0; c < w; ++c, p += cs, cl += 3) {
            const int b = p[0], g = p[ch], rr = p[2 * ch];
            cl[0] += b;
            cl[1] += g;
            cl[2] += rr;
            br[size_t(c)] = third[size_t(b + g + rr)];
        }
        const double mean = npsum::pairwise(br.data(), w) / double(w);
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
    }

    // Colour: mean blue, green and red of the window against the slice's.
    uint64_t sums[3] = {0, 0, 0};
    for (ptrdiff_t c = 0; c < w; ++c)
        for (int k = 0; k < 3; ++k) sums[k] += col[size_t(3 * c + k)];
    const double n = double(h * w);
    d.color_dist = norm3(double(sums[0]) / n - cx.tpl_mean[0], double(sums[1]) / n - cx.tpl_mean[1],
                         double(sums[2]) / n - cx.tpl_mean[2]);
    if (d.color_dist > kMaxColorDist) {
        d.verdict = Verdict::Color;
        return;
    }

    // Vertical: range of the rows' mean pixel brightness.
    d.ptp = hi - lo;
    if (d.ptp > kMaxVerticalRange) {
        d.verdict = Verdict::Vertical;
        return;
    }

    // Left edge: largest colour jump between neighbouring column means in the edge window.
    const long long jumps = w - 1;
    long long first = 0, last = jumps;
    if (cx.expected_edge > 0) {
        first = std::max(0LL, cx.expected_edge - 3);
        last = std::min({cx.expected_edge + 4, cx.match_w - 1, jumps});
    }
    // An edge window without a pair of neighbouring columns has no jump: no left edge.
    double best = 0.0;
    const double hd = double(h);
    for (long long c = first; c < last; ++c) {
        const uint64_t *a = &col[size_t(3 * c)];
        const double j = norm3(double(a[3]) / hd - double(a[0]) / hd, double(a[4]) / hd - double(a[1]) / hd,
                               double(a[5]) / hd - double(a[2]) / hd);
        if (j > best) best = j;
    }
    d.max_jump = best;
    d.verdict = d.max_jump < kMinEdgeJump ? Verdict::Edge : Verdict::Accepted;
}

}  // namespace

Candidates find_candidates(const FloatMap &map, float threshold) {
    Candidates found;
    found.best = -std::numeric_limits<float>::infinity();
    for (ptrdiff_t y = 0; y < map.rows; ++y)
        for (ptrdiff_t x = 0; x < map.cols; ++x) {
            const float v = *map.at(y, x);
            if (v >= threshold) {
                const uint32_t key = descending_key(v);
                ++found.count;
                found.best = std::max(found.best, v);
                found.and_bits &= key;
                found.or_bits |= key;
            }
        }
    return found;
}

std::vector<Decision> order_decisions(const FloatMap &map, float threshold, const Candidates &found,
                                      ptrdiff_t box_w, ptrdiff_t box_h) {
    std::vector<Decision> decisions;
    const ptrdiff_t mh = map.rows, mw = map.cols;
    if (found.count == 0 || mh <= 0 || mw <= 0) return decisions;
    if (double(mh) * double(mw) >= double(UINT32_MAX)) throw std::invalid_argument("the response map is too large");

    // Each decision marks its box of suppressed positions in a bitmap over the response map.
    Suppressed used(mh, mw);
    auto offer = [&](ptrdiff_t y, ptrdiff_t x, float score) {
        const ptrdiff_t x0 = std::max<ptrdiff_t>(0, x - box_w + 1), x1 = std::min<ptrdiff_t>(mw, x + box_w);
        for (ptrdiff_t r = std::max<ptrdiff_t>(0, y - box_h + 1); r < std::min<ptrdiff_t>(mh, y + box_h); ++r)
            used.set(r, x0, x1);
        Decision d;
        d.x = x;
        d.y = y;
        d.score = score;
        decisions.push_back(d);
    };
    if (found.and_bits == found.or_bits) {
        // One score for all (a flat slice): the order is the reverse row-major order.
        for (ptrdiff_t y = mh - 1; y >= 0; --y)
            for (ptrdiff_t x = used.last_clear(y, mw - 1); x >= 0; x = used.last_clear(y, x - 1)) {
                const float v = *map.at(y, x);
                if (v >= threshold) offer(y, x, v);
            }
        return decisions;
    }
    // Collected in reverse row-major order, which the stable sort keeps among equal scores.
    std::vector<Candidate> cands;
    cands.reserve(found.count);
    for (ptrdiff_t y = mh - 1; y >= 0; --y)
        for (ptrdiff_t x = mw - 1; x >= 0; --x) {
            const float v = *map.at(y, x);
            if (v >= threshold) cands.push_back({descending_key(v), uint32_t(y * mw + x)});
        }
    radix_sort(cands, found.and_bits ^ found.or_bits);
    for (const Candidate &c : cands) {
        const ptrdiff_t y = ptrdiff_t(c.index) / mw, x = ptrdiff_t(c.index) % mw;
        if (!used.test(y, x)) offer(y, x, *map.at(y, x));
    }
    return decisions;
}

void test_decisions(const Pixels &frame, const Window &window, std::vector<Decision> &decisions) {
    for (const Decision &d : decisions)
        if (d.x < 0 || d.y < 0 || d.x >= frame.cols || d.y + window.height > frame.rows || window.height <= 0 ||
            window.match_w <= 0 || frame.channels < 3)
            throw std::invalid_argument("a decision's window lies outside the frame");
    const double area = double(window.height) * double(std::min<long long>(window.match_w, frame.cols));
    const ptrdiff_t per = ptrdiff_t(std::max(1.0, double(1 << 16) / std::max(1.0, area)));
    parallel_for(ptrdiff_t(decisions.size()), per, [&](ptrdiff_t b, ptrdiff_t e) {
        Scratch scratch;
        for (ptrdiff_t i = b; i < e; ++i) decide(frame, window, decisions[size_t(i)], scratch);
    });
}

std::array<double, 3> channel_means(const Pixels &image) {
    uint64_t sums[3] = {0, 0, 0};
    for (ptrdiff_t r = 0; r < image.rows; ++r) {
        const uint8_t *p = image.row(r);
        for (ptrdiff_t c = 0; c < image.cols; ++c, p += image.col_stride)
            for (int k = 0; k < 3; ++k) sums[k] += p[k * image.channel_stride];
    }
    const double n = double(image.rows * image.cols);
    return {double(sums[0]) / n, double(sums[1]) / n, double(sums[2]) / n};
}

double brightness_std(const Pixels &image) {
    const ptrdiff_t n = image.rows * image.cols;
    std::vector<double> p(static_cast<size_t>(n));
    const ptrdiff_t cs = image.col_stride, ch = image.channel_stride;
    for (ptrdiff_t r = 0, k = 0; r < image.rows; ++r) {
        const uint8_t *q = image.row(r);
        for (ptrdiff_t c = 0; c < image.cols; ++c, q += cs, ++k) p[k] = double(int(q[0]) + int(q[ch]) + int(q[2 * ch])) / 3.0;
    }
    const double mean = npsum::pairwise(p.data(), n) / double(n);
    for (double &x : p) x = (x - mean) * (x - mean);
    return std::sqrt(npsum::pairwise(p.data(), n) / double(n));
}

}  // namespace vireo::delta_watch::bar_search
