#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/Convolution.hpp"

#include "RandomData.hpp"

using namespace MNN::compute;
using computetest::randomVector;

namespace {

struct Shape {
    int batch, ic, oc, ih, iw, k, stride, dilate, pad, group;
};

int outSize(int in, int k, int s, int d, int pad) {
    return (in + 2 * pad - ((k - 1) * d + 1)) / s + 1;
}

ConvParams paramsOf(const Shape& s, Activation act) {
    ConvParams p;
    p.inputChannels = s.ic;
    p.outputChannels = s.oc;
    p.kernelX = p.kernelY = s.k;
    p.strideX = p.strideY = s.stride;
    p.dilateX = p.dilateY = s.dilate;
    p.padX = p.padY = s.pad;
    p.group = s.group;
    p.activation = act;
    return p;
}

// Runs one kernel on one shape and compares with the NCHW reference:
//   ConvCheck(kernel).shape(s).activation(act).threads(2).weights(weight, bias).check(rng);
// Input pad lanes hold NaN (kernels must not read them into results), the output starts as
// garbage (everything must be written), and pad lanes of the output must come back as zero.
class ConvCheck {
public:
    explicit ConvCheck(ConvolutionKernel& kernel) : mKernel(kernel) {}
    ConvCheck& shape(const Shape& s) {
        mShape = s;
        return *this;
    }
    ConvCheck& input(int batch, int channels, int height, int width) {
        mShape.batch = batch;
        mShape.ic = channels;
        mShape.ih = height;
        mShape.iw = width;
        return *this;
    }
    ConvCheck& outputChannels(int oc) {
        mShape.oc = oc;
        return *this;
    }
    ConvCheck& kernel(int k) {
        mShape.k = k;
        return *this;
    }
    ConvCheck& stride(int s) {
        mShape.stride = s;
        return *this;
    }
    ConvCheck& dilate(int d) {
        mShape.dilate = d;
        return *this;
    }
    ConvCheck& pad(int p) {
        mShape.pad = p;
        return *this;
    }
    ConvCheck& group(int g) {
        mShape.group = g;
        return *this;
    }
    ConvCheck& activation(Activation act) {
        mAct = act;
        return *this;
    }
    ConvCheck& threads(int t) {
        mThreads = t;
        return *this;
    }
    // Weights and bias the kernel was created with (the reference uses them too).
    ConvCheck& weights(const std::vector<float>& weight, const std::vector<float>& bias) {
        mWeight = &weight;
        mBias = &bias;
        return *this;
    }
    // Draws the input from rng, runs the kernel and asserts.
    void check(std::mt19937& rng) const {
        ASSERT_TRUE(mWeight && mBias) << "weights() not given";
        const Shape& s = mShape;
        const Activation act = mAct;
        const int threads = mThreads;
        const std::vector<float>& weight = *mWeight;
        const std::vector<float>& bias = *mBias;
        const ConvParams p = paramsOf(s, act);
        ConvGeometry g;
        g.batch = s.batch;
        g.inputHeight = s.ih;
        g.inputWidth = s.iw;
        g.outputHeight = outSize(s.ih, s.k, s.stride, s.dilate, s.pad);
        g.outputWidth = outSize(s.iw, s.k, s.stride, s.dilate, s.pad);
        const int iplane = s.ih * s.iw, oplane = g.outputHeight * g.outputWidth;
        auto in = randomVector((size_t)s.batch * s.ic * iplane, rng);
        std::vector<float> want((size_t)s.batch * s.oc * oplane);
        convolutionNaive(p, g, in.data(), weight.data(), bias.data(), want.data());

        const int ic4 = (s.ic + 3) / 4, oc4 = (s.oc + 3) / 4;
        std::vector<float> in4((size_t)s.batch * ic4 * 4 * iplane);
        nchwToNc4hw4(in.data(), in4.data(), s.batch, s.ic, iplane);
        for (int b = 0; b < s.batch; ++b)
            for (int c = s.ic; c < ic4 * 4; ++c)
                for (int q = 0; q < iplane; ++q)
                    in4[(((size_t)b * ic4 + c / 4) * iplane + q) * 4 + c % 4] = std::numeric_limits<float>::quiet_NaN();

        const long ws = mKernel.resize(g, threads);
        ASSERT_GE(ws, 0);
        std::vector<float> work(ws);
        std::vector<float> out4((size_t)s.batch * oc4 * 4 * oplane, 12345.f);
        mKernel.run(in4.data(), out4.data(), work.data(), threads == 1 ? serialParallel() : threadParallel(threads));

        std::vector<float> got(want.size());
        nc4hw4ToNchw(out4.data(), got.data(), s.batch, s.oc, oplane);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4f * (1.f + std::fabs(want[i]))) << "element " << i;
        for (int b = 0; b < s.batch; ++b)
            for (int c = s.oc; c < oc4 * 4; ++c)
                for (int q = 0; q < oplane; ++q)
                    ASSERT_EQ(out4[(((size_t)b * oc4 + c / 4) * oplane + q) * 4 + c % 4], 0.f) << "pad lane " << c;
    }

private:
    ConvolutionKernel& mKernel;
    Shape mShape{1, 1, 1, 1, 1, 1, 1, 1, 0, 1};
    Activation mAct = Activation::None;
    int mThreads = 1;
    const std::vector<float>* mWeight = nullptr;
    const std::vector<float>* mBias = nullptr;
};

