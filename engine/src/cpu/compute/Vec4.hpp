#pragma once
// Four-lane float vector used by the layout-aware kernels (one NC4HW4 channel block).
#include <cmath>
#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace MNN {
namespace compute {

struct Vec4 {
#if defined(__aarch64__)
    float32x4_t v;
    Vec4() : v(vdupq_n_f32(0.f)) {}
    explicit Vec4(float x) : v(vdupq_n_f32(x)) {}
    Vec4(float32x4_t x) : v(x) {}
    static Vec4 load(const float* p) {
        return Vec4(vld1q_f32(p));
    }
    void store(float* p) const {
        vst1q_f32(p, v);
    }
    friend Vec4 operator+(Vec4 a, Vec4 b) {
        return vaddq_f32(a.v, b.v);
    }
    friend Vec4 operator-(Vec4 a, Vec4 b) {
        return vsubq_f32(a.v, b.v);
    }
    friend Vec4 operator*(Vec4 a, Vec4 b) {
        return vmulq_f32(a.v, b.v);
    }
    friend Vec4 operator/(Vec4 a, Vec4 b) {
        return vdivq_f32(a.v, b.v);
    }
    static Vec4 fma(Vec4 acc, Vec4 a, Vec4 b) {
        return vmlaq_f32(acc.v, a.v, b.v);
    }
    static Vec4 max(Vec4 a, Vec4 b) {
        return vmaxq_f32(a.v, b.v);
    }
    static Vec4 min(Vec4 a, Vec4 b) {
        return vminq_f32(a.v, b.v);
    }
    // a < b ? b : a in each lane, as std::max(a, b) (NaN and signed zeros included).
    static Vec4 maxLeft(Vec4 a, Vec4 b) {
        return vbslq_f32(vcltq_f32(a.v, b.v), b.v, a.v);
    }
    static Vec4 floor(Vec4 a) {
        return vrndmq_f32(a.v);
    }
    static Vec4 abs(Vec4 a) {
        return vabsq_f32(a.v);
    }
    // |mag| with the sign bit of sign.
    static Vec4 copySign(Vec4 mag, Vec4 sign) {
        return vbslq_f32(vdupq_n_u32(0x80000000u), sign.v, mag.v);
    }
    // a < b ? x : y in each lane.
    static Vec4 selectLess(Vec4 a, Vec4 b, Vec4 x, Vec4 y) {
        return vbslq_f32(vcltq_f32(a.v, b.v), x.v, y.v);
    }
    // 2^n for integral n in [-126, 127].
    static Vec4 pow2(Vec4 n) {
        return vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n.v), vdupq_n_s32(127)), 23));
    }
    // Nearest integer, ties to even.
    static Vec4 round(Vec4 a) {
        return vrndnq_f32(a.v);
    }
    // p * 2^n for integral n in [-252, 254], in two steps (one rounding when the result is subnormal).
    static Vec4 scalePow2(Vec4 p, Vec4 n) {
        const int32x4_t i = vcvtq_s32_f32(n.v), h = vshrq_n_s32(i, 1), bias = vdupq_n_s32(127);
        const float32x4_t a = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(h, bias), 23));
        const float32x4_t b = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(vsubq_s32(i, h), bias), 23));
        return vmulq_f32(vmulq_f32(p.v, a), b);
    }
