#include "tensor_io.h"

namespace mnnrun {

// A host copy of t in NCHW order, or null when the engine gives it no memory (an empty
// shape, or one past the engine's element limit).
std::unique_ptr<MNN::Tensor> hostCopy(const MNN::Tensor* t, bool allocate) {
    std::unique_ptr<MNN::Tensor> host(new MNN::Tensor(t, MNN::Tensor::CAFFE, allocate));
    if (host->elementSize() <= 0 || (allocate && host->host<void>() == nullptr)) return nullptr;
    return host;
}

std::string shapeText(const std::vector<int>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += "x";
        s += std::to_string(shape[i]);
    }
    return s.empty() ? "scalar" : s;
}

// Fills an input from NCHW floats (the session tensor may use any layout).
bool fillInput(MNN::Tensor* input, const std::vector<float>& values) {
    if (input->host<void>() == nullptr) return false;
    auto copy = hostCopy(input);
    if (!copy) return false;
    MNN::Tensor& host = *copy;
    if ((size_t)host.elementSize() != values.size()) return false;
    if (host.getType() != halide_type_of<float>()) {
        if (host.getType() == halide_type_of<int32_t>()) {
            for (size_t i = 0; i < values.size(); ++i) host.host<int32_t>()[i] = (int32_t)values[i];
            return input->copyFromHostTensor(&host);
        }
        return false;
    }
    memcpy(host.host<float>(), values.data(), values.size() * sizeof(float));
    return input->copyFromHostTensor(&host);
}

// Output values as floats in NCHW order (ints converted), with the host shape.
bool readOutput(const MNN::Tensor* output, std::vector<float>& values, std::vector<int>& shape,
                std::vector<int32_t>* ints) {
    auto copy = hostCopy(output);
    if (!copy || !output->copyToHostTensor(copy.get())) return false;
    MNN::Tensor& host = *copy;
    shape = host.shape();
    const int count = host.elementSize();
    values.resize((size_t)count);
    if (host.getType() == halide_type_of<float>()) {
        memcpy(values.data(), host.host<float>(), (size_t)count * sizeof(float));
    } else if (host.getType() == halide_type_of<int32_t>()) {
        if (ints) ints->assign(host.host<int32_t>(), host.host<int32_t>() + count);
        for (int i = 0; i < count; ++i) values[(size_t)i] = (float)host.host<int32_t>()[i];
    } else if (host.getType() == halide_type_of<uint8_t>()) {
        for (int i = 0; i < count; ++i) values[(size_t)i] = (float)host.host<uint8_t>()[i];
    } else {
        return false;
    }
    return true;
}

} // namespace mnnrun
