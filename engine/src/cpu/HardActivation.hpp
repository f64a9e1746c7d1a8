// Hard sigmoid (ReLU6_CAFFE_MN) and hard swish (HS) in single precision, shared by the
// activation executions and the convolutions' fused bias step.
#ifndef MNN_CPU_HARDACTIVATION_HPP
#define MNN_CPU_HARDACTIVATION_HPP

#include <cstdint>
#include <cstring>

namespace MNN {
namespace kernels {

// The float nearest to 1/6 (bit pattern 0x3E2AAAAB).
inline float sixthFloat() {
    const uint32_t bits = 0x3E2AAAABu;
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

inline float clamp06(float v) {
    v = v > 0.0f ? v : 0.0f;
    return v < 6.0f ? v : 6.0f;
}

// min(max(x + 3, 0), 6) * c6
inline float hardSigmoid(float x) {
    return clamp06(x + 3.0f) * sixthFloat();
}

// x * (c6 * min(max(x + 3, 0), 6))
inline float hardSwish(float x) {
    const float k = sixthFloat() * clamp06(x + 3.0f);
    return x * k;
}

// Quads [begin, end) of slice t when q quads are split over T slices; the last slice takes the rest.
inline void quadSlice(int q, int T, int t, int* begin, int* end) {
    const int per = T > 0 ? q / T : 0;
    *begin = t * per;
    *end = (t == T - 1) ? q : *begin + per;
}

} // namespace kernels
} // namespace MNN

#endif
