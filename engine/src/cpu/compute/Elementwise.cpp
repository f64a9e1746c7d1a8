/*
 * Carries out the arithmetic, clamp and maximum loops declared in the header. Each operation is a
 * small functor with a Vec4 form and a float form. Loop templates run whole Vec4 groups and then a
 * scalar tail. Each public arith function passes its loop to withOp, which builds it with the
 * functor that the Arith value selects, so one loop body serves all five operations. arithMany and
 * arithPixels pick a specialised loop or the plain pairwise one depending on count, coeff and
 * scale4. The loops keep no state between calls.
 */
#include "Elementwise.hpp"

#include <algorithm>
#include <cmath>

#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {

struct AddOp {
    template <typename V>
    V operator()(V a, V b) const {
        return a + b;
    }
};
struct SubOp {
    template <typename V>
    V operator()(V a, V b) const {
        return a - b;
    }
};
struct MulOp {
    template <typename V>
    V operator()(V a, V b) const {
        return a * b;
    }
};
struct DivOp {
    template <typename V>
    V operator()(V a, V b) const {
        return a / b;
    }
};
// The float form returns a whenever a < b is false, so equal inputs, or a NaN in either position,
// give back the first operand.
struct MaxOp {
    Vec4 operator()(Vec4 a, Vec4 b) const { return Vec4::maxLeft(a, b); }
    float operator()(float a, float b) const { return a < b ? b : a; }
};

// Takes eight values per iteration as two independent Vec4 pairs, then one Vec4, then single
// floats. With n = 13, one eight-step covers 0..7, one four-step covers 8..11, and index 12 is
// scalar.
template <typename F>
void full(F f, const float* a, const float* b, float* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Vec4 x0 = Vec4::load(a + i), x1 = Vec4::load(a + i + 4);
        const Vec4 y0 = Vec4::load(b + i), y1 = Vec4::load(b + i + 4);
        f(x0, y0).store(out + i);
        f(x1, y1).store(out + i + 4);
    }
    for (; i + 4 <= n; i += 4) f(Vec4::load(a + i), Vec4::load(b + i)).store(out + i);
    for (; i < n; ++i) out[i] = f(a[i], b[i]);
}

// Keeps the operand order in both the vector loop and the tail, which matters only for Sub and
// Div.
template <typename F>
void scalar(F f, const float* a, float s, bool scalarFirst, float* out, size_t n) {
    const Vec4 sv(s);
    size_t i = 0;
    if (scalarFirst) {
        for (; i + 4 <= n; i += 4) f(sv, Vec4::load(a + i)).store(out + i);
        for (; i < n; ++i) out[i] = f(s, a[i]);
    } else {
        for (; i + 4 <= n; i += 4) f(Vec4::load(a + i), sv).store(out + i);
        for (; i < n; ++i) out[i] = f(a[i], s);
    }
}

// Reads pixels * 4 floats from a and out, one Vec4 per pixel, so there is no tail; lane l always
// meets c4[l].
template <typename F>
void lanes(F f, const float* a, const float* c4, bool lanesFirst, float* out, size_t pixels) {
    const Vec4 c = Vec4::load(c4);
    if (lanesFirst) {
        for (size_t i = 0; i < pixels; ++i) f(c, Vec4::load(a + i * 4)).store(out + i * 4);
    } else {
        for (size_t i = 0; i < pixels; ++i) f(Vec4::load(a + i * 4), c).store(out + i * 4);
    }
}

// Runs body with the functor of op.
template <typename Body>
void withOp(Arith op, Body body) {
    switch (op) {
        case Arith::Add:
            return body(AddOp());
        case Arith::Sub:
            return body(SubOp());
        case Arith::Mul:
            return body(MulOp());
        case Arith::Div:
            return body(DivOp());
        case Arith::Max:
            return body(MaxOp());
    }
}

