// Session: element-wise chains after a convolution, run by the convolution on its output tiles.
#include <algorithm>
#include <map>
#include <set>

#include "compute/Epilogue.hpp"
#include "core/Session.hpp"
#include "core/SessionUnit.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

namespace {

constexpr size_t kMaxChain = 24;

bool isElementwiseStep(const Op* op) {
    switch (op->type()) {
        case OpType_ConvertTensor:
        case OpType_ReLU:
        case OpType_ReLU6:
        case OpType_PReLU:
        case OpType_Scale:
            return true;
        case OpType_BinaryOp: {
            const auto p = op->main_as_BinaryOp();
            if (p == nullptr) return false;
            const int t = p->opType();
            return t == BinaryOpOperation_ADD || t == BinaryOpOperation_SUB || t == BinaryOpOperation_MUL ||
                   t == BinaryOpOperation_DIV || t == BinaryOpOperation_REALDIV;
        }
        case OpType_Eltwise: {
            const auto p = op->main_as_Eltwise();
            if (p == nullptr) return false;
            const auto t = p->type();
            return t == EltwiseType_SUM || t == EltwiseType_PROD || t == EltwiseType_MAXIMUM || t == EltwiseType_SUB;
        }
        default:
            return false;
    }
}

bool isFloat(const Tensor* t) {
    return t->getType() == halide_type_of<float>();
}

// A tensor a step reads at the tile's own position: packed float data of the chain's shape.
bool readsAlike(const Tensor* t, const Tensor* chain) {
    return isFloat(t) && t->dimensions() == 4 && TensorUtils::isC4(t) && TensorUtils::isC4(chain) &&
           t->shape() == chain->shape();
}

// Turns a chain's units into an epilogue program over registers: one translator per op type, each
// giving the steps of one unit (false when the unit does not fit).
class EpilogueBuilder {
public:
    using Step = compute::Epilogue::Step;
    using EOp = compute::Epilogue::Op;

    // `x` is the head's output, `reads` every tensor's reads inside the chain (the last one's
    // counted once more).
    EpilogueBuilder(const Tensor* x, std::map<const Tensor*, int> reads, compute::Epilogue* post,
                    std::vector<const Tensor*>* tensors)
        : mX(x), mChannels(x->length(1)), mReads(std::move(reads)), mPost(post), mTensors(tensors) {
        post->channels = mChannels;
        mReg[x] = 0;
        mLive[0] = mReads[x];
    }

    // Adds the steps of one unit writing `out`.
    bool add(const Op* op, const std::vector<Tensor*>& inputs, const Tensor* out) {
        const auto type = op->type();
        if (type == OpType_ConvertTensor) {
            const int r = mReg.at(inputs[0]);
            mLive[r] += mReads[out] - 1;
            mReg[out] = r;
            return true;
        }
        std::vector<Step> steps;
        bool fits = false;
        switch (type) {
            case OpType_BinaryOp:
                fits = binary(op, inputs, &steps);
                break;
            case OpType_Eltwise:
                fits = eltwise(op, inputs, &steps);
                break;
            case OpType_ReLU6:
                fits = relu6(op, inputs, &steps);
                break;
            case OpType_ReLU:
            case OpType_PReLU:
                fits = slopes(op, inputs, &steps);
                break;
            case OpType_Scale:
                fits = scale(op, inputs, &steps);
                break;
            default:
                break;
        }
        return fits && commit(inputs, out, steps);
    }

    int result(const Tensor* end) const { return mReg.at(end); }

private:
    bool inChain(const Tensor* t) const { return mReg.count(t) > 0; }
    int8_t regOf(const Tensor* t) const { return (int8_t)mReg.at(t); }

    // One value, or one per channel of a 4-D NCHW value.
    bool constantOf(const Tensor* c, size_t* at) {
        if (!isFloat(c)) return false;
        const float* v = c->host<float>();
        const int count = c->elementSize();
        if (count == 1) {
            *at = mPost->addConstants([&](int) { return v[0]; });
            return true;
        }
        std::vector<int> dims = c->shape();
        while (!dims.empty() && dims.front() == 1) dims.erase(dims.begin());
        if (count != mChannels || TensorUtils::getFormat(c) != MNN_DATA_FORMAT_NCHW || dims.size() != 3 ||
            dims[1] != 1 || dims[2] != 1 || c->dimensions() > 4) {
            return false;
        }
        *at = mPost->addConstants([&](int ch) { return v[ch]; });
        return true;
    }

    // A tensor read at the tile's position.
    bool tensorOf(const Tensor* t, int8_t* index) {
        if (!readsAlike(t, mX)) return false;
        size_t k = 0;
        while (k < mTensors->size() && (*mTensors)[k] != t) ++k;
        if (k == mTensors->size()) {
            if (k >= 64) return false;
            mTensors->push_back(t);
            mPost->tensors.push_back(nullptr);
        }
        *index = (int8_t)k;
        return true;
    }

