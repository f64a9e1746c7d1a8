// Depthwise convolution: each 4-channel block on its own, four lanes at a time.
#include <algorithm>
#include <vector>

#include "ConvolutionCommon.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {

// Output pixels per image from which the rows go out band-major.
constexpr int kBandMajorPixels = 2048;

class DepthwiseConvolution : public ConvolutionKernel {
public:
    DepthwiseConvolution(const ConvParams& p, const float* weight, const float* bias, int processorType)
        : ConvolutionKernel(p, ConvAlgorithm::Depthwise, processorType) {
        mName = "NULL";
        const int c4 = divUp(p.outputChannels, 4);
        const int kk = p.kernelY * p.kernelX;
        mWeight.assign((size_t)c4 * kk * 4, 0.f);
        mBias.assign((size_t)c4 * 4, 0.f);
        for (int c = 0; c < p.outputChannels; ++c) {
            for (int k = 0; k < kk; ++k) mWeight[((size_t)(c / 4) * kk + k) * 4 + c % 4] = weight[(size_t)c * kk + k];
            if (bias) mBias[c] = bias[c];
        }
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
                for (int oy = band * mBandRows; oy < rowEnd; ++oy)
                    runRow(input, output, (b * c4 + blk) * g.outputHeight + oy, wide, post);
        });
        if (!mFused) applyBiasActivation(output, g.batch, p.outputChannels, (int)ohw, nullptr, p.activation, parallel);
    }

private:
    // Output row `row` (over batch, channel block, output row), by the AVX2 row kernel when `wide`;
    // then the epilogue.
    void runRow(const float* input, float* output, int row, bool wide, const Epilogue* post) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int c4 = divUp(p.outputChannels, 4);
        const int kk = p.kernelY * p.kernelX;
        const size_t ihw = (size_t)g.inputHeight * g.inputWidth;
        const size_t ohw = (size_t)g.outputHeight * g.outputWidth;
        const int oy = row % g.outputHeight;
        const int bc = row / g.outputHeight; // batch * c4 + block
        const int blk = bc % c4;
        const float* src = input + (size_t)bc * ihw * 4;
        float* dst = output + ((size_t)bc * ohw + (size_t)oy * g.outputWidth) * 4;
        const float* w = mWeight.data() + (size_t)blk * kk * 4;
        const int iy0 = oy * p.strideY - p.padY;
        int ky0 = 0, ky1 = p.kernelY;
        while (ky0 < ky1 && iy0 + ky0 * p.dilateY < 0) ++ky0;
        while (ky1 > ky0 && iy0 + (ky1 - 1) * p.dilateY >= g.inputHeight) --ky1;
        if (wide) {
            DepthwiseRowArgs a;
            a.src = src;
            a.dst = dst;
            a.weight = w;
            a.bias = mBias.data() + blk * 4;
            a.inputWidth = g.inputWidth;
            a.iy0 = iy0;
            a.ky0 = ky0;
            a.ky1 = ky1;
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
            depthwiseRowAvx2(a);
        } else {
            runPortable(src, dst, w, blk, iy0, ky0, ky1);
        }
        const int padLanes = (4 - p.outputChannels % 4) % 4;
        if (padLanes && blk == c4 - 1)
            for (int ox = 0; ox < g.outputWidth; ++ox)
                for (int l = 4 - padLanes; l < 4; ++l) dst[(size_t)ox * 4 + l] = 0.f;
        if (post) post->apply(dst, g.outputWidth, blk);
    }

    // One output row four lanes at a time (hosts without AVX2), kernel rows [ky0, ky1).
    void runPortable(const float* src, float* dst, const float* w, int blk, int iy0, int ky0, int ky1) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const Vec4 lo(mLo), hi(mHi);
        const Vec4 bias = Vec4::load(mBias.data() + blk * 4);
        for (int ox = 0; ox < g.outputWidth; ++ox) {
            const int ix0 = ox * p.strideX - p.padX;
            int kx0 = 0, kx1 = p.kernelX;
            while (kx0 < kx1 && ix0 + kx0 * p.dilateX < 0) ++kx0;
            while (kx1 > kx0 && ix0 + (kx1 - 1) * p.dilateX >= g.inputWidth) --kx1;
            Vec4 acc = bias;
            for (int ky = ky0; ky < ky1; ++ky) {
                // Offsets from the row start only: ix0 is negative under left padding.
                const float* srow = src + (size_t)(iy0 + ky * p.dilateY) * g.inputWidth * 4;
                const float* wrow = w + (size_t)ky * p.kernelX * 4;
                for (int kx = kx0; kx < kx1; ++kx)
                    acc = Vec4::fma(acc, Vec4::load(srow + (size_t)(ix0 + kx * p.dilateX) * 4),
                                    Vec4::load(wrow + kx * 4));
            }
            Vec4::min(Vec4::max(acc, lo), hi).store(dst + (size_t)ox * 4);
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
