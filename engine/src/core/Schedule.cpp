// Session scheduling: index checks, tensors, backend, op wiring, outputs and resize-time units.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "core/Macro.h"
#include "core/Session.hpp"
#include "core/SessionUnit.hpp"
#include "core/SizeComputer.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

// An op without a name gives an empty string, which the error messages print.
static std::string opName(const Op* op) {
    return op->name() != nullptr ? op->name()->str() : std::string();
}

// Inputs and outputs are found by name: two of one name leave one of them out of reach.
static void sayUnreachable(const char* what, const std::string& name) {
    if (name.empty()) {
        MNN_ERROR("Invalid model: two %s have no name\n", what);
    } else {
        MNN_ERROR("Invalid model: two %s are named %s\n", what, name.c_str());
    }
}

// Any format other than NHWC or NCHW, NC4HW4 included, becomes NC4HW4.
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

// Per tensor: the op that writes it, whether an op reads it, whether it is a session input.
struct Session::Wiring {
    // Indexed by tensor index; producer holds the index of the op that writes the tensor, and -1
    // while no op has.
    explicit Wiring(size_t count) : producer(count, -1), consumed(count, false), isInput(count, false) {}
    std::vector<int> producer;
    std::vector<bool> consumed;
    std::vector<bool> isInput;
};

// The order matters: indexes are checked before tensors are made from the count, the backend must
// exist before wireOps gives constants memory, and markOutputs reads the wiring that wireOps
// fills.
bool Session::build(const ScheduleConfig& config) {
    if (mNet->oplists() == nullptr) {
        MNN_ERROR("Invalid model: no op list\n");
        return false;
    }
    int64_t count = 0;
    if (!checkIndexes(&count)) {
        return false;
    }
    createTensors(count);
    if (!createBackend(config)) {
        return false;
    }
    Wiring wiring((size_t)count);
    if (!wireOps(wiring)) {
        return false;
    }
    if (!markOutputs(config, wiring)) {
        return false;
    }
    markResizeTimeUnits();
    return true;
}

// Every op present and every tensor index in range; *count is the number of tensors to create.
bool Session::checkIndexes(int64_t* count) const {
    auto oplists = mNet->oplists();
    // Tensor count: the name list, or the largest index an op uses.
    *count = mNet->tensorName() != nullptr ? (int64_t)mNet->tensorName()->size() : 0;
    // No model can use more distinct tensors than it has names plus index entries.
    int64_t limit = *count;
    for (flatbuffers::uoffset_t i = 0; i < oplists->size(); ++i) {
        auto op = oplists->Get(i);
        if (op == nullptr) continue;
        if (op->inputIndexes() != nullptr) limit += op->inputIndexes()->size();
        if (op->outputIndexes() != nullptr) limit += op->outputIndexes()->size();
    }
    // Second pass: a null op, skipped while summing, fails the build here.
    for (flatbuffers::uoffset_t i = 0; i < oplists->size(); ++i) {
        auto op = oplists->Get(i);
        if (op == nullptr) {
            MNN_ERROR("Invalid model: empty op %u\n", i);
            return false;
        }
        for (auto list : {op->inputIndexes(), op->outputIndexes()}) {
            if (list == nullptr) continue;
            for (auto index : *list) {
                // Example: 3 names plus 5 index entries give limit 8, so index 8 is refused, while
                // index 7 raises count to 8.
                if (index < 0 || (int64_t)index >= limit) {
                    MNN_ERROR("Invalid model: op %s uses tensor %d\n", opName(op).c_str(), index);
                    return false;
                }
                *count = std::max(*count, (int64_t)index + 1);
            }
        }
    }
    return true;
}

void Session::createTensors(int64_t count) {
    mTensors.resize((size_t)count);
    // mKeep starts false for every tensor, and markOutputs sets it for each output.
    mKeep.assign((size_t)count, false);
    for (int64_t i = 0; i < count; ++i) {
        mTensors[i].reset(new Tensor(4));
        // A name is set only where the name list covers the index and its entry is not null; other
        // tensors stay unnamed.
        if (mNet->tensorName() != nullptr && i < (int64_t)mNet->tensorName()->size()) {
            auto name = mNet->tensorName()->Get((flatbuffers::uoffset_t)i);
            if (name != nullptr) mTensors[i]->setName(name->str());
        }
    }
}