const Shape kShapes[] = {
    // batch ic oc ih iw k s d pad group
    {1, 3, 5, 9, 11, 3, 1, 1, 1, 1},
    {2, 7, 9, 6, 5, 1, 1, 1, 0, 1},
    {1, 5, 6, 13, 12, 5, 2, 1, 2, 1},
    {1, 6, 11, 12, 10, 3, 1, 2, 2, 1},
    {2, 13, 10, 10, 9, 3, 1, 1, 0, 1},
    {1, 17, 20, 15, 14, 3, 1, 1, 1, 1},
    {1, 6, 4, 7, 9, 3, 2, 1, 1, 2},
    {2, 9, 6, 8, 7, 3, 1, 1, 1, 3},
    {1, 4, 8, 5, 5, 1, 1, 1, 0, 2},
    {1, 5, 5, 9, 8, 3, 1, 1, 1, 5},
    {2, 12, 12, 11, 10, 5, 2, 2, 3, 12},
    {1, 9, 9, 6, 7, 3, 2, 1, 0, 9},
    {1, 2, 3, 1, 1, 1, 1, 1, 0, 1},
    {3, 10, 16, 5, 5, 3, 1, 1, 0, 1},
    {3, 8, 6, 5, 7, 1, 1, 1, 0, 1},
    {2, 3, 10, 20, 37, 3, 1, 1, 1, 1},
    {1, 1, 6, 21, 40, 5, 1, 2, 2, 1},
    {1, 2, 7, 18, 33, 3, 2, 1, 0, 1},
    {1, 16, 12, 30, 31, 1, 1, 1, 0, 1},
    // depthwise rows long enough for every step of the row kernel (8, 2 and 1 pixels)
    {1, 8, 8, 9, 37, 3, 1, 1, 1, 8},
    {1, 12, 12, 7, 41, 3, 2, 1, 1, 12},
    {2, 7, 7, 6, 30, 3, 1, 2, 2, 7},
    // a depthwise map large enough for its rows to go out in bands over every block, a short last band
    {2, 6, 6, 46, 47, 3, 1, 1, 1, 6},
};

const ConvAlgorithm kAlgorithms[] = {ConvAlgorithm::Tiled,    ConvAlgorithm::TiledOpt, ConvAlgorithm::Strassen1x1,
                                     ConvAlgorithm::Winograd, ConvAlgorithm::Conv3x3,  ConvAlgorithm::Depthwise,
                                     ConvAlgorithm::Auto};

