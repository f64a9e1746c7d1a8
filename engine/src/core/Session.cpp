// Session: plans memory on resize and runs the units (building them is in Schedule.cpp).
#include "core/Session.hpp"

#include <chrono>
#include <set>

#include "core/SessionUnit.hpp"
#include "core/SizeComputer.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

struct OperatorInfo::Info {
    std::string name;
    std::string type;
    float flops = 0.0f;
};

OperatorInfo::OperatorInfo() : mContent(new Info) {}
OperatorInfo::~OperatorInfo() {
    delete mContent;
}
const std::string& OperatorInfo::name() const {
    return mContent->name;
}
const std::string& OperatorInfo::type() const {
    return mContent->type;
}
float OperatorInfo::flops() const {
    return mContent->flops;
}

UnitInfo::UnitInfo(const std::string& name, const std::string& type) {
    mContent->name = name;
    mContent->type = type;
}

Session::Session(std::shared_ptr<std::vector<uint8_t>> model, const Net* net, const ScheduleConfig& config)
    : mModel(std::move(model)), mNet(net) {
    mValid = build(config);
}

Session::~Session() {
    mUnits.clear();
    // Tensors go before the backend whose memory they point into; nothing reads them after.
    mTensors.clear();
    mBackend.reset();
}

// What one resize has decided so far.
struct Session::ResizePlan {
    explicit ResizePlan(size_t units) : chains(units, 0), sized(units, 0) {}
    // Per unit: the length of the chain it may fuse.
    std::vector<size_t> chains;
    // Per unit: 1 sized, -1 refused, 0 not yet.
    std::vector<int8_t> sized;
    // Tensors given memory.
    std::set<const Tensor*> planned;
    // Units before this one belong to a chain already.
    size_t chainEnd = 0;
};

ErrorCode Session::resize() {
    mNeedResize = false;
    mResizeCode = NO_EXECUTION;
    if (!mValid) return mResizeCode;
    mBackend->onClearBuffer();
    mBackend->onResizeBegin();
    ResizePlan plan(mUnits.size());
    for (auto& unit : mUnits) {
        unit->fused = 0;
        unit->packedPad.reset();
        unit->packedPadInputs.clear();
    }
    ErrorCode code = acquireInputs();
    for (size_t u = 0; u < mUnits.size() && code == NO_ERROR; ++u) code = resizeUnit(u, plan);
    mBackend->onResizeEnd();
    if (code == NO_ERROR) {
        fuseChains(plan.chains);
    } else {
        dropPlan();
    }
    return mResizeCode = code;
}

// Whether the tensor's elements stay within the engine's bound.
bool Session::withinLimit(const Tensor* t) {
    int64_t elements = 1;
    for (int i = 0; i < t->dimensions() && elements <= SizeComputer::kMaxElements; ++i) elements *= t->length(i);
    return elements <= SizeComputer::kMaxElements;
}

// After a refused resize nothing may point into the plan: every tensor an op writes becomes empty
// without memory, and the inputs keep their shape with memory of their own (they can still be
// filled, and resized again).
void Session::dropPlan() {
    mBackend->onClearBuffer();
    mBackend->onResizeBegin();
    for (auto& t : mTensors) {
        const auto usage = TensorUtils::getDescribe(t.get())->usage;
        if (usage == Tensor::InsideDescribe::CONSTANT) continue;
        t->buffer().host = nullptr;
        if (usage == Tensor::InsideDescribe::INPUT) continue;
        for (int i = 0; i < t->dimensions(); ++i) t->setLength(i, 0);
        TensorUtils::setLinearLayout(t.get());
    }
    for (auto t : mInputList) {
        if (withinLimit(t)) mBackend->onAcquireBuffer(t, Backend::DYNAMIC_SEPERATE);
    }
    mBackend->onResizeEnd();
}

