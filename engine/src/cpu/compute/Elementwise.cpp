#include "Elementwise.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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
struct MaxOp {
    Vec4 operator()(Vec4 a, Vec4 b) const { return Vec4::maxLeft(a, b); }
    float operator()(float a, float b) const { return a < b ? b : a; }
};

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
    if (end <= begin) return;
    withOp(op, [&](auto f) {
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
    float m = src[0];
    size_t i = 0;
    if (n >= 8) {
        Vec4 a = Vec4::load(src), b = Vec4::load(src + 4);
        for (i = 8; i + 8 <= n; i += 8) {
            a = Vec4::max(a, Vec4::load(src + i));
            b = Vec4::max(b, Vec4::load(src + i + 4));
        }
        float lanes[4];
        Vec4::max(a, b).store(lanes);
        m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    }
    for (; i < n; ++i) m = std::max(m, src[i]);
    return m;
}

namespace {

// exp(x): x = n ln2 + r with |r| <= ln2 / 2, e^r by its degree-7 series fit, times 2^n in two
// halves so that results below the normal range come out as subnormals and 0. Infinities and
// NaN pass as std::exp's (the clamp keeps NaN).
inline Vec4 expAny(Vec4 x) {
    x = Vec4::min(Vec4(89.0f), Vec4::max(Vec4(-104.0f), x));
    const Vec4 n = Vec4::floor(x * Vec4(1.44269504088896341f) + Vec4(0.5f));
    Vec4 r = x - n * Vec4(0.693359375f);
    r = r - n * Vec4(-2.12194440e-4f);
    Vec4 p(1.9875691500e-4f);
    p = p * r + Vec4(1.3981999507e-3f);
    p = p * r + Vec4(8.3334519073e-3f);
    p = p * r + Vec4(4.1665795894e-2f);
    p = p * r + Vec4(1.6666665459e-1f);
    p = p * r + Vec4(5.0000001201e-1f);
    p = p * (r * r) + r + Vec4(1.0f);
    const Vec4 h = Vec4::floor(n * Vec4(0.5f));
    return p * Vec4::pow2(h) * Vec4::pow2(n - h);
}

inline Vec4 sigmoid(Vec4 x) {
    return Vec4(1.0f) / (Vec4(1.0f) + expAny(Vec4(0.0f) - x));
}

// tanh: of |x| by an odd series fit below 0.625, 1 - 2 / (e^2|x| + 1) above; x's sign.
inline Vec4 tanhAny(Vec4 x) {
    const Vec4 ax = Vec4::abs(x);
    const Vec4 z = x * x;
    Vec4 p(-5.70498872745e-3f);
    p = p * z + Vec4(2.06390887954e-2f);
    p = p * z + Vec4(-5.37397155531e-2f);
    p = p * z + Vec4(1.33314422036e-1f);
    p = p * z + Vec4(-3.33332819422e-1f);
    const Vec4 small = p * z * ax + ax;
    const Vec4 large = Vec4(1.0f) - Vec4(2.0f) / (expAny(ax + ax) + Vec4(1.0f));
    return Vec4::copySign(Vec4::selectLess(ax, Vec4(0.625f), small, large), x);
}

// dst[i] = f(src[i]), the last n % 4 values through a padded group so every value gets the same
// computation wherever it lies.
template <typename F>
void mapFloats(F f, const float* src, float* dst, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) f(Vec4::load(src + i)).store(dst + i);
    if (i < n) {
        float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t k = i; k < n; ++k) t[k - i] = src[k];
        f(Vec4::load(t)).store(t);
        for (size_t k = i; k < n; ++k) dst[k] = t[k - i];
    }
}

} // namespace

float expShiftedSum(const float* src, float* dst, size_t n, float shift) {
    const Vec4 s(shift);
    Vec4 acc(0.0f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Vec4 e = expAny(Vec4::load(src + i) - s);
        e.store(dst + i);
        acc = acc + e;
    }
    float lanes[4];
    acc.store(lanes);
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    if (i < n) {
        mapFloats([&](Vec4 x) { return expAny(x - s); }, src + i, dst + i, n - i);
        for (; i < n; ++i) sum += dst[i];
    }
    return sum;
}

void softmaxColumns(const float* src, float* dst, size_t len, size_t stride, size_t cols) {
    size_t i = 0;
    for (; i + 4 <= cols; i += 4) {
        Vec4 m = Vec4::load(src + i);
        for (size_t a = 1; a < len; ++a) m = Vec4::maxLeft(m, Vec4::load(src + a * stride + i));
        Vec4 sum(0.0f);
        for (size_t a = 0; a < len; ++a) {
            const Vec4 e = expAny(Vec4::load(src + a * stride + i) - m);
            e.store(dst + a * stride + i);
            sum = sum + e;
        }
        const Vec4 inv = Vec4(1.0f) / sum;
        for (size_t a = 0; a < len; ++a) (Vec4::load(dst + a * stride + i) * inv).store(dst + a * stride + i);
    }
    if (i == cols) return;
    std::vector<float> column(len);
    for (; i < cols; ++i) {
        float m = src[i];
        for (size_t a = 0; a < len; ++a) {
            column[a] = src[a * stride + i];
            m = std::max(m, column[a]);
        }
        const float inv = 1.0f / expShiftedSum(column.data(), column.data(), len, m);
        for (size_t a = 0; a < len; ++a) dst[a * stride + i] = column[a] * inv;
    }
}

void expFloats(const float* src, float* dst, size_t n) {
    mapFloats(expAny, src, dst, n);
}

void sigmoidFloats(const float* src, float* dst, size_t n) {
    mapFloats(sigmoid, src, dst, n);
}

void tanhFloats(const float* src, float* dst, size_t n) {
    mapFloats(tanhAny, src, dst, n);
}

} // namespace compute
} // namespace MNN