    bool binary(const Op* op, const std::vector<Tensor*>& inputs, std::vector<Step>* steps) {
        if (inputs.size() != 2) return false;
        const Tensor* in0 = inputs[0];
        const Tensor* in1 = inputs[1];
        const bool chain0 = inChain(in0), chain1 = inChain(in1);
        Step s;
        switch (op->main_as_BinaryOp()->opType()) {
            case BinaryOpOperation_ADD:
                s.op = EOp::Add;
                break;
            case BinaryOpOperation_SUB:
                s.op = EOp::Sub;
                break;
            case BinaryOpOperation_MUL:
                s.op = EOp::Mul;
                break;
            default:
                s.op = EOp::Div;
                break;
        }
        if (chain0 && chain1) {
            s.a = regOf(in0);
            s.b = regOf(in1);
        } else {
            const Tensor* other = chain0 ? in1 : in0;
            s.a = regOf(chain0 ? in0 : in1);
            s.constFirst = !chain0;
            const bool constant = TensorUtils::getDescribe(other)->usage == Tensor::InsideDescribe::CONSTANT;
            if (constant ? !constantOf(other, &s.constants) : !tensorOf(other, &s.tensor)) return false;
        }
        steps->push_back(s);
        return true;
    }

    // ((in0 * c0) op (in1 * c1)) op ...: the chain's value is input 0 or 1, the others tensors.
    bool eltwise(const Op* op, const std::vector<Tensor*>& inputs, std::vector<Step>* steps) {
        const auto p = op->main_as_Eltwise();
        const auto kind = p->type();
        Step s;
        s.op = kind == EltwiseType_PROD      ? EOp::Mul
               : kind == EltwiseType_MAXIMUM ? EOp::Max
               : kind == EltwiseType_SUB     ? EOp::Sub
                                             : EOp::Add;
        std::vector<float> coeff;
        if (kind == EltwiseType_SUM && p->coeff() != nullptr) coeff.assign(p->coeff()->begin(), p->coeff()->end());
        if (!coeff.empty() && coeff.size() != inputs.size()) return false;
        const size_t k = inChain(inputs[0]) ? 0 : 1;
        if (inputs.size() < 2 || !inChain(inputs[k])) return false;
        s.a = regOf(inputs[k]);
        if (!coeff.empty()) {
            Step m = s;
            m.op = EOp::Mul;
            m.constants = mPost->addConstants([&](int) { return coeff[k]; });
            steps->push_back(m);
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (i == k) continue;
            Step t = s;
            if (inChain(inputs[i]) || !tensorOf(inputs[i], &t.tensor)) return false;
            t.constFirst = i < k;
            t.scaled = !coeff.empty();
            if (t.scaled) t.constants = mPost->addConstants([&](int) { return coeff[i]; });
            steps->push_back(t);
        }
        return true;
    }

    bool relu6(const Op* op, const std::vector<Tensor*>& inputs, std::vector<Step>* steps) {
        const auto p = op->main_as_Relu6();
        Step s;
        s.op = EOp::Clamp;
        s.a = regOf(inputs[0]);
        s.lo = p != nullptr ? p->minValue() : 0.0f;
        s.hi = p != nullptr ? p->maxValue() : 6.0f;
        steps->push_back(s);
        return true;
    }

    // ReLU (one slope) and PReLU (one, or one per channel).
    bool slopes(const Op* op, const std::vector<Tensor*>& inputs, std::vector<Step>* steps) {
        std::vector<float> values{0.0f};
        if (op->type() == OpType_ReLU && op->main_as_Relu() != nullptr) values[0] = op->main_as_Relu()->slope();
        if (op->type() == OpType_PReLU) {
            const auto p = op->main_as_PRelu();
            if (p == nullptr || p->slope() == nullptr) return false;
            values.assign(p->slope()->begin(), p->slope()->end());
            if (values.size() != 1 && values.size() < (size_t)mChannels) return false;
        }
        Step s;
        s.op = EOp::Slopes;
        s.a = regOf(inputs[0]);
        s.constants = mPost->addConstants([&](int c) { return values.size() == 1 ? values[0] : values[c]; });
        steps->push_back(s);
        return true;
    }

    // x * scale + bias per channel.
    bool scale(const Op* op, const std::vector<Tensor*>& inputs, std::vector<Step>* steps) {
        const auto p = op->main_as_Scale();
        if (p == nullptr || p->scaleData() == nullptr || (int)p->scaleData()->size() < mChannels) return false;
        const auto scaleData = p->scaleData();
        const auto bias = p->biasData();
        Step s;
        s.op = EOp::Mul;
        s.a = regOf(inputs[0]);
        s.constants = mPost->addConstants([&](int c) { return scaleData->Get(c); });
        steps->push_back(s);
        s.op = EOp::Add;
        s.constants =
            mPost->addConstants([&](int c) { return bias != nullptr && c < (int)bias->size() ? bias->Get(c) : 0.0f; });
        steps->push_back(s);
        return true;
    }

