// Interp on 4-D tensors: nearest, bilinear (align corners / half-pixel centres) and cubic.
#include <cstdio>

#include "core/Execution.hpp"
#include "cpu/CPUInterpND.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "compute/InterpKernels.hpp"

namespace MNN {

namespace {

class CPUInterp : public Execution {
public:
    CPUInterp(Backend* b, int type, bool alignCorners, bool halfPixel)
        : Execution(b), mType(type), mAlign(alignCorners), mHalfPixel(halfPixel) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const Tensor* out = outputs[0];
        // Only 4-D float tensors are handled here. Input and output must share a layout because
        // the kernel walks both with the same plane and lane geometry.
        if (in->dimensions() != 4 || out->dimensions() != 4 || !kernels::isFloat32(in)) return NOT_SUPPORT;
        if (TensorUtils::getFormat(in) != TensorUtils::getFormat(out)) return NOT_SUPPORT;
        const MNN_DATA_FORMAT fmt = TensorUtils::getFormat(in);
        compute::InterpGeom g;
        g.type = mType;
        g.alignCorners = mAlign;
        g.halfPixelCenters = mHalfPixel;
        if (fmt == MNN_DATA_FORMAT_NHWC) {
            // N planes of H x W pixels with C interleaved lanes.
            g.planes = in->length(0);
            g.lanes = in->length(3);
            g.ih = in->length(1);
            g.iw = in->length(2);
            g.oh = out->length(1);
            g.ow = out->length(2);
        } else {
            // For channel-first layouts, NC4HW4 interleaves 4 channels per plane, so N=2, C=6
            // gives 2 x ceil(6/4) = 4 planes of 4 lanes; plain NCHW gives N x C planes of 1 lane.
            const int lanes = fmt == MNN_DATA_FORMAT_NC4HW4 ? 4 : 1;
            g.lanes = lanes;
            g.planes = in->length(0) * (lanes == 4 ? divUp(in->length(1), 4) : in->length(1));
            g.ih = in->length(2);
            g.iw = in->length(3);
            g.oh = out->length(2);
            g.ow = out->length(3);
        }
        // A zero batch or channel count leaves nothing to resize; onExecute then returns without
        // calling the kernel, which was never prepared.
        mEmpty = g.planes == 0 || g.lanes == 0;
        // An unsupported type is reported by the run.
        if (!mEmpty) mKernel.prepare(g, kernels::threadsOf(backend()));
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Types 1 to 3 are nearest, bilinear and cubic; the check sits here so that an unsupported
        // type fails at run time rather than at resize.
        if (mType < 1 || mType > 3) {
            printf("Interp: resize type %d is not supported\n", mType);
            return NOT_SUPPORT;
        }
        if (mEmpty) return NO_ERROR;
        // Host pointers are passed straight through, and the kernel reads the geometry fixed by
        // the last prepare.
        mKernel.run(inputs[0]->host<float>(), outputs[0]->host<float>(), kernels::runnerOf(backend()));
        return NO_ERROR;
    }

private:
    int mType;
    bool mAlign, mHalfPixel;
    bool mEmpty = true;
    compute::Interp2d mKernel;
};

class CPUInterpCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Interp();
        if (p == nullptr) return nullptr;
        // The 4-D execution is wrapped so that other dimension counts and area resizing go to the
        // N-D paths; the wrapper owns it.
        return wrapInterpND(backend, p,
                            new CPUInterp(backend, p->resizeType(), p->alignCorners(), p->halfPixelCenters()));
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUInterpCreator, OpType_Interp);

} // namespace MNN
