// Shared pieces of the tests that run convolutions through sessions: a forced kernel choice, the
// convolution parameters of a test case, a model's session with its inputs and outputs.
#ifndef ENGINE_TESTS_OPS_CONVTESTNET_HPP
#define ENGINE_TESTS_OPS_CONVTESTNET_HPP

#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "cpu/CPUConvolutionFast.hpp"
#include "cpu/compute/Convolution.hpp"
#include "modelkit/NetBuilder.hpp"

namespace optest {

// Convolutions resized while it lives run this kernel (where it takes their shapes).
struct ForcedAlgorithm {
    explicit ForcedAlgorithm(MNN::compute::ConvAlgorithm a) { MNN::setConvolutionAlgorithmForTest((int)a); }
    ~ForcedAlgorithm() { MNN::setConvolutionAlgorithmForTest(0); }
    ForcedAlgorithm(const ForcedAlgorithm&) = delete;
    ForcedAlgorithm& operator=(const ForcedAlgorithm&) = delete;
};

// Square kernel, stride, dilation and padding.
inline modelkit::ConvParams convParams(int ic, int oc, int k, int stride, int dilate, int pad, int group) {
    modelkit::ConvParams cp;
    cp.inputCount = ic;
    cp.outputCount = oc;
    cp.kernelX = cp.kernelY = k;
    cp.strideX = cp.strideY = stride;
    cp.dilateX = cp.dilateY = dilate;
    cp.padX = cp.padY = pad;
    cp.group = group;
    return cp;
}

// A model's session at `threads` threads, saving `saved`; session null when it does not load.
struct OpenedNet {
    std::unique_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;
};

inline OpenedNet openNet(const std::vector<uint8_t>& bytes, int threads, const std::vector<std::string>& saved = {}) {
    OpenedNet o;
    o.net.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    if (o.net == nullptr) return o;
    MNN::ScheduleConfig config;
    config.numThread = threads;
    config.saveTensors = saved;
    o.session = o.net->createSession(config);
    return o;
}

// Copies NCHW values into input `name`, resized to `shape` first when it has another.
inline bool feedInput(const OpenedNet& o, const char* name, const std::vector<int>& shape,
                      const std::vector<float>& values) {
    MNN::Tensor* in = o.net->getSessionInput(o.session, name);
    if (in == nullptr) return false;
    if (in->shape() != shape) {
        o.net->resizeTensor(in, shape);
        o.net->resizeSession(o.session);
    }
    auto host = hostFloat(shape, values);
    return in->copyFromHostTensor(host.get());
}

// A session output's values in NCHW order (empty when there is no such output).
inline std::vector<float> valuesOf(MNN::Interpreter* net, MNN::Session* session, const char* name) {
    MNN::Tensor* t = net->getSessionOutput(session, name);
    if (t == nullptr) return {};
    MNN::Tensor host(t, MNN::Tensor::CAFFE);
    t->copyToHostTensor(&host);
    return floats(&host);
}

} // namespace optest

#endif
