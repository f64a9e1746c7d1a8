// Dispatch of Interp by resize type and dimension count; the N-D paths unpack the packed input into
// a plain temporary, resize plane by plane and pack the result into the output.
#include "cpu/CPUInterpND.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "compute/InterpND.hpp"

namespace MNN {

namespace {

// Values of the model's resize type; only kArea lies beyond the 4-D execution's range of 1 to 3.
enum ResizeType { kNearest = 1, kLinear = 2, kCubic = 3, kArea = 4 };

#define INTERP_ASSERT_MESSAGE() printf("Error for %s, %d\n", __FILE__, __LINE__)

bool dumpRequested() {
    // On when the variable is set and does not begin with '0': "1" enables it, while "0" or an
    // empty value does not.
    const char* v = std::getenv(kInterpDumpEnv);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

class CPUInterpND : public Execution {
public:
    CPUInterpND(Backend* b, const Interp* p, Execution* base)
        : Execution(b),
          mBase(base),
          mType(p->resizeType()),
          mAlign(p->alignCorners()),
          mWidthScale(p->widthScale()),
          mExtraScale(p->depthScale()) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Cleared first, so a resize that fails part way leaves onExecute returning INVALID_VALUE
        // instead of using stale temporaries.
        mReady = false;
        if (inputs.empty() || outputs.empty()) return INVALID_VALUE;
        const Tensor* in = inputs[0];
        const Tensor* out = outputs[0];
        const int d = in->dimensions();
        // 4-D nearest, linear and cubic go to the wrapped execution for both resize and run; 4-D
        // area and every other rank stay here.
        mUseBase = d == 4 && mType != kArea;
        if (mUseBase) return mBase->onResize(inputs, outputs);
        if (mType < kNearest || mType > kArea) return NO_ERROR; // the run reports it
        // Area accepts 3-D to 5-D. Nearest and linear here accept 3-D or 5-D, since 4-D already
        // went to the base. Cubic beyond 4-D is refused.
        const bool dimsOk = (mType == kArea) ? (d >= 3 && d <= 5) : (mType != kCubic && (d == 3 || d == 5));
        if (!dimsOk) {
            INTERP_ASSERT_MESSAGE();
            return NOT_SUPPORT;
        }
        if (TensorUtils::getFormat(in) != MNN_DATA_FORMAT_NC4HW4 ||
            TensorUtils::getFormat(out) != MNN_DATA_FORMAT_NC4HW4) {
            INTERP_ASSERT_MESSAGE();
            return NOT_SUPPORT;
        }
        if (!kernels::isFloat32(in) || !kernels::isFloat32(out) || out->dimensions() != d) return NOT_SUPPORT;
        // Only spatial extents may change; batch and channel must match.
        if (out->length(0) != in->length(0) || out->length(1) != in->length(1)) return INVALID_VALUE;
        for (int i = 0; i < d; ++i) {
            if (in->length(i) <= 0 || out->length(i) <= 0) {
                INTERP_ASSERT_MESSAGE();
                return INVALID_VALUE;
            }
        }
        mGeom = compute::InterpPlanes();
        mGeom.planes = in->length(0) * in->length(1);
        // Spatial axes are right-aligned into three slots: 3-D fills slot 2 only, 4-D fills slots
        // 1 and 2, and 5-D fills all three, so a [N,C,D,H,W] input puts D, H and W in in[0..2].
        mGeom.axes = d - 2;
        for (int a = 0; a < mGeom.axes; ++a) {
            mGeom.in[3 - mGeom.axes + a] = in->length(2 + a);
            mGeom.out[3 - mGeom.axes + a] = out->length(2 + a);
        }
        if (!mGeom.valid()) return INVALID_VALUE;
        // Plain NCHW temporaries of the input and output shapes hold the unpacked source and the
        // resized result.
        mInTemp.reset(Tensor::createDevice<float>(in->shape(), Tensor::CAFFE));
        mOutTemp.reset(Tensor::createDevice<float>(out->shape(), Tensor::CAFFE));
        if (!backend()->onAcquireBuffer(mInTemp.get(), Backend::DYNAMIC)) return OUT_OF_MEMORY;
        // If the second buffer cannot be had, the first is released before OUT_OF_MEMORY is
        // reported.
        if (!backend()->onAcquireBuffer(mOutTemp.get(), Backend::DYNAMIC)) {
            backend()->onReleaseBuffer(mInTemp.get(), Backend::DYNAMIC);
            return OUT_OF_MEMORY;
        }
        backend()->onReleaseBuffer(mInTemp.get(), Backend::DYNAMIC);
        backend()->onReleaseBuffer(mOutTemp.get(), Backend::DYNAMIC);
        mReady = true;
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (mUseBase) return mBase->onExecute(inputs, outputs);
        if (mType < kNearest || mType > kArea) {
            printf("Interp: resize type %d is not supported\n", mType);
            return NOT_SUPPORT;
        }
        if (!mReady) return INVALID_VALUE;
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int batch = in->length(0), channel = in->length(1);
        float* src = mInTemp->host<float>();
        float* dst = mOutTemp->host<float>();
        // Packed NC4HW4 data becomes N x C plain planes of inPlane() values each, which is the
        // layout every N-D kernel reads and writes.
        kernels::unpackC4(in->host<float>(), src, batch, channel, mGeom.inPlane());
        const int threads = kernels::threadsOf(backend());
        const auto runner = kernels::runnerOf(backend());
        bool ok = false;
        switch (mType) {
            case kNearest: {
                // 3-D takes the model's width scale; 5-D derives every axis from the sizes.
                const float scales[3] = {mGeom.axes == 1 ? mWidthScale : 0.0f, 0.0f, 0.0f};
                ok = compute::interpNearest(mGeom, scales, src, dst, threads, runner);
                break;
            }
            case kLinear:
                // The dump prints every 3-D linear input value, tab-separated, before the resize;
                // it does not change the result.
                if (mGeom.axes == 1 && dumpRequested()) {
                    const size_t n = (size_t)mGeom.planes * mGeom.inPlane();
                    for (size_t i = 0; i < n; ++i) std::cout << src[i] << '\t';
                    std::cout.flush();
                }
                ok = compute::interpLinear(mGeom, mAlign, src, dst, threads, runner);
                break;
            case kArea:
                ok = compute::interpArea(mGeom, src, dst, threads, runner);
                break;
            default:
                break;
        }
        // A kernel that refuses the geometry leaves the output unwritten and reports NOT_SUPPORT.
        if (!ok) return NOT_SUPPORT;
        // Results are repacked into the NC4HW4 output plane by plane.
        kernels::packC4(dst, out->host<float>(), batch, channel, mGeom.outPlane());
        return NO_ERROR;
    }

private:
    std::unique_ptr<Execution> mBase;
    int mType;
    bool mAlign;
    float mWidthScale;
    [[maybe_unused]] float mExtraScale; // kept with the execution; no kernel reads it
    bool mUseBase = false;
    bool mReady = false;
    compute::InterpPlanes mGeom;
    std::unique_ptr<Tensor> mInTemp, mOutTemp;
};

} // namespace

Execution* wrapInterpND(Backend* backend, const Interp* param, Execution* base) {
    // With a null param the wrapper cannot be built, so base is deleted here to keep the ownership
    // rule stated in the header.
    if (base == nullptr) return nullptr;
    if (param == nullptr) {
        delete base;
        return nullptr;
    }
    return new CPUInterpND(backend, param, base);
}

} // namespace MNN