const char* algoName(ConvAlgorithm a) {
    switch (a) {
        case ConvAlgorithm::Auto:
            return "auto";
        case ConvAlgorithm::Tiled:
            return "tiled";
        case ConvAlgorithm::TiledOpt:
            return "tiled-opt";
        case ConvAlgorithm::Strassen1x1:
            return "1x1";
        case ConvAlgorithm::Winograd:
            return "winograd";
        case ConvAlgorithm::Conv3x3:
            return "3x3";
        case ConvAlgorithm::Depthwise:
            return "depthwise";
    }
    return "?";
}

} // namespace

// Every algorithm on every shape it supports, forced, against the reference.
TEST(Convolution, EveryPathMatchesReference) {
    std::mt19937 rng(42);
    const Activation acts[] = {Activation::None, Activation::Relu, Activation::Relu6, Activation::HardSigmoid,
                               Activation::HardSwish};
    int run = 0;
    for (const Shape& s : kShapes) {
        const ConvParams base = paramsOf(s, Activation::None);
        auto weight = randomVector((size_t)s.oc * (s.ic / s.group) * s.k * s.k, rng);
        auto bias = randomVector(s.oc, rng);
        for (ConvAlgorithm a : kAlgorithms) {
            if (!convolutionSupports(a, base)) continue;
            const std::vector<int> units = a == ConvAlgorithm::Winograd ? std::vector<int>{2, 4} : std::vector<int>{0};
            for (int unit : units) {
                const Activation act = acts[run % 5];
                const int threads = 1 + run % 3;
                ++run;
                SCOPED_TRACE(testing::Message() << algoName(a) << " unit " << unit << " shape ic" << s.ic << " oc"
                                                << s.oc << " k" << s.k << " s" << s.stride << " d" << s.dilate << " g"
                                                << s.group << " act " << (int)act << " threads " << threads);
                const ConvParams p = paramsOf(s, act);
                std::string err;
                auto kernel = createConvolution(p, weight.data(), bias.data(), a, 0, 0, 0, &err, unit);
                ASSERT_TRUE(kernel) << err;
                ConvCheck(*kernel).shape(s).activation(act).threads(threads).weights(weight, bias).check(rng);
            }
        }
    }
}

// Small maps have fewer row tiles than threads: the output channels are cut too when the
// layer carries enough work (the larger shapes), and not for tiny layers.
TEST(Convolution, SmallMapsOnFourThreads) {
    std::mt19937 rng(9);
    const Shape shapes[] = {
        // batch ic oc ih iw k s d pad group
        {1, 32, 70, 7, 7, 1, 1, 1, 0, 1},
        {1, 40, 136, 7, 7, 1, 1, 1, 0, 1},
        {2, 12, 37, 5, 5, 3, 1, 1, 1, 1},
        {1, 320, 1280, 7, 7, 1, 1, 1, 0, 1},
        {1, 64, 97, 5, 5, 3, 1, 1, 1, 1},
        {1, 16, 32, 3, 3, 3, 1, 1, 0, 1},
        // more row tiles than threads, but unevenly shared: cut over output channels too
        {1, 384, 64, 14, 14, 1, 1, 1, 0, 1},
        {2, 96, 42, 9, 9, 1, 1, 1, 0, 1},
    };
    for (const Shape& s : shapes)
        for (ConvAlgorithm a : {ConvAlgorithm::Strassen1x1, ConvAlgorithm::TiledOpt, ConvAlgorithm::Tiled}) {
            const ConvParams p = paramsOf(s, Activation::Relu6);
            if (!convolutionSupports(a, p)) continue;
            SCOPED_TRACE(testing::Message()
                         << algoName(a) << " ic" << s.ic << " oc" << s.oc << " " << s.ih << "x" << s.iw);
            auto weight = randomVector((size_t)s.oc * s.ic * s.k * s.k, rng);
            auto bias = randomVector(s.oc, rng);
            auto kernel = createConvolution(p, weight.data(), bias.data(), a, 0, 0, 0, nullptr);
            ASSERT_TRUE(kernel);
            ConvCheck(*kernel).shape(s).activation(Activation::Relu6).threads(4).weights(weight, bias).check(rng);
        }
}

