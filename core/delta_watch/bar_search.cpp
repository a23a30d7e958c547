// Bar search: the expected left edge of a template slice, one verified search pass with one
// slice width (`_run_single_strategy`), and the search over the three slice widths with its
// preview (`find_similar_bars`).
//
// The response map comes from the library; everything after it is native and runs without the
// GIL. The candidates are sorted by a radix sort on their score bits (no sort at all when they
// share one score, as every position of a flat slice does). A decided candidate suppresses
// every candidate whose whole-template box overlaps its own, that is every position less than a
// template width and height away: each decision marks that box in a bitmap over the response
// map, and a candidate is skipped when its bit is set. Which candidates are decided does not
// depend on the verdicts, so the tests of the decided candidates run afterwards, in parallel.
//
// The test values follow NumPy's float64 evaluation of the means: integer sums divided by the
// count, the pixel brightness (b + g + r) / 3 summed pairwise along a row the way NumPy's
// reduction sums a contiguous axis, and Euclidean lengths of 3-vectors summed in order.
#include "bar_search.hpp"
#include "arrays.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace vireo::delta_watch {

namespace bar_search {

std::pair<long long, long long> shape2(nb::handle obj) {
    nb::object head = nb::getattr(obj, "shape")[nb::slice(nb::none(), nb::int_(2), nb::none())];
    const std::vector<nb::object> hw = unpack(head, 2);
    auto value = [](const nb::object &v) {
        long long r = PyLong_AsLongLong(v.ptr());
        if (r == -1 && PyErr_Occurred()) throw_error_already_set();
        return r;
    };
    return {value(hw[0]), value(hw[1])};
}

namespace {

// ---- small helpers ---------------------------------------------------------------------------

// All rows and columns 0 to match_w - 1 (none for a match_w below 1), as a view.
nb::object column_slice(nb::handle tpl, long long match_w) {
    nb::object stop = steal_or_throw(PyLong_FromLongLong(std::max(match_w, 0LL)));
    nb::object cols = steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
    nb::object rows = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    return tpl[nb::make_tuple(rows, cols)];
}

// A double rounded to the nearest float, as NumPy converts it (overflow to infinity).
float to_f32(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    const double limit = double(FLT_MAX) + std::ldexp(1.0, 103);  // half an ulp above FLT_MAX
    if (v >= limit) return std::numeric_limits<float>::infinity();
    if (v <= -limit) return -std::numeric_limits<float>::infinity();
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

// NumPy's pairwise sum of a contiguous float64 run (the order of its add reduction).
double pairwise_sum(const double *a, ptrdiff_t n) {
    if (n <= npsum::kBlock) return npsum::leaf<false>(a, n);
    ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

inline double norm3(double d0, double d1, double d2) { return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2); }

bool is_bgr8(const ImageView &v) { return v.ok() && v.ndim() == 3 && v.channels() == 3; }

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

// ---- the tests of one decided candidate ------------------------------------------------------

struct Context {
    const ImageView *frame;
    long long fw, full_h, match_w, expected_edge;
    double tpl_avg[3];
};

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
void decide(const Context &cx, Decision &d, Scratch &scratch) {
    const ImageView &f = *cx.frame;
    const ptrdiff_t cs = f.col_stride(), ch = f.channel_stride();
    const ptrdiff_t h = ptrdiff_t(cx.full_h);
    const ptrdiff_t w = ptrdiff_t(std::min<long long>(cx.match_w, cx.fw - d.x));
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
        const double mean = pairwise_sum(br.data(), w) / double(w);
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
    }

    // Colour: mean blue, green and red of the window against the slice's.
    uint64_t sums[3] = {0, 0, 0};
    for (ptrdiff_t c = 0; c < w; ++c)
        for (int k = 0; k < 3; ++k) sums[k] += col[size_t(3 * c + k)];
    const double n = double(h * w);
    d.color_dist = norm3(double(sums[0]) / n - cx.tpl_avg[0], double(sums[1]) / n - cx.tpl_avg[1],
                         double(sums[2]) / n - cx.tpl_avg[2]);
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

// Population deviation of the pixel brightness of a BGR image, as NumPy's std evaluates it.
double brightness_std(const ImageView &v) {
    const ptrdiff_t n = v.rows() * v.cols();
    std::vector<double> p(static_cast<size_t>(n));
    const ptrdiff_t cs = v.col_stride(), ch = v.channel_stride();
    for (ptrdiff_t r = 0, k = 0; r < v.rows(); ++r) {
        const uint8_t *q = v.row(r);
        for (ptrdiff_t c = 0; c < v.cols(); ++c, q += cs, ++k) p[k] = double(int(q[0]) + int(q[ch]) + int(q[2 * ch])) / 3.0;
    }
    const double mean = pairwise_sum(p.data(), n) / double(n);
    for (double &x : p) x = (x - mean) * (x - mean);
    return std::sqrt(pairwise_sum(p.data(), n) / double(n));
}

}  // namespace

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        const char spec[] = {'.', char('0' + decimals), 'f', 0};
        return format(nb::float_(value), spec).c_str();
    }
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

long long detect_expected_edge(nb::handle match_tpl, long long match_w) {
    nb::object cv2 = globals.get("cv2");
    nb::object gray = nb::getattr(cv2, "cvtColor")(match_tpl, nb::getattr(cv2, "COLOR_BGR2GRAY"));
    double rise = 0.0;
    long long index = 0;
    ImageView g = ImageView::of(gray);
    if (g.ok() && g.ndim() == 2) {
        const ptrdiff_t rows = g.rows(), cols = g.cols();
        if (cols < 2) return 0;
        std::vector<uint64_t> sums(size_t(cols), 0);
        for (ptrdiff_t r = 0; r < rows; ++r) {
            const uint8_t *p = g.row(r);
            for (ptrdiff_t c = 0; c < cols; ++c, p += g.col_stride()) sums[c] += *p;
        }
        for (ptrdiff_t i = 0; i + 1 < cols; ++i) {
            const double d = double(sums[i + 1]) / double(rows) - double(sums[i]) / double(rows);
            if (i == 0 || d > rise) {
                rise = d;
                index = i;
            }
        }
    } else {
        // Not an 8-bit image: the same steps in NumPy.
        nb::object np = globals.get("np");
        nb::object means = nb::getattr(np, "mean")(gray, nb::arg("axis") = 0, nb::arg("dtype") = nb::getattr(np, "float64"));
        if (nb::len(means) < 2) return 0;
        nb::object rises = nb::getattr(np, "diff")(means);
        nb::object at = nb::getattr(np, "argmax")(rises);
        index = nb::cast<long long>(nb::int_(at));
        rise = nb::cast<double>(nb::float_(rises[at]));
    }
    const long long edge = index + 1;
    if (edge >= match_w || rise < kMinEdgeRise) return 0;
    return edge;
}

size_t Search::accepted() const {
    return size_t(std::count_if(decisions.begin(), decisions.end(),
                                [](const Decision &d) { return d.verdict == Verdict::Accepted; }));
}

nb::list Search::matches() const {
    nb::list out;
    for (const Decision &d : decisions)
        if (d.verdict == Verdict::Accepted) out.append(nb::make_tuple(d.x, d.y, full_w, full_h));
    return out;
}

Search search(nb::handle tpl, nb::handle frame, long long match_w, double threshold, bool with_tpl_std) {
    Search s;
    const auto [full_h, full_w] = shape2(tpl);
    const auto [fh, fw] = shape2(frame);
    s.full_w = full_w;
    s.full_h = full_h;
    if (fh < full_h || fw < full_w) return s;
    s.searched = true;

    nb::object match_tpl = column_slice(tpl, match_w);
    s.expected_edge = detect_expected_edge(match_tpl, match_w);
    nb::object cv2 = globals.get("cv2");
    nb::object response = nb::getattr(cv2, "matchTemplate")(frame, match_tpl, nb::getattr(cv2, "TM_CCOEFF_NORMED"));
    const FloatView map = FloatView::of(response);
    if (!map.ok() || map.type() != FloatView::Type::F32)
        raise(PyExc_RuntimeError, "the response map is not a 2-D float32 array");
    const ptrdiff_t mh = map.rows(), mw = map.cols();
    if (double(mh) * double(mw) >= double(UINT32_MAX)) raise(PyExc_ValueError, "the frame is too large for the bar search");

    // Candidates: counted, with their best score and the key bits they all share. (One thread:
    // the scan is short, and the library's own workers are still spinning right after the map.)
    const float thr = to_f32(threshold);
    size_t count = 0;
    float best = -std::numeric_limits<float>::infinity();
    uint32_t bits_and = 0xFFFFFFFFu, bits_or = 0;
    {
        nb::gil_scoped_release release;
        for (ptrdiff_t y = 0; y < mh; ++y)
            for (ptrdiff_t x = 0; x < mw; ++x) {
                const float v = map.at<float>(y, x);
                if (v >= thr) {
                    const uint32_t key = descending_key(v);
                    ++count;
                    best = std::max(best, v);
                    bits_and &= key;
                    bits_or |= key;
                }
            }
    }
    s.candidates = count;
    s.best = best;
    if (count == 0) return s;

    ImageView fv = ImageView::of(frame), tv = ImageView::of(match_tpl);
    if (!is_bgr8(fv) || !is_bgr8(tv))
        raise(PyExc_ValueError, "the bar search needs a template and a frame that are 8-bit images with three channels");

    Context cx{&fv, fw, full_h, match_w, s.expected_edge, {0.0, 0.0, 0.0}};
    {
        nb::gil_scoped_release release;
        uint64_t sums[3] = {0, 0, 0};
        for (ptrdiff_t r = 0; r < tv.rows(); ++r) {
            const uint8_t *p = tv.row(r);
            for (ptrdiff_t c = 0; c < tv.cols(); ++c, p += tv.col_stride())
                for (int k = 0; k < 3; ++k) sums[k] += p[k * tv.channel_stride()];
        }
        const double n = double(tv.rows() * tv.cols());
        for (int k = 0; k < 3; ++k) cx.tpl_avg[k] = double(sums[k]) / n;

        // Decisions, best first: a candidate is decided unless an earlier decision suppressed it.
        // Each decision marks its box of suppressed positions in a bitmap over the response map.
        const ptrdiff_t bw = ptrdiff_t(full_w), bh = ptrdiff_t(full_h);
        Suppressed used(mh, mw);
        auto offer = [&](ptrdiff_t y, ptrdiff_t x) {
            const ptrdiff_t x0 = std::max<ptrdiff_t>(0, x - bw + 1), x1 = std::min<ptrdiff_t>(mw, x + bw);
            for (ptrdiff_t r = std::max<ptrdiff_t>(0, y - bh + 1); r < std::min<ptrdiff_t>(mh, y + bh); ++r)
                used.set(r, x0, x1);
            Decision d;
            d.x = x;
            d.y = y;
            d.score = map.at<float>(y, x);
            s.decisions.push_back(d);
        };
        if (bits_and == bits_or) {
            // One score for all (a flat slice): the order is the reverse row-major order.
            for (ptrdiff_t y = mh - 1; y >= 0; --y)
                for (ptrdiff_t x = used.last_clear(y, mw - 1); x >= 0; x = used.last_clear(y, x - 1))
                    if (map.at<float>(y, x) >= thr) offer(y, x);
        } else {
            // Collected in reverse row-major order, which the stable sort keeps among equal scores.
            std::vector<Candidate> cands;
            cands.reserve(count);
            for (ptrdiff_t y = mh - 1; y >= 0; --y)
                for (ptrdiff_t x = mw - 1; x >= 0; --x) {
                    const float v = map.at<float>(y, x);
                    if (v >= thr) cands.push_back({descending_key(v), uint32_t(y * mw + x)});
                }
            radix_sort(cands, bits_and ^ bits_or);
            for (const Candidate &c : cands) {
                const ptrdiff_t y = ptrdiff_t(c.index) / mw, x = ptrdiff_t(c.index) % mw;
                if (!used.test(y, x)) offer(y, x);
            }
        }

        const double window = double(full_h) * double(std::min(match_w, fw));
        const ptrdiff_t per = ptrdiff_t(std::max(1.0, double(1 << 16) / std::max(1.0, window)));
        parallel_for(ptrdiff_t(s.decisions.size()), per, [&](ptrdiff_t b, ptrdiff_t e) {
            Scratch scratch;
            for (ptrdiff_t i = b; i < e; ++i) decide(cx, s.decisions[size_t(i)], scratch);
        });

        if (with_tpl_std && s.accepted() > 0) s.tpl_row_std = brightness_std(tv);
    }
    return s;
}

}  // namespace bar_search

