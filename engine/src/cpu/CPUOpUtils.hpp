// Small helpers shared by the CPU kernels: C4 packing arithmetic and a task runner type.
#ifndef MNN_CPU_CPUOPUTILS_HPP
#define MNN_CPU_CPUOPUTILS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "HardActivation.hpp"
#include "compute/RoundUp.hpp"

namespace MNN {
namespace kernels {

// Runs task(i) for i in [0, count); may run the calls in parallel and returns when all are done.
using TaskRunner = std::function<void(int count, const std::function<void(int)>& task)>;

// Threads worth waking for `tasks` slices holding `work` units in total: at most one per slice and
// about `grain` units of work each, at least 1.
inline int threadsForWork(int maxThreads, size_t tasks, size_t work, size_t grain) {
    size_t t = maxThreads > 1 ? (size_t)maxThreads : 1;
    if (tasks < t) t = tasks;
    if (work / grain + 1 < t) t = work / grain + 1;
    return t > 1 ? (int)t : 1;
}

// Runs everything on the calling thread.
inline void runSerial(int count, const std::function<void(int)>& task) {
    for (int i = 0; i < count; ++i) task(i);
}

enum Activation : int { kActNone = 0, kActRelu = 1, kActRelu6 = 2, kActHardSigmoid = 3, kActHardSwish = 4 };

inline float activate(float v, int act) {
    if (act == kActRelu) return v > 0.0f ? v : 0.0f;
    if (act == kActRelu6) return v < 0.0f ? 0.0f : (v > 6.0f ? 6.0f : v);
    if (act == kActHardSigmoid) return hardSigmoid(v);
    if (act == kActHardSwish) return hardSwish(v);
    return v;
}

// Element (c, p) of one batch of an NC4HW4 buffer with `plane` = H*W.
inline size_t c4Index(int c, size_t p, size_t plane) {
    return (size_t)(c >> 2) * plane * 4 + p * 4 + (c & 3);
}

// Binary16 to float, exact.
inline float halfToFloat(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400) == 0);
            mant &= 0x3FF;
            bits = sign | ((uint32_t)(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// count little-endian binary16 values to floats, exactly as halfToFloat().
inline void halvesToFloats(const uint8_t* bytes, size_t count, float* out) {
    size_t i = 0;
#if defined(__aarch64__)
    // Eight at a time by the conversion instruction, unless one is an infinity or a NaN (whose
    // signalling bit that instruction would set).
    const uint16x8_t expMask = vdupq_n_u16(0x7C00);
    for (; i + 8 <= count; i += 8) {
        uint16x8_t h;
        std::memcpy(&h, bytes + 2 * i, sizeof(h));
        if (vmaxvq_u16(vceqq_u16(vandq_u16(h, expMask), expMask)) != 0) {
            for (size_t j = i; j < i + 8; ++j) out[j] = halfToFloat((uint16_t)(bytes[2 * j] | (bytes[2 * j + 1] << 8)));
            continue;
        }
        vst1q_f32(out + i, vcvt_f32_f16(vreinterpret_f16_u16(vget_low_u16(h))));
        vst1q_f32(out + i + 4, vcvt_f32_f16(vreinterpret_f16_u16(vget_high_u16(h))));
    }
#endif
    for (; i < count; ++i) out[i] = halfToFloat((uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

} // namespace kernels
} // namespace MNN

#endif