    int freeRegister(int prefer) const {
        if (prefer >= 0 && mLive[prefer] == 0) return prefer;
        for (int r = 0; r < compute::Epilogue::kRegisters; ++r)
            if (mLive[r] == 0) return r;
        return -1;
    }

    // The inputs' last reads free their registers; the output may take one of them.
    bool commit(const std::vector<Tensor*>& inputs, const Tensor* out, std::vector<Step>& steps) {
        for (const Tensor* in : inputs)
            if (inChain(in)) mLive[mReg[in]]--;
        const int dst = freeRegister(steps.front().a);
        if (dst < 0) return false;
        for (size_t k = 0; k < steps.size(); ++k) {
            steps[k].dst = (int8_t)dst;
            if (k > 0) steps[k].a = (int8_t)dst;
            mPost->steps.push_back(steps[k]);
        }
        mReg[out] = dst;
        mLive[dst] += mReads[out];
        return true;
    }

    const Tensor* mX;
    const int mChannels;
    std::map<const Tensor*, int> mReads;
    compute::Epilogue* mPost;
    std::vector<const Tensor*>* mTensors;
    std::map<const Tensor*, int> mReg;
    int mLive[compute::Epilogue::kRegisters] = {0};
};

} // namespace

// How many units after unit u form a chain it may run itself: element-wise ops reading its output,
// what they compute, constants and (sums, products, maxima, differences) tensors of its shape
// computed before it, where every tensor but the last is read only inside the chain and seen by no
// caller. 0 when none. Sizes the units it looks at.
size_t Session::chainLength(size_t u, const std::function<bool(size_t)>& computeSize) const {
    const Unit& head = *mUnits[u];
    const auto type = head.op->type();
    if ((type != OpType_Convolution && type != OpType_ConvolutionDepthwise) || head.executeAtResize ||
        head.outputs.size() != 1 || !computeSize(u)) {
        return 0;
    }
    std::set<const Tensor*> chain{head.outputs[0]};
    std::map<const Tensor*, int> readsInside;
    size_t best = 0;
    for (size_t v = u + 1; v < mUnits.size() && v - u <= kMaxChain; ++v) {
        const Unit& n = *mUnits[v];
        if (n.executeAtResize || n.outputs.size() != 1 || n.inputs.empty() || !isElementwiseStep(n.op)) break;
        const auto stepType = n.op->type();
        bool readsChain = false, fits = true;
        std::vector<const Tensor*> others;
        for (const Tensor* in : n.inputs) {
            if (chain.count(in) > 0) {
                readsChain = true;
                readsInside[in]++;
            } else if (TensorUtils::getDescribe(in)->usage == Tensor::InsideDescribe::CONSTANT &&
                       stepType == OpType_BinaryOp) {
                continue;
            } else if (stepType == OpType_BinaryOp || stepType == OpType_Eltwise) {
                // Computed before the chain: every unit between u and v writes a chain tensor.
                others.push_back(in);
            } else {
                fits = false;
            }
        }
        if (!fits || !readsChain || chain.count(n.outputs[0]) > 0 || !computeSize(v)) break;
        for (const Tensor* t : others) fits = fits && readsAlike(t, head.outputs[0]);
        if (!fits) break;
        chain.insert(n.outputs[0]);
        // Closed when every chain tensor but this unit's output is read here only.
        bool closed = true;
        for (const Tensor* t : chain) {
            if (t == n.outputs[0]) continue;
            const auto des = TensorUtils::getDescribe(t);
            const auto it = readsInside.find(t);
            if (des->usage != Tensor::InsideDescribe::NORMAL || it == readsInside.end() ||
                it->second != des->useCount) {
                closed = false;
                break;
            }
        }
        if (closed) best = v - u;
    }
    return best;
}

// The program of units u + 1 .. u + length over unit u's output, with shapes known, and the tensors
// its steps read; false when a step does not fit (another shape or type, a constant that is neither
// one value nor one per channel, too many live values).
bool Session::buildEpilogue(size_t u, size_t length, compute::Epilogue* post,
                            std::vector<const Tensor*>* tensors) const {
    const Tensor* x = mUnits[u]->outputs[0];
    if (!isFloat(x) || x->dimensions() != 4 || !TensorUtils::isC4(x)) return false;
    const std::vector<int> shape = x->shape();
    const Tensor* end = mUnits[u + length]->outputs[0];
    std::map<const Tensor*, int> reads;
    for (size_t v = u + 1; v <= u + length; ++v)
        for (const Tensor* in : mUnits[v]->inputs) reads[in]++;
    reads[end]++;
    EpilogueBuilder builder(x, std::move(reads), post, tensors);
    for (size_t v = u + 1; v <= u + length; ++v) {
        const Unit& n = *mUnits[v];
        const Tensor* out = n.outputs[0];
        const auto format = TensorUtils::getFormat(out);
        if (!isFloat(out) || out->shape() != shape ||
            (format != MNN_DATA_FORMAT_NCHW && format != MNN_DATA_FORMAT_NC4HW4)) {
            return false;
        }
        if (!builder.add(n.op, n.inputs, out)) return false;
    }
    post->result = builder.result(end);
    post->merge();
    return post->valid();
}

