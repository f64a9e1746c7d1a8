// mnnrun's tensor helpers: raw value files and host copies of session tensors in NCHW order.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

#include "platform_files/files.h"

namespace mnnrun {

// Reads a regular file of exactly count values of T.
template <typename T>
bool readRaw(const std::string& path, std::vector<T>& out, size_t count) {
    std::vector<unsigned char> bytes;
    std::string error;
    if (!platform_files::ReadRegularFile(path, bytes, error, count * sizeof(T)) || bytes.size() != count * sizeof(T)) {
        return false;
    }
    out.resize(count);
    if (count > 0) memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

// A host copy of t in NCHW order, or null when the engine gives it no memory (an empty
// shape, or one past the engine's element limit).
std::unique_ptr<MNN::Tensor> hostCopy(const MNN::Tensor* t, bool allocate = true);

// "1x3x8x8", or "scalar" for no dimension.
std::string shapeText(const std::vector<int>& shape);

// Fills an input from NCHW floats (the session tensor may use any layout).
bool fillInput(MNN::Tensor* input, const std::vector<float>& values);

// Output values as floats in NCHW order (ints converted), with the host shape; ints also gets
// the values of an int32 output.
bool readOutput(const MNN::Tensor* output, std::vector<float>& values, std::vector<int>& shape,
                std::vector<int32_t>* ints = nullptr);

} // namespace mnnrun
