// Helpers for the per-op tests: host tensors from plain vectors and op construction.
#ifndef ENGINE_TESTS_OPS_OPTESTUTIL_HPP
#define ENGINE_TESTS_OPS_OPTESTUTIL_HPP

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

#include "RefOps.hpp"
#include "support/OpRunner.hpp"

namespace optest {

using MNN::Tensor;

// Short names of the layouts the op tests run their inputs in.
constexpr MNN::MNN_DATA_FORMAT C4 = MNN::MNN_DATA_FORMAT_NC4HW4;
constexpr MNN::MNN_DATA_FORMAT NCHW = MNN::MNN_DATA_FORMAT_NCHW;
constexpr MNN::MNN_DATA_FORMAT NHWC = MNN::MNN_DATA_FORMAT_NHWC;

// A host tensor in NCHW (CAFFE) or NHWC (TENSORFLOW) order holding `values`.
inline std::unique_ptr<Tensor> hostFloat(const std::vector<int>& shape, const std::vector<float>& values,
                                         Tensor::DimensionType type = Tensor::CAFFE) {
    std::unique_ptr<Tensor> t(Tensor::create<float>(shape, nullptr, type));
    std::copy(values.begin(), values.end(), t->host<float>());
    return t;
}

inline std::unique_ptr<Tensor> hostInt(const std::vector<int>& shape, const std::vector<int32_t>& values) {
    std::unique_ptr<Tensor> t(Tensor::create<int32_t>(shape, nullptr, Tensor::CAFFE));
    std::copy(values.begin(), values.end(), t->host<int32_t>());
    return t;
}

inline std::vector<float> floats(const Tensor* t) {
    return std::vector<float>(t->host<float>(), t->host<float>() + t->elementSize());
}

inline std::vector<int32_t> ints(const Tensor* t) {
    return std::vector<int32_t>(t->host<int32_t>(), t->host<int32_t>() + t->elementSize());
}

template <typename T>
inline MNN::OpT makeOp(MNN::OpType type, MNN::OpParameter paramType, T* param) {
    MNN::OpT op;
    op.type = type;
    op.name = "op";
    op.main.type = paramType;
    op.main.value = param;
    return op;
}

inline MNN::OpT makeOp(MNN::OpType type) {
    MNN::OpT op;
    op.type = type;
    op.name = "op";
    return op;
}

// Test-name pieces: "2x5x3x4", "C4" / "NCHW" / "NHWC", and words joined by "_" with anything but
// letters and digits turned into "m" (minus) or dropped, as GoogleTest names need.
inline std::string dimsName(const std::vector<int>& dims) {
    std::string s;
    for (int v : dims) s += (s.empty() ? "" : "x") + std::to_string(v);
    return s.empty() ? "scalar" : s;
}

inline std::string formatName(MNN::MNN_DATA_FORMAT f) {
    return f == MNN::MNN_DATA_FORMAT_NC4HW4 ? "C4" : f == MNN::MNN_DATA_FORMAT_NHWC ? "NHWC" : "NCHW";
}

inline std::string caseName(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += '_';
        for (char c : w) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                out += c;
            } else if (c == '-') {
                out += 'm';
            }
        }
    }
    return out;
}

// 0, 1, 2, ... n - 1.
inline std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (float)i;
    return v;
}

// The bit pattern of a float (tells -0 from 0 and NaNs apart).
inline uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

} // namespace optest

#endif