// Counts every tensor's consumers (memory is released after the last) and gives the inputs memory.
ErrorCode Session::acquireInputs() {
    for (auto& t : mTensors) TensorUtils::getDescribe(t.get())->useCount = 0;
    for (auto& unit : mUnits) {
        for (auto in : unit->inputs) TensorUtils::getDescribe(in)->useCount++;
    }
    for (auto t : mInputList) {
        if (!withinLimit(t)) {
            MNN_ERROR("Input %s is too large\n", t->name().c_str());
            return COMPUTE_SIZE_ERROR;
        }
        if (!mBackend->onAcquireBuffer(t, Backend::DYNAMIC_SEPERATE)) return OUT_OF_MEMORY;
    }
    return NO_ERROR;
}

// The output shapes of unit k, computed once per resize.
bool Session::computeSize(size_t k, ResizePlan& plan) const {
    if (plan.sized[k] != 0) return plan.sized[k] > 0;
    auto& unit = *mUnits[k];
    plan.sized[k] = SizeComputer::computeOutputSize(unit.op, unit.inputs, unit.outputs) ? 1 : -1;
    if (plan.sized[k] < 0) {
        MNN_ERROR("Compute size error for op %s (type %d)\n", unit.info->name().c_str(), (int)unit.op->type());
    }
    return plan.sized[k] > 0;
}

bool Session::acquireOutput(Tensor* out, ResizePlan& plan) {
    if (!plan.planned.insert(out).second) return true;
    auto des = TensorUtils::getDescribe(out);
    auto storage = des->usage == Tensor::InsideDescribe::NORMAL ? Backend::DYNAMIC : Backend::DYNAMIC_SEPERATE;
    return mBackend->onAcquireBuffer(out, storage);
}

// Sizes unit u, gives its outputs memory, creates and resizes its execution, runs it when it runs at
// resize and releases the inputs it read last. A chain that may fuse plans its last tensor with the
// unit before it, before that unit plans its workspace and frees its inputs: the fused run writes it
// while reading those.
ErrorCode Session::resizeUnit(size_t u, ResizePlan& plan) {
    auto& unit = *mUnits[u];
    const auto& name = unit.info->name();
    // The chain's shapes are known before its units are resized: the tensors it reads besides its
    // own come from earlier units.
    const auto sizeOf = [&](size_t k) { return computeSize(k, plan); };
    plan.chains[u] = chainLength(u, sizeOf);
    if (plan.chains[u] == 0 && u >= plan.chainEnd) plan.chains[u] = padRoundTrip(u, sizeOf);
    if (plan.chains[u] > 0) plan.chainEnd = u + plan.chains[u] + 1;
    for (size_t k = u; k <= u + plan.chains[u]; ++k) {
        if (!computeSize(k, plan)) return COMPUTE_SIZE_ERROR;
    }
    bool acquired = true;
    for (auto out : unit.outputs) acquired = acquired && acquireOutput(out, plan);
    if (plan.chains[u] > 0) {
        for (auto out : mUnits[u + plan.chains[u]]->outputs) acquired = acquired && acquireOutput(out, plan);
    }
    if (!acquired) return OUT_OF_MEMORY;
    if (unit.execution == nullptr) {
        auto execution = mBackend->onCreate(unit.inputs, unit.outputs, unit.op);
        if (execution == nullptr) return NOT_SUPPORT;
        unit.execution.reset(execution);
    }
    auto code = unit.execution->onResize(unit.inputs, unit.outputs);
    if (code != NO_ERROR) {
        MNN_ERROR("Resize error for op %s (type %d): %d\n", name.c_str(), (int)unit.op->type(), (int)code);
        return code;
    }
    if (unit.executeAtResize) {
        code = unit.execution->onExecute(unit.inputs, unit.outputs);
        if (code != NO_ERROR) {
            sayRunError(unit, code);
            return code;
        }
    }
    if (plan.chains[u] > 0 && unit.op->type() == OpType_ConvertTensor) planPackedPad(u);
    for (auto in : unit.inputs) {
        auto des = TensorUtils::getDescribe(in);
        des->useCount--;
        if (des->useCount == 0 && des->usage == Tensor::InsideDescribe::NORMAL) {
            mBackend->onReleaseBuffer(in, Backend::DYNAMIC);
        }
    }
    return NO_ERROR;
}

