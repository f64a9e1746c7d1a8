// Tensor-level helpers for the CPU executions: thread runner, layout unpacking.
#ifndef MNN_CPU_CPUTENSORHELPERS_HPP
#define MNN_CPU_CPUTENSORHELPERS_HPP

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUOpUtils.hpp"

namespace MNN {
namespace kernels {

inline int threadsOf(const Backend* backend) {
    return static_cast<const CPUBackend*>(backend)->threadNumber();
}

inline TaskRunner runnerOf(const Backend* backend) {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend);
    return [cpu](int count, const std::function<void(int)>& task) { cpu->parallelFor(count, task); };
}

// Runs f(begin, end) over [0, n) in contiguous slices on the backend's threads, each slice
// holding enough elements to pay for waking its thread.
template <typename F>
void parallelRange(const Backend* backend, size_t n, F f) {
    const int threads = threadsForWork(threadsOf(backend), n, n, 4096);
    const size_t per = (n + threads - 1) / threads;
    runnerOf(backend)(threads, [&](int t) {
        const size_t b = (size_t)t * per;
        const size_t e = std::min(n, b + per);
        if (b < e) f(b, e);
    });
}

// Product of the extents (0 when any is 0 or negative).
inline size_t elementCount(const Tensor* t) {
    size_t n = 1;
    for (int i = 0; i < t->dimensions(); ++i) {
        const int e = t->length(i);
        if (e <= 0) return 0;
        n *= (size_t)e;
    }
    return n;
}

// Bytes a thread of a packed conversion should move at least.
constexpr size_t kConversionGrain = 16384;

// Runs a packed conversion over the backend's threads, contiguous ranges of channel blocks each; with
// fewer blocks than threads every block's positions are cut into parts (in order on the calling thread
// without a backend).
inline void runPackedConversion(const Backend* backend, const PackedConversion& plan, const void* src, void* dst) {
    const uint32_t* s = static_cast<const uint32_t*>(src);
    uint32_t* d = static_cast<uint32_t*>(dst);
    const size_t blocks = plan.blocks();
    const int most = backend == nullptr ? 1 : threadsOf(backend);
    size_t parts = 1;
    if (blocks > 0 && blocks < (size_t)most)
        parts = std::max<size_t>(1, std::min(plan.area, (most + blocks - 1) / blocks));
    const size_t items = blocks * parts;
    const int threads = threadsForWork(most, items, blocks * plan.area * 4, kConversionGrain);
    if (threads < 2) {
        plan.run(s, d, 0, blocks);
        return;
    }
    const size_t per = (items + threads - 1) / threads;
    static_cast<const CPUBackend*>(backend)->parallelFor(threads, [&](int t) {
        for (size_t i = (size_t)t * per; i < std::min(items, (size_t)(t + 1) * per); ++i) {
            const size_t part = i % parts;
            plan.runPositions(s, d, i / parts, plan.area * part / parts, plan.area * (part + 1) / parts);
        }
    });
}

// The conversion between NC4HW4 and plain NCHW of (batch, channel, area).
inline PackedConversion packedPlan(int batch, int channel, size_t area, bool toPacked) {
    PackedConversion plan;
    plan.toPacked = toPacked;
    plan.batch = batch;
    plan.channel = channel;
    plan.area = area;
    return plan;
}

// Unpacks an NC4HW4 buffer (batch, channel, area) into plain NCHW.
inline void unpackC4(const float* src, float* dst, int batch, int channel, size_t area,
                     const Backend* backend = nullptr) {
    runPackedConversion(backend, packedPlan(batch, channel, area, false), src, dst);
}

// Packs plain NCHW into NC4HW4; pad lanes become 0.
inline void packC4(const float* src, float* dst, int batch, int channel, size_t area,
                   const Backend* backend = nullptr) {
    runPackedConversion(backend, packedPlan(batch, channel, area, true), src, dst);
}

// 32-bit element values in row-major order over the tensor's shape (NC4HW4 is unpacked to NCHW).
// Works for any 4-byte element type.
inline void readLogical(const Tensor* t, void* dst, const Backend* backend = nullptr) {
    const size_t n = elementCount(t);
    if (n == 0) return;
    if (TensorUtils::isC4(t)) {
        const TensorLayout l = TensorUtils::layout(t);
        unpackC4(t->host<float>(), static_cast<float*>(dst), l.batch, l.channel, (size_t)l.area, backend);
    } else {
        std::memcpy(dst, t->host<void>(), n * 4);
    }
}

inline std::vector<float> readLogical(const Tensor* t) {
    std::vector<float> v(elementCount(t));
    readLogical(t, v.data());
    return v;
}

// Row-major values of a tensor of 4-byte elements: its own memory unless packed, else unpacked
// into `scratch` (over the backend's threads when given).
inline const uint8_t* plainOf(const Tensor* t, std::vector<float>& scratch, const Backend* backend = nullptr) {
    if (!TensorUtils::isC4(t)) return t->host<uint8_t>();
    scratch.resize(elementCount(t));
    readLogical(t, scratch.data(), backend);
    return reinterpret_cast<const uint8_t*>(scratch.data());
}

// Writes row-major values (over the tensor's shape) into the tensor's own layout.
inline void writeLogical(const void* src, Tensor* t, const Backend* backend = nullptr) {
    const size_t n = elementCount(t);
    if (n == 0) return;
    if (TensorUtils::isC4(t)) {
        const TensorLayout l = TensorUtils::layout(t);
        packC4(static_cast<const float*>(src), t->host<float>(), l.batch, l.channel, (size_t)l.area, backend);
    } else {
        std::memcpy(t->host<void>(), src, n * 4);
    }
}

// Row-major destination for a tensor of 4-byte elements: its own memory unless packed, else
// `scratch`, packed into the tensor by commit().
struct PlainOut {
    Tensor* t;
    std::vector<float>* scratch;
    uint8_t* ptr() {
        if (!TensorUtils::isC4(t)) return t->host<uint8_t>();
        scratch->resize(elementCount(t));
        return reinterpret_cast<uint8_t*>(scratch->data());
    }
    void commit(const Backend* backend = nullptr) {
        if (TensorUtils::isC4(t)) writeLogical(scratch->data(), t, backend);
    }
};

// Reads a tensor as NC4HW4 (batch, channel, area): its own memory when already packed, else
// packed into `scratch`. NHWC 4-D tensors are transposed first.
inline const float* asC4(const Tensor* t, std::vector<float>& scratch) {
    if (TensorUtils::isC4(t)) return t->host<float>();
    const TensorLayout l = TensorUtils::layout(t);
    const float* src = t->host<float>();
    const size_t area = (size_t)l.area;
    scratch.resize((size_t)l.batch * roundUp(l.channel, 4) * area);
    if (TensorUtils::getFormat(t) == MNN_DATA_FORMAT_NHWC && t->dimensions() == 4) {
        // N, H*W, C -> N, C/4, H*W, 4 in one pass; pad lanes become 0.
        const int cb = divUp(l.channel, 4);
        for (int b = 0; b < l.batch; ++b) {
            float* d = scratch.data() + (size_t)b * cb * area * 4;
            if (l.channel % 4 != 0) std::memset(d + (size_t)(cb - 1) * area * 4, 0, area * 4 * sizeof(float));
            for (size_t p = 0; p < area; ++p) {
                const float* s = src + ((size_t)b * area + p) * l.channel;
                for (int c = 0; c < l.channel; ++c) d[c4Index(c, p, area)] = s[c];
            }
        }
        return scratch.data();
    }
    packC4(src, scratch.data(), l.batch, l.channel, area);
    return scratch.data();
}

// Writes 0 into the pad lanes of a packed tensor (channels past C in the last block).
inline void zeroPadLanes(Tensor* t) {
    if (!TensorUtils::isC4(t) || t->getType().bytes() != 4 || t->host<void>() == nullptr) return;
    const TensorLayout l = TensorUtils::layout(t);
    if (l.channel % 4 == 0) return;
    const size_t area = (size_t)l.area;
    const int cb = divUp(l.channel, 4);
    for (int b = 0; b < l.batch; ++b) {
        uint32_t* last = t->host<uint32_t>() + ((size_t)b * cb + cb - 1) * area * 4;
        for (size_t p = 0; p < area; ++p)
            for (int j = l.channel % 4; j < 4; ++j) last[p * 4 + j] = 0;
    }
}

inline bool isFloat32(const Tensor* t) {
    return t->getType().code == halide_type_float && t->getType().bits == 32;
}

// Product of the extents from..to-1.
inline size_t extentProduct(const Tensor* t, int from, int to) {
    size_t p = 1;
    for (int i = from; i < to; ++i) p *= (size_t)t->length(i);
    return p;
}

// False when a packed tensor among `ts` has elements of other than 4 bytes.
inline bool packedAre4Bytes(const std::vector<Tensor*>& ts) {
    for (const Tensor* t : ts) {
        if (TensorUtils::isC4(t) && t->getType().bytes() != 4) return false;
    }
    return true;
}

} // namespace kernels
} // namespace MNN

#endif