TEST(Convolution, EveryMatrixKernelGivesTheSameResult) {
    std::mt19937 rng(5);
    const Shape shapes[] = {
        {1, 11, 13, 9, 8, 3, 1, 1, 1, 1},
        // an image input layer: off the AVX2 kernel its rows go through the compact im2col
        {1, 1, 6, 21, 40, 5, 1, 2, 2, 1},
    };
    for (const Shape& s : shapes) {
        const ConvParams p = paramsOf(s, Activation::Relu);
        auto weight = randomVector((size_t)s.oc * s.ic * s.k * s.k, rng);
        auto bias = randomVector(s.oc, rng);
        for (GemmIsa isa : {GemmIsa::Portable, GemmIsa::Sse, GemmIsa::Avx2, GemmIsa::Neon, GemmIsa::NeonA53}) {
            if (!gemmIsaSupported(isa)) continue;
            for (ConvAlgorithm a : {ConvAlgorithm::TiledOpt, ConvAlgorithm::Winograd}) {
                if (!convolutionSupports(a, p)) continue;
                SCOPED_TRACE(testing::Message() << algoName(a) << " isa " << (int)isa << " ic" << s.ic);
                auto kernel = createConvolution(p, weight.data(), bias.data(), a, 0, 0, 0, nullptr, 4);
                ASSERT_TRUE(kernel);
                kernel->setGemmKernel(gemmKernel(isa));
                ConvCheck(*kernel).shape(s).activation(Activation::Relu).threads(2).weights(weight, bias).check(rng);
            }
        }
    }
}