// The CPU stands in for every forward type the engine does not have.
bool Session::createBackend(const ScheduleConfig& config) {
    Backend::Info info;
    info.type = config.type;
    if (info.type == MNN_FORWARD_AUTO) {
        info.type = MNN_FORWARD_CPU;
    }
    // Fallback order is the requested type, then backupType, then CPU; the message is printed
    // whenever the first lookup misses, even when backupType is missing too.
    if (MNNGetExtraBackendCreator(info.type) == nullptr) {
        MNN_PRINT("Can't Find type=%d backend, use %d instead\n", (int)config.type, (int)config.backupType);
        info.type = config.backupType;
        if (MNNGetExtraBackendCreator(info.type) == nullptr) info.type = MNN_FORWARD_CPU;
    }
    info.numThread = config.numThread;
    info.cpuIds = config.cpuIds;
    info.user = config.backendConfig;
    auto creator = MNNGetExtraBackendCreator(info.type);
    // Only reached when no CPU creator is registered either.
    if (creator == nullptr) {
        MNN_ERROR("No CPU backend\n");
        return false;
    }
    mBackend.reset(creator->onCreate(info));
    if (mBackend == nullptr) {
        MNN_ERROR("Can't create backend\n");
        return false;
    }
    return true;
}

// Walks the ops in order: inputs and constants are set up, every other op becomes a unit.
bool Session::wireOps(Wiring& wiring) {
    auto oplists = mNet->oplists();
    bool supported = true;
    // An op the backend refuses is recorded and the walk goes on, so every unsupported op is
    // checked before build fails.
    for (flatbuffers::uoffset_t i = 0; i < oplists->size(); ++i) {
        auto op = oplists->Get(i);
        const auto type = op->type();
        std::vector<Tensor*> inputs, outputs;
        // collectTensors runs before the type checks, so Input and Const outputs are also recorded
        // as produced, and a tensor written twice is caught for every op.
        if (!collectTensors(op, wiring, (int)i, inputs, outputs)) {
            return false;
        }
        if (type == OpType_Input) {
            if (outputs.empty()) continue;
            if (!setupInput(op, outputs[0], wiring)) {
                return false;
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
    // Inputs are registered by name only after all ops are seen, in first-reference order; two
    // inputs with one name, or two unnamed ones, fail the build.
    for (auto t : mInputList) {
        auto des = TensorUtils::getDescribe(t);
        des->usage = Tensor::InsideDescribe::INPUT;
        if (!mInputs.emplace(t->name(), t).second) {
            sayUnreachable("inputs", t->name());
            return false;
        }
    }
    return true;
}

// The op's input and output tensors; a tensor read before any op writes it becomes a session input.
bool Session::collectTensors(const Op* op, Wiring& wiring, int opIndex, std::vector<Tensor*>& inputs,
                             std::vector<Tensor*>& outputs) {
    const auto type = op->type();
    if (op->inputIndexes() != nullptr) {
        for (auto index : *op->inputIndexes()) {
            // A tensor that a regular op reads before any op wrote it, and that is not already an
            // input, becomes a session input once; reads by Input and Const ops are not counted.
            if (type != OpType_Input && type != OpType_Const && wiring.producer[index] < 0 && !wiring.isInput[index]) {
                wiring.isInput[index] = true;
                mInputList.push_back(mTensors[index].get());
            }
            wiring.consumed[index] = true;
            inputs.push_back(mTensors[index].get());
        }
    }
    if (op->outputIndexes() != nullptr) {
        for (auto index : *op->outputIndexes()) {
            // A tensor already written, or already made a session input by an earlier read, cannot
            // be written; so an op writing a tensor that an earlier op read first is refused.
            if (wiring.producer[index] >= 0 || wiring.isInput[index]) {
                MNN_ERROR("Invalid model: tensor %d written twice (op %s)\n", index, opName(op).c_str());
                return false;
            }
            wiring.producer[index] = opIndex;
            outputs.push_back(mTensors[index].get());
        }
    }
    for (auto in : inputs) {
        for (auto out : outputs) {
            // Pointers are compared, so an op that reads and writes the same index is refused.
            if (in == out) {
                MNN_ERROR("Invalid model: op %s reads its own output\n", opName(op).c_str());
                return false;
            }
        }
    }
    return true;
}

bool Session::setupInput(const Op* op, Tensor* output, Wiring& wiring) {
    auto param = op->main_as_Input();
    auto des = TensorUtils::getDescribe(output);
    des->usage = Tensor::InsideDescribe::INPUT;
    // NC4HW4 is the default when the op carries no Input parameter.
    des->dimensionFormat = MNN_DATA_FORMAT_NC4HW4;
    if (param != nullptr) {
        des->dimensionFormat = inputFormat(param->dformat());
        output->setType(param->dtype());
        if (param->dims() != nullptr) {
            std::vector<int> dims;
            int64_t elements = 1;
            for (auto d : *param->dims()) {
                // A non-positive dim becomes 1, so an unknown batch of -1 gives {1, ...}; the loop
                // breaks as soon as the running product passes kMaxElements.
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
    // outputIndexes is not null here, since outputs was not empty.
    if (!wiring.isInput[op->outputIndexes()->Get(0)]) {
        wiring.isInput[op->outputIndexes()->Get(0)] = true;
        mInputList.push_back(output);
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
        // Dims are passed unchanged, unlike an input's, where non-positive dims become 1.
        for (auto d : *blob->dims()) dims.push_back(d);
    }
    if (!TensorUtils::setShape(output, dims)) {
        MNN_ERROR("Invalid model: const %s has a bad shape\n", opName(op).c_str());
        return false;
    }
    des->dimensionFormat = blob->dataFormat() == MNN_DATA_FORMAT_NHWC ? MNN_DATA_FORMAT_NHWC : MNN_DATA_FORMAT_NCHW;
    int64_t elements = 1;
    // The product is tested after every multiplication, so the error comes at the first dim that
    // pushes it past kMaxElements.
    for (int d : dims) {
        elements *= d;
        if (elements > SizeComputer::kMaxElements) {
            MNN_ERROR("Invalid model: const %s is too large\n", opName(op).c_str());
            return false;
        }
    }
    const auto dataType = blob->dataType();
    output->setType(dataType);
    // Static memory is acquired only after shape, layout and type are set, because onAcquireBuffer
    // sizes the memory from the tensor.
    if (!mBackend->onAcquireBuffer(output, Backend::STATIC)) {
        return false;
    }
    // Every value the shape asks for must be in the file, in the form the tensor holds.
    uint8_t* host = output->host<uint8_t>();
    // Zero-filled first, so bytes the file does not supply are never left uninitialized before the
    // count check below.
    memset(host, 0, TensorUtils::getRawSize(output));
    size_t held = 0;
    // The values of a vector in the file, as many as fit the tensor.
    const auto take = [&](const auto* values) {
        if (values == nullptr) return;
        held = values->size();
        memcpy(host, values->data(), std::min<size_t>(held, (size_t)elements) * sizeof(*values->data()));
    };
    switch (dataType) {
        case DataType_DT_FLOAT:
            take(blob->float32s());
            break;
        case DataType_DT_INT32:
        case DataType_DT_BOOL:
        case DataType_DT_QINT32:
            take(blob->int32s());
            break;
        case DataType_DT_INT64:
            // Held as int32: a value outside its range would silently become another.
            if (blob->int64s() != nullptr) {
                held = blob->int64s()->size();
                // Each value is range-checked before the narrowing store; int64 data given as
                // int32s is taken as it is.
                const size_t n = std::min<size_t>(held, (size_t)elements);
                for (size_t i = 0; i < n; ++i) {
                    const int64_t v = blob->int64s()->Get((flatbuffers::uoffset_t)i);
                    if (v < INT32_MIN || v > INT32_MAX) {
                        MNN_ERROR("Invalid model: const %s value %lld does not fit 32 bits\n", opName(op).c_str(),
                                  (long long)v);
                        return false;
                    }
                    output->host<int32_t>()[i] = (int32_t)v;
                }
            } else {
                take(blob->int32s());
            }
            break;
        case DataType_DT_UINT8:
        case DataType_DT_QUINT8:
            take(blob->uint8s());
            break;
        case DataType_DT_INT8:
        case DataType_DT_QINT8:
            take(blob->int8s());
            break;
        default:
            MNN_ERROR("Const %s: data type %d not supported\n", opName(op).c_str(), (int)dataType);
            return false;
    }
    // Example: a {3, 4} float const with 10 values fails here with 10 of 12.
    if (held < (size_t)elements) {
        MNN_ERROR("Invalid model: const %s holds %zu of its %lld values\n", opName(op).c_str(), held,
                  (long long)elements);
        return false;
    }
    return true;
}

// Outputs: tensors no op reads, the model's output names, and the tensors asked to be kept.
bool Session::markOutputs(const ScheduleConfig& config, const Wiring& wiring) {
    // Names from saveTensors and the model's output names are merged, and duplicates collapse in
    // the set.
    std::set<std::string> wanted(config.saveTensors.begin(), config.saveTensors.end());
    if (mNet->outputName() != nullptr) {
        for (auto name : *mNet->outputName()) {
            if (name != nullptr) wanted.insert(name->str());
        }
    }
    for (size_t i = 0; i < mTensors.size(); ++i) {
        auto t = mTensors[i].get();
        auto des = TensorUtils::getDescribe(t);
        const bool produced = wiring.producer[i] >= 0;
        const bool named = !t->name().empty() && wanted.count(t->name()) > 0;
        // A tensor qualifies when some op writes it and none reads it, or when it is named in
        // wanted and is either produced or a session input; a named tensor that nothing writes is
        // skipped.
        if ((produced && !wiring.consumed[i]) || (named && (produced || wiring.isInput[i]))) {
            // Only NORMAL usage is changed, so inputs and constants that become outputs keep their
            // usage but are still kept and listed.
            if (des->usage == Tensor::InsideDescribe::NORMAL) {
                des->usage = Tensor::InsideDescribe::OUTPUT;
            }
            mKeep[i] = true;
            // Outputs are keyed by name, so two qualifying tensors with one name, or two unnamed
            // ones, fail the build.
            if (!mOutputs.emplace(t->name(), t).second) {
                sayUnreachable("outputs", t->name());
                return false;
            }
        }
    }
    return true;
}

// Ops whose outputs some shape rule reads are run while resizing, with everything they need.
void Session::markResizeTimeUnits() {
    std::set<const Tensor*> contentNeeded;
    for (auto& unit : mUnits) {
        // First pass: collects the inputs whose values some unit's shape rule reads; out-of-range
        // indexes are ignored.
        for (int index : SizeComputer::needInputContent(unit->op)) {
            if (index >= 0 && index < (int)unit->inputs.size()) contentNeeded.insert(unit->inputs[index]);
        }
    }
    // Walked backward, so in the model's order each reader is seen before its producer and the
    // need spreads from readers to producers in one pass: for A then B then C, where C's rule
    // reads B's output, B is marked, its inputs join the set, and then A is marked.
    for (auto iter = mUnits.rbegin(); iter != mUnits.rend(); ++iter) {
        auto& unit = *iter;
        bool needed = false;
        for (auto out : unit->outputs) {
            if (contentNeeded.count(out) > 0) needed = true;
        }
        if (!needed) continue;
        unit->executeAtResize = true;
        const auto type = unit->op->type();
        // Shape, Rank and Size units still run at resize, but they do not pull in the units that
        // produce their inputs, since their outputs come from input shapes.
        if (type == OpType_Shape || type == OpType_Rank || type == OpType_Size) continue;
        for (auto in : unit->inputs) contentNeeded.insert(in);
    }
}

} // namespace MNN
