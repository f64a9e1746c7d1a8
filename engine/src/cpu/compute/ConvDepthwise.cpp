// Depthwise convolution: each 4-channel block on its own, row by row.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "ConvolutionCommon.hpp"
#include "SliceGaps.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {

// Output pixels per image from which the rows go out band-major.
constexpr int kBandMajorPixels = 2048;
// Input rows at most this wide are copied into a row with the left and right padding as zeros
// when the map is small: every output pixel is then an inside one (no edge pixels, whose taps go
// one at a time). A zero tap adds a zero: every sum stays as it was but a -0, which may become +0.
constexpr int kPaddedCopyWidth = 64;
// Taps of one channel block and pixel (one multiply-add of four lanes) worth a thread of their own:
// some microseconds, more than waking a thread costs.
constexpr long kTapsPerSlice = 32768;

// Four lanes of one channel block: the NEON register itself on AArch64 (arrays of it stay in
// registers), Vec4 elsewhere. mac(acc, x, w) = acc + x * w: one rounding on AArch64 (as the AVX2
// row kernel), the product and the sum rounded apart elsewhere.
#if defined(__aarch64__)
using Lanes = float32x4_t;
inline Lanes load(const float* p) {
    return vld1q_f32(p);
}
inline Lanes splat(float x) {
    return vdupq_n_f32(x);
}
inline Lanes mac(Lanes acc, Lanes x, Lanes w) {
    return vfmaq_f32(acc, x, w);
}
inline void store(float* p, Lanes v) {
    vst1q_f32(p, v);
}
inline void clampStore(float* p, Lanes v, Lanes lo, Lanes hi) {
    vst1q_f32(p, vminq_f32(vmaxq_f32(v, lo), hi));
}
// NEON's maximum and minimum keep NaN: the clamp to [-inf, inf] leaves every value as it is.
constexpr bool kUnboundedClampIsIdentity = true;
#else
using Lanes = Vec4;
inline Lanes load(const float* p) {
    return Vec4::load(p);
}
inline Lanes splat(float x) {
    return Vec4(x);
}
inline Lanes mac(Lanes acc, Lanes x, Lanes w) {
    return Vec4::fma(acc, x, w);
}
inline void store(float* p, Lanes v) {
    v.store(p);
}
inline void clampStore(float* p, Lanes v, Lanes lo, Lanes hi) {
    Vec4::min(Vec4::max(v, lo), hi).store(p);
}
// SSE's maximum answers its second operand for NaN: even the clamp to [-inf, inf] stays.
constexpr bool kUnboundedClampIsIdentity = false;
#endif

// Pixel ox of the row over kernel columns [kx0, kx1); KX > 0: that kernel width at dilation 1,
// the columns unrolled.
template <int KX>
inline void portablePixel(const DepthwiseRowArgs& a, int ox, int kx0, int kx1) {
    const int kernelX = KX > 0 ? KX : a.kernelX;
    const int dilateX = KX > 0 ? 1 : a.dilateX;
    Lanes acc = load(a.bias);
    const int ix0 = ox * a.strideX - a.padX;
    for (int ky = a.ky0; ky < a.ky1; ++ky) {
        // Offsets from the row start only: ix0 is negative under left padding.
        const float* srow = a.src + (size_t)(a.iy0 + ky * a.dilateY) * a.inputWidth * 4;
        const float* wrow = a.weight + (size_t)ky * kernelX * 4;
#pragma GCC unroll 8
        for (int kx = KX > 0 ? 0 : kx0; kx < (KX > 0 ? KX : kx1); ++kx)
            if (KX == 0 || (kx >= kx0 && kx < kx1))
                acc = mac(acc, load(srow + (ptrdiff_t)(ix0 + kx * dilateX) * 4), load(wrow + kx * 4));
    }
    clampStore(a.dst + (size_t)ox * 4, acc, splat(a.lo), splat(a.hi));
}

// N pixels of the inside span, one accumulator each: `src` the first one's window at its first
// kernel row, `weight` that row's weights, `rows` kernel rows `rowStep` floats apart. KX > 0: that
// kernel width at dilation 1 and SX > 0 that stride: each input of a kernel row is loaded once for
// every pixel and tap it meets, the row's weights once. The same order of taps as portablePixel().
template <int KX, int SX, int N, bool Clamp>
inline void portableRun(const float* src, const float* weight, int rows, size_t rowStep, float* dst, Lanes bias,
                        Lanes lo, Lanes hi) {
    static_assert(KX > 0 && SX > 0, "unrolled shapes only");
    constexpr int kInputs = (N - 1) * SX + KX;
    Lanes acc[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) acc[j] = bias;
    for (int r = 0; r < rows; ++r, src += rowStep, weight += KX * 4) {
        Lanes w[KX], x[kInputs];
#pragma GCC unroll 8
        for (int kx = 0; kx < KX; ++kx) w[kx] = load(weight + kx * 4);
#pragma GCC unroll 24
        for (int i = 0; i < kInputs; ++i) x[i] = load(src + i * 4);
#pragma GCC unroll 8
        for (int kx = 0; kx < KX; ++kx)
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) acc[j] = mac(acc[j], x[j * SX + kx], w[kx]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        if (Clamp)
            clampStore(dst + j * 4, acc[j], lo, hi);
        else
            store(dst + j * 4, acc[j]);
    }
}

