// Session: builds tensors and units from the model, plans memory on resize, runs the units.
#include "core/Session.hpp"

#include <cstring>
#include <set>

#include "core/Macro.h"
#include "core/SizeComputer.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

namespace {
class UnitInfo : public OperatorInfo {
public:
    UnitInfo(const std::string& name, const std::string& type);
};
} // namespace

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

struct Session::Unit {
    const Op* op = nullptr;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
    std::shared_ptr<Execution> execution;
    bool executeAtResize = false;
    std::unique_ptr<UnitInfo> info;
};

static std::string opName(const Op* op) {
    return op->name() != nullptr ? op->name()->str() : std::string();
}

static MNN_DATA_FORMAT inputFormat(MNN_DATA_FORMAT f) {
    switch (f) {
        case MNN_DATA_FORMAT_NHWC:
            return MNN_DATA_FORMAT_NHWC;
        case MNN_DATA_FORMAT_NCHW:
            return MNN_DATA_FORMAT_NCHW;
        default:
            return MNN_DATA_FORMAT_NC4HW4;
    }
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

bool Session::build(const ScheduleConfig& config) {
    auto oplists = mNet->oplists();
    if (oplists == nullptr) {
        MNN_ERROR("Invalid model: no op list\n");
        return false;
    }
    // Tensor count: the name list, or the largest index an op uses.
    int64_t count = mNet->tensorName() != nullptr ? (int64_t)mNet->tensorName()->size() : 0;
    // No model can use more distinct tensors than it has names plus index entries.
    int64_t limit = count;
    for (flatbuffers::uoffset_t i = 0; i < oplists->size(); ++i) {
        auto op = oplists->Get(i);
        if (op == nullptr) continue;
        if (op->inputIndexes() != nullptr) limit += op->inputIndexes()->size();
        if (op->outputIndexes() != nullptr) limit += op->outputIndexes()->size();
    }
    for (flatbuffers::uoffset_t i = 0; i < oplists->size(); ++i) {
        auto op = oplists->Get(i);
        if (op == nullptr) {
            MNN_ERROR("Invalid model: empty op %u\n", i);
            return false;
        }
        for (auto list : {op->inputIndexes(), op->outputIndexes()}) {
            if (list == nullptr) continue;
            for (auto index : *list) {
                if (index < 0 || (int64_t)index >= limit) {
                    MNN_ERROR("Invalid model: op %s uses tensor %d\n", opName(op).c_str(), index);
                    return false;
                }
                count = std::max(count, (int64_t)index + 1);
            }
        }
    }
    mTensors.resize((size_t)count);
    mKeep.assign((size_t)count, false);
    for (int64_t i = 0; i < count; ++i) {
        mTensors[i].reset(new Tensor(4));
        if (mNet->tensorName() != nullptr && i < (int64_t)mNet->tensorName()->size()) {
            auto name = mNet->tensorName()->Get((flatbuffers::uoffset_t)i);
            if (name != nullptr) mTensors[i]->setName(name->str());
        }
    }

    // Backend: the CPU stands in for every forward type the engine does not have.
    Backend::Info info;
    info.type = config.type;
    if (info.type == MNN_FORWARD_AUTO) {
        info.type = MNN_FORWARD_CPU;
    }
    if (MNNGetExtraBackendCreator(info.type) == nullptr) {
        MNN_PRINT("Can't Find type=%d backend, use %d instead\n", (int)config.type, (int)config.backupType);
        info.type = config.backupType;
        if (MNNGetExtraBackendCreator(info.type) == nullptr) info.type = MNN_FORWARD_CPU;
    }
    info.numThread = config.numThread;
    info.cpuIds = config.cpuIds;
    info.user = config.backendConfig;
    auto creator = MNNGetExtraBackendCreator(info.type);
    if (creator == nullptr) {
        MNN_ERROR("No CPU backend\n");
        return false;
    }
    mBackend.reset(creator->onCreate(info));
    if (mBackend == nullptr) {
        MNN_ERROR("Can't create backend\n");
        return false;
    }

    std::vector<int> producer((size_t)count, -1);
    std::vector<bool> consumed((size_t)count, false);
    std::vector<bool> isInput((size_t)count, false);
    bool supported = true;
    for (flatbuffers::uoffset_t i = 0; i < oplists->size(); ++i) {
        auto op = oplists->Get(i);
        const auto type = op->type();
        std::vector<Tensor*> inputs, outputs;
        if (op->inputIndexes() != nullptr) {
            for (auto index : *op->inputIndexes()) {
                if (type != OpType_Input && type != OpType_Const && producer[index] < 0 && !isInput[index]) {
                    // Read before any op writes it: a session input.
                    isInput[index] = true;
                    mInputList.push_back(mTensors[index].get());
                }
                consumed[index] = true;
                inputs.push_back(mTensors[index].get());
            }
        }
        if (op->outputIndexes() != nullptr) {
            for (auto index : *op->outputIndexes()) {
                if (producer[index] >= 0 || isInput[index]) {
                    MNN_ERROR("Invalid model: tensor %d written twice (op %s)\n", index, opName(op).c_str());
                    return false;
                }
                producer[index] = (int)i;
                outputs.push_back(mTensors[index].get());
            }
        }
        for (auto in : inputs) {
            for (auto out : outputs) {
                if (in == out) {
                    MNN_ERROR("Invalid model: op %s reads its own output\n", opName(op).c_str());
                    return false;
                }
            }
        }
        if (type == OpType_Input) {
            if (outputs.empty()) continue;
            auto output = outputs[0];
            auto param = op->main_as_Input();
            auto des = TensorUtils::getDescribe(output);
            des->usage = Tensor::InsideDescribe::INPUT;
            des->dimensionFormat = MNN_DATA_FORMAT_NC4HW4;
            if (param != nullptr) {
                des->dimensionFormat = inputFormat(param->dformat());
                output->setType(param->dtype());
                if (param->dims() != nullptr) {
                    std::vector<int> dims;
                    int64_t elements = 1;
                    for (auto d : *param->dims()) {
                        dims.push_back(d <= 0 ? 1 : d);
                        elements *= dims.back();
                        if (elements > SizeComputer::kMaxElements) break;
                    }
                    if (elements > SizeComputer::kMaxElements || !TensorUtils::setShape(output, dims)) {
                        MNN_ERROR("Invalid model: input %s has a bad shape\n", opName(op).c_str());
                        return false;
                    }
                }
            }
            if (!isInput[op->outputIndexes()->Get(0)]) {
                isInput[op->outputIndexes()->Get(0)] = true;
                mInputList.push_back(output);
            }
            continue;
        }
        if (type == OpType_Const) {
            if (outputs.empty()) continue;
            if (!setupConst(op, outputs[0])) {
                return false;
            }
            continue;
        }
        if (outputs.empty()) {
            MNN_ERROR("Invalid model: op %s has no output\n", opName(op).c_str());
            return false;
        }
        if (!mBackend->onCheckSupport(op)) {
            supported = false;
            continue;
        }
        std::unique_ptr<Unit> unit(new Unit);
        unit->op = op;
        unit->inputs = std::move(inputs);
        unit->outputs = std::move(outputs);
        unit->info.reset(new UnitInfo(opName(op), EnumNameOpType(type)));
        mUnits.push_back(std::move(unit));
    }
    if (!supported) {
        return false;
    }
    for (auto t : mInputList) {
        auto des = TensorUtils::getDescribe(t);
        des->usage = Tensor::InsideDescribe::INPUT;
        mInputs[t->name()] = t;
    }

    // Outputs: tensors no op reads, the model's output names, and the tensors asked to be kept.
    std::set<std::string> wanted(config.saveTensors.begin(), config.saveTensors.end());
    if (mNet->outputName() != nullptr) {
        for (auto name : *mNet->outputName()) {
            if (name != nullptr) wanted.insert(name->str());
        }
    }
    for (int64_t i = 0; i < count; ++i) {
        auto t = mTensors[i].get();
        auto des = TensorUtils::getDescribe(t);
        const bool produced = producer[i] >= 0;
        const bool named = !t->name().empty() && wanted.count(t->name()) > 0;
        if ((produced && !consumed[i]) || (named && (produced || isInput[i]))) {
            if (des->usage == Tensor::InsideDescribe::NORMAL) {
                des->usage = Tensor::InsideDescribe::OUTPUT;
            }
            mKeep[i] = true;
            mOutputs[t->name()] = t;
        }
    }

    // Ops whose outputs some shape rule reads are run while resizing, with everything they need.
    std::set<const Tensor*> contentNeeded;
    for (auto& unit : mUnits) {
        for (int index : SizeComputer::needInputContent(unit->op)) {
            if (index >= 0 && index < (int)unit->inputs.size()) contentNeeded.insert(unit->inputs[index]);
        }
    }
    for (auto iter = mUnits.rbegin(); iter != mUnits.rend(); ++iter) {
        auto& unit = *iter;
        bool needed = false;
        for (auto out : unit->outputs) {
            if (contentNeeded.count(out) > 0) needed = true;
        }
        if (!needed) continue;
        unit->executeAtResize = true;
        const auto type = unit->op->type();
        if (type == OpType_Shape || type == OpType_Rank || type == OpType_Size) continue;
        for (auto in : unit->inputs) contentNeeded.insert(in);
    }
    return true;
}

bool Session::setupConst(const Op* op, Tensor* output) {
    auto des = TensorUtils::getDescribe(output);
    des->usage = Tensor::InsideDescribe::CONSTANT;
    auto blob = op->main_as_Blob();
    if (blob == nullptr) {
        MNN_ERROR("Invalid model: const %s has no value\n", opName(op).c_str());
        return false;
    }
    std::vector<int> dims;
    if (blob->dims() != nullptr) {
        for (auto d : *blob->dims()) dims.push_back(d);
    }
    if (!TensorUtils::setShape(output, dims)) {
        MNN_ERROR("Invalid model: const %s has a bad shape\n", opName(op).c_str());
        return false;
    }
    des->dimensionFormat = blob->dataFormat() == MNN_DATA_FORMAT_NHWC ? MNN_DATA_FORMAT_NHWC : MNN_DATA_FORMAT_NCHW;
    int64_t elements = 1;
    for (int d : dims) {
        elements *= d;
        if (elements > SizeComputer::kMaxElements) {
            MNN_ERROR("Invalid model: const %s is too large\n", opName(op).c_str());
            return false;
        }
    }
    const auto dataType = blob->dataType();
    output->setType(dataType);
    if (!mBackend->onAcquireBuffer(output, Backend::STATIC)) {
        return false;
    }
    uint8_t* host = output->host<uint8_t>();
    memset(host, 0, TensorUtils::getRawSize(output));
    size_t available = 0;
    switch (dataType) {
        case DataType_DT_FLOAT:
            if (blob->float32s() != nullptr) {
                available = std::min<size_t>(blob->float32s()->size(), (size_t)elements);
                memcpy(host, blob->float32s()->data(), available * sizeof(float));
            }
            break;
        case DataType_DT_INT32:
        case DataType_DT_BOOL:
        case DataType_DT_QINT32:
            if (blob->int32s() != nullptr) {
                available = std::min<size_t>(blob->int32s()->size(), (size_t)elements);
                memcpy(host, blob->int32s()->data(), available * sizeof(int32_t));
            }
            break;
        case DataType_DT_INT64:
            if (blob->int64s() != nullptr) {
                available = std::min<size_t>(blob->int64s()->size(), (size_t)elements);
                for (size_t i = 0; i < available; ++i) {
                    output->host<int32_t>()[i] = (int32_t)blob->int64s()->Get((flatbuffers::uoffset_t)i);
                }
            } else if (blob->int32s() != nullptr) {
                available = std::min<size_t>(blob->int32s()->size(), (size_t)elements);
                memcpy(host, blob->int32s()->data(), available * sizeof(int32_t));
            }
            break;
        case DataType_DT_UINT8:
        case DataType_DT_QUINT8:
            if (blob->uint8s() != nullptr) {
                available = std::min<size_t>(blob->uint8s()->size(), (size_t)elements);
                memcpy(host, blob->uint8s()->data(), available);
            }
            break;
        case DataType_DT_INT8:
        case DataType_DT_QINT8:
            if (blob->int8s() != nullptr) {
                available = std::min<size_t>(blob->int8s()->size(), (size_t)elements);
                memcpy(host, blob->int8s()->data(), available);
            }
            break;
        default:
            MNN_ERROR("Const %s: data type %d not supported\n", opName(op).c_str(), (int)dataType);
            return false;
    }
    if (available < (size_t)elements) {
        MNN_ERROR("Const %s holds %zu of %lld values; the rest are 0\n", opName(op).c_str(), available,
                  (long long)elements);
    }
    return true;
}

ErrorCode Session::resize() {
    mNeedResize = false;
    mResizeCode = NO_EXECUTION;
    if (!mValid) return mResizeCode;
    mBackend->onClearBuffer();
    mBackend->onResizeBegin();
    // Consumers per tensor, for releasing memory after the last one.
    for (auto& t : mTensors) TensorUtils::getDescribe(t.get())->useCount = 0;
    for (auto& unit : mUnits) {
        for (auto in : unit->inputs) TensorUtils::getDescribe(in)->useCount++;
    }
    for (auto t : mInputList) {
        int64_t elements = 1;
        for (int i = 0; i < t->dimensions() && elements <= SizeComputer::kMaxElements; ++i) {
            elements *= t->length(i);
        }
        if (elements > SizeComputer::kMaxElements) {
            MNN_ERROR("Input %s is too large\n", t->name().c_str());
            mBackend->onResizeEnd();
            return mResizeCode = COMPUTE_SIZE_ERROR;
        }
        if (!mBackend->onAcquireBuffer(t, Backend::DYNAMIC_SEPERATE)) {
            mBackend->onResizeEnd();
            return mResizeCode = OUT_OF_MEMORY;
        }
    }
    for (size_t u = 0; u < mUnits.size(); ++u) {
        auto& unit = *mUnits[u];
        const auto name = opName(unit.op);
        if (!SizeComputer::computeOutputSize(unit.op, unit.inputs, unit.outputs)) {
            MNN_ERROR("Compute size error for op %s (type %d)\n", name.c_str(), (int)unit.op->type());
            mBackend->onResizeEnd();
            return mResizeCode = COMPUTE_SIZE_ERROR;
        }
        for (auto out : unit.outputs) {
            auto des = TensorUtils::getDescribe(out);
            auto storage = des->usage == Tensor::InsideDescribe::NORMAL ? Backend::DYNAMIC : Backend::DYNAMIC_SEPERATE;
            if (!mBackend->onAcquireBuffer(out, storage)) {
                mBackend->onResizeEnd();
                return mResizeCode = OUT_OF_MEMORY;
            }
        }
        if (unit.execution == nullptr) {
            auto execution = mBackend->onCreate(unit.inputs, unit.outputs, unit.op);
            if (execution == nullptr) {
                mBackend->onResizeEnd();
                return mResizeCode = NOT_SUPPORT;
            }
            unit.execution.reset(execution);
        }
        auto code = unit.execution->onResize(unit.inputs, unit.outputs);
        if (code != NO_ERROR) {
            MNN_ERROR("Resize error for op %s (type %d): %d\n", name.c_str(), (int)unit.op->type(), (int)code);
            mBackend->onResizeEnd();
            return mResizeCode = code;
        }
        if (unit.executeAtResize) {
            code = unit.execution->onExecute(unit.inputs, unit.outputs);
            if (code != NO_ERROR) {
                MNN_ERROR("Execute error for op %s (type %d): %d\n", name.c_str(), (int)unit.op->type(), (int)code);
                mBackend->onResizeEnd();
                return mResizeCode = code;
            }
        }
        for (auto in : unit.inputs) {
            auto des = TensorUtils::getDescribe(in);
            des->useCount--;
            if (des->useCount == 0 && des->usage == Tensor::InsideDescribe::NORMAL) {
                mBackend->onReleaseBuffer(in, Backend::DYNAMIC);
            }
        }
    }
    mBackend->onResizeEnd();
    return mResizeCode = NO_ERROR;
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
    mBackend->onExecuteBegin();
    for (auto& unit : mUnits) {
        if (before && !before(unit->inputs, unit->info.get())) {
            continue;
        }
        auto code = unit->execution->onExecute(unit->inputs, unit->outputs);
        if (code != NO_ERROR) {
            result = code;
            break;
        }
        if (end && !end(unit->outputs, unit->info.get())) {
            result = CALL_BACK_STOP;
            break;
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

std::vector<const Execution*> Session::executions() const {
    std::vector<const Execution*> result;
    for (auto& unit : mUnits) result.push_back(unit->execution.get());
    return result;
}

} // namespace MNN
