// The exponential and the functions built on it, four lanes at a time. Compiled with the
// compiler's default contraction: on AArch64 the series steps become fused multiply-adds.
#include <algorithm>
#include <cmath>

#include "Elementwise.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {

// exp(x): x = n ln2 + r with |r| <= ln2 / 2, e^r by its degree-7 series fit, times 2^n in two
// halves so that results below the normal range come out as subnormals and 0. Infinities and
// NaN pass as std::exp's (the clamp keeps NaN).
inline Vec4 expAny(Vec4 x) {
    x = Vec4::min(Vec4(89.0f), Vec4::max(Vec4(-104.0f), x));
    const Vec4 n = Vec4::round(x * Vec4(1.44269504088896341f));
    Vec4 r = x - n * Vec4(0.693359375f);
    r = r - n * Vec4(-2.12194440e-4f);
    Vec4 p(1.9875691500e-4f);
    p = p * r + Vec4(1.3981999507e-3f);
    p = p * r + Vec4(8.3334519073e-3f);
    p = p * r + Vec4(4.1665795894e-2f);
    p = p * r + Vec4(1.6666665459e-1f);
    p = p * r + Vec4(5.0000001201e-1f);
    p = p * (r * r) + r + Vec4(1.0f);
    return Vec4::scalePow2(p, n);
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

void softmaxRow(const float* src, float* dst, size_t n) {
    const float inv = 1.0f / expShiftedSum(src, dst, n, maxOf(src, n));
    const Vec4 inv4(inv);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) (Vec4::load(dst + i) * inv4).store(dst + i);
    for (; i < n; ++i) dst[i] *= inv;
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
    // The last columns one by one, four values of a column at a time.
    for (; i < cols; ++i) {
        float m = src[i];
        for (size_t a = 1; a < len; ++a) m = std::max(m, src[a * stride + i]);
        float sum = 0.0f;
        for (size_t a = 0; a < len; a += 4) {
            const size_t k = std::min<size_t>(4, len - a);
            float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (size_t j = 0; j < k; ++j) t[j] = src[(a + j) * stride + i] - m;
            expAny(Vec4::load(t)).store(t);
            for (size_t j = 0; j < k; ++j) {
                dst[(a + j) * stride + i] = t[j];
                sum += t[j];
            }
        }
        const float inv = 1.0f / sum;
        for (size_t a = 0; a < len; ++a) dst[a * stride + i] *= inv;
    }
}

void expFloats(const float* src, float* dst, size_t n) {
    mapFloats([](Vec4 x) { return expAny(x); }, src, dst, n);
}

void sigmoidFloats(const float* src, float* dst, size_t n) {
    mapFloats([](Vec4 x) { return sigmoid(x); }, src, dst, n);
}

void tanhFloats(const float* src, float* dst, size_t n) {
    mapFloats([](Vec4 x) { return tanhAny(x); }, src, dst, n);
}

} // namespace compute
} // namespace MNN