// The inside span of an unrolled shape: N pixels at a time, the last step moved back to end at the
// span's end (pixels computed twice come out the same); shorter spans N / 2 at a time. Clamp:
// false when the clamp would leave every value as it is.
template <int KX, int SX, int N, bool Clamp>
void portableInsideRun(const DepthwiseRowArgs& a) {
    if (a.end - a.begin < N) {
        if (N > 1) portableInsideRun<KX, SX, (N > 1 ? N / 2 : 1), Clamp>(a);
        return;
    }
    // Pixel ox's window starts at src + (ox * SX - padX) * 4.
    const float* src = a.src + (size_t)(a.iy0 + a.ky0 * a.dilateY) * a.inputWidth * 4;
    const float* weight = a.weight + (size_t)a.ky0 * KX * 4;
    const int rows = a.ky1 - a.ky0, begin = a.begin, end = a.end, padX = a.padX;
    const size_t rowStep = (size_t)a.inputWidth * a.dilateY * 4;
    float* dst = a.dst;
    const Lanes bias = load(a.bias), lo = splat(a.lo), hi = splat(a.hi);
    for (int ox = begin;; ox += N) {
        const int at = std::min(ox, end - N);
        portableRun<KX, SX, N, Clamp>(src + (ptrdiff_t)(at * SX - padX) * 4, weight, rows, rowStep,
                                      dst + (size_t)at * 4, bias, lo, hi);
        if (at + N >= end) break;
    }
}

// Pixels [ox, ox + 4) of any shape, one accumulator each, taps in portablePixel()'s order.
inline void portableQuad(const DepthwiseRowArgs& a, int ox) {
    const size_t dilate = (size_t)a.dilateX * 4;
    const size_t step = (size_t)a.strideX * 4;
    const Lanes bias = load(a.bias);
    Lanes acc0 = bias, acc1 = bias, acc2 = bias, acc3 = bias;
    const float* srow = a.src + ((size_t)(a.iy0 + a.ky0 * a.dilateY) * a.inputWidth + (ox * a.strideX - a.padX)) * 4;
    const float* wrow = a.weight + (size_t)a.ky0 * a.kernelX * 4;
    for (int ky = a.ky0; ky < a.ky1; ++ky, srow += (size_t)a.inputWidth * a.dilateY * 4, wrow += a.kernelX * 4) {
        for (int kx = 0; kx < a.kernelX; ++kx) {
            const float* sp = srow + kx * dilate;
            const Lanes w = load(wrow + kx * 4);
            acc0 = mac(acc0, load(sp), w);
            acc1 = mac(acc1, load(sp + step), w);
            acc2 = mac(acc2, load(sp + 2 * step), w);
            acc3 = mac(acc3, load(sp + 3 * step), w);
        }
    }
    const Lanes lo = splat(a.lo), hi = splat(a.hi);
    float* dst = a.dst + (size_t)ox * 4;
    clampStore(dst, acc0, lo, hi);
    clampStore(dst + 4, acc1, lo, hi);
    clampStore(dst + 8, acc2, lo, hi);
    clampStore(dst + 12, acc3, lo, hi);
}

template <int KX, int SX, int N>
void portableInsideOf(const DepthwiseRowArgs& a) {
    const bool unbounded =
        a.lo == -std::numeric_limits<float>::infinity() && a.hi == std::numeric_limits<float>::infinity();
    if (kUnboundedClampIsIdentity && unbounded)
        portableInsideRun<KX, SX, N, false>(a);
    else
        portableInsideRun<KX, SX, N, true>(a);
}

// A row of an unrolled kernel width: the inside span by stride, then the edge pixels.
template <int KX>
void portableRowOf(const DepthwiseRowArgs& a) {
    if (a.strideX == 1)
        portableInsideOf<KX, 1, 8>(a);
    else if (a.strideX == 2)
        portableInsideOf<KX, 2, (KX > 3 ? 4 : 8)>(a);
    else {
        int ox = a.begin;
        for (; ox + 4 <= a.end; ox += 4) portableQuad(a, ox);
        for (; ox < a.end; ++ox) portablePixel<KX>(a, ox, 0, KX);
    }
    forEachDepthwiseEdgePixel(a, [&](int ox, int kx0, int kx1) { portablePixel<KX>(a, ox, kx0, kx1); });
}

// One output row four lanes at a time (hosts without AVX2): the inside span several pixels at a
// time, the pixels whose window crosses the row's ends over the kernel columns inside.
void depthwiseRowPortable(const DepthwiseRowArgs& a) {
    if (a.dilateX == 1 && a.kernelX == 3) {
        portableRowOf<3>(a);
    } else if (a.dilateX == 1 && a.kernelX == 5) {
        portableRowOf<5>(a);
    } else {
        int ox = a.begin;
        for (; ox + 4 <= a.end; ox += 4) portableQuad(a, ox);
        for (; ox < a.end; ++ox) portablePixel<0>(a, ox, 0, a.kernelX);
        forEachDepthwiseEdgePixel(a, [&](int ox, int kx0, int kx1) { portablePixel<0>(a, ox, kx0, kx1); });
    }
}

