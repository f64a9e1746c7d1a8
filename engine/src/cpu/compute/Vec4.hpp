#pragma once
// Four-lane float vector used by the layout-aware kernels (one NC4HW4 channel block).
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
#endif
    friend Vec4 operator*(Vec4 a, float s) {
        return a * Vec4(s);
    }
};

} // namespace compute
} // namespace MNN