namespace {

using bar_search::Decision;
using bar_search::Verdict;

// match_w as a long long; values beyond its range are clamped (they all mean "past the edge").
long long clamped(nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// One finished line to the logger at debug level, then to the list when there is one.
void emit(nb::handle lines, nb::handle text) {
    log("debug", text);
    if (!lines.is_none() && PyList_Append(lines.ptr(), text.ptr()) != 0) throw_error_already_set();
}

nb::object text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *s = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    return steal_or_throw(s);
}

std::string f1(double v) { return bar_search::fixed(v, 1); }
std::string f3(double v) { return bar_search::fixed(v, 3); }

nb::object run_single_strategy(const args::Bound &a) {
    nb::handle name = a[3], lines = a[5];
    const double threshold = a.f64(4);
    bar_search::Search s = bar_search::search(a[0], a[1], clamped(a[2]), threshold, true);
    if (!s.searched) return nb::list();
    if (s.candidates == 0) {
        emit(lines, text("%U: no candidates reached threshold %s", name.ptr(), bar_search::fixed(threshold, 2).c_str()));
        return nb::list();
    }
    for (const Decision &d : s.decisions) {
        const std::string score = f3(d.score);
        switch (d.verdict) {
            case Verdict::Color:
                emit(lines, text("reject [color dist=%s > 100] (%lld,%lld) strategy=%U score=%s", f1(d.color_dist).c_str(),
                                 d.x, d.y, name.ptr(), score.c_str()));
                break;
            case Verdict::Vertical:
                emit(lines, text("reject [vert ptp=%s > 150] (%lld,%lld) strategy=%U score=%s", f1(d.ptp).c_str(), d.x, d.y,
                                 name.ptr(), score.c_str()));
                break;
            case Verdict::Edge:
                emit(lines, text("reject [no left edge] (%lld,%lld) strategy=%U max_jump=%s edge=%lld score=%s", d.x, d.y,
                                 name.ptr(), f1(d.max_jump).c_str(), s.expected_edge, score.c_str()));
                break;
            case Verdict::Accepted:
                emit(lines, text("match OK (%lld,%lld) strategy=%U score=%s color_dist=%s tpl_std=%s", d.x, d.y, name.ptr(),
                                 score.c_str(), f1(d.color_dist).c_str(), f1(s.tpl_row_std).c_str()));
                break;
        }
    }
    emit(lines, text("%U: candidates=%zu, passed=%zu, best=%s", name.ptr(), s.candidates, s.accepted(), f3(s.best).c_str()));
    return s.matches();
}

// The first `n` items of `m` as integers (m[0] ... m[n-1]).
std::array<long long, 4> first_four(nb::handle m) {
    std::array<long long, 4> v{};
    for (int i = 0; i < 4; ++i) {
        nb::object item = steal_or_throw(PySequence_GetItem(m.ptr(), i));
        nb::object index = steal_or_throw(PyNumber_Index(item.ptr()));
        v[i] = PyLong_AsLongLong(index.ptr());
        if (v[i] == -1 && PyErr_Occurred()) throw_error_already_set();
    }
    return v;
}

nb::object add(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

nb::object find_similar_bars(const args::Bound &a) {
    nb::handle tpl = a[0], frame = a[1], thresh = a[2], lines = a[3];
    const auto [full_h, full_w] = bar_search::shape2(tpl);
    const auto [fh, fw] = bar_search::shape2(frame);
    if (fh < full_h || fw < full_w) {
        emit(lines, text("frame (%lld x %lld) < template (%lld x %lld), skip", fw, fh, full_w, full_h));
        return nb::make_tuple(nb::list(), nb::getattr(frame, "copy")());
    }

    const std::pair<long long, const char *> strategies[] = {
        {full_w, "full"}, {std::max(full_w / 5, 8LL), "1_5"}, {std::max(full_w / 8, 4LL), "1_8"}};
    nb::list all_matches;
    std::vector<std::array<long long, 4>> kept;
    for (const auto &[match_w, name] : strategies) {
        nb::object run = globals.get("_run_single_strategy");
        nb::object cur = run(tpl, frame, match_w, nb::str(name), thresh, lines);
        int truth = PyObject_IsTrue(cur.ptr());
        if (truth < 0) throw_error_already_set();
        if (!truth) continue;
        nb::object it = steal_or_throw(PyObject_GetIter(cur.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object m = nb::steal(raw);
            const auto r = first_four(m);
            bool overlaps = false;
            for (const auto &e : kept) {
                const long long ox = std::max(0LL, std::min(r[0] + r[2], e[0] + e[2]) - std::max(r[0], e[0]));
                const long long oy = std::max(0LL, std::min(r[1] + r[3], e[1] + e[3]) - std::max(r[1], e[1]));
                if (ox > 0 && oy > 0) {
                    overlaps = true;
                    break;
                }
            }
            if (!overlaps) {
                kept.push_back(r);
                all_matches.append(m);
            }
        }
        if (PyErr_Occurred()) throw_error_already_set();
    }

    if (nb::len(all_matches) == 0) {
        emit(lines, nb::str("all strategies failed, no matches"));
        return nb::make_tuple(nb::list(), nb::getattr(frame, "copy")());
    }

    nb::object debug = nb::getattr(frame, "copy")();
    nb::object cv2 = globals.get("cv2");
    const nb::object colors[] = {nb::make_tuple(0, 255, 0), nb::make_tuple(255, 0, 0), nb::make_tuple(0, 0, 255),
                                 nb::make_tuple(255, 255, 0)};
    const size_t count = nb::len(all_matches);
    for (size_t i = 0; i < count; ++i) {
        const std::vector<nb::object> xywh = unpack(all_matches[i], 4);  // x, y, w, h
        const nb::object &x = xywh[0], &y = xywh[1], &w = xywh[2], &h = xywh[3];
        const nb::object &color = colors[i % 4];
        nb::getattr(cv2, "rectangle")(debug, nb::make_tuple(x, y), nb::make_tuple(add(x, w), add(y, h)), color, 3);
        nb::object origin = nb::make_tuple(x, steal_or_throw(PyNumber_Subtract(y.ptr(), nb::int_(4).ptr())));
        nb::getattr(cv2, "putText")(debug, nb::str(std::to_string(i + 1).c_str()), origin,
                                    nb::getattr(cv2, "FONT_HERSHEY_SIMPLEX"), 0.6, color, 2);
    }
    return nb::make_tuple(all_matches, debug);
}

}  // namespace

nb::object make_detect_expected_edge(nb::handle module) {
    static const Signature sig{"_detect_expected_edge", {{"match_tpl"}, {"match_w", Kind::Int}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        return nb::int_(bar_search::detect_expected_edge(a[0], clamped(a[1])));
    });
}

nb::object make_run_single_strategy(nb::handle module) {
    static const Signature sig{"_run_single_strategy",
                               {{"template"},
                                {"frame"},
                                {"match_w", Kind::Int},
                                {"strategy_name", Kind::Str},
                                {"threshold", Kind::Real, 0.85},
                                {"debug_messages", Kind::ListOrNone, args::none()}}};
    return args::function(module, &sig, run_single_strategy);
}

nb::object make_find_similar_bars(nb::handle module) {
    static const Signature sig{"find_similar_bars",
                               {{"template"},
                                {"frame"},
                                {"threshold", Kind::Real, 0.85},
                                {"debug_messages", Kind::ListOrNone, args::none()}}};
    return args::function(module, &sig, find_similar_bars,
                          "在帧中查找与条形模板相似的所有条形，返回匹配矩形列表和标注了编号的预览图。");
}

}  // namespace vireo::delta_watch