// Left fold over the arrays, with each value scaled by its coeff before it joins, srcs[0]
// included. Every source at index i is read before out[i] is written, so out may alias a source.
// The four-wide steps are counted from begin, not from zero.
template <typename F>
void many(F f, const float* const* srcs, const float* coeff, int count, float* out, size_t begin, size_t end) {
    size_t i = begin;
    for (; i + 4 <= end; i += 4) {
        Vec4 v = Vec4::load(srcs[0] + i);
        if (coeff != nullptr) v = v * Vec4(coeff[0]);
        for (int k = 1; k < count; ++k) {
            Vec4 x = Vec4::load(srcs[k] + i);
            if (coeff != nullptr) x = x * Vec4(coeff[k]);
            v = f(v, x);
        }
        v.store(out + i);
    }
    for (; i < end; ++i) {
        float v = coeff != nullptr ? srcs[0][i] * coeff[0] : srcs[0][i];
        for (int k = 1; k < count; ++k) v = f(v, coeff != nullptr ? srcs[k][i] * coeff[k] : srcs[k][i]);
        out[i] = v;
    }
}

// The scale applies to b's pixel before the operation in both orders.
template <typename F>
void pixelsScaled(F f, const float* a, const float* b, const float* scale4, bool bFirst, float* out, size_t pixels) {
    const Vec4 k = Vec4::load(scale4);
    if (bFirst) {
        for (size_t i = 0; i < pixels; ++i) f(Vec4::load(b + i * 4) * k, Vec4::load(a + i * 4)).store(out + i * 4);
    } else {
        for (size_t i = 0; i < pixels; ++i) f(Vec4::load(a + i * 4), Vec4::load(b + i * 4) * k).store(out + i * 4);
    }
}

} // namespace

void arithFull(Arith op, const float* a, const float* b, float* out, size_t n) {
    withOp(op, [&](auto f) { full(f, a, b, out, n); });
}

void arithScalar(Arith op, const float* a, float s, bool scalarFirst, float* out, size_t n) {
    withOp(op, [&](auto f) { scalar(f, a, s, scalarFirst, out, n); });
}

void arithLanes(Arith op, const float* a, const float* c4, bool lanesFirst, float* out, size_t pixels) {
    withOp(op, [&](auto f) { lanes(f, a, c4, lanesFirst, out, pixels); });
}

void arithMany(Arith op, const float* const* srcs, const float* coeff, int count, float* out, size_t begin,
               size_t end) {
    // An empty or reversed range would make end - begin wrap around.
    if (end <= begin) return;
    withOp(op, [&](auto f) {
        // Two unscaled arrays are exactly full over the offset range, which gets its eight-wide
        // loop.
        if (count == 2 && coeff == nullptr) {
            full(f, srcs[0] + begin, srcs[1] + begin, out + begin, end - begin);
        } else {
            many(f, srcs, coeff, count, out, begin, end);
        }
    });
}

void arithPixels(Arith op, const float* a, const float* b, const float* scale4, bool bFirst, float* out,
                 size_t pixels) {
    withOp(op, [&](auto f) {
        if (scale4 != nullptr) {
            pixelsScaled(f, a, b, scale4, bFirst, out, pixels);
        } else if (bFirst) {
            // Without scaling, a block of pixels is just pixels * 4 contiguous floats, for example
            // 12 for 3 pixels, so the flat loop serves with the operands swapped.
            full(f, b, a, out, pixels * 4);
        } else {
            full(f, a, b, out, pixels * 4);
        }
    });
}

void clampFloats(const float* src, float* dst, size_t n, float lo, float hi) {
    // max(lo, x) keeps x when x is NaN, as x < lo ? lo : x does; min(hi, y) likewise.
    const Vec4 l(lo), h(hi);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) Vec4::min(h, Vec4::max(l, Vec4::load(src + i))).store(dst + i);
    for (; i < n; ++i) {
        const float x = src[i] < lo ? lo : src[i];
        dst[i] = hi < x ? hi : x;
    }
}

float maxOf(const float* src, size_t n) {
    // Reads src[0] unconditionally, so n must be at least 1; this start value is used only when n
    // < 8.
    float m = src[0];
    size_t i = 0;
    if (n >= 8) {
        // Two accumulators seeded with the first eight values. With n = 11 the loop body never
        // runs, the lanes are reduced, and indices 8..10 go through the scalar tail.
        Vec4 a = Vec4::load(src), b = Vec4::load(src + 4);
        for (i = 8; i + 8 <= n; i += 8) {
            a = Vec4::max(a, Vec4::load(src + i));
            b = Vec4::max(b, Vec4::load(src + i + 4));
        }
        float lanes[4];
        Vec4::max(a, b).store(lanes);
        // Reduces the four lanes pairwise into one value.
        m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    }
    for (; i < n; ++i) m = std::max(m, src[i]);
    return m;
}

} // namespace compute
} // namespace MNN