#elif defined(__SSE2__)
    __m128 v;
    Vec4() : v(_mm_setzero_ps()) {}
    explicit Vec4(float x) : v(_mm_set1_ps(x)) {}
    Vec4(__m128 x) : v(x) {}
    static Vec4 load(const float* p) {
        return Vec4(_mm_loadu_ps(p));
    }
    void store(float* p) const {
        _mm_storeu_ps(p, v);
    }
    friend Vec4 operator+(Vec4 a, Vec4 b) {
        return _mm_add_ps(a.v, b.v);
    }
    friend Vec4 operator-(Vec4 a, Vec4 b) {
        return _mm_sub_ps(a.v, b.v);
    }
    friend Vec4 operator*(Vec4 a, Vec4 b) {
        return _mm_mul_ps(a.v, b.v);
    }
    friend Vec4 operator/(Vec4 a, Vec4 b) {
        return _mm_div_ps(a.v, b.v);
    }
    static Vec4 fma(Vec4 acc, Vec4 a, Vec4 b) {
        return _mm_add_ps(acc.v, _mm_mul_ps(a.v, b.v));
    }
    static Vec4 max(Vec4 a, Vec4 b) {
        return _mm_max_ps(a.v, b.v);
    }
    static Vec4 min(Vec4 a, Vec4 b) {
        return _mm_min_ps(a.v, b.v);
    }
    // a < b ? b : a in each lane, as std::max(a, b) (NaN and signed zeros included).
    static Vec4 maxLeft(Vec4 a, Vec4 b) {
        return _mm_max_ps(b.v, a.v);
    }
    static Vec4 floor(Vec4 a) {
        const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(a.v));
        return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, a.v), _mm_set1_ps(1.0f)));
    }
    static Vec4 abs(Vec4 a) {
        return _mm_andnot_ps(_mm_set1_ps(-0.0f), a.v);
    }
    // |mag| with the sign bit of sign.
    static Vec4 copySign(Vec4 mag, Vec4 sign) {
        const __m128 s = _mm_set1_ps(-0.0f);
        return _mm_or_ps(_mm_and_ps(s, sign.v), _mm_andnot_ps(s, mag.v));
    }
    // a < b ? x : y in each lane.
    static Vec4 selectLess(Vec4 a, Vec4 b, Vec4 x, Vec4 y) {
        const __m128 m = _mm_cmplt_ps(a.v, b.v);
        return _mm_or_ps(_mm_and_ps(m, x.v), _mm_andnot_ps(m, y.v));
    }
    // 2^n for integral n in [-126, 127].
    static Vec4 pow2(Vec4 n) {
        return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n.v), _mm_set1_epi32(127)), 23));
    }
    // Nearest integer, ties to even, for |a| < 2^31.
    static Vec4 round(Vec4 a) {
        return _mm_cvtepi32_ps(_mm_cvtps_epi32(a.v));
    }
    // p * 2^n for integral n in [-252, 254], in two steps (one rounding when the result is subnormal).
    static Vec4 scalePow2(Vec4 p, Vec4 n) {
        const __m128i i = _mm_cvtps_epi32(n.v), h = _mm_srai_epi32(i, 1), bias = _mm_set1_epi32(127);
        const __m128 a = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(h, bias), 23));
        const __m128 b = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(i, h), bias), 23));
        return _mm_mul_ps(_mm_mul_ps(p.v, a), b);
    }
#else
    float v[4];
    Vec4() : v{0.f, 0.f, 0.f, 0.f} {}
    explicit Vec4(float x) : v{x, x, x, x} {}
    static Vec4 load(const float* p) {
        Vec4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = p[i];
        return r;
    }
    void store(float* p) const {
        for (int i = 0; i < 4; ++i) p[i] = v[i];
    }
    friend Vec4 operator+(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] += b.v[i];
        return a;
    }
    friend Vec4 operator-(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] -= b.v[i];
        return a;
    }
    friend Vec4 operator*(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] *= b.v[i];
        return a;
    }
    friend Vec4 operator/(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] /= b.v[i];
        return a;
    }
    static Vec4 fma(Vec4 acc, Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) acc.v[i] += a.v[i] * b.v[i];
        return acc;
    }
    static Vec4 max(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] = a.v[i] > b.v[i] ? a.v[i] : b.v[i];
        return a;
    }
    static Vec4 min(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] = a.v[i] < b.v[i] ? a.v[i] : b.v[i];
        return a;
    }
    // a < b ? b : a in each lane, as std::max(a, b) (NaN and signed zeros included).
    static Vec4 maxLeft(Vec4 a, Vec4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] = a.v[i] < b.v[i] ? b.v[i] : a.v[i];
        return a;
    }
    static Vec4 floor(Vec4 a) {
        for (int i = 0; i < 4; ++i) a.v[i] = std::floor(a.v[i]);
        return a;
    }
    static Vec4 abs(Vec4 a) {
        for (int i = 0; i < 4; ++i) a.v[i] = std::fabs(a.v[i]);
        return a;
    }
    // |mag| with the sign bit of sign.
    static Vec4 copySign(Vec4 mag, Vec4 sign) {
        for (int i = 0; i < 4; ++i) mag.v[i] = std::copysign(mag.v[i], sign.v[i]);
        return mag;
    }
    // a < b ? x : y in each lane.
    static Vec4 selectLess(Vec4 a, Vec4 b, Vec4 x, Vec4 y) {
        for (int i = 0; i < 4; ++i) x.v[i] = a.v[i] < b.v[i] ? x.v[i] : y.v[i];
        return x;
    }
    // 2^n for integral n in [-126, 127].
    static Vec4 pow2(Vec4 n) {
        for (int i = 0; i < 4; ++i) n.v[i] = std::ldexp(1.0f, (int)n.v[i]);
        return n;
    }
    // Nearest integer, ties to even.
    static Vec4 round(Vec4 a) {
        for (int i = 0; i < 4; ++i) a.v[i] = std::nearbyint(a.v[i]);
        return a;
    }
    // p * 2^n for integral n in [-252, 254].
    static Vec4 scalePow2(Vec4 p, Vec4 n) {
        for (int i = 0; i < 4; ++i) p.v[i] = std::ldexp(p.v[i], (int)n.v[i]);
        return p;
    }
#endif
    friend Vec4 operator*(Vec4 a, float s) {
        return a * Vec4(s);
    }
};

} // namespace compute
} // namespace MNN