// Depthwise shapes the networks use and their corner cases, on every row kernel of this machine
// at 1 and 4 threads: against the reference, and bit for bit against each output summed tap by
// tap onto its bias (rows, then columns) with the multiply-add rounding of that kernel.
TEST(Convolution, DepthwiseShapesKeepTheTapOrder) {
    struct Dw {
        int batch, c, ih, iw, k, strideY, strideX, dilate, pad;
    };
    const Dw shapes[] = {
        // batch c ih iw k sy sx d pad
        {1, 32, 24, 40, 3, 1, 1, 1, 1}, // 16-pixel steps, then 8, 2 and 1
        {1, 20, 13, 37, 3, 2, 2, 1, 1}, // stride 2
        {1, 24, 12, 41, 3, 2, 1, 1, 1}, // stride 2 down, 1 across
        {2, 12, 7, 55, 5, 1, 1, 1, 2},  // 5x5
        {1, 16, 9, 50, 5, 2, 2, 1, 2},  // 5x5 stride 2
        {1, 6, 10, 29, 3, 1, 1, 2, 2},  // dilated: the generic loop
        {1, 10, 8, 33, 7, 1, 1, 1, 3},  // 7x7: the generic loop
        {1, 7, 9, 35, 3, 3, 3, 1, 1},   // stride 3
        {1, 5, 6, 19, 4, 1, 2, 1, 1},   // even kernel, stride 2 across
        {1, 9, 5, 5, 3, 1, 1, 1, 0},    // no padding, 3 pixels a row
        {1, 3, 1, 1, 3, 1, 1, 1, 1},    // one pixel: only the centre tap
        {1, 13, 2, 3, 5, 1, 1, 1, 2},   // every pixel an edge pixel
        {1, 4, 3, 300, 3, 1, 1, 1, 1},  // wide and flat
        {1, 6, 70, 2, 3, 1, 1, 1, 1},   // tall and narrow
        {2, 11, 46, 47, 3, 1, 1, 1, 1}, // rows out in bands
        // small maps (padded row copies): 1x1 to 8x8, channels not a multiple of 4
        {1, 13, 1, 1, 5, 1, 1, 1, 2},   // 1x1 under 5x5: the centre tap
        {1, 7, 2, 2, 3, 1, 1, 1, 1},    // 2x2
        {1, 10, 2, 2, 3, 2, 2, 1, 1},   // 2x2 stride 2 to 1x1
        {1, 10, 3, 3, 3, 1, 1, 1, 1},   // 3x3
        {1, 6, 3, 3, 5, 1, 1, 1, 2},    // 3x3 under 5x5
        {1, 6, 4, 4, 3, 2, 2, 1, 1},    // 4x4 stride 2
        {1, 5, 4, 4, 3, 1, 1, 1, 2},    // padding past the kernel's reach: rows and columns of zero taps
        {1, 9, 5, 5, 5, 1, 1, 1, 2},    // 5x5
        {1, 14, 6, 6, 5, 1, 1, 1, 2},   // 6x6 under 5x5
        {1, 11, 12, 12, 5, 2, 2, 1, 2}, // 5x5 stride 2 to 6x6
        {1, 3, 7, 7, 3, 1, 1, 1, 1},    // 7x7
        {2, 18, 8, 8, 3, 1, 1, 1, 1},   // 8x8
        {1, 5, 8, 8, 3, 2, 2, 1, 1},    // 8x8 stride 2
        {1, 6, 8, 7, 3, 1, 1, 2, 2},    // dilated small map
        {1, 5, 6, 6, 4, 1, 1, 1, 1},    // even kernel, small map
        {1, 7, 5, 9, 3, 3, 3, 1, 1},    // stride 3, small map
        // rows that are not a multiple of the row kernels' steps (8 and 16 pixels, 4 under 5x5 stride 2)
        {1, 6, 9, 11, 3, 1, 1, 1, 1},
        {1, 7, 6, 19, 3, 2, 2, 1, 1},
        {1, 5, 5, 23, 5, 2, 2, 1, 2},
        {1, 9, 4, 17, 3, 1, 1, 1, 1},
        {1, 6, 3, 29, 5, 1, 1, 1, 2},
        // padding past the kernel's reach: whole rows of bias alone, in place and from padded copies
        {1, 6, 4, 70, 1, 1, 1, 1, 2},
        {1, 5, 3, 9, 1, 1, 1, 1, 3},
        {1, 7, 5, 68, 3, 1, 1, 1, 4},
        {1, 9, 6, 6, 3, 2, 2, 1, 5},
        {2, 10, 7, 80, 5, 2, 1, 1, 6},
        {1, 5, 4, 21, 3, 1, 1, 2, 7},
    };
    std::mt19937 rng(77);
    std::vector<GemmIsa> isas{GemmIsa::Portable};
    if (gemmIsaSupported(GemmIsa::Avx2)) isas.push_back(GemmIsa::Avx2);
    for (const Dw& d : shapes) {
        ConvParams p;
        p.inputChannels = p.outputChannels = p.group = d.c;
        p.kernelX = p.kernelY = d.k;
        p.strideY = d.strideY;
        p.strideX = d.strideX;
        p.dilateX = p.dilateY = d.dilate;
        p.padX = p.padY = d.pad;
        // Every other shape without activation: the kernels may leave out a clamp to [-inf, inf].
        const bool relu6 = (&d - shapes) % 2 == 0;
        p.activation = relu6 ? Activation::Relu6 : Activation::None;
        const auto act = [relu6](float x) { return relu6 ? std::min(std::max(x, 0.f), 6.f) : x; };
        ConvGeometry g;
        g.batch = d.batch;
        g.inputHeight = d.ih;
        g.inputWidth = d.iw;
        g.outputHeight = (d.ih + 2 * d.pad - ((d.k - 1) * d.dilate + 1)) / d.strideY + 1;
        g.outputWidth = outSize(d.iw, d.k, d.strideX, d.dilate, d.pad);
        const int c4 = (d.c + 3) / 4, iplane = d.ih * d.iw, oplane = g.outputHeight * g.outputWidth;
        // Values in [-3, 3] so that the clamp to [0, 6] leaves most sums as they are.
        auto weight = randomVector((size_t)d.c * d.k * d.k, rng);
        auto bias = randomVector(d.c, rng);
        auto in = randomVector((size_t)d.batch * d.c * iplane, rng);
        for (auto& x : in) x *= 3.f;
        std::vector<float> in4((size_t)d.batch * c4 * 4 * iplane);
        nchwToNc4hw4(in.data(), in4.data(), d.batch, d.c, iplane);
        std::vector<float> want((size_t)d.batch * d.c * oplane);
        convolutionNaive(p, g, in.data(), weight.data(), bias.data(), want.data());
        for (GemmIsa isa : isas) {
            // The AVX2 and AArch64 row kernels round once per tap; SSE2 and scalar code twice.
#if defined(__aarch64__)
            const bool fused = true;
#else
            const bool fused = isa == GemmIsa::Avx2;
#endif
            std::vector<float> exact(want.size());
            for (int b = 0; b < d.batch; ++b)
                for (int c = 0; c < d.c; ++c)
                    for (int oy = 0; oy < g.outputHeight; ++oy)
                        for (int ox = 0; ox < g.outputWidth; ++ox) {
                            float acc = bias[c];
                            for (int ky = 0; ky < d.k; ++ky)
                                for (int kx = 0; kx < d.k; ++kx) {
                                    const int iy = oy * d.strideY - d.pad + ky * d.dilate;
                                    const int ix = ox * d.strideX - d.pad + kx * d.dilate;
                                    if (iy < 0 || iy >= d.ih || ix < 0 || ix >= d.iw) continue;
                                    const float x = in[((size_t)b * d.c + c) * iplane + iy * d.iw + ix];
                                    const float w = weight[((size_t)c * d.k + ky) * d.k + kx];
                                    if (fused) {
                                        acc = std::fma(x, w, acc);
                                    } else {
                                        volatile float product = x * w;
                                        acc = acc + product;
                                    }
                                }
                            exact[((size_t)b * d.c + c) * oplane + oy * g.outputWidth + ox] = act(acc);
                        }
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << "c" << d.c << " " << d.ih << "x" << d.iw << " k" << d.k << " s"
                                                << d.strideY << "," << d.strideX << " d" << d.dilate << " pad " << d.pad
                                                << " isa " << (int)isa << " threads " << threads << " relu6 " << relu6);
                auto kernel = createConvolution(p, weight.data(), bias.data(), ConvAlgorithm::Depthwise, 0, 0);
                ASSERT_TRUE(kernel);
                kernel->setGemmKernel(gemmKernel(isa));
                const long ws = kernel->resize(g, threads);
                ASSERT_GE(ws, 0);
                // Workspace left from an earlier run: the padded copies must set their zeros.
                std::vector<float> work((size_t)ws + 1, 777.f);
                std::vector<float> out4((size_t)d.batch * c4 * 4 * oplane, 12345.f);
                kernel->run(in4.data(), out4.data(), work.data(),
                            threads == 1 ? serialParallel() : threadParallel(threads));
                std::vector<float> got(want.size());
                nc4hw4ToNchw(out4.data(), got.data(), d.batch, d.c, oplane);
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_NEAR(got[i], act(want[i]), 1e-4f * (1.f + std::fabs(want[i]))) << "element " << i;
                    ASSERT_EQ(got[i], exact[i]) << "element " << i;
                }
                for (int b = 0; b < d.batch; ++b)
                    for (int c = d.c; c < c4 * 4; ++c)
                        for (int q = 0; q < oplane; ++q)
                            ASSERT_EQ(out4[(((size_t)b * c4 + c / 4) * oplane + q) * 4 + c % 4], 0.f) << "pad lane";
            }
        }
    }
}

