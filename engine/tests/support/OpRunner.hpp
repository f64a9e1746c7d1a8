// Test helper: runs one op on a CPU backend, the way a session would.
#ifndef ENGINE_TESTS_OPRUNNER_HPP
#define ENGINE_TESTS_OPRUNNER_HPP

#include <cstring>
#include <memory>
#include <vector>

#include <MNN/Tensor.hpp>

#include "MNN_generated.h"
#include "core/Execution.hpp"
#include "core/SizeComputer.hpp"
#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"

namespace MNN {
namespace test {

// An op packed into its own flatbuffer.
class PackedOp {
public:
    explicit PackedOp(const OpT& op) {
        mBuilder.Finish(Op::Pack(mBuilder, &op));
        mOp = flatbuffers::GetRoot<Op>(mBuilder.GetBufferPointer());
    }
    const Op* get() const { return mOp; }

private:
    flatbuffers::FlatBufferBuilder mBuilder;
    const Op* mOp = nullptr;
};

struct OpRunResult {
    ErrorCode code = NO_ERROR;
    bool shapeOk = false;
    bool created = false;
    // Outputs copied to plain host tensors (NCHW for NCHW/NC4HW4 outputs, NHWC for NHWC ones).
    std::vector<std::unique_ptr<Tensor>> outputs;
    // Layout format the shape rule gave each output.
    std::vector<MNN_DATA_FORMAT> formats;
    // Each output's memory as the op wrote it (pad lanes of packed outputs included), as floats.
    std::vector<std::vector<float>> raw;
};

// Runs `op` with inputs taken from host tensors (their values in their own layout); input i is
// placed in a tensor of layout formats[i] (NC4HW4 when formats is shorter). `outputCount`
// outputs are made. threads > 1 runs through the worker pool.
inline OpRunResult runOp(const OpT& opT, const std::vector<Tensor*>& hostInputs,
                         std::vector<MNN_DATA_FORMAT> formats = {}, int outputCount = 1, int threads = 1) {
    OpRunResult result;
    PackedOp packed(opT);
    CPUBackend backend(threads);
    std::vector<std::unique_ptr<Tensor>> inputs;
    std::vector<Tensor*> inputPtrs;
    for (size_t i = 0; i < hostInputs.size(); ++i) {
        auto format = i < formats.size() ? formats[i] : MNN_DATA_FORMAT_NC4HW4;
        std::unique_ptr<Tensor> t(new Tensor(hostInputs[i]->dimensions()));
        TensorUtils::copyShape(hostInputs[i], t.get());
        TensorUtils::setFormat(t.get(), format);
        // A host input marked constant stands for a Const op's output.
        if (TensorUtils::getDescribe(hostInputs[i])->usage == Tensor::InsideDescribe::CONSTANT) {
            TensorUtils::getDescribe(t.get())->usage = Tensor::InsideDescribe::CONSTANT;
        }
        auto hostFormat = TensorUtils::getFormat(hostInputs[i]);
        if (t->dimensions() == 4 && (hostFormat == MNN_DATA_FORMAT_NHWC) != (format == MNN_DATA_FORMAT_NHWC)) {
            auto s = hostInputs[i]->shape();
            if (hostFormat == MNN_DATA_FORMAT_NHWC) {
                TensorUtils::setShape(t.get(), {s[0], s[3], s[1], s[2]});
            } else {
                TensorUtils::setShape(t.get(), {s[0], s[2], s[3], s[1]});
            }
        }
        backend.onAcquireBuffer(t.get(), Backend::STATIC);
        TensorUtils::convertLayout(hostInputs[i], t.get());
        inputPtrs.push_back(t.get());
        inputs.push_back(std::move(t));
    }
    std::vector<std::unique_ptr<Tensor>> outputs;
    std::vector<Tensor*> outputPtrs;
    for (int i = 0; i < outputCount; ++i) {
        outputs.emplace_back(new Tensor(4));
        outputPtrs.push_back(outputs.back().get());
    }
    result.shapeOk = SizeComputer::computeOutputSize(packed.get(), inputPtrs, outputPtrs);
    if (!result.shapeOk) {
        result.code = COMPUTE_SIZE_ERROR;
        return result;
    }
    for (auto o : outputPtrs) backend.onAcquireBuffer(o, Backend::STATIC);
    std::unique_ptr<Execution> execution(backend.onCreate(inputPtrs, outputPtrs, packed.get()));
    result.created = execution != nullptr;
    if (!execution) {
        result.code = NOT_SUPPORT;
        return result;
    }
    result.code = execution->onResize(inputPtrs, outputPtrs);
    if (result.code != NO_ERROR) return result;
    backend.onExecuteBegin();
    result.code = execution->onExecute(inputPtrs, outputPtrs);
    backend.onExecuteEnd();
    for (auto o : outputPtrs) {
        auto format = TensorUtils::getFormat(o);
        result.formats.push_back(format);
        const size_t bytes = TensorUtils::getRawSize(o);
        result.raw.emplace_back((bytes + 3) / 4, 0.0f);
        if (o->host<void>() != nullptr) std::memcpy(result.raw.back().data(), o->host<void>(), bytes);
        std::unique_ptr<Tensor> host(
            new Tensor(o, format == MNN_DATA_FORMAT_NHWC ? Tensor::TENSORFLOW : Tensor::CAFFE, true));
        TensorUtils::convertLayout(o, host.get());
        result.outputs.push_back(std::move(host));
    }
    return result;
}

} // namespace test
} // namespace MNN

#endif
