// Depthwise convolution: each 4-channel block on its own, row by row.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "ConvolutionCommon.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {

// Output pixels per image from which the rows go out band-major.
constexpr int kBandMajorPixels = 2048;

// acc + x * w: one rounding on AArch64 (as the AVX2 row kernel), the product and the sum rounded
// apart elsewhere.
inline Vec4 mac(Vec4 acc, Vec4 x, Vec4 w) {
#if defined(__aarch64__)
    return vfmaq_f32(acc.v, x.v, w.v);
#else
    return Vec4::fma(acc, x, w);
#endif
}

// Pixel ox of the row over kernel columns [kx0, kx1).
inline void portablePixel(const DepthwiseRowArgs& a, int ox, int kx0, int kx1) {
    Vec4 acc = Vec4::load(a.bias);
    const int ix0 = ox * a.strideX - a.padX;
    for (int ky = a.ky0; ky < a.ky1; ++ky) {
        // Offsets from the row start only: ix0 is negative under left padding.
        const float* srow = a.src + (size_t)(a.iy0 + ky * a.dilateY) * a.inputWidth * 4;
        const float* wrow = a.weight + (size_t)ky * a.kernelX * 4;
        for (int kx = kx0; kx < kx1; ++kx)
            acc = mac(acc, Vec4::load(srow + (ptrdiff_t)(ix0 + kx * a.dilateX) * 4), Vec4::load(wrow + kx * 4));
    }
    Vec4::min(Vec4::max(acc, Vec4(a.lo)), Vec4(a.hi)).store(a.dst + (size_t)ox * 4);
}

// Pixels [ox, ox + 4) of the inside span, one accumulator each; KX > 0: that kernel width at
// dilation 1. The same order of taps as portablePixel().
template <int KX>
inline void portableQuad(const DepthwiseRowArgs& a, int ox) {
    const int kernelX = KX > 0 ? KX : a.kernelX;
    const size_t dilate = KX > 0 ? 4 : (size_t)a.dilateX * 4;
    const size_t step = (size_t)a.strideX * 4;
    const Vec4 bias = Vec4::load(a.bias);
    Vec4 acc0 = bias, acc1 = bias, acc2 = bias, acc3 = bias;
    const float* srow = a.src + ((size_t)(a.iy0 + a.ky0 * a.dilateY) * a.inputWidth + (ox * a.strideX - a.padX)) * 4;
    const float* wrow = a.weight + (size_t)a.ky0 * kernelX * 4;
    for (int ky = a.ky0; ky < a.ky1; ++ky, srow += (size_t)a.inputWidth * a.dilateY * 4, wrow += kernelX * 4) {
        for (int kx = 0; kx < kernelX; ++kx) {
            const float* sp = srow + kx * dilate;
            const Vec4 w = Vec4::load(wrow + kx * 4);
            acc0 = mac(acc0, Vec4::load(sp), w);
            acc1 = mac(acc1, Vec4::load(sp + step), w);
            acc2 = mac(acc2, Vec4::load(sp + 2 * step), w);
            acc3 = mac(acc3, Vec4::load(sp + 3 * step), w);
        }
    }
    const Vec4 lo(a.lo), hi(a.hi);
    Vec4::min(Vec4::max(acc0, lo), hi).store(a.dst + (size_t)ox * 4);
    Vec4::min(Vec4::max(acc1, lo), hi).store(a.dst + (size_t)(ox + 1) * 4);
    Vec4::min(Vec4::max(acc2, lo), hi).store(a.dst + (size_t)(ox + 2) * 4);
    Vec4::min(Vec4::max(acc3, lo), hi).store(a.dst + (size_t)(ox + 3) * 4);
}

template <int KX>
void portableInside(const DepthwiseRowArgs& a) {
    int ox = a.begin;
    for (; ox + 4 <= a.end; ox += 4) portableQuad<KX>(a, ox);
    for (; ox < a.end; ++ox) portablePixel(a, ox, 0, a.kernelX);
}

// One output row four lanes at a time (hosts without AVX2): the inside span four pixels at a
// time, the pixels whose window crosses the row's ends over the kernel columns inside.
void depthwiseRowPortable(const DepthwiseRowArgs& a) {
    if (a.dilateX == 1 && a.kernelX == 3)
        portableInside<3>(a);
    else if (a.dilateX == 1 && a.kernelX == 5)
        portableInside<5>(a);
    else
        portableInside<0>(a);
    forEachDepthwiseEdgePixel(a, [&](int ox, int kx0, int kx1) { portablePixel(a, ox, kx0, kx1); });
}

class DepthwiseConvolution : public ConvolutionKernel {
public:
    DepthwiseConvolution(const ConvParams& p, const float* weight, const float* bias, int processorType)
        : ConvolutionKernel(p, ConvAlgorithm::Depthwise, processorType) {
        mName = "NULL";
        const int c4 = divUp(p.outputChannels, 4);
        const int kk = p.kernelY * p.kernelX;
        mWeight.assign((size_t)c4 * kk * 4, 0.f);
        mBias.assign((size_t)c4 * 4, 0.f);
        // [c4][k][lane] from [c][k], four channels at a time.
        for (int b = 0; b < c4; ++b)
            transposeMatrix(std::min(4, p.outputChannels - b * 4), kk, weight + (size_t)b * 4 * kk, kk,
                            mWeight.data() + (size_t)b * kk * 4, 4);
        if (bias) std::copy(bias, bias + p.outputChannels, mBias.begin());
        mFused = activationAsClamp(p.activation, &mLo, &mHi);
    }

