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
    const int channels = x->length(1);
    const Tensor* end = mUnits[u + length]->outputs[0];
    post->channels = channels;
    std::map<const Tensor*, int> reads, reg;
    for (size_t v = u + 1; v <= u + length; ++v)
        for (const Tensor* in : mUnits[v]->inputs) reads[in]++;
    reads[end]++;
    int live[compute::Epilogue::kRegisters] = {0};
    reg[x] = 0;
    live[0] = reads[x];
    auto freeRegister = [&](int prefer) {
        if (prefer >= 0 && live[prefer] == 0) return prefer;
        for (int r = 0; r < compute::Epilogue::kRegisters; ++r)
            if (live[r] == 0) return r;
        return -1;
    };
    // One value, or one per channel of a 4-D NCHW value.
    auto constantOf = [&](const Tensor* c, size_t* at) {
        if (!isFloat(c)) return false;
        const float* v = c->host<float>();
        const int count = c->elementSize();
        if (count == 1) {
            *at = post->addConstants([&](int) { return v[0]; });
            return true;
        }
        std::vector<int> dims = c->shape();
        while (!dims.empty() && dims.front() == 1) dims.erase(dims.begin());
        if (count != channels || TensorUtils::getFormat(c) != MNN_DATA_FORMAT_NCHW || dims.size() != 3 ||
            dims[1] != 1 || dims[2] != 1 || c->dimensions() > 4) {
            return false;
        }
        *at = post->addConstants([&](int ch) { return v[ch]; });
        return true;
    };
    // A tensor read at the tile's position.
    auto tensorOf = [&](const Tensor* t, int8_t* index) {
        if (!readsAlike(t, x)) return false;
        size_t k = 0;
        while (k < tensors->size() && (*tensors)[k] != t) ++k;
        if (k == tensors->size()) {
            if (k >= 64) return false;
            tensors->push_back(t);
            post->tensors.push_back(nullptr);
        }
        *index = (int8_t)k;
        return true;
    };
    auto isConstant = [](const Tensor* t) {
        return TensorUtils::getDescribe(t)->usage == Tensor::InsideDescribe::CONSTANT;
    };
    for (size_t v = u + 1; v <= u + length; ++v) {
        const Unit& n = *mUnits[v];
        const Tensor* out = n.outputs[0];
        const auto format = TensorUtils::getFormat(out);
        if (!isFloat(out) || out->shape() != shape ||
            (format != MNN_DATA_FORMAT_NCHW && format != MNN_DATA_FORMAT_NC4HW4)) {
            return false;
        }
        const Tensor* in0 = n.inputs[0];
        const auto type = n.op->type();
        if (type == OpType_ConvertTensor) {
            const int r = reg.at(in0);
            live[r] += reads[out] - 1;
            reg[out] = r;
            continue;
        }
        std::vector<compute::Epilogue::Step> steps;
        compute::Epilogue::Step s;
        if (type == OpType_BinaryOp) {
            if (n.inputs.size() != 2) return false;
            const Tensor* in1 = n.inputs[1];
            const bool chain0 = reg.count(in0) > 0, chain1 = reg.count(in1) > 0;
            switch (n.op->main_as_BinaryOp()->opType()) {
                case BinaryOpOperation_ADD:
                    s.op = compute::Epilogue::Op::Add;
                    break;
                case BinaryOpOperation_SUB:
                    s.op = compute::Epilogue::Op::Sub;
                    break;
                case BinaryOpOperation_MUL:
                    s.op = compute::Epilogue::Op::Mul;
                    break;
                default:
                    s.op = compute::Epilogue::Op::Div;
                    break;
            }
            if (chain0 && chain1) {
                s.a = (int8_t)reg[in0];
                s.b = (int8_t)reg[in1];
            } else {
                const Tensor* other = chain0 ? in1 : in0;
                s.a = (int8_t)reg[chain0 ? in0 : in1];
                s.constFirst = !chain0;
                if (isConstant(other) ? !constantOf(other, &s.constants) : !tensorOf(other, &s.tensor)) return false;
            }
            steps.push_back(s);
        } else if (type == OpType_Eltwise) {
            // ((in0 * c0) op (in1 * c1)) op ...: the chain's value is input 0 or 1, the others tensors.
            const auto p = n.op->main_as_Eltwise();
            const auto kind = p->type();
            s.op = kind == EltwiseType_PROD      ? compute::Epilogue::Op::Mul
                   : kind == EltwiseType_MAXIMUM ? compute::Epilogue::Op::Max
                   : kind == EltwiseType_SUB     ? compute::Epilogue::Op::Sub
                                                 : compute::Epilogue::Op::Add;
            std::vector<float> coeff;
            if (kind == EltwiseType_SUM && p->coeff() != nullptr) coeff.assign(p->coeff()->begin(), p->coeff()->end());
            if (!coeff.empty() && coeff.size() != n.inputs.size()) return false;
            const size_t k = reg.count(in0) > 0 ? 0 : 1;
            if (n.inputs.size() < 2 || reg.count(n.inputs[k]) == 0) return false;
            s.a = (int8_t)reg[n.inputs[k]];
            if (!coeff.empty()) {
                compute::Epilogue::Step m = s;
                m.op = compute::Epilogue::Op::Mul;
                m.constants = post->addConstants([&](int) { return coeff[k]; });
                steps.push_back(m);
            }
            for (size_t i = 0; i < n.inputs.size(); ++i) {
                if (i == k) continue;
                compute::Epilogue::Step t = s;
                if (reg.count(n.inputs[i]) > 0 || !tensorOf(n.inputs[i], &t.tensor)) return false;
                t.constFirst = i < k;
                t.scaled = !coeff.empty();
                if (t.scaled) t.constants = post->addConstants([&](int) { return coeff[i]; });
                steps.push_back(t);
            }
        } else if (type == OpType_ReLU6) {
            const auto p = n.op->main_as_Relu6();
            s.op = compute::Epilogue::Op::Clamp;
            s.a = (int8_t)reg.at(in0);
            s.lo = p != nullptr ? p->minValue() : 0.0f;
            s.hi = p != nullptr ? p->maxValue() : 6.0f;
            steps.push_back(s);
        } else if (type == OpType_ReLU || type == OpType_PReLU) {
            std::vector<float> slopes{0.0f};
            if (type == OpType_ReLU && n.op->main_as_Relu() != nullptr) slopes[0] = n.op->main_as_Relu()->slope();
            if (type == OpType_PReLU) {
                const auto p = n.op->main_as_PRelu();
                if (p == nullptr || p->slope() == nullptr) return false;
                slopes.assign(p->slope()->begin(), p->slope()->end());
                if (slopes.size() != 1 && slopes.size() < (size_t)channels) return false;
            }
            s.op = compute::Epilogue::Op::Slopes;
            s.a = (int8_t)reg.at(in0);
            s.constants = post->addConstants([&](int c) { return slopes.size() == 1 ? slopes[0] : slopes[c]; });
            steps.push_back(s);
        } else if (type == OpType_Scale) {
            const auto p = n.op->main_as_Scale();
            if (p == nullptr || p->scaleData() == nullptr || (int)p->scaleData()->size() < channels) return false;
            const auto scale = p->scaleData();
            const auto bias = p->biasData();
            s.op = compute::Epilogue::Op::Mul;
            s.a = (int8_t)reg.at(in0);
            s.constants = post->addConstants([&](int c) { return scale->Get(c); });
            steps.push_back(s);
            s.op = compute::Epilogue::Op::Add;
            s.constants = post->addConstants(
                [&](int c) { return bias != nullptr && c < (int)bias->size() ? bias->Get(c) : 0.0f; });
            steps.push_back(s);
        } else {
            return false;
        }
        // The inputs' last reads free their registers; the output may take one of them.
        for (const Tensor* in : n.inputs)
            if (reg.count(in) > 0) live[reg[in]]--;
        const int dst = freeRegister(steps.front().a);
        if (dst < 0) return false;
        for (size_t k = 0; k < steps.size(); ++k) {
            steps[k].dst = (int8_t)dst;
            if (k > 0) steps[k].a = (int8_t)dst;
            post->steps.push_back(steps[k]);
        }
        reg[out] = dst;
        live[dst] += reads[out];
    }
    post->result = reg.at(end);
    post->merge();
    return post->valid();
}

// After a successful resize: which chains the unit before them takes.
void Session::fuseChains(const std::vector<size_t>& chains) {
    for (size_t u = 0; u < mUnits.size(); ++u) {
        Unit& head = *mUnits[u];
        head.fused = 0;
        if (chains[u] == 0 || head.execution == nullptr) continue;
        compute::Epilogue post;
        std::vector<const Tensor*> tensors;
        if (!buildEpilogue(u, chains[u], &post, &tensors)) continue;
        if (head.execution->onFuseEpilogue(post, mUnits[u + chains[u]]->outputs[0], tensors)) head.fused = chains[u];
    }
}

} // namespace MNN
