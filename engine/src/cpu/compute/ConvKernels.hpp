// Float convolution kernels on NC4HW4 buffers (batch-major: [N][C/4][H][W][4]).
#ifndef MNN_COMPUTE_CONVKERNELS_HPP
#define MNN_COMPUTE_CONVKERNELS_HPP

#include <vector>

#include "CPUOpUtils.hpp"
#include "SliceGaps.hpp"

namespace MNN {
namespace compute {

using kernels::kActNone;
using kernels::TaskRunner;

struct ConvGeom {
    int batch = 1;
    int ic = 0, ih = 0, iw = 0;
    int oc = 0, oh = 0, ow = 0;
    int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
    int padTop = 0, padLeft = 0;
    int group = 1;
    int act = kActNone;
};

// Convolution by im2col tiles and a 4-channel x 8-pixel register block.
class ConvGemm {
public:
    static constexpr int kTile = 64;
    // weight: oc x (ic/group) x kh x kw; bias: oc values or null.
    void prepare(const ConvGeom& g, const float* weight, const float* bias);
    // Scratch floats each worker takes (its columns, then a gap under ASan).
    size_t scratchPerThread() const { return sliceStride((size_t)mK * kTile); }
    // scratch: threads * scratchPerThread() floats.
    void run(const float* in, float* out, int threads, float* scratch, const TaskRunner& runner) const;
    const ConvGeom& geom() const { return mGeom; }
    // New spatial extents and pads; channels, group and kernel must stay as prepared.
    void setGeom(const ConvGeom& g) { mGeom = g; }

private:
    ConvGeom mGeom;
    int mK = 0;                 // (ic/group) * kh * kw
    int mOcBlocks = 0;          // per group
    std::vector<float> mWeight; // [group][ocBlocks][K][4]
    std::vector<float> mBias;   // [group][ocBlocks * 4]
};

// Depthwise convolution (group == ic == oc), directly on the C4 layout.
class ConvDepthwise {
public:
    // weight: c x kh x kw.
    void prepare(const ConvGeom& g, const float* weight, const float* bias);
    void run(const float* in, float* out, int threads, const TaskRunner& runner) const;
    void setGeom(const ConvGeom& g) { mGeom = g; }

private:
    ConvGeom mGeom;
    std::vector<float> mWeight; // [c/4][kh*kw][4]
    std::vector<float> mBias;   // [c/4][4]
};

// Transposed convolution. The geometry names the deconvolution's own input (ic, ih, iw) and
// output (oc, oh, ow); padTop/padLeft are the pads cropped from the full output.
class DeconvGemm {
public:
    static constexpr int kTile = 64;
    // weight: ic x (oc/group) x kh x kw.
    void prepare(const ConvGeom& g, const float* weight, const float* bias);
    size_t scratchPerThread() const;
    void run(const float* in, float* out, int threads, float* scratch, const TaskRunner& runner) const;
    void setGeom(const ConvGeom& g) { mGeom = g; }

private:
    ConvGeom mGeom;
    int mIcg = 0, mOcg = 0, mOcBlocks = 0;
    std::vector<float> mWeight; // [group][ocBlocks][kh*kw][icg][4]
    std::vector<float> mBias;   // [oc4]
};

// Depthwise transposed convolution (group == ic == oc); weight c x kh x kw.
void deconvDepthwise(const ConvGeom& g, const float* in, float* out, const float* weight, const float* bias,
                     int threads, const TaskRunner& runner);

} // namespace compute
} // namespace MNN

#endif
