// Execution base: names, and the wrapper that runs an execution of another backend.
#include "core/Execution.hpp"

#include <cstring>

#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

Execution::Execution(Backend* backend) : mBackEnd(backend) {
    setName("NULL");
}

void Execution::setName(const char* name) {
    if (name == nullptr) name = "";
    size_t length = strlen(name);
    if (length > sizeof(mName) - 1) length = sizeof(mName) - 1;
    memcpy(mName, name, length);
    mName[length] = '\0';
}

const char* Execution::name() const {
    return mName;
}

WrapExecution::WrapExecution(Backend* cpuBackend, std::shared_ptr<Execution> execution)
    : Execution(execution->backend()), mCPUBackend(cpuBackend), mExecution(execution) {
    const char* inner = execution->name();
    std::string name = "Wrap_";
    if (strcmp(inner, "NULL") != 0) {
        name += inner;
    }
    setName(name.c_str());
}

ErrorCode WrapExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    mWrapInputs.clear();
    mInputMaps.clear();
    auto dstBackend = mExecution->backend();
    for (auto input : inputs) {
        auto des = TensorUtils::getDescribe(input);
        Backend* srcBackend = des != nullptr ? des->backend : nullptr;
        if (srcBackend == nullptr || srcBackend == dstBackend) {
            mWrapInputs.push_back(input);
            continue;
        }
        // A copy of the input in the execution's backend.
        std::shared_ptr<Tensor> copy(new Tensor(input->dimensions()));
        TensorUtils::copyShape(input, copy.get(), true);
        if (!dstBackend->onAcquireBuffer(copy.get(), Backend::DYNAMIC)) {
            return OUT_OF_MEMORY;
        }
        mInputMaps.emplace_back(input, copy);
        mWrapInputs.push_back(copy.get());
    }
    auto code = mExecution->onResize(mWrapInputs, outputs);
    for (auto& m : mInputMaps) {
        dstBackend->onReleaseBuffer(m.second.get(), Backend::DYNAMIC);
    }
    return code;
}

ErrorCode WrapExecution::onExecute(const std::vector<Tensor*>& /*inputs*/, const std::vector<Tensor*>& outputs) {
    for (auto& m : mInputMaps) {
        mExecution->backend()->onCopyBuffer(m.first, m.second.get());
    }
    return mExecution->onExecute(mWrapInputs, outputs);
}

} // namespace MNN
