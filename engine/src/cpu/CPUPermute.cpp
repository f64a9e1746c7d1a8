// Permute and Transpose: reorder the axes (row-major element order over each shape).
#include <cstring>

#include "compute/LayoutKernels.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

class CPUPermute : public Execution {
public:
    // Transpose gets an empty perm here; onResize then takes it from the second input.
    CPUPermute(Backend* b, std::vector<int> perm) : Execution(b), mPerm(std::move(perm)) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const int rank = in->dimensions();
        if (inputs.size() >= 2) {
            const Tensor* p = inputs[1];
            if (p->host<int32_t>() == nullptr || p->elementSize() != rank) return INPUT_DATA_ERROR;
            // A second input always overrides the stored permutation.
            mPerm.assign(p->host<int32_t>(), p->host<int32_t>() + rank);
        }
        if ((int)mPerm.size() != rank) return INPUT_DATA_ERROR;
        // Negative entries are wrapped in place in mPerm, and each entry must end up in [0, rank).
        for (int& p : mPerm) {
            if (p < 0) p += rank;
            if (p < 0 || p >= rank) return INPUT_DATA_ERROR;
        }
        // Packed layouts are only handled for 4-byte elements.
        if ((TensorUtils::isC4(in) || TensorUtils::isC4(outputs[0])) && in->getType().bytes() != 4) return NOT_SUPPORT;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        const size_t n = kernels::elementCount(out);
        const size_t elem = in->getType().bytes();
        if (n == 0) return NO_ERROR;
        const uint8_t* src = kernels::plainOf(in, mIn);
        kernels::PlainOut po{out, &mOut};
        uint8_t* dst = po.ptr();
        // Output axes with their input strides; axes of one element dropped, an axis merged into the
        // one before it where the input holds the two in the same order.
        std::vector<size_t> inStride(rank + 1, 1), len, step;
        // inStride[i] is the product of the input lengths from axis i on, so the stride of axis a
        // is inStride[a + 1]. For [2,3,4] this gives [24,12,4,1], and axis 0 has stride 12.
        for (int i = rank - 1; i >= 0; --i) inStride[i] = inStride[i + 1] * (size_t)in->length(i);
        for (int i = 0; i < rank; ++i) {
            const size_t l = (size_t)out->length(i), s = inStride[mPerm[i] + 1];
            if (l == 1) continue;
            // When the previous axis's input stride equals s * l, the two axes form one run in the
            // input. For an identity perm on [2,3,4], the strides 12/4 merge into length 6 with
            // step 4, then length 24 with step 1.
            if (!len.empty() && step.back() == s * l) {
                len.back() *= l;
                step.back() = s;
            } else {
                len.push_back(l);
                step.push_back(s);
            }
        }
        // Every output axis has length 1, so there is exactly one element to copy.
        if (len.empty()) {
            std::memcpy(dst, src, elem);
        } else if (step.back() == 1) {
            // Rows contiguous on both sides.
            const size_t row = len.back() * elem;
            len.pop_back();
            step.pop_back();
            forEachOffset(len, step, [&](size_t inOff, size_t outOff) {
                std::memcpy(dst + outOff * row, src + inOff * elem, row);
            });
        } else if (elem == 4 && unitAxis(step) >= 0) {
            // Planes transposed four by four: the output's last axis against the axis the input
            // holds contiguously.
            const int last = (int)len.size() - 1, j = unitAxis(step);
            std::vector<size_t> outStride(len.size(), 1);
            // These are the row-major strides of the output over the merged axes.
            for (int i = last - 1; i >= 0; --i) outStride[i] = outStride[i + 1] * len[i + 1];
            std::vector<size_t> outerLen, outerStep, outerOutStride;
            // The last axis and axis j form the plane; all other axes are walked by forEachOffset.
            for (int i = 0; i < last; ++i)
                if (i != j) {
                    outerLen.push_back(len[i]);
                    outerStep.push_back(step[i]);
                    outerOutStride.push_back(outStride[i]);
                }
            const auto* s32 = reinterpret_cast<const uint32_t*>(src);
            auto* d32 = reinterpret_cast<uint32_t*>(dst);
            forEachOffset(outerLen, outerStep, outerOutStride, [&](size_t inOff, size_t outOff) {
                // Passes the last axis's input stride and axis j's output stride, with the last
                // axis length and axis j length.
                compute::transposePlane(s32 + inOff, step[last], d32 + outOff, outStride[j], len[last], len[j]);
            });
        } else {
            // The general case copies element by element.
            forEachOffset(len, step, [&](size_t inOff, size_t outOff) {
                std::memcpy(dst + outOff * elem, src + inOff * elem, elem);
            });
        }
        po.commit();
        return NO_ERROR;
    }

private:
    // Returns the first axis whose input stride is 1, or -1 if there is none.
    static int unitAxis(const std::vector<size_t>& step) {
        for (size_t i = 0; i < step.size(); ++i)
            if (step[i] == 1) return (int)i;
        return -1;
    }
    // f(input offset, output index) over the row-major order of axes `len` whose input strides are `step`.
    template <typename F>
    static void forEachOffset(const std::vector<size_t>& len, const std::vector<size_t>& step, F f) {
        // Row-major output strides over len, so outOff is the output element index. With an empty
        // len, f runs once with (0, 0).
        std::vector<size_t> outStride(len.size(), 1);
        for (int i = (int)len.size() - 2; i >= 0; --i) outStride[i] = outStride[i + 1] * len[i + 1];
        forEachOffset(len, step, outStride, f);
    }
    // f(input offset, output offset) with the output strides given.
    template <typename F>
    static void forEachOffset(const std::vector<size_t>& len, const std::vector<size_t>& step,
                              const std::vector<size_t>& outStride, F f) {
        const int rank = (int)len.size();
        std::vector<size_t> idx(rank, 0);
        size_t inOff = 0, outOff = 0;
        // Works like an odometer. The last index steps first, and a wrapped axis rewinds by stride
        // * (len - 1). f is called once for each index in the product of len, and the loop returns
        // once every axis has wrapped.
        while (true) {
            f(inOff, outOff);
            int i = rank - 1;
            for (; i >= 0; --i) {
                if (++idx[i] < len[i]) {
                    inOff += step[i];
                    outOff += outStride[i];
                    break;
                }
                inOff -= step[i] * (len[i] - 1);
                outOff -= outStride[i] * (len[i] - 1);
                idx[i] = 0;
            }
            if (i < 0) return;
        }
    }

private:
    std::vector<int> mPerm;
    std::vector<float> mIn, mOut;
};

class CPUPermuteCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        std::vector<int> perm;
        if (op->type() == OpType_Permute) {
            const auto p = op->main_as_Permute();
            // A Permute op without dims yields no execution.
            if (p == nullptr || p->dims() == nullptr) return nullptr;
            perm.assign(p->dims()->begin(), p->dims()->end());
        }
        return new CPUPermute(backend, std::move(perm));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUPermuteCreator, OpType_Permute);
REGISTER_CPU_OP_CREATOR(CPUPermuteCreator, OpType_Transpose);

} // namespace MNN