TEST(Convolution, NamesAndChoice) {
    std::mt19937 rng(1);
    auto w = randomVector(64 * 64 * 9, rng);
    ConvParams p;
    p.inputChannels = p.outputChannels = 64;
    p.kernelX = p.kernelY = 3;
    p.padX = p.padY = 1;
    auto wino = createConvolution(p, w.data(), nullptr, ConvAlgorithm::Winograd, 56, 56, 0, nullptr, 4);
    ASSERT_TRUE(wino);
    EXPECT_EQ(wino->name(), "ConvolutionWinograd_F(4x4, 3x3)");
    EXPECT_EQ(createConvolution(p, w.data(), nullptr, ConvAlgorithm::Winograd, 56, 56, 0, nullptr, 2)->name(),
              "ConvolutionWinograd_F(2x2, 3x3)");
    EXPECT_EQ(createConvolution(p, w.data(), nullptr, ConvAlgorithm::Conv3x3, 56, 56)->name(), "Convolution3x3");
    EXPECT_EQ(createConvolution(p, w.data(), nullptr, ConvAlgorithm::TiledOpt, 56, 56)->name(), "ConvTiledExecOpt");
    EXPECT_EQ(createConvolution(p, w.data(), nullptr, ConvAlgorithm::Tiled, 56, 56)->name(),
              "ConvolutionTiledExecutor");
    // Large 3x3 stride-1 layers go to Winograd with the larger tile; a 1x1 output does not.
    EXPECT_EQ(chooseConvolution(p, 56, 56), ConvAlgorithm::Winograd);
    EXPECT_EQ(chooseWinogradUnit(p, 56, 56), 4);
    EXPECT_EQ(chooseConvolution(p, 1, 1), ConvAlgorithm::TiledOpt);
    ConvParams image = p;
    image.inputChannels = 3;
    EXPECT_EQ(chooseConvolution(image, 56, 56), ConvAlgorithm::TiledOpt);
    // A 2x2 output fits one small tile: the 3x3 specialisation.
    EXPECT_EQ(chooseConvolution(p, 2, 2), ConvAlgorithm::Conv3x3);
    p.strideX = 2;
    EXPECT_EQ(chooseConvolution(p, 28, 28), ConvAlgorithm::TiledOpt);
    EXPECT_FALSE(createConvolution(p, w.data(), nullptr, ConvAlgorithm::Winograd, 28, 28));
    p.strideX = 1;
    p.kernelX = p.kernelY = 1;
    p.padX = p.padY = 0;
    auto one = createConvolution(p, w.data(), nullptr, ConvAlgorithm::Auto, 56, 56);
    EXPECT_EQ(one->name(), "Convolution1x1Strassen");
    // A trailing pad makes the output larger than the input: not the 1x1 path, which reads in place.
    for (int side : {0, 1}) {
        ConvParams padded = p;
        (side == 0 ? padded.padBottom : padded.padRight) = 1;
        EXPECT_FALSE(convolutionSupports(ConvAlgorithm::Strassen1x1, padded));
        EXPECT_EQ(chooseConvolution(padded, 57, 57), ConvAlgorithm::TiledOpt);
    }
    p.group = 64;
    p.kernelX = p.kernelY = 3;
    auto dw = createConvolution(p, w.data(), nullptr, ConvAlgorithm::Auto, 56, 56);
    EXPECT_EQ(dw->algorithm(), ConvAlgorithm::Depthwise);
    EXPECT_EQ(dw->name(), "NULL");
}