    long resize(const ConvGeometry& g, int threads) override {
        if (g.batch <= 0 || g.inputHeight <= 0 || g.inputWidth <= 0 || g.outputHeight <= 0 || g.outputWidth <= 0)
            return -1;
        mGeom = g;
        (void)threads;
        const auto& p = mParams;
        const int c4 = divUp(p.outputChannels, 4);
        // Items of a band of rows of a group of channel blocks, some microseconds of work each. On large
        // maps, which the 1x1 convolutions around a depthwise one cut into pixel bands, the items go
        // band-major, so a slice's own run is the band it (most likely) wrote before and the next
        // one reads; on small maps, cut by output channels there, block-major.
        const bool bandMajor = g.outputHeight * g.outputWidth >= kBandMajorPixels;
        mBandRows = bandMajor ? std::max(1, std::min(g.outputHeight, kClaimPixels / g.outputWidth)) : g.outputHeight;
        mGroupBlocks = std::max(1, std::min(c4, kClaimPixels / (mBandRows * g.outputWidth)));
        // Pixels of a row whose window lies inside the input row: [mInBegin, mInEnd).
        const int lastStart = g.inputWidth - 1 - (p.kernelX - 1) * p.dilateX + p.padX;
        mInEnd = std::min(lastStart >= 0 ? lastStart / p.strideX + 1 : 0, g.outputWidth);
        mInBegin = std::min((p.padX + p.strideX - 1) / p.strideX, mInEnd);
        return 0;
    }

    void execute(const float* input, float* output, float*, const Parallel& parallel,
                 const Epilogue* post) const override {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int c4 = divUp(p.outputChannels, 4);
        const size_t ohw = (size_t)g.outputHeight * g.outputWidth;
        const bool wide = directConvAvailable(*mGemm);
        const int bands = divUp(g.outputHeight, mBandRows);
        const int groups = divUp(c4, mGroupBlocks);
        forEachClaimed(parallel, parallel.threads, g.batch * bands * groups, [&](int, int item) {
            const int grp = item % groups, band = (item / groups) % bands, b = item / groups / bands;
            const int rowEnd = std::min(g.outputHeight, (band + 1) * mBandRows);
            for (int blk = grp * mGroupBlocks; blk < std::min(c4, (grp + 1) * mGroupBlocks); ++blk)
                runRows(input, output, b, blk, band * mBandRows, rowEnd, wide, post);
        });
        if (!mFused) applyBiasActivation(output, g.batch, p.outputChannels, (int)ohw, nullptr, p.activation, parallel);
    }

private:
    // Output rows [oy0, oy1) of channel block `blk` of image `b`, by the AVX2 row kernel when
    // `wide`; each row then gets the epilogue.
    void runRows(const float* input, float* output, int b, int blk, int oy0, int oy1, bool wide,
                 const Epilogue* post) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int c4 = divUp(p.outputChannels, 4);
        const size_t bc = (size_t)b * c4 + blk;
        const int padLanes = blk == c4 - 1 ? (4 - p.outputChannels % 4) % 4 : 0;
        DepthwiseRowArgs a;
        a.src = input + bc * g.inputHeight * g.inputWidth * 4;
        a.weight = mWeight.data() + (size_t)blk * p.kernelY * p.kernelX * 4;
        a.bias = mBias.data() + blk * 4;
        a.inputWidth = g.inputWidth;
        a.kernelX = p.kernelX;
        a.dilateY = p.dilateY;
        a.dilateX = p.dilateX;
        a.strideX = p.strideX;
        a.padX = p.padX;
        a.begin = mInBegin;
        a.end = mInEnd;
        a.width = g.outputWidth;
        a.lo = mLo;
        a.hi = mHi;
        for (int oy = oy0; oy < oy1; ++oy) {
            a.dst = output + (bc * g.outputHeight + oy) * g.outputWidth * 4;
            a.iy0 = oy * p.strideY - p.padY;
            a.ky0 = 0;
            a.ky1 = p.kernelY;
            while (a.ky0 < a.ky1 && a.iy0 + a.ky0 * p.dilateY < 0) ++a.ky0;
            while (a.ky1 > a.ky0 && a.iy0 + (a.ky1 - 1) * p.dilateY >= g.inputHeight) --a.ky1;
            if (wide)
                depthwiseRowAvx2(a);
            else
                depthwiseRowPortable(a);
            if (padLanes)
                for (int ox = 0; ox < g.outputWidth; ++ox)
                    for (int l = 4 - padLanes; l < 4; ++l) a.dst[(size_t)ox * 4 + l] = 0.f;
            if (post) post->apply(a.dst, g.outputWidth, blk);
        }
    }

    std::vector<float> mWeight, mBias;
    int mBandRows = 1, mGroupBlocks = 1, mInBegin = 0, mInEnd = 0;
    bool mFused;
    float mLo, mHi;
};

} // namespace

std::unique_ptr<ConvolutionKernel> createDepthwise(const ConvParams& p, const float* weight, const float* bias,
                                                   int processorType) {
    return std::unique_ptr<ConvolutionKernel>(new DepthwiseConvolution(p, weight, bias, processorType));
}

} // namespace compute
} // namespace MNN
