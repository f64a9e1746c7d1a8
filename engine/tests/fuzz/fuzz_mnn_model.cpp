// libFuzzer target: any bytes as a model buffer, then a session and one run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <MNN/Interpreter.hpp>

#include "core/SizeComputer.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep single tensors small so hostile shapes fail fast instead of exhausting memory.
    MNN::SizeComputer::kMaxElements = 1 << 22;
    // Engine messages go to stdout; silence them.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(data, size));
    if (!net) return 0;
    MNN::ScheduleConfig config;
    config.numThread = 1;
    auto session = net->createSession(config);
    if (session == nullptr) return 0;
    for (auto& input : net->getSessionInputAll(session)) {
        if (input.second->elementSize() > (1 << 22)) return 0;
        MNN::Tensor host(input.second, MNN::Tensor::CAFFE);
        input.second->copyFromHostTensor(&host);
    }
    if (net->runSession(session) != MNN::NO_ERROR) return 0;
    for (auto& output : net->getSessionOutputAll(session)) {
        if (output.second->elementSize() > (1 << 22)) continue;
        std::unique_ptr<MNN::Tensor> host(MNN::Tensor::createHostTensorFromDevice(output.second, true));
    }
    return 0;
}
