#include "Elementwise.hpp"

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

} // namespace

void arithFull(Arith op, const float* a, const float* b, float* out, size_t n) {
    switch (op) {
        case Arith::Add:
            return full(AddOp(), a, b, out, n);
        case Arith::Sub:
            return full(SubOp(), a, b, out, n);
        case Arith::Mul:
            return full(MulOp(), a, b, out, n);
        case Arith::Div:
            return full(DivOp(), a, b, out, n);
    }
}

void arithScalar(Arith op, const float* a, float s, bool scalarFirst, float* out, size_t n) {
    switch (op) {
        case Arith::Add:
            return scalar(AddOp(), a, s, scalarFirst, out, n);
        case Arith::Sub:
            return scalar(SubOp(), a, s, scalarFirst, out, n);
        case Arith::Mul:
            return scalar(MulOp(), a, s, scalarFirst, out, n);
        case Arith::Div:
            return scalar(DivOp(), a, s, scalarFirst, out, n);
    }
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

} // namespace compute
} // namespace MNN