// Units u .. u + 2 as MNN's converter stores a channel Pad: a conversion of a packed 4-D float
// tensor to plain NCHW, a constant Pad of its channels and the conversion back, where both plain
// tensors are read by these units only and seen by no caller. 2 when they are (sizing them), else 0.
size_t Session::padRoundTrip(size_t u, const std::function<bool(size_t)>& computeSize) const {
    if (u + 2 >= mUnits.size()) return 0;
    const Unit& toPlain = *mUnits[u];
    const Unit& pad = *mUnits[u + 1];
    const Unit& toPacked = *mUnits[u + 2];
    for (const Unit* n : {&toPlain, &pad, &toPacked})
        if (n->executeAtResize || n->outputs.size() != 1 || n->inputs.empty()) return 0;
    if (toPlain.op->type() != OpType_ConvertTensor || pad.op->type() != OpType_Padding ||
        toPacked.op->type() != OpType_ConvertTensor || toPlain.inputs.size() != 1 || toPacked.inputs.size() != 1) {
        return 0;
    }
    const Tensor* packedIn = toPlain.inputs[0];
    const Tensor* plainIn = toPlain.outputs[0];
    const Tensor* plainOut = pad.outputs[0];
    const Tensor* packedOut = toPacked.outputs[0];
    const auto param = pad.op->main_as_PadParam();
    if (pad.inputs[0] != plainIn || toPacked.inputs[0] != plainOut || pad.inputs.size() > 3 ||
        (pad.inputs.size() == 3 && pad.inputs[2] == plainIn) ||
        (param != nullptr && param->mode() != PadValueMode_CONSTANT)) {
        return 0;
    }
    for (const Tensor* t : {plainIn, plainOut}) {
        const auto des = TensorUtils::getDescribe(t);
        if (des->usage != Tensor::InsideDescribe::NORMAL || des->useCount != 1) return 0;
    }
    if (!computeSize(u) || !computeSize(u + 1) || !computeSize(u + 2)) return 0;
    for (const Tensor* t : {packedIn, plainIn, plainOut, packedOut})
        if (!isFloat(t) || t->dimensions() != 4) return 0;
    if (!TensorUtils::isC4(packedIn) || !TensorUtils::isC4(packedOut) ||
        TensorUtils::getFormat(plainIn) != MNN_DATA_FORMAT_NCHW ||
        TensorUtils::getFormat(plainOut) != MNN_DATA_FORMAT_NCHW || packedIn->shape() != plainIn->shape() ||
        packedOut->shape() != plainOut->shape()) {
        return 0;
    }
    for (int i : {0, 2, 3})
        if (plainIn->length(i) != plainOut->length(i)) return 0;
    return 2;
}

// The Pad of the round trip at unit u made to run on the packed tensors; none when it cannot.
void Session::planPackedPad(size_t u) {
    Unit& head = *mUnits[u];
    const Unit& pad = *mUnits[u + 1];
    std::vector<Tensor*> inputs = pad.inputs;
    inputs[0] = head.inputs[0];
    const auto& outputs = mUnits[u + 2]->outputs;
    std::shared_ptr<Execution> execution(mBackend->onCreate(inputs, outputs, pad.op));
    if (execution == nullptr || execution->onResize(inputs, outputs) != NO_ERROR) return;
    head.packedPad = execution;
    head.packedPadInputs = inputs;
}

// After a successful resize: which chains the unit before them takes.
void Session::fuseChains(const std::vector<size_t>& chains) {
    for (size_t u = 0; u < mUnits.size(); ++u) {
        Unit& head = *mUnits[u];
        head.fused = 0;
        if (chains[u] == 0 || head.execution == nullptr) continue;
        if (head.op->type() == OpType_ConvertTensor) {
            if (head.packedPad != nullptr) head.fused = chains[u];
            continue;
        }
        compute::Epilogue post;
        std::vector<const Tensor*> tensors;
        if (!buildEpilogue(u, chains[u], &post, &tensors)) continue;
        if (head.execution->onFuseEpilogue(post, mUnits[u + chains[u]]->outputs[0], tensors)) head.fused = chains[u];
    }
}

} // namespace MNN
