// Pooling (max, average, global) on the CPU.
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "compute/PoolKernels.hpp"
#include "shape/PoolShapeUtils.hpp"

namespace MNN {

namespace {

class CPUPool : public Execution {
public:
    // The pool parameters are captured once here; onResize turns them into the geometry for each
    // shape.
    CPUPool(Backend* backend, const Pool* pool) : Execution(backend), mPool(poolshape::Params::of(pool)) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        const Tensor* output = outputs[0];
        // Only 4-D float32 tensors are handled.
        if (input->dimensions() != 4 || output->dimensions() != 4 || !kernels::isFloat32(input)) return NOT_SUPPORT;
        poolshape::Resolved r;
        // Derives the output size, kernel, strides and pads from the parameters and the input
        // height and width. Failure is reported as a size error.
        if (!poolshape::resolve(mPool, input->length(2), input->length(3), &r)) return COMPUTE_SIZE_ERROR;
        // The resolved output size must agree with the shape already set on the output.
        if (r.oh != output->length(2) || r.ow != output->length(3)) return COMPUTE_SIZE_ERROR;
        compute::PoolGeom& g = mGeom;
        g.batch = input->length(0);
        g.c = input->length(1);
        g.ih = input->length(2);
        g.iw = input->length(3);
        g.oh = r.oh;
        g.ow = r.ow;
        g.kh = r.kh;
        g.kw = r.kw;
        g.sh = r.sh;
        g.sw = r.sw;
        g.padTop = r.padTop;
        g.padLeft = r.padLeft;
        g.padBottom = r.padBottom;
        g.padRight = r.padRight;
        g.isMax = mPool.isMax;
        g.countPadding = r.countPadding;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Gets the input in packed C4 form, using mInputPack when a conversion is needed.
        const float* in = kernels::asC4(inputs[0], mInputPack);
        float* out = outputs[0]->host<float>();
        if (in == nullptr || out == nullptr) return INPUT_DATA_ERROR;
        // Batches are contiguous in the packed layout, so they fold into the channel blocks.
        compute::PoolGeom g = mGeom;
        // Each batch holds roundUp(c,4) packed channels. For example, batch 2 with c 6 becomes 16
        // channels in one batch.
        g.c = roundUp(g.c, 4) * g.batch;
        g.batch = 1;
        compute::poolC4(g, in, out, kernels::threadsOf(backend()), kernels::runnerOf(backend()));
        return NO_ERROR;
    }

private:
    poolshape::Params mPool;
    compute::PoolGeom mGeom;
    std::vector<float> mInputPack;
};

class CPUPoolCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto pool = op->main_as_Pool();
        if (pool == nullptr) return nullptr;
        return new CPUPool(backend, pool);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUPoolCreator, OpType_Pooling);

} // namespace MNN
