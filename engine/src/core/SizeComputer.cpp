// Shape rule registry and the checks around every rule.
#include "core/SizeComputer.hpp"

#include "core/Macro.h"

namespace MNN {

// The suite is built on first use and never freed, so registrations made from static initializers
// and lookups made later all reach the same registry.
SizeComputerSuite* SizeComputerSuite::get() {
    static SizeComputerSuite* gSuite = new SizeComputerSuite;
    return gSuite;
}

// Takes ownership of t: it is either stored for the life of the process or deleted here. On a
// duplicate type, both the rule and the content-input list of the first registration stay.
void SizeComputerSuite::insert(SizeComputer* t, OpType type, std::vector<int> contentInputs) {
    if (mRegistry.find(type) != mRegistry.end()) {
        // A second copy of the engine in the process registers again: keep the first.
        delete t;
        return;
    }
    mRegistry[type] = t;
    mContentInputs[type] = std::move(contentInputs);
}

// Returns null for op types with no registered rule; computeOutputSize then falls back to the
// copy-input-0 rule.
SizeComputer* SizeComputerSuite::search(OpType type) const {
    auto iter = mRegistry.find(type);
    return iter == mRegistry.end() ? nullptr : iter->second;
}

// An unregistered type reads no input values, so it gets an empty list rather than a failure.
std::vector<int> SizeComputerSuite::contentInputs(OpType type) const {
    auto iter = mContentInputs.find(type);
    return iter == mContentInputs.end() ? std::vector<int>{} : iter->second;
}

std::vector<int> SizeComputer::needInputContent(const MNN::Op* op) {
    return SizeComputerSuite::get()->contentInputs(op->type());
}

bool SizeComputer::computeOutputSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
    auto computer = SizeComputerSuite::get()->search(op->type());
    bool ok = false;
    if (computer != nullptr) {
        ok = computer->onComputeSize(op, inputs, outputs);
    } else {
        // Default rule: outputs copy input 0.
        if (inputs.empty() || inputs[0] == nullptr) {
            // With no usable input 0, the default rule succeeds only when there are no outputs to
            // shape.
            ok = outputs.empty();
        } else {
            for (auto output : outputs) {
                TensorUtils::copyShape(inputs[0], output, true);
            }
            ok = true;
        }
    }
    // The bound check runs on every output, even after a failed rule, so each output leaves with a
    // checked shape and fresh linear strides.
    for (auto output : outputs) {
        auto& b = output->buffer();
        bool fits = ok && b.dimensions >= 0 && b.dimensions <= MNN_MAX_TENSOR_DIM && b.type.bytes() > 0;
        int64_t count = 1;
        // Example with kMaxElements 2^28: extents [1024, 1024, 512] reach 2^29 and are refused.
        // The loop stops after the first product over the bound, so count stays far inside int64.
        for (int i = 0; fits && i < b.dimensions; ++i) {
            if (b.dim[i].extent < 0) fits = false;
            count *= b.dim[i].extent;
            if (count > kMaxElements) fits = false;
        }
        if (!fits) {
            // A refused result leaves an empty shape behind, never a huge one.
            if (b.dimensions < 0 || b.dimensions > MNN_MAX_TENSOR_DIM) b.dimensions = 0;
            for (int i = 0; i < b.dimensions; ++i) b.dim[i].extent = 0;
            ok = false;
        }
        TensorUtils::setLinearLayout(output);
    }
    return ok;
}

int64_t SizeComputer::kMaxElements = (int64_t)1 << 28;

} // namespace MNN