// A row whose kernel rows all lie in the padding: the bias alone, clamped, at every pixel (the row
// kernels would point at an input row outside the plane). Not inlined: in the loop over rows it
// slows the rows that have taps.
__attribute__((noinline)) void biasRow(const DepthwiseRowArgs& a) {
    const Lanes bias = load(a.bias), lo = splat(a.lo), hi = splat(a.hi);
    for (int ox = 0; ox < a.width; ++ox) clampStore(a.dst + (size_t)ox * 4, bias, lo, hi);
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
        mPaddedWidth = 0;
        // The copy pays where the edge pixels' taps outweigh the input copied (about twice).
        const long edgeTaps = (long)g.outputHeight * (g.outputWidth - (mInEnd - mInBegin)) * p.kernelY * p.kernelX;
        if (!bandMajor && edgeTaps * 2 >= (long)g.inputHeight * g.inputWidth && g.inputWidth <= kPaddedCopyWidth) {
            const int span = (g.outputWidth - 1) * p.strideX + (p.kernelX - 1) * p.dilateX + 1;
            mPaddedWidth = std::max(span, p.padX + g.inputWidth);
            return (long)std::max(1, threads) * (long)sliceStride((size_t)g.inputHeight * mPaddedWidth * 4);
        }
        return 0;
    }

    void execute(const float* input, float* output, float* workspace, const Parallel& parallel,
                 const Epilogue* post) const override {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int c4 = divUp(p.outputChannels, 4);
        const size_t ohw = (size_t)g.outputHeight * g.outputWidth;
        const bool wide = directConvAvailable(*mGemm);
        const int bands = divUp(g.outputHeight, mBandRows);
        const int groups = divUp(c4, mGroupBlocks);
        // Small layers stay on the calling thread, or on few.
        const long taps = (long)g.batch * c4 * (long)ohw * p.kernelY * p.kernelX;
        const int slices = (int)std::min<long>(parallel.threads, taps / kTapsPerSlice + 1);
        const size_t scratchFloats = (size_t)g.inputHeight * mPaddedWidth * 4;
        const SliceGaps gaps(mPaddedWidth > 0 ? workspace : nullptr, scratchFloats, slices);
        forEachClaimed(parallel, slices, g.batch * bands * groups, [&](int slice, int item) {
            const int grp = item % groups, band = (item / groups) % bands, b = item / groups / bands;
            const int rowEnd = std::min(g.outputHeight, (band + 1) * mBandRows);
            float* scratch = mPaddedWidth > 0 && workspace ? workspace + slice * sliceStride(scratchFloats) : nullptr;
            for (int blk = grp * mGroupBlocks; blk < std::min(c4, (grp + 1) * mGroupBlocks); ++blk)
                runRows(input, output, b, blk, band * mBandRows, rowEnd, wide, post, scratch);
        });
        if (!mFused) applyBiasActivation(output, g.batch, p.outputChannels, (int)ohw, nullptr, p.activation, parallel);
    }

private:
    // Input rows of plane `src` read by output rows [oy0, oy1) into `scratch`, each between its
    // padding as zeros, mPaddedWidth pixels a row.
    void copyPadded(const float* src, int oy0, int oy1, float* scratch) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int iy0 = std::max(0, oy0 * p.strideY - p.padY);
        const int iy1 = std::min(g.inputHeight, (oy1 - 1) * p.strideY - p.padY + (p.kernelY - 1) * p.dilateY + 1);
        const Lanes zero = splat(0.f);
        for (int iy = iy0; iy < iy1; ++iy) {
            const float* s = src + (size_t)iy * g.inputWidth * 4;
            float* d = scratch + (size_t)iy * mPaddedWidth * 4;
            int x = 0;
            for (; x < p.padX; ++x) store(d + x * 4, zero);
            for (int i = 0; i < g.inputWidth; ++i, ++x) store(d + x * 4, load(s + i * 4));
            for (; x < mPaddedWidth; ++x) store(d + x * 4, zero);
        }
    }

    // Output rows [oy0, oy1) of channel block `blk` of image `b`, by the AVX2 row kernel when
    // `wide`, from a padded copy of the input rows when `scratch`; each row then gets the epilogue.
    void runRows(const float* input, float* output, int b, int blk, int oy0, int oy1, bool wide, const Epilogue* post,
                 float* scratch) const {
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
        if (scratch) {
            copyPadded(a.src, oy0, oy1, scratch);
            a.src = scratch;
            a.inputWidth = mPaddedWidth;
            a.padX = 0;
            a.begin = 0;
            a.end = g.outputWidth;
        }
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
            if (a.ky0 == a.ky1)
                biasRow(a);
            else if (wide)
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
    // Pixels of a padded input row, 0: rows read in place.
    int mPaddedWidth = 0;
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
