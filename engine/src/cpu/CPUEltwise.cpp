// Eltwise (PROD, SUM with optional coefficients, MAXIMUM, SUB) over inputs of one shape.
#include <cstdio>

#include "compute/Elementwise.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUEltwise : public Execution {
public:
    CPUEltwise(Backend* b, EltwiseType type, std::vector<float> coeff)
        : Execution(b), mType(type), mCoeff(std::move(coeff)) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Eltwise needs at least two inputs.
        if (inputs.size() < 2) return INPUT_DATA_ERROR;
        // Coefficients are checked, and used, only for SUM, where there must be one per input.
        if (!mCoeff.empty() && mType == EltwiseType_SUM && mCoeff.size() != inputs.size()) {
            printf("Eltwise: %zu coefficients for %zu inputs\n", mCoeff.size(), inputs.size());
            return INPUT_DATA_ERROR;
        }
        const Tensor* out = outputs[0];
        // Direct mode works on the raw storage when every input shares the output's format.
        // Otherwise each input is first read into a logical-order buffer.
        mDirect = true;
        for (const Tensor* t : inputs) {
            if (!kernels::isFloat32(t) || t->shape() != out->shape()) {
                printf("Eltwise: inputs must be float tensors of one shape\n");
                return INPUT_DATA_ERROR;
            }
            if (TensorUtils::getFormat(t) != TensorUtils::getFormat(out)) mDirect = false;
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        Tensor* output = outputs[0];
        // Direct mode counts raw elements, including pad lanes; the converted path counts logical
        // elements.
        const size_t n = mDirect ? TensorUtils::getRawElements(output) : kernels::elementCount(output);
        mSrcs.resize(inputs.size());
        if (mDirect) {
            for (size_t i = 0; i < inputs.size(); ++i) mSrcs[i] = inputs[i]->host<float>();
        } else {
            mPlain.resize(inputs.size());
            for (size_t i = 0; i < inputs.size(); ++i) {
                mPlain[i].resize(n);
                kernels::readLogical(inputs[i], mPlain[i].data(), backend());
                mSrcs[i] = mPlain[i].data();
            }
            mOut.resize(n);
        }
        float* dst = mDirect ? output->host<float>() : mOut.data();
        // Weighted sum only for SUM with coefficients; every other case passes null.
        const float* coeff = mType == EltwiseType_SUM && !mCoeff.empty() ? mCoeff.data() : nullptr;
        const compute::Arith op = arithOf(mType);
        // Splits [0, n) into ranges across the backend's threads; each range combines all inputs
        // at once.
        kernels::parallelRange(backend(), n, [&](size_t b, size_t e) {
            compute::arithMany(op, mSrcs.data(), coeff, (int)mSrcs.size(), dst, b, e);
        });
        // The converted path writes its buffer back in the output's layout. The direct path
        // computed on pad lanes too, so those lanes are zeroed afterwards.
        if (!mDirect)
            kernels::writeLogical(mOut.data(), output, backend());
        else
            kernels::zeroPadLanes(output);
        return NO_ERROR;
    }

private:
    // SUM falls to the default Add; the creator lets only these four types through.
    static compute::Arith arithOf(EltwiseType type) {
        switch (type) {
            case EltwiseType_PROD:
                return compute::Arith::Mul;
            case EltwiseType_MAXIMUM:
                return compute::Arith::Max;
            case EltwiseType_SUB:
                return compute::Arith::Sub;
            default:
                return compute::Arith::Add;
        }
    }

    EltwiseType mType;
    std::vector<float> mCoeff;
    bool mDirect = true;
    std::vector<const float*> mSrcs;
    std::vector<std::vector<float>> mPlain;
    std::vector<float> mOut;
};

class CPUEltwiseCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Eltwise();
        if (p == nullptr) return nullptr;
        const EltwiseType type = p->type();
        // Any other Eltwise type gets no execution from this creator.
        if (type != EltwiseType_PROD && type != EltwiseType_SUM && type != EltwiseType_MAXIMUM &&
            type != EltwiseType_SUB) {
            return nullptr;
        }
        std::vector<float> coeff;
        if (p->coeff() != nullptr) coeff.assign(p->coeff()->begin(), p->coeff()->end());
        return new CPUEltwise(backend, type, std::move(coeff));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUEltwiseCreator, OpType_Eltwise);

} // namespace MNN