TEST(Convolution, BadParametersAreRefused) {
    std::vector<float> w(1000, 0.f);
    struct Bad {
        ConvParams p;
        const char* why;
    };
    std::vector<Bad> bad;
    ConvParams ok;
    ok.inputChannels = 4;
    ok.outputChannels = 4;
    ConvParams p = ok;
    p.inputChannels = 0;
    bad.push_back({p, "channels"});
    p = ok;
    p.kernelX = 0;
    bad.push_back({p, "kernel"});
    p = ok;
    p.strideY = -1;
    bad.push_back({p, "stride"});
    p = ok;
    p.dilateX = 0;
    bad.push_back({p, "dilation"});
    p = ok;
    p.padX = -2;
    bad.push_back({p, "pad"});
    p = ok;
    p.group = 3;
    bad.push_back({p, "group"});
    for (const auto& b : bad) {
        std::string err;
        EXPECT_FALSE(createConvolution(b.p, w.data(), nullptr, ConvAlgorithm::Auto, 4, 4, 0, &err)) << b.why;
        EXPECT_FALSE(err.empty()) << b.why;
    }
    EXPECT_FALSE(createConvolution(ok, nullptr, nullptr, ConvAlgorithm::Auto, 4, 4));
    auto k = createConvolution(ok, w.data(), nullptr, ConvAlgorithm::Auto, 4, 4);
    ASSERT_TRUE(k);
    ConvGeometry g;
    g.inputHeight = 0;
    EXPECT_LT(k->resize(g, 1), 0);
    // A 1x1 output must match its input plane.
    ConvGeometry wrong;
    wrong.inputHeight = wrong.inputWidth = 4;
    wrong.outputHeight = 5;
    wrong.outputWidth = 4;
    EXPECT_LT(k->resize(wrong, 1), 0);
    wrong.outputHeight = 4;
    EXPECT_GE(k->resize(wrong, 1), 0);
}