void Session::sayRunError(const Unit& unit, ErrorCode code) {
    MNN_ERROR("Execute error for op %s (type %d): %d\n", unit.info->name().c_str(), (int)unit.op->type(), (int)code);
}

ErrorCode Session::run() const {
    return runWithCallBack(nullptr, nullptr, true);
}

ErrorCode Session::runWithCallBack(const TensorCallBackWithInfo& before, const TensorCallBackWithInfo& end,
                                   bool sync) const {
    (void)sync;
    if (mNeedResize) {
        MNN_ERROR("Can't run session because not resized\n");
        return COMPUTE_SIZE_ERROR;
    }
    if (mResizeCode != NO_ERROR) {
        return mResizeCode == NOT_SUPPORT || mResizeCode == COMPUTE_SIZE_ERROR ? NO_EXECUTION : mResizeCode;
    }
    ErrorCode result = NO_ERROR;
    // Without callbacks nobody sees the tensors inside a fused chain: the unit before it writes the
    // chain's last outputs.
    const bool plain = !before && !end;
    mBackend->onExecuteBegin();
    std::chrono::steady_clock::time_point t0;
    for (size_t u = 0; u < mUnits.size(); ++u) {
        const auto& unit = mUnits[u];
        if (plain && mUnitTimes != nullptr) t0 = std::chrono::steady_clock::now();
        if (plain && unit->fused > 0) {
            const size_t head = u;
            u += unit->fused;
            auto code = unit->packedPad != nullptr
                            ? unit->packedPad->onExecute(unit->packedPadInputs, mUnits[u]->outputs)
                            : unit->execution->onExecuteFused(unit->inputs, mUnits[u]->outputs);
            if (code != NO_ERROR) {
                sayRunError(*unit, code);
                result = code;
                break;
            }
            if (mUnitTimes != nullptr) {
                const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
                mUnitTimes->push_back({head, unit->fused, ms.count()});
            }
            continue;
        }
        if (before && !before(unit->inputs, unit->info.get())) {
            continue;
        }
        auto code = unit->execution->onExecute(unit->inputs, unit->outputs);
        if (code != NO_ERROR) {
            sayRunError(*unit, code);
            result = code;
            break;
        }
        if (end && !end(unit->outputs, unit->info.get())) {
            result = CALL_BACK_STOP;
            break;
        }
        if (plain && mUnitTimes != nullptr) {
            const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
            mUnitTimes->push_back({u, 0, ms.count()});
        }
    }
    mBackend->onExecuteEnd();
    return result;
}

Tensor* Session::getInput(const char* name) const {
    if (mInputs.empty()) return nullptr;
    if (name == nullptr) return mInputs.begin()->second;
    auto iter = mInputs.find(name);
    if (iter == mInputs.end()) {
        MNN_PRINT("Can't find input: %s\n", name);
        return nullptr;
    }
    return iter->second;
}

Tensor* Session::getOutput(const char* name) const {
    if (mOutputs.empty()) return nullptr;
    if (name == nullptr) return mOutputs.begin()->second;
    auto iter = mOutputs.find(name);
    if (iter == mOutputs.end()) {
        MNN_PRINT("Can't find output: %s\n", name);
        return nullptr;
    }
    return iter->second;
}

bool Session::hasTensor(const Tensor* tensor) const {
    for (auto& t : mTensors) {
        if (t.get() == tensor) return true;
    }
    return false;
}

const Backend* Session::getBackend(const Tensor* tensor) const {
    if (!hasTensor(tensor)) return nullptr;
    return mBackend.get();
}

Tensor* Session::tensor(int index) const {
    if (index < 0 || index >= (int)mTensors.size()) return nullptr;
    return mTensors[index].get();
}

const OperatorInfo* Session::unitInfo(size_t unit) const {
    return unit < mUnits.size() ? mUnits[unit]->info.get() : nullptr;
}

std::vector<const Execution*> Session::executions() const {
    std::vector<const Execution*> result;
    for (auto& unit : mUnits) result.push_back(unit->execution.get());
    return result;
}

} // namespace MNN