TEST(Convolution, InnerProductMatchesReference) {
    std::mt19937 rng(9);
    const int batch = 7, in = 37, out = 5;
    auto w = randomVector(out * in, rng), b = randomVector(out, rng), x = randomVector(batch * in, rng);
    for (Activation act : {Activation::None, Activation::Relu, Activation::HardSwish}) {
        InnerProduct ip(in, out, w.data(), b.data(), act);
        std::vector<float> ws(ip.workspaceSize(batch, 2)), y(batch * out);
        ip.run(batch, x.data(), y.data(), ws.data(), threadParallel(2));
        for (int i = 0; i < batch; ++i)
            for (int o = 0; o < out; ++o) {
                double acc = b[o];
                for (int k = 0; k < in; ++k) acc += (double)x[i * in + k] * w[o * in + k];
                float t = (float)acc;
                if (act == Activation::Relu) t = std::max(t, 0.f);
                if (act == Activation::HardSwish) t = t * (0.16666667f * std::min(std::max(t + 3.f, 0.f), 6.f));
                EXPECT_NEAR(y[i * out + o], t, 1e-4f * (1.f + std::fabs(t)));
            }
    }
}

TEST(Convolution, BiasActivationPostStep) {
    // Channels 0..4 of one pixel; the pad lanes of the second block end up zero.
    std::vector<float> data = {-4.f, -3.f, 0.f, 1.f, 3.f, 9.f, 9.f, 9.f};
    const float bias[5] = {0.f, 0.f, 0.f, 0.f, 2.f};
    applyBiasActivation(data.data(), 1, 5, 1, bias, Activation::HardSwish, serialParallel());
    EXPECT_EQ(data[0], 0.f);
    EXPECT_TRUE(std::signbit(data[1]));
    EXPECT_FLOAT_EQ(data[3], 0.6666667f);
    EXPECT_FLOAT_EQ(data[4], 5.f);
    EXPECT_EQ(data[5], 0.f);
    EXPECT_EQ(data[7], 0.f);
}

// Strassen's split of the 1x1 multiply, forced on small channel counts, against the reference;
// odd row counts per tile and several images included.
TEST(Convolution, StrassenSplitMatchesReference) {
    std::mt19937 rng(77);
    const Shape shapes[] = {{2, 16, 24, 7, 5, 1, 1, 1, 0, 1}, {1, 40, 8, 13, 11, 1, 1, 1, 0, 1}};
    for (const Shape& s : shapes) {
        auto weight = randomVector((size_t)s.oc * s.ic, rng);
        auto bias = randomVector(s.oc, rng);
        for (int threads : {1, 3}) {
            const Activation act = threads == 1 ? Activation::Relu6 : Activation::None;
            auto kernel =
                createConvolution(paramsOf(s, act), weight.data(), bias.data(), ConvAlgorithm::Strassen1x1, 0, 0);
            ASSERT_TRUE(kernel);
            EXPECT_FALSE(kernel->usesStrassen()); // below the default cutoff
            kernel->setStrassenMinimum(8);
            EXPECT_TRUE(kernel->usesStrassen());
            ConvCheck(*kernel).shape(s).activation(act).threads(threads).weights(weight, bias).check(rng);
        }
    }
}
